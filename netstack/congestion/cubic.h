#pragma once
// CUBIC window control: slow start, halving on loss, cubic regrowth toward and
// past the window at the last loss. Uses double precision and a bounded Newton
// iteration for the cube root.

#include <cstdint>
#include <optional>

#include "netstack/congestion/arith.h"
#include "netstack/congestion/controller.h"

namespace vastrel {

// K of the cubic curve for a window of `w_max` at the last loss, in seconds:
// the cube root of w_max x 0.3 / 0.4 by at most 21 Newton steps with a
// tolerance that grows with the magnitude. 0 when there is nothing to solve.
double cubic_k(std::uint64_t w_max);

class Cubic final : public CongestionController {
 public:
  static constexpr std::uint64_t kInitialWindow = 2048;
  static constexpr std::uint64_t kInitialRemoteWindow = 65536;
  static constexpr Duration kUpdateInterval = Duration::from_millis(100);

  std::uint64_t congestion_window() const override { return cwnd_; }
  void note_remote_window(std::uint64_t window) override;
  void on_ack(Instant now, std::uint64_t len, const RttEstimator& rtt) override;
  void on_ack_with_sample(Instant now, std::uint64_t len, const RttEstimator& rtt,
                          const AckSample& sample) override;
  std::uint64_t pacing_rate() const override { return 0; }
  std::uint64_t bdp_estimate() const override { return 0; }
  std::string diagnostic_text() const override { return {}; }
  void on_retransmit_timeout(Instant now) override;
  void on_duplicate_ack(Instant now) override;
  void before_transmit(Instant now) override;
  void after_transmit(Instant, std::uint64_t) override {}
  void set_mss(std::uint64_t mss) override { min_cwnd_ = mss; }

  std::optional<Instant> recovery_start() const { return recovery_start_; }
  std::uint64_t cwnd() const { return cwnd_; }
  std::uint64_t min_cwnd() const { return min_cwnd_; }
  std::uint64_t w_max() const { return w_max_; }
  std::uint64_t rwnd() const { return rwnd_; }
  Instant last_update() const { return last_update_; }
  std::uint64_t ssthresh() const { return ssthresh_; }

 private:
  std::optional<Instant> recovery_start_;
  std::uint64_t cwnd_ = kInitialWindow;
  std::uint64_t min_cwnd_ = kInitialWindow;
  std::uint64_t w_max_ = kInitialWindow;
  std::uint64_t rwnd_ = kInitialRemoteWindow;
  Instant last_update_;
  std::uint64_t ssthresh_ = congestion_arith::kU64Max;
};

}  // namespace vastrel
