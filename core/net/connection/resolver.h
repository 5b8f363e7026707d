#pragma once
// Host name lookup behind a narrow interface, so the policy gate, the dialler
// and the permitted connect can be driven by a scripted resolver in tests.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace qv::net {

using IpList = std::vector<asio::ip::address>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The host's addresses in the resolver's order. No time limit of its own:
  // callers bound it.
  virtual asio::awaitable<std::expected<IpList, std::error_code>> lookup(std::string host) = 0;
};

// getaddrinfo on the runtime's blocking pool; an abandoned lookup runs to its
// end there and its answer is dropped.
std::shared_ptr<Resolver> system_resolver();

// An IPv4 or IPv6 literal (no brackets).
std::optional<asio::ip::address> parse_ip_literal(std::string_view host);

// host:port or [v6]:port as the standard socket-address resolution reads it:
// the port after the last ':', the host without brackets.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> parse_socket_target(std::string_view target);

}  // namespace qv::net
