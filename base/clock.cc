/*
 * Reads the steady and system clocks as whole milliseconds, the steady one counted from a start
 * instant that process_start() and monotonic_now() share.
 */
#include "base/clock.h"

namespace qv {
namespace {

const std::chrono::steady_clock::time_point& start_instant() noexcept {
  // Set once, by whichever call comes first, so a static initialiser that runs before kPinStart
  // still gets a valid start.
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

// Pins the start instant at static initialisation rather than first use.
[[maybe_unused]] const auto& kPinStart = start_instant();

}  // namespace

std::chrono::steady_clock::time_point process_start() noexcept { return start_instant(); }

MonoMs monotonic_now() noexcept {
  const auto d = std::chrono::steady_clock::now() - start_instant();
  return MonoMs(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

std::optional<WallMs> wall_clock_now() noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Cast to uint64_t, a negative count would become a huge time.
  if (ms < 0) return std::nullopt;
  return WallMs(static_cast<uint64_t>(ms));
}

}  // namespace qv
