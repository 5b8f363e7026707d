#pragma once
// Addresses, prefixes, protocol numbers and checksum settings shared by every
// header of the stack.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/panic.h"

namespace vastrel {

using qv::panic;

// Why a view or a parse refused a buffer. Callers treat every value alike
// (drop the packet); the kinds exist for tests and traces.
enum class WireError : uint8_t {
  Truncated,     // a length check failed
  Malformed,     // a field holds a value the stack refuses
  BadChecksum,   // a verified checksum is wrong
  Unrecognized,  // a message type the stack does not handle
};
std::string_view to_string(WireError e);

// The IPv4 protocol / IPv6 next-header byte. Every byte value is representable;
// the named ones are those the stack knows, any other is "unknown".
enum class IpProtocol : uint8_t {
  HopByHop = 0,
  Icmp = 1,
  Igmp = 2,
  Tcp = 6,
  Udp = 17,
  Ipv6Route = 43,
  Ipv6Frag = 44,
  IpSecEsp = 50,
  IpSecAh = 51,
  Icmpv6 = 58,
  Ipv6NoNxt = 59,
  Ipv6Opts = 60,
};
bool is_known(IpProtocol p);
std::string to_string(IpProtocol p);

struct Ipv4Address {
  std::array<uint8_t, 4> octets{};

  static constexpr Ipv4Address from_u32(uint32_t v) {
    return {{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}};
  }
  static Ipv4Address from_bytes(std::span<const uint8_t> b);  // exactly 4 bytes
  constexpr uint32_t to_u32() const {
    return uint32_t(octets[0]) << 24 | uint32_t(octets[1]) << 16 | uint32_t(octets[2]) << 8 | octets[3];
  }
  constexpr bool is_unspecified() const { return to_u32() == 0; }
  constexpr bool is_broadcast() const { return to_u32() == 0xFFFFFFFFu; }
  constexpr bool is_multicast() const { return (octets[0] & 0xF0) == 0xE0; }
  constexpr bool is_loopback() const { return octets[0] == 127; }
  constexpr bool is_unicast() const { return !is_unspecified() && !is_broadcast() && !is_multicast(); }
  std::string to_string() const;

  friend constexpr auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<uint8_t, 16> octets{};

  static Ipv6Address from_bytes(std::span<const uint8_t> b);  // exactly 16 bytes
  // Eight 16-bit groups, as written in text.
  static constexpr Ipv6Address from_groups(std::array<uint16_t, 8> g) {
    Ipv6Address a;
    for (size_t i = 0; i < 8; ++i) {
      a.octets[2 * i] = uint8_t(g[i] >> 8);
      a.octets[2 * i + 1] = uint8_t(g[i]);
    }
    return a;
  }
  static constexpr Ipv6Address loopback() { return from_groups({0, 0, 0, 0, 0, 0, 0, 1}); }
  constexpr bool is_unspecified() const {
    for (uint8_t b : octets)
      if (b) return false;
    return true;
  }
  constexpr bool is_multicast() const { return octets[0] == 0xFF; }
  constexpr bool is_unicast() const { return !is_unspecified() && !is_multicast(); }
  constexpr bool is_loopback() const { return *this == loopback(); }
  // fe80::/64
  constexpr bool is_link_local() const {
    return octets[0] == 0xFE && octets[1] == 0x80 && octets[2] == 0 && octets[3] == 0 && octets[4] == 0 &&
           octets[5] == 0 && octets[6] == 0 && octets[7] == 0;
  }
  std::string to_string() const;

  friend constexpr auto operator<=>(const Ipv6Address&, const Ipv6Address&) = default;
};

// Parses dotted-quad / RFC 4291 text; used by tests and configuration.
bool parse_ipv4(std::string_view text, Ipv4Address& out);
bool parse_ipv6(std::string_view text, Ipv6Address& out);

enum class IpVersion : uint8_t { V4 = 4, V6 = 6 };

// An IPv4 or IPv6 address.
class IpAddress {
 public:
  IpAddress() = default;  // 0.0.0.0
  IpAddress(Ipv4Address a) : v_(a) {}
  IpAddress(Ipv6Address a) : v_(a) {}
  // Text form of either family; panics on bad text (test and configuration use).
  static IpAddress parse(std::string_view text);

