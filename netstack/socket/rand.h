#pragma once
// sPCG32: the interface's pseudo-random source (initial sequence numbers,
// IPv4 identification).

#include <cstdint>

namespace vastrel {

struct Rand {
  std::uint64_t state = 0;

  explicit Rand(std::uint64_t seed = 0) : state(seed) {}
  std::uint32_t rand_u32() {
    state = state * 0xBB2EFCEC3C39611DULL + 0x7590EF39ULL;
    return static_cast<std::uint32_t>(state >> (29 - (state >> 61)));
  }
  std::uint16_t rand_u16() {
    const std::uint32_t n = rand_u32();
    return static_cast<std::uint16_t>(n ^ (n >> 16));
  }
};

}  // namespace vastrel
