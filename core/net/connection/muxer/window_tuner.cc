/*
 * Turns the bytes a stream has consumed into a receive window and decides when a higher credit
 * limit is worth sending. Each tuner keeps 64-bit running totals, while one process-wide budget
 * counts the live tuners and the bytes granted but not yet consumed. The stream count feeds back
 * into the cap on every window. Construction, moves and release must keep the budget in step with
 * each tuner's totals.
 */
#include "core/net/connection/muxer/window_tuner.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::net {

namespace {

// Subtracts but stops at zero, so the unsigned counter cannot wrap: 5 minus 8 stores 0. A failed
// exchange reloads cur, and the new value is computed afresh.
void saturating_sub(std::atomic<uint64_t>& c, uint64_t n) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  while (!c.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

}  // namespace

StreamWindowBudget& stream_window_budget() {
  static StreamWindowBudget b;
  return b;
}

WindowTuner::WindowTuner() {
  auto& b = stream_window_budget();
  b.open_streams.fetch_add(1, std::memory_order_relaxed);
  b.reserved_bytes.fetch_add(kInitialWindow, std::memory_order_relaxed);
}

WindowTuner::~WindowTuner() { release(); }

WindowTuner::WindowTuner(WindowTuner&& o) noexcept
    : sample_time(o.sample_time),
      granted_limit(o.granted_limit),
      consumed_total(o.consumed_total),
      sample_bytes(o.sample_bytes),
      window(o.window),
      live_(o.live_) {
  o.live_ = false;
}

WindowTuner& WindowTuner::operator=(WindowTuner&& o) noexcept {
  if (this != &o) {
    // The old share goes back first, because release() works it out from the totals overwritten
    // below.
    release();
    sample_time = o.sample_time;
    granted_limit = o.granted_limit;
    consumed_total = o.consumed_total;
    sample_bytes = o.sample_bytes;
    window = o.window;
    live_ = o.live_;
    o.live_ = false;
  }
  return *this;
}

void WindowTuner::release() noexcept {
  if (!live_) return;
  live_ = false;
  auto& b = stream_window_budget();
  // After 300,000 bytes consumed and a limit of 1,348,576 granted, 1,048,576 are still outstanding
  // and are returned.
  const uint64_t outstanding = granted_limit > consumed_total ? granted_limit - consumed_total : 0;
  saturating_sub(b.reserved_bytes, outstanding);
  saturating_sub(b.open_streams, 1);
}

std::chrono::milliseconds tuner_rtt(uint32_t global_min_rtt_ms) {
  return std::chrono::milliseconds(global_min_rtt_ms == 0 ? 100 : global_min_rtt_ms);
}

// Up to 4 streams get the full 16 MiB, 10 get about 6.4 MiB, and from 256 on the floor of 256 KiB
// holds.
uint64_t window_cap(uint64_t open_streams) {
  return std::clamp<uint64_t>(kWindowTotal / std::max<uint64_t>(open_streams, 1), kWindowFloor, kWindowCapMax);
}

CreditAnnounce autotune_credit_window(WindowTuner& t, uint64_t consumed, WindowTuner::Clock::time_point now,
                                      std::chrono::milliseconds rtt) {
  auto& budget = stream_window_budget();
  t.consumed_total += consumed;
  t.sample_bytes += consumed;
  saturating_sub(budget.reserved_bytes, consumed);
  const auto r = std::clamp(rtt, std::chrono::milliseconds(40), std::chrono::milliseconds(500));
  // The first call only starts the clock; its bytes stay in sample_bytes and count towards the
  // first sample.
  if (!t.sample_time) {
    t.sample_time = now;
  } else if (now - *t.sample_time >= r) {
    const double elapsed = std::chrono::duration<double>(now - *t.sample_time).count();
    const double rs = std::chrono::duration<double>(r).count();
    // Scales the sample to one RTT: 3,000,000 bytes in 200 ms at an RTT of 100 ms give 1,500,000.
    // The clamp keeps elapsed at 40 ms or more, so the division is never by zero.
    const double per_rtt = double(t.sample_bytes) * rs / elapsed;
    uint64_t per_rtt_bytes = 0;
    // Converting a double too large for uint64_t is undefined behaviour, hence the explicit limit.
    if (per_rtt >= 18446744073709551615.0) {
      per_rtt_bytes = std::numeric_limits<uint64_t>::max();
    } else if (per_rtt > 0) {
      per_rtt_bytes = static_cast<uint64_t>(per_rtt);
    }
    t.sample_time = now;
    t.sample_bytes = 0;
    const uint64_t cap = window_cap(budget.open_streams.load(std::memory_order_relaxed));
    uint64_t target = per_rtt_bytes > std::numeric_limits<uint64_t>::max() / 2 ? cap : 2 * per_rtt_bytes;
    target = std::min(std::max(target, kWindowFloor), cap);
    // A slower rate alone never shrinks the window; it comes down only when more open streams have
    // lowered the cap beneath it.
    if (target > t.window) {
      t.window = static_cast<uint32_t>(target);
    } else if (t.window > cap) {
      t.window = static_cast<uint32_t>(cap);
    }
  }
  const uint64_t limit = t.consumed_total + t.window;
  // After a shrink the limit can lie below what was already granted. Pending is then 0, so a grant
  // is never taken back.
  const uint64_t pending = limit > t.granted_limit ? limit - t.granted_limit : 0;
  const uint64_t step = std::max<uint64_t>(t.window / 4, kMinAnnounceStep);
  if (pending >= step) {
    budget.reserved_bytes.fetch_add(pending, std::memory_order_relaxed);
    t.granted_limit = limit;
    return {true, static_cast<uint32_t>(limit)};
  }
  return {false, static_cast<uint32_t>(limit)};
}

}  // namespace qv::net
