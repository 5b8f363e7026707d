#pragma once
// A scripted DNS server on 127.0.0.1 (a kernel UDP socket): each query is
// handed to the script, whose datagrams go back in order (none: silence).
// Reply builders write real answers, wrong ones and broken ones.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

using Datagram = std::vector<uint8_t>;

class FakeDnsServer {
 public:
  using Script = std::function<std::vector<Datagram>(const Datagram& query)>;
  explicit FakeDnsServer(Script script);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  std::string endpoint() const;  // "127.0.0.1:PORT"
  std::vector<Datagram> queries() const;

 private:
  void serve();
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<Datagram> queries_;
  std::thread thread_;
};

// One answer record in presentation form: "edge.cdn.test. 60 IN A 192.0.2.10".
struct ReplyOptions {
  std::vector<std::string> answers{};
  std::optional<uint16_t> id{};          // default: the query's
  std::optional<std::string> question{}; // default: the query's name
  bool qr = true;
};
Datagram dns_reply(const Datagram& query, const ReplyOptions& o);
// The query's id followed by bytes no reader accepts.
Datagram broken_reply(const Datagram& query);
uint16_t query_id(const Datagram& query);

}  // namespace qv::testing
