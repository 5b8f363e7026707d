#pragma once
// The process's two clocks, in milliseconds, as two types that do not mix:
// WallMs (since 1970-01-01 UTC; reported, or compared with peers) and MonoMs
// (since this process started; ages and deadlines).
//
// Stored times use 0 for "unset", so stored() and the *_stored helpers never
// give 0.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace qv {

// Milliseconds on one clock; Tag keeps the two clocks apart.
template <class Tag>
class ClockMs {
 public:
  constexpr ClockMs() = default;
  constexpr explicit ClockMs(uint64_t ms) : ms_(ms) {}

  constexpr uint64_t ms() const { return ms_; }
  constexpr bool is_unset() const { return ms_ == 0; }
  // This time for a field where 0 means unset: at least 1.
  constexpr ClockMs stored() const { return ClockMs(ms_ == 0 ? 1 : ms_); }
  // Milliseconds from `earlier` to this time, 0 if `earlier` is later.
  constexpr uint64_t ms_since(ClockMs earlier) const { return ms_ > earlier.ms_ ? ms_ - earlier.ms_ : 0; }
  constexpr ClockMs plus_ms(uint64_t d) const { return ClockMs(ms_ + d); }

  friend constexpr auto operator<=>(ClockMs, ClockMs) = default;

 private:
  uint64_t ms_ = 0;
};

using WallMs = ClockMs<struct WallClockTag>;
using MonoMs = ClockMs<struct MonotonicClockTag>;

// The instant this process started counting (fixed at static initialisation).
std::chrono::steady_clock::time_point process_start() noexcept;

// Monotonic time since process_start().
MonoMs monotonic_now() noexcept;
// Wall-clock time, or nullopt while the system clock reads before 1970.
std::optional<WallMs> wall_clock_now() noexcept;
// Wall-clock time; 0 while the system clock reads before 1970.
inline WallMs wall_now() noexcept { return wall_clock_now().value_or(WallMs(0)); }

// The same as plain numbers.
inline uint64_t monotonic_ms() noexcept { return monotonic_now().ms(); }
// Milliseconds from `earlier` to `now` on one clock's readings; 0 when
// `earlier` is ahead (a time stored by another thread after `now` was read).
inline constexpr uint64_t ms_since(uint64_t now, uint64_t earlier) noexcept { return now > earlier ? now - earlier : 0; }
inline uint64_t wall_ms() noexcept { return wall_now().ms(); }
inline uint64_t monotonic_ms_stored() noexcept { return monotonic_now().stored().ms(); }
inline uint64_t wall_ms_stored() noexcept { return wall_now().stored().ms(); }

// Converts a monotonic time back to a steady_clock instant.
inline std::chrono::steady_clock::time_point monotonic_instant(MonoMs t) noexcept {
  return process_start() + std::chrono::milliseconds(t.ms());
}
inline std::chrono::steady_clock::time_point monotonic_instant(uint64_t ms) noexcept {
  return monotonic_instant(MonoMs(ms));
}

}  // namespace qv
