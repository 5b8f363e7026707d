/*
 * Converts addresses between bytes, text and objects, names protocols and errors, and matches
 * addresses against prefixes. Octets are kept in network order, so they go straight to memcpy,
 * inet_ntop and inet_pton. The Cidr constructors enforce the prefix limits that the mask
 * arithmetic relies on, while IpAddress and IpCidr look at which family they hold and pass the
 * work to that type.
 */
#include "netstack/wire/ip.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vastrel {

std::string_view to_string(WireError e) {
  switch (e) {
    case WireError::Truncated: return "truncated";
    case WireError::Malformed: return "malformed";
    case WireError::BadChecksum: return "bad checksum";
    case WireError::Unrecognized: return "unrecognized";
  }
  return "?";
}

bool is_known(IpProtocol p) {
  switch (p) {
    case IpProtocol::HopByHop:
    case IpProtocol::Icmp:
    case IpProtocol::Igmp:
    case IpProtocol::Tcp:
    case IpProtocol::Udp:
    case IpProtocol::Ipv6Route:
    case IpProtocol::Ipv6Frag:
    case IpProtocol::IpSecEsp:
    case IpProtocol::IpSecAh:
    case IpProtocol::Icmpv6:
    case IpProtocol::Ipv6NoNxt:
    case IpProtocol::Ipv6Opts: return true;
  }
  return false;
}

std::string to_string(IpProtocol p) {
  switch (p) {
    case IpProtocol::HopByHop: return "Hop-by-Hop";
    case IpProtocol::Icmp: return "ICMP";
    case IpProtocol::Igmp: return "IGMP";
    case IpProtocol::Tcp: return "TCP";
    case IpProtocol::Udp: return "UDP";
    case IpProtocol::Ipv6Route: return "IPv6-Route";
    case IpProtocol::Ipv6Frag: return "IPv6-Frag";
    case IpProtocol::IpSecEsp: return "IPsec-ESP";
    case IpProtocol::IpSecAh: return "IPsec-AH";
    case IpProtocol::Icmpv6: return "ICMPv6";
    case IpProtocol::Ipv6NoNxt: return "IPv6-NoNxt";
    case IpProtocol::Ipv6Opts: return "IPv6-Opts";
  }
  // Unnamed bytes print as two hex digits, 132 as 0x84; b has room for those and the terminator.
  return "0x" + [](uint8_t v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", v);
    return std::string(b);
  }(uint8_t(p));
}

Ipv4Address Ipv4Address::from_bytes(std::span<const uint8_t> b) {
  QV_ASSERT(b.size() == 4);
  Ipv4Address a;
  std::memcpy(a.octets.data(), b.data(), 4);
  return a;
}

std::string Ipv4Address::to_string() const {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, octets.data(), buf, sizeof buf);
  return buf;
}

Ipv6Address Ipv6Address::from_bytes(std::span<const uint8_t> b) {
  QV_ASSERT(b.size() == 16);
  Ipv6Address a;
  std::memcpy(a.octets.data(), b.data(), 16);
  return a;
}

std::string Ipv6Address::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, octets.data(), buf, sizeof buf);
  return buf;
}

bool parse_ipv4(std::string_view text, Ipv4Address& out) {
  // inet_pton needs a terminated string, which a string_view need not be.
  std::string s(text);
  return inet_pton(AF_INET, s.c_str(), out.octets.data()) == 1;
}

bool parse_ipv6(std::string_view text, Ipv6Address& out) {
  std::string s(text);
  return inet_pton(AF_INET6, s.c_str(), out.octets.data()) == 1;
}

IpAddress IpAddress::parse(std::string_view text) {
  Ipv4Address a4;
  if (parse_ipv4(text, a4)) return a4;
  Ipv6Address a6;
  if (parse_ipv6(text, a6)) return a6;
  panic("bad IP address text");
}

// The span points into this object, so it must not be used after the IpAddress is gone.
std::span<const uint8_t> IpAddress::bytes() const {
  if (is_v4()) return std::get<0>(v_).octets;
  return std::get<1>(v_).octets;
}

Ipv4Cidr::Ipv4Cidr(Ipv4Address a, uint8_t prefix) : address(a), prefix_len(prefix) {
  // netmask() shifts by 32 - prefix_len, so a larger prefix would give a negative shift count.
  // Host bits in the address are kept as given.
  if (prefix > 32) panic("assertion failed: mask <= 32");
}

std::string Ipv4Cidr::to_string() const { return address.to_string() + "/" + std::to_string(prefix_len); }

Ipv6Cidr::Ipv6Cidr(Ipv6Address a, uint8_t prefix) : address(a), prefix_len(prefix) {
  if (prefix > 128) panic("assertion failed: mask <= 128");
}

bool Ipv6Cidr::contains_addr(const Ipv6Address& a) const {
  // Whole bytes are compared first, then the leftover bits. For a /61 that is 7 bytes, then the
  // top 5 bits of octet 7 under mask 0xF8.
  size_t full = prefix_len / 8;
  if (std::memcmp(address.octets.data(), a.octets.data(), full) != 0) return false;
  unsigned rest = prefix_len % 8;
  // Also keeps a /128 from reading octets[16]. A /0 has compared nothing by now and matches every
  // address.
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xFF << (8 - rest));
  return (address.octets[full] & mask) == (a.octets[full] & mask);
}

std::string Ipv6Cidr::to_string() const { return address.to_string() + "/" + std::to_string(prefix_len); }

// The address's family sets the limit: a prefix of 64 is accepted with an IPv6 address and panics
// with an IPv4 one.
IpCidr::IpCidr(const IpAddress& a, uint8_t prefix) {
  if (a.is_v4())
    v_ = Ipv4Cidr(a.v4(), prefix);
  else
    v_ = Ipv6Cidr(a.v6(), prefix);
}

bool IpCidr::contains_addr(const IpAddress& a) const {
  if (is_v4() && a.is_v4()) return v4().contains_addr(a.v4());
  if (is_v6() && a.is_v6()) return v6().contains_addr(a.v6());
  return false;
}

}  // namespace vastrel
