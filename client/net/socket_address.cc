/*
 * Converts numeric address text to binary and back through inet_pton and inet_ntop, with no
 * resolver involved. Parsing splits host from port, converts the host and reads the port last, so
 * a text with faults in both reports the syntax one. Nothing is kept between calls, and failures
 * come back as the message in std::expected.
 */
#include "client/net/socket_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace qv::client {
namespace {

constexpr std::string_view kSyntax = "invalid socket address syntax";

std::expected<uint16_t, std::string> parse_port(std::string_view s) {
  // Five digits hold the largest port, and the cap keeps v at 99999 or less, so it cannot
  // overflow. "70000" gets through to the range check, while "000443" is a syntax error.
  if (s.empty() || s.size() > 5) return std::unexpected(std::string(kSyntax));
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kSyntax));
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::unexpected(fmt::format("invalid port {}", s));
  return static_cast<uint16_t>(v);
}

}  // namespace

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  SocketAddress a;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The size test comes before the index, so "[::1]" with nothing after the bracket is refused
    // without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(std::string(kSyntax));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    a.v6 = true;
    if (const size_t pct = host.find('%'); pct != std::string_view::npos) {
      std::string_view scope = host.substr(pct + 1);
      host = host.substr(0, pct);
      // The scope has to be a number that from_chars consumes whole: "%3" gives 3, "%eth0" fails.
      auto [p, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), a.scope_id);
      if (scope.empty() || ec != std::errc() || p != scope.data() + scope.size()) {
        return std::unexpected(std::string(kSyntax));
      }
    }
  } else {
    // The first colon splits, so an unbracketed "2001:db8::7:443" leaves the host "2001", which
    // inet_pton refuses.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kSyntax));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // inet_pton needs a terminated string, which a slice of a string_view is not.
  const std::string h(host);
  if (a.v6) {
    if (inet_pton(AF_INET6, h.c_str(), a.bytes.data()) != 1) return std::unexpected(std::string(kSyntax));
  } else {
    // inet_pton takes only the strict dotted quad (no octal, no short forms).
    if (inet_pton(AF_INET, h.c_str(), a.bytes.data()) != 1) return std::unexpected(std::string(kSyntax));
  }
  auto p = parse_port(port);
  if (!p) return std::unexpected(p.error());
  a.port = *p;
  return a;
}

std::string to_string(const SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!a.v6) {
    inet_ntop(AF_INET, a.bytes.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, a.port);
  }
  inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
  if (a.scope_id != 0) return fmt::format("[{}%{}]:{}", buf, a.scope_id, a.port);
  return fmt::format("[{}]:{}", buf, a.port);
}

std::string join_host_port(std::string_view ip, int32_t port) {
  // A leading bracket means the address is already wrapped, so it is not wrapped twice.
  if (ip.find(':') != std::string_view::npos && !ip.starts_with('[')) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

}  // namespace qv::client
