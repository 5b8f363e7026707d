#pragma once
// The receiving side of credit: sizes a stream's receive window from how fast
// its data is consumed and decides when a new Credit is worth announcing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qv::net {

inline constexpr uint64_t kInitialWindow = 1'048'576;
inline constexpr uint64_t kWindowFloor = 262'144;
inline constexpr uint64_t kWindowCapMax = 16'777'216;
inline constexpr uint64_t kWindowTotal = 67'108'864;
inline constexpr uint64_t kMinAnnounceStep = 65'536;

// Process-wide: live receiving streams and receive-window bytes granted but
// not yet delivered.
struct StreamWindowBudget {
  std::atomic<uint64_t> open_streams{0};
  std::atomic<uint64_t> reserved_bytes{0};
};
StreamWindowBudget& stream_window_budget();

// One per receiving stream; counts itself in the budget while it lives
// (a moved-from tuner no longer does, so release happens exactly once).
class WindowTuner {
 public:
  using Clock = std::chrono::steady_clock;

  WindowTuner();
  ~WindowTuner();
  WindowTuner(WindowTuner&& o) noexcept;
  WindowTuner& operator=(WindowTuner&& o) noexcept;
  WindowTuner(const WindowTuner&) = delete;
  WindowTuner& operator=(const WindowTuner&) = delete;

  std::optional<Clock::time_point> sample_time;
  uint64_t granted_limit = kInitialWindow;
  uint64_t consumed_total = 0;
  uint64_t sample_bytes = 0;
  uint32_t window = static_cast<uint32_t>(kInitialWindow);

 private:
  void release() noexcept;
  bool live_ = true;
};

struct CreditAnnounce {
  bool announce = false;
  uint32_t limit = 0;  // consumed total + window, modulo 2^32
};

// The RTT the callers pass: the measured minimum, or 100 ms while it is 0.
std::chrono::milliseconds tuner_rtt(uint32_t global_min_rtt_ms);

CreditAnnounce autotune_credit_window(WindowTuner& t, uint64_t consumed, WindowTuner::Clock::time_point now,
                                      std::chrono::milliseconds rtt);

// 64 MiB / max(open streams, 1), clamped to [256 KiB, 16 MiB].
uint64_t window_cap(uint64_t open_streams);

}  // namespace qv::net
