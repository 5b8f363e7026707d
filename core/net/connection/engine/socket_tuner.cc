/*
 * Turns bytes counted between steps into a rate, keeps a decaying peak of it, and sizes the buffer
 * from that peak times a held round-trip time. Sizes at least double or drop by over 30 %, within
 * fixed limits, so small swings change nothing.
 */
#include "core/net/connection/engine/socket_tuner.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::net {

bool SocketBufferTuner::at_rest() const {
  if (bytes != 0) return false;
  if (!has_rtt) return true;
  const double cur = static_cast<double>(current);
  const double next_bdp = static_cast<double>(rtt_ms) / 1000.0 * 0.85 * peak;
  return 0.7 * cur <= static_cast<double>(kTunerMin) && !(next_bdp > 0.6 * cur);
}

void SocketBufferTuner::wake(rt::Clock::time_point now, rt::Clock::duration period) {
  if (period > rt::Clock::duration::zero() && now > last_sample && !std::isnan(peak)) {
    const auto skipped = (now - last_sample) / period;
    peak *= std::pow(0.85, static_cast<double>(skipped));
  }
  last_sample = now;
}

std::optional<uint64_t> SocketBufferTuner::run(uint32_t min_rtt_ms, rt::Clock::time_point now) {
  const bool measured = min_rtt_ms != 0 && min_rtt_ms != 250;
  // A higher rtt replaces the held one only after 10 seconds without an equal or lower reading.
  if (measured && (!has_rtt || now - rtt_at > std::chrono::seconds(10) || min_rtt_ms <= rtt_ms)) {
    has_rtt = true;
    rtt_ms = min_rtt_ms;
    rtt_at = now;
  }
  const double dt = std::chrono::duration<double>(now - last_sample).count();
  // Returning before the reset keeps the bytes for the next step.
  if (dt < 0.25) return std::nullopt;
  const double rate = static_cast<double>(bytes) / dt;
  last_sample = now;
  bytes = 0;
  peak = std::isnan(peak) ? rate : std::max(rate, 0.85 * peak);
  if (!has_rtt) return std::nullopt;
  const double bdp = static_cast<double>(rtt_ms) / 1000.0 * peak;
  const double cur = static_cast<double>(current);
  // At 524,288, a product of 400,000 exceeds 314,572.8, so the target becomes 1,048,576.
  double want = bdp > 0.6 * cur ? 2.0 * cur : 2.0 * bdp;
  // Converting a double beyond the uint64_t range would be undefined, so it saturates first.
  uint64_t target = want >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                    : static_cast<uint64_t>(want);
  if (target <= kTunerMin) target = kTunerMin;
  target = std::min(target, kTunerMax);
  if (target > current || static_cast<double>(target) < 0.7 * cur) {
    current = target;
    return target;
  }
  return std::nullopt;
}

}  // namespace qv::net
