#pragma once
// Saturating arithmetic for windows and rates.

#include <cstdint>
#include <limits>

namespace vastrel::congestion_arith {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

inline std::uint64_t clamp_u128(unsigned __int128 v) {
  return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v);
}

// a x b / d with a 128-bit product, the quotient clamped to 64 bits.
inline std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t d) {
  return clamp_u128(static_cast<unsigned __int128>(a) * b / d);
}

inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return clamp_u128(static_cast<unsigned __int128>(a) * b);
}

// |a - b| of two timestamps, without overflow.

}  // namespace vastrel::congestion_arith