  IpVersion version() const { return is_v4() ? IpVersion::V4 : IpVersion::V6; }
  bool is_v4() const { return v_.index() == 0; }
  bool is_v6() const { return v_.index() == 1; }
  const Ipv4Address& v4() const { return std::get<0>(v_); }
  const Ipv6Address& v6() const { return std::get<1>(v_); }
  // The address bytes (4 or 16).
  std::span<const uint8_t> bytes() const;

  bool is_unspecified() const { return is_v4() ? v4().is_unspecified() : v6().is_unspecified(); }
  bool is_multicast() const { return is_v4() ? v4().is_multicast() : v6().is_multicast(); }
  bool is_unicast() const { return is_v4() ? v4().is_unicast() : v6().is_unicast(); }
  std::string to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  std::variant<Ipv4Address, Ipv6Address> v_;
};

struct Ipv4Cidr {
  Ipv4Address address;
  uint8_t prefix_len = 0;

  Ipv4Cidr() = default;
  Ipv4Cidr(Ipv4Address a, uint8_t prefix);  // panics when prefix > 32
  uint32_t netmask() const { return prefix_len == 0 ? 0 : ~uint32_t{0} << (32 - prefix_len); }
  Ipv4Address network() const { return Ipv4Address::from_u32(address.to_u32() & netmask()); }
  // All host bits set; none for /31 and /32.
  bool has_broadcast() const { return prefix_len < 31; }
  Ipv4Address broadcast() const { return Ipv4Address::from_u32(address.to_u32() | ~netmask()); }
  bool contains_addr(const Ipv4Address& a) const {
    return (a.to_u32() & netmask()) == (address.to_u32() & netmask());
  }
  std::string to_string() const;
  friend bool operator==(const Ipv4Cidr&, const Ipv4Cidr&) = default;
};

struct Ipv6Cidr {
  Ipv6Address address;
  uint8_t prefix_len = 0;

  Ipv6Cidr() = default;
  Ipv6Cidr(Ipv6Address a, uint8_t prefix);  // panics when prefix > 128
  bool contains_addr(const Ipv6Address& a) const;
  std::string to_string() const;
  friend bool operator==(const Ipv6Cidr&, const Ipv6Cidr&) = default;
};

class IpCidr {
 public:
  IpCidr() = default;
  IpCidr(Ipv4Cidr c) : v_(c) {}
  IpCidr(Ipv6Cidr c) : v_(c) {}
  IpCidr(const IpAddress& a, uint8_t prefix);

  bool is_v4() const { return v_.index() == 0; }
  bool is_v6() const { return v_.index() == 1; }
  const Ipv4Cidr& v4() const { return std::get<0>(v_); }
  const Ipv6Cidr& v6() const { return std::get<1>(v_); }
  IpAddress address() const { return is_v4() ? IpAddress(v4().address) : IpAddress(v6().address); }
  uint8_t prefix_len() const { return is_v4() ? v4().prefix_len : v6().prefix_len; }
  // False across families.
  bool contains_addr(const IpAddress& a) const;
  std::string to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }
  friend bool operator==(const IpCidr&, const IpCidr&) = default;

 private:
  std::variant<Ipv4Cidr, Ipv6Cidr> v_;
};

// Per-protocol checksum handling. Both/Rx verify received checksums, Both/Tx
// compute transmitted ones; a checksum that is not computed is written as 0.
enum class ChecksumMode : uint8_t { Both, Rx, Tx, None };
constexpr bool verifies(ChecksumMode m) { return m == ChecksumMode::Both || m == ChecksumMode::Rx; }
constexpr bool computes(ChecksumMode m) { return m == ChecksumMode::Both || m == ChecksumMode::Tx; }

struct ChecksumCapabilities {
  ChecksumMode ipv4 = ChecksumMode::Both;
  ChecksumMode udp = ChecksumMode::Both;
  ChecksumMode tcp = ChecksumMode::Both;
  ChecksumMode icmpv4 = ChecksumMode::Both;
  ChecksumMode icmpv6 = ChecksumMode::Both;

  // Neither verified nor computed.
  static constexpr ChecksumCapabilities ignored() {
    return {ChecksumMode::None, ChecksumMode::None, ChecksumMode::None, ChecksumMode::None, ChecksumMode::None};
  }
};

}  // namespace vastrel
