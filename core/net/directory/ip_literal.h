#pragma once
// Textual IP literals as hosts appear in descriptors: dotted IPv4 or textual
// IPv6, nothing else (no brackets, ports or zones).

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::directory {

struct IpLiteral {
  bool is_v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes

  std::array<uint8_t, 4> v4() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
  // The IPv4 address inside ::ffff:a.b.c.d, if this is one.
  std::optional<std::array<uint8_t, 4>> mapped_v4() const {
    if (is_v4) return std::nullopt;
    for (int i = 0; i < 10; ++i)
      if (bytes[i] != 0) return std::nullopt;
    if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
    return std::array<uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
  }
};

inline std::optional<IpLiteral> parse_ip_literal(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;  // inet_pton would stop there
  std::string s(text);  // inet_pton needs a terminator
  IpLiteral ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.is_v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

// The IPv4 address a resolver would take a non-standard numeric name for
// ("127.1", "0x7f.0.0.1", "2130706433"): such names never reach DNS.
inline std::optional<std::array<uint8_t, 4>> legacy_ipv4_form(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  in_addr addr{};
  if (inet_aton(s.c_str(), &addr) == 0) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(&addr.s_addr);
  return std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]};
}

// The address a descriptor host stands for: an IP literal, or a numeric name
// a resolver reads as IPv4 ("10.1" is 10.0.0.1). Every place that judges or
// groups hosts goes through this, so such names cannot pass as names.
inline std::optional<IpLiteral> host_address(std::string_view host) {
  if (auto ip = parse_ip_literal(host)) return ip;
  if (auto v4 = legacy_ipv4_form(host)) {
    IpLiteral ip;
    ip.is_v4 = true;
    std::copy(v4->begin(), v4->end(), ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

}  // namespace qv::directory
