/*
 * Computes the window in two places: on_ack adds acknowledged bytes while cwnd_ is below
 * ssthresh_, and before_transmit places it on a cubic curve over the time since recovery_start_.
 * The loss handlers only record the window, the threshold and the time, so the new window appears
 * with a later before_transmit.
 */
#include "netstack/congestion/cubic.h"

#include <algorithm>
#include <cmath>

namespace vastrel {

namespace {

constexpr double kBeta = 0.30000000000000004;  // 1 - 0.7 as computed in doubles
constexpr double kC = 0.4;
constexpr int kMaxNewtonSteps = 21;

struct NewtonStart {
  double below;
  double seed;
  double tolerance;
};

// Seeds near the cube root of each decade band keep the iteration short.
constexpr NewtonStart kNewtonStarts[] = {
    {1e3, 8.879040017426005, 1},         {1e6, 88.79040017426004, 5},
    {1e9, 887.9040017426004, 50},        {1e12, 8879.040017426003, 500},
    {1e15, 88790.40017426001, 5000},
};
constexpr NewtonStart kNewtonLast = {0, 887904.0017426, 50000};

double newton_cube_root(double k3) {
  NewtonStart start = kNewtonLast;
  for (const NewtonStart& s : kNewtonStarts) {
    if (k3 < s.below) {
      start = s;
      break;
    }
  }
  double y = start.seed;
  double next = y;
  // For w_max 2048, k3 is 1536: from the seed 88.79 the steps give 59.26, 39.65, 26.76, 18.56 and
  // 13.86, where a change of 4.70 falls under the tolerance of 5.
  for (int step = 0; step < kMaxNewtonSteps; ++step) {
    next = (k3 / (y * y) + 2 * y) / 3;
    if (std::fabs(next - y) < start.tolerance) break;
    y = next;
  }
  return next;
}

std::uint64_t to_u64_clamped(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  // This is 2^64. Converting a double that large to a 64-bit integer is undefined, so it is caught
  // before the cast.
  if (v >= 18446744073709551616.0) return congestion_arith::kU64Max;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

double cubic_k(std::uint64_t w_max) {
  const double k3 = static_cast<double>(w_max) * kBeta / kC;
  if (!(k3 > 0)) return 0;
  return newton_cube_root(k3);
}

void Cubic::note_remote_window(std::uint64_t window) { rwnd_ = std::max(rwnd_, window); }

void Cubic::on_ack(Instant, std::uint64_t len, const RttEstimator&) {
  if (cwnd_ < ssthresh_) {
    // min_cwnd_ is applied last and so wins over a smaller rwnd_.
    cwnd_ = std::max(std::min(congestion_arith::sat_add(cwnd_, len), rwnd_), min_cwnd_);
  }
}

void Cubic::on_ack_with_sample(Instant now, std::uint64_t len, const RttEstimator& rtt,
                               const AckSample&) {
  on_ack(now, len, rtt);
}

void Cubic::on_retransmit_timeout(Instant now) {
  w_max_ = cwnd_;
  ssthresh_ = cwnd_ / 2;
  recovery_start_ = now;
}

void Cubic::on_duplicate_ack(Instant now) { on_retransmit_timeout(now); }

void Cubic::before_transmit(Instant now) {
  if (!recovery_start_) {
    recovery_start_ = now;
    return;
  }
  // Whole milliseconds of each point, as the curve is defined on them.
  const std::int64_t now_ms = now.total_millis();
  const std::int64_t last_update_ms = last_update_.total_millis();
  const std::int64_t recovery_start_ms = recovery_start_->total_millis();
  // The wait applies only once the curve has been evaluated after the recovery start, so the first
  // update after a loss is immediate.
  if (last_update_ > *recovery_start_ && now_ms - last_update_ms < kUpdateInterval.total_millis()) return;

  const std::int64_t t = now_ms - recovery_start_ms;
  if (t < 0) return;

  const double k3 = static_cast<double>(w_max_) * kBeta / kC;
  if (k3 <= 0) return;
  const double k = newton_cube_root(k3);
  // Negative before K, so the curve starts below w_max_: for 100000, K is 42.18 and t = 0 gives
  // 69977.
  const double x = static_cast<double>(t) / 1000 - k;
  const double w = kC * (x * x * x) + static_cast<double>(w_max_);

  last_update_ = now;
  cwnd_ = std::min(std::max(to_u64_clamped(w), min_cwnd_), rwnd_);
}

}  // namespace vastrel
