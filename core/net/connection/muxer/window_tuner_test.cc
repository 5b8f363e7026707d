/*
 * Drives the window tuner with made-up time points, so no test has to wait for real time to pass.
 * The cases cover the announcement threshold, the 32-bit wrap of the limit, the sizing of the
 * window and the accounting in the shared budget. That budget is process-wide, so tuners alive at
 * the same moment affect each other's cap.
 */
#include "core/net/connection/muxer/window_tuner.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Clock = WindowTuner::Clock;

TEST(WindowTuner, FirstAnnouncementAtAQuarterWindowPastTheInitialGrant) {
  WindowTuner t;
  const auto t0 = Clock::now();
  EXPECT_FALSE(autotune_credit_window(t, 0, t0, 100ms).announce);  // nothing consumed: nothing to say
  // One byte short of a quarter of 1 MiB. The next byte makes 262,144 consumed, and adding the
  // window of 1,048,576 gives the limit 1,310,720.
  EXPECT_FALSE(autotune_credit_window(t, 262'143, t0 + 1ms, 100ms).announce);
  auto a = autotune_credit_window(t, 1, t0 + 2ms, 100ms);
  EXPECT_TRUE(a.announce);
  EXPECT_EQ(a.limit, 1'310'720u);
  EXPECT_EQ(t.granted_limit, 1'310'720u);
  EXPECT_FALSE(autotune_credit_window(t, 1000, t0 + 3ms, 100ms).announce);
}

TEST(WindowTuner, LimitWrapsAtTwoToThe32) {
  WindowTuner t;
  // With the 10 bytes below, the limit is 4,294,967,000 + 1,048,576 = 4,296,015,576, which is
  // 1,048,280 modulo 2^32.
  t.consumed_total = 4'294'967'000 - 10;
  auto a = autotune_credit_window(t, 10, Clock::now(), 100ms);
  EXPECT_EQ(a.limit, 1'048'280u);
}

TEST(WindowTuner, WindowFollowsTheMeasuredRateWithinTheRttClamp) {
  struct Row {
    const char* name;
    std::chrono::milliseconds rtt;
    std::chrono::milliseconds elapsed;
    uint64_t bytes;
    uint32_t window_after;
  } rows[] = {
      // 200,000 per 100 ms: target 400,000 is below 1 MiB, the window stays.
      {"worked example", 100ms, 100ms, 200'000, 1'048'576},
      {"fast stream doubles its per-RTT bytes", 100ms, 100ms, 1'500'000, 3'000'000},
      // 10 ms counts as 40 ms: 20 ms after the sample start is no sample yet.
      {"rtt below the clamp", 10ms, 20ms, 5'000'000, 1'048'576},
      {"rtt below the clamp, sampled at 40 ms", 10ms, 40ms, 1'000'000, 2'000'000},
      // 2 s counts as 500 ms.
      {"rtt above the clamp", 2000ms, 500ms, 1'000'000, 2'000'000},
      {"target capped at 16 MiB", 100ms, 100ms, 100'000'000, 16'777'216},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WindowTuner t;
    const auto t0 = Clock::now();
    // The empty call starts the sample and the next one closes it if the clamped RTT has passed.
    // The tuner dies with each row, so rows do not lower each other's cap.
    autotune_credit_window(t, 0, t0, r.rtt);
    autotune_credit_window(t, r.bytes, t0 + r.elapsed, r.rtt);
    EXPECT_EQ(t.window, r.window_after);
  }
  EXPECT_EQ(tuner_rtt(0), 100ms);
  EXPECT_EQ(tuner_rtt(37), 37ms);
}

TEST(WindowTuner, ManyOpenStreamsShrinkTheWindowToTheFloor) {
  std::vector<WindowTuner> others(300);
  EXPECT_EQ(window_cap(300), 262'144u);
  WindowTuner t;
  const auto t0 = Clock::now();
  autotune_credit_window(t, 0, t0, 100ms);
  // The 1000 bytes give a target at the floor, which cannot raise the window. It shrinks from 1
  // MiB because 301 streams bring the cap down to the floor.
  autotune_credit_window(t, 1000, t0 + 100ms, 100ms);
  EXPECT_EQ(t.window, 262'144u);
}

TEST(StreamWindowBudget, EveryTunerReleasesItsShareExactlyOnce) {
  auto& b = stream_window_budget();
  // Compared as differences from these readings, since the budget is shared by the whole process.
  const uint64_t open0 = b.open_streams.load();
  const uint64_t reserved0 = b.reserved_bytes.load();
  {
    WindowTuner a;
    EXPECT_EQ(b.open_streams.load(), open0 + 1);
    EXPECT_EQ(b.reserved_bytes.load(), reserved0 + 1'048'576);
    autotune_credit_window(a, 300'000, Clock::now(), 100ms);  // announces 1,348,576
    // Consuming takes 300,000 off, and the announcement grants the same amount again.
    EXPECT_EQ(b.reserved_bytes.load(), reserved0 + 1'048'576 - 300'000 + 300'000);
    WindowTuner moved = std::move(a);
    WindowTuner other;
    // The assignment first gives back other's own share and then takes over the moved one, so one
    // stream stays counted.
    other = std::move(moved);
    EXPECT_EQ(b.open_streams.load(), open0 + 1);
  }
  EXPECT_EQ(b.open_streams.load(), open0);
  EXPECT_EQ(b.reserved_bytes.load(), reserved0);
}

}  // namespace
}  // namespace qv::net
