#pragma once
// Kernel echo servers on 127.0.0.1: real targets for tests and benches that
// open streams through the node side.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace qv::testing {

// TCP, one thread per connection.
class TcpEchoServer {
 public:
  // close_after: send that many bytes of pattern 7 and close instead of echoing.
  explicit TcpEchoServer(std::optional<size_t> close_after = std::nullopt);
  ~TcpEchoServer();
  TcpEchoServer(const TcpEchoServer&) = delete;
  TcpEchoServer& operator=(const TcpEchoServer&) = delete;

  uint16_t port() const { return port_; }
  std::string target(const std::string& host = "127.0.0.1") const { return host + ":" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread th_;
};

// UDP: every datagram goes back to its sender.
class UdpEchoServer {
 public:
  UdpEchoServer();
  ~UdpEchoServer();
  UdpEchoServer(const UdpEchoServer&) = delete;
  UdpEchoServer& operator=(const UdpEchoServer&) = delete;

  uint16_t port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// TCP listener that only counts the connects it gets: a dial that should not
// happen shows here.
class CountingListener {
 public:
  explicit CountingListener(std::string address = "127.0.0.1");
  ~CountingListener();
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  uint16_t port() const { return port_; }
  std::string target() const { return address_ + ":" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  std::string address_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread th_;
};

}  // namespace qv::testing
