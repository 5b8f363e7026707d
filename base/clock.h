#pragma once
// The process's two clocks, in milliseconds.
//
// Stored times use 0 for "unset", so the *_stored helpers never return 0.

#include <chrono>
#include <cstdint>

namespace qv {

// The instant this process started counting (fixed at static initialisation).
std::chrono::steady_clock::time_point process_start() noexcept;

// Monotonic milliseconds since process_start().
uint64_t monotonic_ms() noexcept;

// Wall-clock milliseconds since 1970-01-01 UTC (0 if the clock is before it).
uint64_t wall_ms() noexcept;

// monotonic_ms() for storing in a field where 0 means unset: at least 1.
inline uint64_t monotonic_ms_stored() noexcept {
  const uint64_t t = monotonic_ms();
  return t == 0 ? 1 : t;
}

// wall_ms() for storing in a field where 0 means unset: at least 1.
inline uint64_t wall_ms_stored() noexcept {
  const uint64_t t = wall_ms();
  return t == 0 ? 1 : t;
}

// Converts a monotonic millisecond value back to a steady_clock instant.
inline std::chrono::steady_clock::time_point monotonic_instant(uint64_t ms) noexcept {
  return process_start() + std::chrono::milliseconds(ms);
}

}  // namespace qv
