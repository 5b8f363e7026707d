/*
 * Drives the controller with hand-made ACK samples at explicit clock values and checks its state,
 * gains, window and pacing after the steps. The ack helper builds a sample and in_probe_bw runs a
 * fresh controller into ProbeBw, so a test controls time, rate, RTT and length itself. Many
 * expectations follow from one path of 1,000,000 bytes per second and 10 ms, whose BDP is 10000
 * bytes. Steps within a test build on one another, because filters, rounds and cycle position
 * carry over from one ACK to the next.
 */
#include "netstack/congestion/bbr.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "netstack/congestion/test_util.h"

namespace vastrel {
namespace {

using test::kNoRtt;

constexpr std::int64_t kSec = 1'000'000;
constexpr std::int64_t kMs = 1'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Acknowledging this much ends a round with every sample.
constexpr std::uint64_t kRoundLen = 1'000'000'000;
constexpr std::uint64_t kRtt = 10'000;  // 10 ms
constexpr std::uint64_t kRate = 1'000'000;

// Acknowledges len bytes at now microseconds. The RTT reaches the controller inside the sample,
// with nullopt for an ACK that measured none, and a small len keeps the ACK within the current
// round.
void ack(Bbr& b, std::int64_t now, std::uint64_t rate, std::optional<std::uint64_t> rtt,
         bool app_limited = false, std::uint64_t len = kRoundLen) {
  AckSample s;
  s.rtt = rtt;
  s.delivery_rate = rate;
  s.interval = 20;
  s.app_limited = app_limited;
  b.on_ack_with_sample(Instant::from_micros(now), len, kNoRtt, s);
}

// Startup, three rounds without growth, Drain, then ProbeBw (in flight is 0).
Bbr in_probe_bw(std::int64_t& now) {
  Bbr b;
  // Five ACKs are the minimum: the first sets the bandwidth baseline, the next three count as flat
  // and lead to Drain, and the fifth finds nothing in flight. The caller's now is advanced too and
  // ends at the moment ProbeBw was entered.
  for (int i = 0; i < 5; ++i) {
    now += kRtt;
    ack(b, now, kRate, kRtt);
  }
  EXPECT_EQ(b.state(), BbrState::ProbeBw);
  return b;
}

TEST(Bbr, NewControllerWaitsForBothEstimates) {
  Bbr b;
  EXPECT_EQ(b.congestion_window(), 5840u);
  EXPECT_EQ(b.pacing_rate(), 0u);
  EXPECT_EQ(b.bdp_estimate(), 5840u);
  EXPECT_EQ(b.state(), BbrState::Startup);
  EXPECT_EQ(b.pacing_gain(), 2885u);
  EXPECT_EQ(b.cwnd_gain(), 2885u);

  // RTT only: no rate, so no pacing and the BDP floor; the window takes the
  // Startup gain over that floor (2885 x 5840 / 1024).
  Bbr rtt_only;
  ack(rtt_only, kSec, 0, kRtt);
  EXPECT_EQ(rtt_only.bdp_estimate(), 5840u);
  EXPECT_EQ(rtt_only.pacing_rate(), 0u);
  EXPECT_EQ(rtt_only.congestion_window(), 16453u);

  // Rate only: paced at the Startup gain, BDP still the floor.
  Bbr rate_only;
  ack(rate_only, kSec, kRate, std::nullopt);
  EXPECT_EQ(rate_only.bdp_estimate(), 5840u);
  // 2885 x 1,000,000 / 1024 is 2817382.8, cut to whole bytes per second.
  EXPECT_EQ(rate_only.pacing_rate(), 2817382u);
  EXPECT_EQ(rate_only.congestion_window(), 16453u);

  // Both: BDP = 1,000,000 B/s x 10 ms.
  ack(rate_only, kSec + kRtt, kRate, kRtt);
  EXPECT_EQ(rate_only.bdp_estimate(), 10000u);
  // The Startup gain now applies to the real BDP: 2885 x 10000 / 1024, cut to 28173.
  EXPECT_EQ(rate_only.congestion_window(), 28173u);
}

TEST(Bbr, SetMss) {
  struct Case {
    std::uint64_t mss, expect_mss, cwnd, bdp;
  };
  // The floor is four segments. An MSS of 0 is ignored, 9000 lifts the window to 36000, and 1000
  // lowers the BDP floor to 4000 but leaves the window at the 5840 it already had.
  for (Case c : {Case{0, 1460, 5840, 5840}, Case{9000, 9000, 36000, 36000},
                 Case{1000, 1000, 5840, 4000}}) {
    SCOPED_TRACE(c.mss);
    Bbr b;
    b.set_mss(c.mss);
    EXPECT_EQ(b.mss(), c.expect_mss);
    EXPECT_EQ(b.congestion_window(), c.cwnd);
    EXPECT_EQ(b.bdp_estimate(), c.bdp);
  }
}

TEST(Bbr, RttSampleEntersTheFilterInMicroseconds) {
  Bbr b;
  ack(b, kSec, 0, 1'200'000);
  EXPECT_EQ(b.min_rtt().best(), 1'200'000u);
  EXPECT_EQ(b.min_rtt_stamp(), Instant::from_micros(kSec));
  ack(b, kSec + 1, 0, 0);  // a zero RTT is no sample
  EXPECT_EQ(b.min_rtt().best(), 1'200'000u);
  EXPECT_EQ(b.min_rtt_stamp(), Instant::from_micros(kSec));
}

// Startup leaves for Drain after three rounds in a row with less than 25 %
// growth; 25 % or more resets the count. App-limited samples take part in the
// plateau test but never raise the bandwidth estimate.
TEST(Bbr, StartupPlateau) {
  struct Round {
    std::uint64_t rate;
    bool app_limited;
    BbrState state;
    std::uint8_t count;
    std::uint64_t full_bw, max_bw;
  };
  constexpr auto S = BbrState::Startup;
  constexpr auto D = BbrState::Drain;
  // Each row is one round and the values expected after it. In the first case the baseline stays
  // at 1000, so 1240 is compared with 1250 and counts as flat although the rate rose every round.
  // In the second, 1250 reaches the limit, becomes the new baseline and restarts the count. The
  // count returns to 0 on entering Drain.
  const std::vector<std::vector<Round>> cases = {
      {{1000, false, S, 0, 1000, 1000},
       {1100, false, S, 1, 1000, 1100},
       {1200, false, S, 2, 1000, 1200},
       {1240, false, D, 0, 1000, 1240}},
      {{1000, false, S, 0, 1000, 1000},
       {1100, false, S, 1, 1000, 1100},
       {1250, false, S, 0, 1250, 1250},  // exactly 25 %
       {1300, false, S, 1, 1250, 1300},
       {1400, false, S, 2, 1250, 1400},
       {1500, false, D, 0, 1250, 1500}},
      {{1000, false, S, 0, 1000, 1000},
       {5000, true, S, 0, 5000, 1000},  // growth counts, the estimate stays
       {5000, true, S, 1, 5000, 1000},
       {5000, true, S, 2, 5000, 1000},
       {5000, true, D, 0, 5000, 1000}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Bbr b;
    std::int64_t now = kSec;
    for (const Round& r : cases[i]) {
      now += kRtt;
      ack(b, now, r.rate, kRtt, r.app_limited);
      EXPECT_EQ(b.state(), r.state) << r.rate;
      EXPECT_EQ(b.full_bw_count(), r.count) << r.rate;
      EXPECT_EQ(b.full_bw(), r.full_bw) << r.rate;
      EXPECT_EQ(b.max_bw().best(), r.max_bw) << r.rate;
    }
    EXPECT_EQ(b.pacing_gain(), 363u);
    // Drain lowers only the pacing gain; the window keeps the Startup gain so that ACKs continue
    // to arrive.
    EXPECT_EQ(b.cwnd_gain(), 2885u);
    EXPECT_EQ(b.pacing_rate(), 363 * b.max_bw().best() / 1024);
  }
}

TEST(Bbr, PlateauIsCheckedOncePerRound) {
  Bbr b;
  // 1000 bytes per second x 10 ms is only 10 bytes. Without the floor under the BDP the second ACK
  // of 100 bytes would already end the round.
  ack(b, kSec, 1000, kRtt, false, 100);  // round 1
  for (int i = 0; i < 5; ++i) ack(b, kSec + i, 1000, kRtt, false, 100);  // same round
  EXPECT_EQ(b.round(), 1u);
  EXPECT_EQ(b.full_bw_count(), 0u);
  EXPECT_EQ(b.state(), BbrState::Startup);
}

TEST(Bbr, DrainEndsWhenInFlightFitsTheBdp) {
  std::int64_t now = kSec;
  Bbr b;
  for (int i = 0; i < 4; ++i) ack(b, now += kRtt, kRate, kRtt);
  ASSERT_EQ(b.state(), BbrState::Drain);
  // Sent after Drain began, since the large ACKs before it had brought the bytes in flight to 0.
  b.after_transmit(Instant::from_micros(now), 50000);
  ack(b, now += kMs, kRate, kRtt, false, 1000);
  EXPECT_EQ(b.state(), BbrState::Drain);  // 49000 in flight, BDP 10000
  // Acknowledging 39000 more leaves exactly 10000, and equality with the BDP is enough to end
  // Drain.
  ack(b, now += kMs, kRate, kRtt, false, 39000);
  EXPECT_EQ(b.in_flight(), 10000u);
  EXPECT_EQ(b.state(), BbrState::ProbeBw);
  EXPECT_EQ(b.pacing_gain(), 1024u);
  EXPECT_EQ(b.cwnd_gain(), 1280u);
  // The last slot of the cycle, so the first advance wraps to index 0 and probes upward with 1280.
  EXPECT_EQ(b.cycle_index(), 7u);
  EXPECT_EQ(b.cycle_stamp(), Instant::from_micros(now));
  EXPECT_EQ(b.congestion_window(), 12500u);
  EXPECT_EQ(b.pacing_rate(), kRate);
}

TEST(Bbr, ProbeBwCyclesGainsEveryMinRtt) {
  std::int64_t now = kSec;
  Bbr b = in_probe_bw(now);
  const std::int64_t entered = now;
  ack(b, entered + kRtt - 1, kRate, kRtt);  // interval not yet over
  EXPECT_EQ(b.pacing_gain(), 1024u);

  // The first eight gains are one full cycle, up, down and six neutral slots; the last two show it
  // starting over.
  const std::uint64_t gains[] = {1280, 819, 1024, 1024, 1024, 1024, 1024, 1024, 1280, 819};
  for (std::size_t i = 0; i < std::size(gains); ++i) {
    SCOPED_TRACE(i);
    // Each ACK comes exactly one minimum RTT after the previous advance, which is just enough for
    // the next slot.
    ack(b, entered + static_cast<std::int64_t>(i + 1) * kRtt, kRate, kRtt);
    EXPECT_EQ(b.cycle_index(), i % 8);
    EXPECT_EQ(b.pacing_gain(), gains[i]);
    EXPECT_EQ(b.pacing_rate(), gains[i] * kRate / 1024);
    EXPECT_EQ(b.cwnd_gain(), 1280u);
  }
}

TEST(Bbr, RttOverrideSetsTheBdp) {
  std::int64_t now = kSec;
  Bbr b = in_probe_bw(now);
  b.set_rtt_override(80'000);  // 80 ms
  EXPECT_EQ(b.bdp_estimate(), 80'000u);
  // An ACK of 0 bytes is enough to recompute the window: 1280 x 80000 / 1024 is 100000.
  b.on_ack(Instant::from_micros(now), 0, kNoRtt);
  EXPECT_EQ(b.congestion_window(), 100'000u);
  b.set_rtt_override(std::nullopt);
  EXPECT_EQ(b.bdp_estimate(), 10'000u);
}

TEST(Bbr, ProbeRttAfterTenSecondsWithoutANewMinimum) {
  Bbr b;
  const std::int64_t start = kSec;
  ack(b, start, kRate, kRtt);
  // The doubled RTT is no new minimum, so the stamp stays at start and the expiry keeps running.
  ack(b, start + 10 * kSec, kRate, 2 * kRtt);  // exactly 10 s: not yet
  EXPECT_EQ(b.state(), BbrState::Startup);

  const std::int64_t entered = start + 10 * kSec + 1;
  ack(b, entered, kRate, 2 * kRtt);
  EXPECT_EQ(b.state(), BbrState::ProbeRtt);
  EXPECT_EQ(b.probe_rtt_done_at(), Instant::from_micros(entered + 200 * kMs));
  EXPECT_EQ(b.congestion_window(), 5840u);
  EXPECT_EQ(b.pacing_gain(), 2885u);

  ack(b, entered + 199 * kMs, kRate, 2 * kRtt);
  EXPECT_EQ(b.state(), BbrState::ProbeRtt);
  EXPECT_EQ(b.congestion_window(), 5840u);

  const std::int64_t left = entered + 200 * kMs;
  ack(b, left, kRate, 2 * kRtt);
  EXPECT_EQ(b.state(), BbrState::ProbeBw);
  EXPECT_EQ(b.pacing_gain(), 1024u);
  EXPECT_EQ(b.cwnd_gain(), 1280u);
  // Leaving restarts the expiry even though 20 ms is no new minimum; otherwise the next ACK would
  // enter ProbeRtt again.
  EXPECT_EQ(b.min_rtt_stamp(), Instant::from_micros(left));
  EXPECT_FALSE(b.probe_rtt_done_at());
  // 1280 x 10000 / 1024: the BDP still rests on the 10 ms minimum, as 20 ms would give 25000.
  EXPECT_EQ(b.congestion_window(), 12500u);

  ack(b, left + kRtt, kRate, 2 * kRtt);  // one minimum-RTT interval later
  EXPECT_EQ(b.pacing_gain(), 1280u);
}

TEST(Bbr, InFlightAndRounds) {
  Bbr b;
  b.after_transmit(Instant::from_micros(0), 3000);
  b.on_ack(Instant::from_micros(0), 0, kNoRtt);
  EXPECT_EQ(b.in_flight(), 3000u);
  b.on_ack(Instant::from_micros(0), 1000, kNoRtt);
  EXPECT_EQ(b.in_flight(), 2000u);
  // More than the 2000 bytes still in flight, so the count stops at 0 instead of wrapping.
  b.on_ack(Instant::from_micros(0), 5000, kNoRtt);
  EXPECT_EQ(b.in_flight(), 0u);

  ack(b, kSec, kRate, kRtt, false, 100);  // the first sample opens round 1
  EXPECT_EQ(b.round(), 1u);
  // The 6000 bytes acknowledged through on_ack above are absent here, because only ACKs with a
  // sample add to delivered.
  EXPECT_EQ(b.next_round_delivered(), 100u + 10000u);  // delivered + BDP
  ack(b, kSec, kRate, kRtt, false, 100);
  EXPECT_EQ(b.round(), 1u);
  b.on_retransmit_timeout(Instant::from_micros(kSec));  // the next sample starts a new round
  EXPECT_EQ(b.next_round_delivered(), 200u);
  ack(b, kSec, kRate, kRtt, false, 100);
  EXPECT_EQ(b.round(), 2u);
  EXPECT_EQ(b.delivered(), 300u);
}

TEST(Bbr, ArithmeticSaturates) {
  Bbr b;
  // An RTT of 2 s makes the BDP twice the largest rate, so the result itself overflows, not just
  // the intermediate product.
  ack(b, kSec, kMax, 2'000'000, false, kMax);
  EXPECT_EQ(b.bdp_estimate(), kMax);
  EXPECT_EQ(b.pacing_rate(), kMax);
  EXPECT_EQ(b.congestion_window(), kMax);
  EXPECT_EQ(b.next_round_delivered(), kMax);
  b.after_transmit(Instant::from_micros(kSec), kMax);
  // One byte past the maximum would wrap to 0 in plain unsigned addition.
  b.after_transmit(Instant::from_micros(kSec), 1);
  EXPECT_EQ(b.in_flight(), kMax);
}

TEST(Bbr, DiagnosticText) {
  EXPECT_EQ(Bbr{}.diagnostic_text(),
            "bbr=Startup btlbw=0KB/s rtprop=0us ovr=Nonems inflight=0KB cwnd=5KB pace=0KB/s "
            "round=0");
  std::int64_t now = kSec;
  Bbr b = in_probe_bw(now);
  b.set_rtt_override(80'500);
  b.after_transmit(Instant::from_micros(now), 5000);
  // Units are cut, not rounded: 1,000,000 / 1024 prints as 976, 5000 / 1024 as 4 and 80500 us as
  // 80 ms. The window still shows 12500 bytes because no ACK has followed the override.
  EXPECT_EQ(b.diagnostic_text(),
            "bbr=ProbeBw btlbw=976KB/s rtprop=10000us ovr=Some(80)ms inflight=4KB cwnd=12KB "
            "pace=976KB/s round=5");
  EXPECT_EQ(bbr_state_text(BbrState::Drain), "Drain");
  EXPECT_EQ(bbr_state_text(BbrState::ProbeRtt), "ProbeRtt");
}

}  // namespace
}  // namespace vastrel
