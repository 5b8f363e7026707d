#include "netstack/wire/checksum.h"

#include <bit>

namespace vastrel {

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Adds the two 32-bit halves of a 64-bit word.
inline uint64_t halves(uint64_t w) { return (w & 0xFFFFFFFFu) + (w >> 32); }

// Adds a word with its carry counted separately; the carries are added back in
// at the end, which is the end-around carry of the ones'-complement sum.
inline void add_carry(uint64_t& sum, uint64_t& carries, uint64_t w) {
  sum += w;
  carries += sum < w;
}

}  // namespace

// The ones'-complement sum does not depend on byte order (RFC 1071, 2.B): we
// sum native 64-bit words and swap the folded result once at the end.
uint16_t internet_checksum(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Two independent chains over 32-byte blocks keep the adds in parallel.
  uint64_t s0 = 0, c0 = 0, s1 = 0, c1 = 0;
  while (n >= 32) {
    add_carry(s0, c0, load64(p));
    add_carry(s0, c0, load64(p + 8));
    add_carry(s1, c1, load64(p + 16));
    add_carry(s1, c1, load64(p + 24));
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    add_carry(s0, c0, load64(p));
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint8_t tail[8] = {};
    std::memcpy(tail, p, n);
    add_carry(s1, c1, load64(tail));
  }
  // Every term below 2^33 after splitting; no overflow.
  uint64_t sum = halves(s0) + halves(s1) + c0 + c1;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t folded = uint16_t(sum);
  if constexpr (std::endian::native == std::endian::little) folded = uint16_t(folded >> 8 | folded << 8);
  return folded;
}

uint16_t pseudo_header_checksum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol, uint32_t length) {
  if (src.version() != dst.version()) panic("internal error: entered unreachable code");
  uint32_t acc = 0;
  auto add = [&acc](std::span<const uint8_t> b) {
    for (size_t i = 0; i < b.size(); i += 2) acc += read_u16_be(b.data() + i);
  };
  add(src.bytes());
  add(dst.bytes());
  acc += uint8_t(protocol);
  acc += length >> 16;
  acc += length & 0xFFFF;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(acc);
}

}  // namespace vastrel
