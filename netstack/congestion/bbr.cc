/*
 * Sets the congestion window and pacing rate from two measurements, the best delivery rate and the
 * lowest round-trip time. Sends add to the bytes in flight and acks remove them; acks with a
 * sample also feed the filters, count rounds and drive the state machine. Both ack paths end by
 * recomputing the window and pace from the current gains, so a state change takes effect on the
 * same ack.
 */
#include "netstack/congestion/bbr.h"

#include <algorithm>
#include <string>

#include "netstack/congestion/arith.h"

namespace vastrel {

using namespace congestion_arith;

std::string_view bbr_state_text(BbrState state) {
  switch (state) {
    case BbrState::Startup: return "Startup";
    case BbrState::Drain: return "Drain";
    case BbrState::ProbeBw: return "ProbeBw";
    case BbrState::ProbeRtt: return "ProbeRtt";
  }
  return "Startup";
}

std::uint64_t Bbr::min_window() const { return sat_mul(4, mss_); }

std::uint64_t Bbr::bdp_estimate() const {
  const std::uint64_t rtt = rtt_override_ ? *rtt_override_ : min_rtt_.best();
  const std::uint64_t bw = max_bw_.best();
  if (rtt == 0 || bw == 0) return min_window();
  // Bytes per second times microseconds: 1,000,000 B/s over 50,000 us gives 50,000 bytes, raised
  // to four segments if smaller.
  return std::max(min_window(), mul_div(bw, rtt, 1'000'000));
}

void Bbr::update_model() {
  pacing_ = mul_div(pacing_gain_, max_bw_.best(), kGainUnit);
  cwnd_ = state_ == BbrState::ProbeRtt
              ? min_window()
              : std::max(min_window(), mul_div(cwnd_gain_, bdp_estimate(), kGainUnit));
}

void Bbr::enter_probe_bw(Instant now) {
  state_ = BbrState::ProbeBw;
  pacing_gain_ = kGainUnit;
  cycle_index_ = kCycleLength - 1;  // the next advance starts the cycle with probing up
  cycle_stamp_ = now;
  cwnd_gain_ = kProbeBwCwndGain;
}

// Without a sample, delivered_ and the round count stand still, so the state cannot change here.
void Bbr::on_ack(Instant, std::uint64_t len, const RttEstimator&) {
  in_flight_ = sat_sub(in_flight_, len);
  update_model();
}

void Bbr::on_ack_with_sample(Instant now, std::uint64_t len, const RttEstimator&,
                             const AckSample& sample) {
  in_flight_ = sat_sub(in_flight_, len);
  delivered_ = sat_add(delivered_, len);

  const std::uint64_t rate = sample.delivery_rate;
  // An app-limited rate shows what the sender offered, not what the path can carry, so it stays
  // out of the filter.
  if (!sample.app_limited && rate != 0) max_bw_.update(round_, rate);
  if (sample.rtt && *sample.rtt != 0 && min_rtt_.update(round_, *sample.rtt)) {
    min_rtt_stamp_ = now;
  }

  // The first sampled ack closes a round at once.
  if (next_round_delivered_ == 0) next_round_delivered_ = delivered_;
  if (delivered_ >= next_round_delivered_) {
    ++round_;
    // With 10,000 bytes delivered, an ack of 1,000 and an estimate of 50,000, the next round ends
    // at 60,000.
    next_round_delivered_ = sat_add(delivered_, std::max(len, bdp_estimate()));
  }

  bool probe_rtt_exit_check = state_ == BbrState::ProbeRtt;
  // Expiry is checked from any other state, so Startup can go through ProbeRtt to ProbeBw without
  // passing Drain.
  if (!probe_rtt_exit_check && distance(now, min_rtt_stamp_) > kMinRttExpiry) {
    state_ = BbrState::ProbeRtt;
    probe_rtt_done_at_ = now + kProbeRttDuration;
    probe_rtt_exit_check = true;
  }

  if (probe_rtt_exit_check) {
    if (probe_rtt_done_at_ && now >= *probe_rtt_done_at_) {
      // Restamped even if no lower sample arrived; otherwise the old stamp would send the next ack
      // straight back into ProbeRtt.
      min_rtt_stamp_ = now;
      probe_rtt_done_at_.reset();
      enter_probe_bw(now);
    }
  } else {
    switch (state_) {
      case BbrState::Startup:
        // Growth is judged once per round, not on each ack.
        if (round_ > full_bw_round_) {
          full_bw_round_ = round_;
          // At least 25 % growth since the reference restarts the plateau count.
          if (static_cast<unsigned __int128>(rate) * 4 >=
              static_cast<unsigned __int128>(full_bw_) * 5) {
            // From a reference of 100, a rate of 125 passes (500 >= 500) and becomes the new
            // reference; 124 counts as a flat round.
            if (rate > full_bw_) full_bw_ = rate;
            full_bw_count_ = 0;
            break;
          }
          ++full_bw_count_;
        }
        // The third flat round in a row ends Startup.
        if (full_bw_count_ > 2) {
          state_ = BbrState::Drain;
          full_bw_count_ = 0;
          pacing_gain_ = kDrainPacingGain;
          cwnd_gain_ = kStartupGain;
        }
        break;
      case BbrState::Drain:
        // Drain lasts until the bytes in flight fit the estimated path capacity.
        if (in_flight_ <= bdp_estimate()) enter_probe_bw(now);
        break;
      case BbrState::ProbeBw: {
        const Duration interval = min_rtt_.has_samples()
                                      ? Duration::from_micros(std::int64_t(min_rtt_.best()))
                                      : kDefaultCycleInterval;
        // Each phase lasts at least one minimum round trip: one probing up, one down, the rest at
        // unit gain.
        if (distance(now, cycle_stamp_) >= interval) {
          cycle_index_ = (cycle_index_ + 1) % kCycleLength;
          pacing_gain_ = cycle_index_ == 0   ? kProbeUpGain
                         : cycle_index_ == 1 ? kProbeDownGain
                                             : kGainUnit;
          cycle_stamp_ = now;
        }
        break;
      }
      case BbrState::ProbeRtt:
        break;
    }
  }

  update_model();
}

// Ends the current round early: the next sampled ack already meets the target.
void Bbr::on_retransmit_timeout(Instant) { next_round_delivered_ = delivered_; }

void Bbr::after_transmit(Instant, std::uint64_t len) { in_flight_ = sat_add(in_flight_, len); }

void Bbr::set_mss(std::uint64_t mss) {
  if (mss == 0) return;
  mss_ = mss;
  // Only raises the window; a smaller segment size shows up at the next model update.
  cwnd_ = std::max(cwnd_, min_window());
}

std::string Bbr::diagnostic_text() const {
  const std::string override_text =
      rtt_override_ ? "Some(" + std::to_string(*rtt_override_ / 1000) + ")" : "None";
  std::string out;
  out.reserve(128);
  out += "bbr=";
  out += bbr_state_text(state_);
  out += " btlbw=" + std::to_string(max_bw_.best() / 1024) + "KB/s";
  out += " rtprop=" + std::to_string(min_rtt_.best()) + "us";
  out += " ovr=" + override_text + "ms";
  out += " inflight=" + std::to_string(in_flight_ / 1024) + "KB";
  out += " cwnd=" + std::to_string(cwnd_ / 1024) + "KB";
  out += " pace=" + std::to_string(pacing_ / 1024) + "KB/s";
  out += " round=" + std::to_string(round_);
  return out;
}

}  // namespace vastrel
