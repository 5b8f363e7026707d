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
// end there and its answer is dropped. Only texts read_host takes for names
// are looked up: any other text fails without a lookup.
std::shared_ptr<Resolver> system_resolver();

// How this node reads a host text (no brackets, no port). The policy gate, the
// dialler and the system resolver all read hosts through it, so a text is
// judged as the very address it is dialled as, and no numeric text ever
// reaches a name lookup that could read it another way.
//  - Trailing dots are ignored for the decision.
//  - A text with ':' or '%' is an IPv6 address (scope: an interface name or
//    number, kept for link-local addresses only) or invalid.
//  - A text whose last label is a number (digits, or 0x and hex digits) is an
//    IPv4 address in any of the classic forms (a.b.c.d, a.b.c, a.b, a; each
//    part decimal, 0-prefixed octal or 0x hex) or invalid.
//  - Anything else is a name.
// An address comes back canonical: IPv4-mapped IPv6 as the IPv4 address.
struct HostReading {
  enum class Kind : uint8_t { Address, Name, Invalid };
  Kind kind = Kind::Invalid;
  asio::ip::address address;  // Address only
};
HostReading read_host(std::string_view host);

// The address read_host finds in the text; nullopt for names and invalid texts.
std::optional<asio::ip::address> parse_ip_literal(std::string_view host);

// host:port or [v6]:port as the standard socket-address resolution reads it:
// the port after the last ':', the host without brackets.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> parse_socket_target(std::string_view target);

}  // namespace qv::net
