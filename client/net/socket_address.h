#pragma once
// Numeric socket addresses as the engine takes them: "a.b.c.d:port" or
// "[v6]:port", never host names.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv::client {

struct SocketAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
  uint32_t scope_id = 0;            // IPv6 only
  uint16_t port = 0;
};

// Ports outside 1-65535 are refused along with every syntax fault.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);
// "a.b.c.d:port" or "[compressed v6]:port".
std::string to_string(const SocketAddress& a);

// The plugin's remote address from the page's ip and port: IPv6 addresses are
// bracketed, the port is written as given (a bad one fails at parse).
std::string join_host_port(std::string_view ip, int32_t port);

}  // namespace qv::client
