#include "netstack/wire/checksum.h"

#include <bit>

namespace vastrel {

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Adds the two 32-bit halves of a native-order 64-bit word. The ones'-complement
// sum does not depend on byte order (RFC 1071, 2.B), so we sum native words and
// swap once at the end. Each add is below 2^33, so a 64-bit accumulator cannot
// overflow for any buffer that fits in memory.
inline uint64_t halves(uint64_t w) { return (w & 0xFFFFFFFFu) + (w >> 32); }

}  // namespace

uint16_t internet_checksum(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Four independent accumulators over 32-byte blocks keep the adds in parallel.
  uint64_t a = 0, b = 0, c = 0, d = 0;
  while (n >= 32) {
    a += halves(load64(p));
    b += halves(load64(p + 8));
    c += halves(load64(p + 16));
    d += halves(load64(p + 24));
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    a += halves(load64(p));
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint8_t tail[8] = {};
    std::memcpy(tail, p, n);
    b += halves(load64(tail));
  }
  uint64_t sum = (a & 0xFFFFFFFFu) + (a >> 32) + (b & 0xFFFFFFFFu) + (b >> 32) + (c & 0xFFFFFFFFu) + (c >> 32) +
                 (d & 0xFFFFFFFFu) + (d >> 32);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t folded = uint16_t(sum);
  if constexpr (std::endian::native == std::endian::little) folded = uint16_t(folded >> 8 | folded << 8);
  return folded;
}

uint16_t pseudo_header_checksum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol, uint32_t length) {
  VASTREL_ASSERT(src.version() == dst.version());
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
