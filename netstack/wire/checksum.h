#pragma once
// The Internet checksum (RFC 1071). All sums here are 16-bit ones'-complement
// sums, folded but NOT complemented, in network byte order as integers; a
// checksum field holds ~checksum_combine({pseudo header, data}).

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

#include "netstack/wire/ip.h"

namespace vastrel {

// Ones'-complement sum of `data` (an odd last byte is padded with zero).
uint16_t internet_checksum(std::span<const uint8_t> data);

// Ones'-complement sum of partial sums.
constexpr uint16_t checksum_combine(std::initializer_list<uint16_t> sums) {
  uint32_t acc = 0;
  for (uint16_t s : sums) acc += s;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(acc);
}

// Sum of the IPv4 or IPv6 pseudo header. `length` is the transport message's
// own length. Both addresses must be of one family.
uint16_t pseudo_header_checksum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol, uint32_t length);

// The value to write into a transport checksum field.
inline uint16_t transport_checksum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol,
                                   std::span<const uint8_t> message) {
  return uint16_t(~checksum_combine(
      {pseudo_header_checksum(src, dst, protocol, uint32_t(message.size())), internet_checksum(message)}));
}

// True when a message with its checksum field in place sums to all ones.
inline bool transport_checksum_ok(const IpAddress& src, const IpAddress& dst, IpProtocol protocol,
                                  std::span<const uint8_t> message) {
  return checksum_combine({pseudo_header_checksum(src, dst, protocol, uint32_t(message.size())),
                           internet_checksum(message)}) == 0xFFFF;
}

// Big-endian field access used by every view.
inline uint16_t read_u16_be(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t read_u32_be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void write_u16_be(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void write_u32_be(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace vastrel
