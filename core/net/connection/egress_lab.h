#pragma once
// Lab set-up shared by the egress tests: a namespace of the test's own with
// target addresses on a veth device (203.0.113.0/24, 2001:db8:77::/64,
// 10.9.9.9), silent prefixes (198.51.100.0/24, 2001:db8:99::/64), an
// unreachable route (192.0.2.0/24), and kernel listeners that count what
// they accept.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "testing/lab/netns.h"

namespace qv::net::egress_lab {

using namespace std::chrono_literals;

// A kernel listener on one address; counts the connections it accepts.
class Listener {
 public:
  explicit Listener(const std::string& addr, uint16_t port = 0) {
    const auto a = asio::ip::make_address(addr);
    fd_ = ::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    asio::ip::tcp::endpoint ep(a, port);
    EXPECT_EQ(::bind(fd_, ep.data(), static_cast<socklen_t>(ep.size())), 0) << addr << " " << errno;
    EXPECT_EQ(::listen(fd_, 16), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() {
    for (int c : accepted_)
      if (c >= 0) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Accepts what is pending within `wait`; returns the count accepted so far.
  size_t accept_pending(std::chrono::milliseconds wait = 50ms) {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      accepted_.push_back(c);
    }
    return accepted_.size();
  }
  // Closes the i-th accepted connection (the target ends it).
  void close_accepted(size_t i) {
    ::close(accepted_[i]);
    accepted_[i] = -1;
  }
  int accepted_fd(size_t i) const { return accepted_[i]; }
  // 0: EOF seen on the connection, 1: open and silent, -1: error.
  int peer_state(size_t i) {
    pollfd p{accepted_[i], POLLIN, 0};
    if (::poll(&p, 1, 500) == 0) return 1;
    char b;
    return static_cast<int>(::recv(accepted_[i], &b, 1, 0));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// The namespace, entered by the calling thread; nullptr (with a test failure)
// when a step fails, in which case the namespace is already deleted.
inline std::unique_ptr<lab::NetNamespace> make_namespace(std::string_view prefix) {
  auto ns = lab::NetNamespace::create(prefix);
  EXPECT_TRUE(ns) << ns.error();
  if (!ns) return nullptr;
  auto held = std::make_unique<lab::NetNamespace>(std::move(*ns));
  for (auto args : std::initializer_list<std::initializer_list<std::string_view>>{
           {"link", "set", "lo", "up"},
           // veth pairs stand in for dummy devices, which not every kernel has.
           {"link", "add", "d0", "type", "veth", "peer", "name", "d0p"},
           {"link", "set", "d0", "up"},
           {"link", "set", "d0p", "up"},
           {"addr", "add", "203.0.113.1/24", "dev", "d0"},
           {"addr", "add", "203.0.113.10/32", "dev", "d0"},
           {"addr", "add", "203.0.113.11/32", "dev", "d0"},
           {"addr", "add", "10.9.9.9/32", "dev", "d0"},
           {"addr", "add", "2001:db8:77::1/64", "dev", "d0", "nodad"},
           {"addr", "add", "2001:db8:77::10/128", "dev", "d0", "nodad"},
           {"addr", "add", "2001:db8:77::11/128", "dev", "d0", "nodad"},
           // Silent: no neighbour lookup, and the peer end drops what it gets.
           {"link", "add", "d1", "type", "veth", "peer", "name", "d1p"},
           {"link", "set", "d1", "arp", "off"},
           {"link", "set", "d1", "up"},
           {"link", "set", "d1p", "up"},
           {"route", "add", "198.51.100.0/24", "dev", "d1"},
           {"-6", "route", "add", "2001:db8:99::/64", "dev", "d1"},
           {"route", "add", "unreachable", "192.0.2.0/24"},
       }) {
    auto r = held->ip(args);
    EXPECT_TRUE(r) << r.error();
    if (!r) return nullptr;
  }
  return held;
}

}  // namespace qv::net::egress_lab
