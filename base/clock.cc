#include "base/clock.h"

namespace qv {
namespace {

const std::chrono::steady_clock::time_point& start_instant() noexcept {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

// Pins the start instant at static initialisation rather than first use.
[[maybe_unused]] const auto& kPinStart = start_instant();

}  // namespace

std::chrono::steady_clock::time_point process_start() noexcept { return start_instant(); }

uint64_t monotonic_ms() noexcept {
  const auto d = std::chrono::steady_clock::now() - start_instant();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t wall_ms() noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace qv
