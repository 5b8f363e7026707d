#include "netstack/congestion/cubic.h"

#include <gtest/gtest.h>

#include <limits>

#include "netstack/congestion/test_util.h"

namespace vastrel {
namespace {

using test::kNoRtt;

constexpr std::int64_t kSec = 1'000'000;
constexpr std::int64_t kMs = 1'000;

TEST(Cubic, InitialState) {
  Cubic c;
  EXPECT_EQ(c.congestion_window(), 2048u);
  EXPECT_EQ(c.min_cwnd(), 2048u);
  EXPECT_EQ(c.w_max(), 2048u);
  EXPECT_EQ(c.rwnd(), 65536u);
  EXPECT_EQ(c.ssthresh(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(c.recovery_start());
  EXPECT_EQ(c.pacing_rate(), 0u);
  EXPECT_EQ(c.bdp_estimate(), 0u);
  EXPECT_EQ(c.diagnostic_text(), "");
}

// The bounded Newton iteration stops on its tolerance, well before the exact
// cube root for small windows.
TEST(Cubic, KFromTheBoundedNewtonIteration) {
  struct Case {
    std::uint64_t w_max;
    double k;
  };
  for (Case c : {Case{2048, 13.857114666370379},  // k3 = 1536; exact root would be 11.538
                 Case{100000, 42.1823661389622}, Case{1, 1.8041644772782426},
                 Case{1'000'000'000, 909.0445732126627}, Case{0, 0}}) {
    SCOPED_TRACE(c.w_max);
    EXPECT_NEAR(cubic_k(c.w_max), c.k, 1e-9);
  }
}

TEST(Cubic, SlowStartStaysWithinMinAndRemoteWindow) {
  struct Case {
    const char* name;
    std::uint64_t mss, remote, len, cwnd;
  };
  const Case cases[] = {
      {"grows by the acknowledged bytes", 1460, 0, 3000, 5048},
      {"capped by the remote window", 1460, 0, 100000, 65536},
      {"a larger remote window lifts the cap", 1460, 200000, 100000, 102048},
      {"zero bytes leave a window already in range", 1460, 0, 0, 2048},
      {"zero bytes raise the window to min_cwnd", 4000, 0, 0, 4000},
      {"min_cwnd wins over a smaller remote window", 70000, 0, 0, 70000},
      {"saturating add", 1460, std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cubic cubic;
    cubic.set_mss(c.mss);
    cubic.note_remote_window(c.remote);
    cubic.on_ack_with_sample(Instant::from_micros(0), c.len, kNoRtt, AckSample{});
    EXPECT_EQ(cubic.congestion_window(), c.cwnd);
  }
}

TEST(Cubic, RemoteWindowOnlyGrows) {
  Cubic c;
  c.note_remote_window(100000);
  c.note_remote_window(1000);
  EXPECT_EQ(c.rwnd(), 100000u);
}

TEST(Cubic, LossHalvesThresholdAndEndsSlowStart) {
  for (bool duplicate : {false, true}) {
    SCOPED_TRACE(duplicate);
    Cubic c;
    c.on_ack(Instant::from_micros(0), 8000, kNoRtt);
    ASSERT_EQ(c.congestion_window(), 10048u);
    if (duplicate) {
      c.on_duplicate_ack(Instant::from_micros(7 * kSec));
    } else {
      c.on_retransmit_timeout(Instant::from_micros(7 * kSec));
    }
    EXPECT_EQ(c.w_max(), 10048u);
    EXPECT_EQ(c.ssthresh(), 5024u);
    EXPECT_EQ(c.recovery_start(), Instant::from_micros(7 * kSec));
    c.on_ack(Instant::from_micros(0), 1000, kNoRtt);  // cwnd >= ssthresh: no slow start
    EXPECT_EQ(c.congestion_window(), 10048u);
  }
}

// A window of 100000 at the loss: the curve starts at 70 % (less the bounded
// root's error), flattens around K = 42.18 s and grows past w_max after it.
TEST(Cubic, RegrowthFollowsTheCubicCurve) {
  const std::int64_t loss = 5 * kSec;
  Cubic c;
  c.note_remote_window(1'000'000);
  c.on_ack(Instant::from_micros(0), 97952, kNoRtt);
  ASSERT_EQ(c.congestion_window(), 100000u);
  c.on_retransmit_timeout(Instant::from_micros(loss));

  struct Step {
    std::int64_t since_loss;
    std::uint64_t cwnd;
  };
  const Step steps[] = {
      {0, 69977},
      {50 * kMs, 70083},  // the first update was at the loss itself: no 100 ms wait
      {1000 * kMs, 72062},
      {20000 * kMs, 95634},
      {30000 * kMs, 99276},
      {30099 * kMs, 99276},  // under 100 ms since the last update: unchanged
      {30100 * kMs, 99294},
      {60000 * kMs, 102262},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.since_loss);
    c.before_transmit(Instant::from_micros(loss + s.since_loss));
    EXPECT_EQ(c.congestion_window(), s.cwnd);
  }

  // A new loss 50 ms after the last update restarts the curve from the window
  // at that loss, without waiting for the 100 ms.
  const std::int64_t second_loss = loss + 60050 * kMs;
  c.on_retransmit_timeout(Instant::from_micros(second_loss));
  EXPECT_EQ(c.w_max(), 102262u);
  c.before_transmit(Instant::from_micros(second_loss + 10 * kMs));
  EXPECT_EQ(c.congestion_window(), 71584u);
}

TEST(Cubic, RegrowthIsBoundedByMinAndRemoteWindows) {
  Cubic c;
  c.on_ack(Instant::from_micros(0), 1'000'000, kNoRtt);
  ASSERT_EQ(c.congestion_window(), 65536u);
  c.on_retransmit_timeout(Instant::from_micros(kSec));
  c.before_transmit(Instant::from_micros(kSec + 90 * kSec));  // far past K: W above the remote window
  EXPECT_EQ(c.congestion_window(), 65536u);

  Cubic small;  // w_max 2048: W at the start of recovery is 983, under min_cwnd
  small.on_retransmit_timeout(Instant::from_micros(kSec));
  small.before_transmit(Instant::from_micros(kSec));
  EXPECT_EQ(small.congestion_window(), 2048u);
  EXPECT_EQ(small.last_update(), Instant::from_micros(kSec));
}

TEST(Cubic, FirstTransmitOnlyStartsTheClock) {
  Cubic c;
  c.on_ack(Instant::from_micros(0), 5000, kNoRtt);
  c.before_transmit(Instant::from_micros(3 * kSec));
  EXPECT_EQ(c.recovery_start(), Instant::from_micros(3 * kSec));
  EXPECT_EQ(c.congestion_window(), 7048u);
  EXPECT_EQ(c.last_update(), Instant::from_micros(0));
}

TEST(Cubic, ClockBeforeRecoveryStartChangesNothing) {
  Cubic c;
  c.on_ack(Instant::from_micros(0), 5000, kNoRtt);
  c.on_retransmit_timeout(Instant::from_micros(10 * kSec));
  c.before_transmit(Instant::from_micros(10 * kSec - 1000 * kMs));
  EXPECT_EQ(c.congestion_window(), 7048u);
  EXPECT_EQ(c.last_update(), Instant::from_micros(0));
  // Within the same millisecond as the recovery start counts as t = 0.
  c.before_transmit(Instant::from_micros(10 * kSec + 999));
  EXPECT_EQ(c.last_update(), Instant::from_micros(10 * kSec + 999));
}

}  // namespace
}  // namespace vastrel
