/*
 * Turns acknowledgement samples into a congestion window and a pacing rate. Sends are reported
 * through after_transmit and ACKs through on_ack or on_ack_with_sample, and the latter supplies
 * the bandwidth and RTT samples that bdp_estimate combines. The getters hand out the stored cwnd_
 * and pacing_, so a new RTT override shows in bdp_estimate at once but reaches the window with the
 * next ACK. Rounds are counted in delivered bytes rather than in time, and the plateau test that
 * ends Startup runs at most once per round.
 */
#pragma once
// BBR-style model controller: windowed maximum of the delivery rate, windowed
// minimum of the RTT, and the Startup / Drain / ProbeBw / ProbeRtt cycle. Gains
// are fixed point over 1024; all arithmetic is integer and saturating.

#include <cstdint>
#include <optional>
#include <string_view>

#include "netstack/congestion/controller.h"
#include "netstack/congestion/windowed_filter.h"

namespace vastrel {

enum class BbrState : std::uint8_t { Startup = 0, Drain = 1, ProbeBw = 2, ProbeRtt = 3 };

std::string_view bbr_state_text(BbrState state);

class Bbr final : public CongestionController {
 public:
  // A gain is applied by multiplying first and dividing by this unit last: 1280 x 10000 / 1024
  // gives 12500, a factor of 1.25.
  static constexpr std::uint64_t kGainUnit = 1024;
  static constexpr std::uint64_t kStartupGain = 2885;  // 2/ln 2
  // About the inverse of the Startup gain (1024 x 1024 / 2885 is 363), so Drain sends slower than
  // the measured rate and the queue built up in Startup can empty.
  static constexpr std::uint64_t kDrainPacingGain = 363;
  static constexpr std::uint64_t kProbeBwCwndGain = 1280;
  static constexpr std::uint64_t kProbeUpGain = 1280;
  static constexpr std::uint64_t kProbeDownGain = 819;
  static constexpr std::uint32_t kCycleLength = 8;
  static constexpr std::uint64_t kInitialMss = 1460;
  // Four segments of kInitialMss, usable before anything has been measured.
  static constexpr std::uint64_t kInitialCwnd = 5840;
  static constexpr Duration kMinRttExpiry = Duration::from_secs(10);  // without a new minimum
  static constexpr Duration kProbeRttDuration = Duration::from_millis(200);
  static constexpr Duration kDefaultCycleInterval = Duration::from_millis(100);  // before any RTT

  std::uint64_t congestion_window() const override { return cwnd_; }
  // The peer's window does not enter the model, so congestion_window() may exceed it.
  void note_remote_window(std::uint64_t) override {}
  void on_ack(Instant now, std::uint64_t len, const RttEstimator& rtt) override;
  void on_ack_with_sample(Instant now, std::uint64_t len, const RttEstimator& rtt,
                          const AckSample& sample) override;
  std::uint64_t pacing_rate() const override { return pacing_; }
  std::uint64_t bdp_estimate() const override;
  std::string diagnostic_text() const override;
  void on_retransmit_timeout(Instant now) override;
  void on_duplicate_ack(Instant) override {}
  void before_transmit(Instant) override {}
  void after_transmit(Instant now, std::uint64_t len) override;
  void set_mss(std::uint64_t mss) override;

  // Replaces the measured minimum RTT in the BDP (microseconds).
  void set_rtt_override(std::optional<std::uint64_t> rtt) { rtt_override_ = rtt; }

  std::optional<Instant> probe_rtt_done_at() const { return probe_rtt_done_at_; }
  std::optional<std::uint64_t> rtt_override() const { return rtt_override_; }
  const WindowedFilter<FilterKind::Max>& max_bw() const { return max_bw_; }
  const WindowedFilter<FilterKind::Min>& min_rtt() const { return min_rtt_; }
  Instant min_rtt_stamp() const { return min_rtt_stamp_; }
  std::uint64_t round() const { return round_; }
  std::uint64_t next_round_delivered() const { return next_round_delivered_; }
  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t in_flight() const { return in_flight_; }
  std::uint64_t cwnd() const { return cwnd_; }
  std::uint64_t pacing_gain() const { return pacing_gain_; }
  std::uint64_t cwnd_gain() const { return cwnd_gain_; }
  std::uint32_t cycle_index() const { return cycle_index_; }
  Instant cycle_stamp() const { return cycle_stamp_; }
  std::uint64_t full_bw() const { return full_bw_; }
  std::uint64_t mss() const { return mss_; }
  std::uint64_t full_bw_round() const { return full_bw_round_; }
  BbrState state() const { return state_; }
  std::uint8_t full_bw_count() const { return full_bw_count_; }

 private:
  void enter_probe_bw(Instant now);
  void update_model();
  std::uint64_t min_window() const;

  // Set on entry to ProbeRtt to that time plus kProbeRttDuration, and cleared on leaving.
  std::optional<Instant> probe_rtt_done_at_;
  std::optional<std::uint64_t> rtt_override_;
  WindowedFilter<FilterKind::Max> max_bw_ = new_windowed_filter<FilterKind::Max>();
  WindowedFilter<FilterKind::Min> min_rtt_ = new_windowed_filter<FilterKind::Min>();
  Instant min_rtt_stamp_;
  std::uint64_t round_ = 0;
  // Value of delivered_ at which the next round begins; 0 makes the first sample open round 1.
  std::uint64_t next_round_delivered_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t cwnd_ = kInitialCwnd;
  std::uint64_t pacing_ = 0;
  std::uint64_t pacing_gain_ = kStartupGain;
  std::uint64_t cwnd_gain_ = kStartupGain;
  std::uint32_t cycle_index_ = 0;
  Instant cycle_stamp_;
  // Baseline of the plateau test. It moves on growth of 25 % or more, so smaller gains add up
  // against it over several rounds.
  std::uint64_t full_bw_ = 0;
  std::uint64_t mss_ = kInitialMss;
  std::uint64_t full_bw_round_ = 0;
  BbrState state_ = BbrState::Startup;
  std::uint8_t full_bw_count_ = 0;
};

}  // namespace vastrel
