#include "core/net/connection/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

#include "base/rt/runtime.h"

namespace qv::net {

namespace {

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<std::expected<IpList, std::error_code>> lookup(std::string host) override {
    auto work = [h = std::move(host)]() -> std::expected<IpList, std::error_code> {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
      if (rc != 0) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
      IpList out;
      for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
          const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &sa->sin_addr, 4);
          out.emplace_back(asio::ip::address_v4(b));
        } else if (p->ai_family == AF_INET6) {
          const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sa->sin6_addr, 16);
          out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
        }
      }
      ::freeaddrinfo(res);
      return out;
    };
    co_return co_await rt::spawn_blocking(std::move(work));
  }
};

}  // namespace

std::shared_ptr<Resolver> system_resolver() {
  static const auto r = std::make_shared<SystemResolver>();
  return r;
}

std::optional<asio::ip::address> parse_ip_literal(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<HostPort> parse_socket_target(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  const std::string_view port = target.substr(colon + 1);
  if (port.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (err != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!parse_ip_literal(host) || !parse_ip_literal(host)->is_v6()) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an unbracketed IPv6 text has no port
  }
  // "192.0.2.7." is the address 192.0.2.7, as the policy gate reads it: the
  // dial must reach what the gate judged, never a lookup of that text.
  std::string_view bare = host;
  while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  if (bare.size() != host.size() && parse_ip_literal(bare)) host = bare;
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace qv::net
