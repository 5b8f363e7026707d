/*
 * Checks the clock functions against the std::chrono clocks beneath them, then the arithmetic and
 * type separation of the typed times.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <type_traits>

namespace qv {
namespace {

TEST(Clock, MonotonicCountsFromProcessStart) {
  const uint64_t a = monotonic_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const uint64_t b = monotonic_ms();
  EXPECT_GE(b, a + 2);
  const auto since_start = std::chrono::steady_clock::now() - process_start();
  // This reading is taken after b and cut to milliseconds the same way, so b may equal it but not
  // exceed it.
  EXPECT_LE(b, static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count()));
  // Holds even in the process's first millisecond, when the plain reading is 0.
  EXPECT_GE(monotonic_ms_stored(), 1u);
  EXPECT_EQ(monotonic_instant(b), process_start() + std::chrono::milliseconds(b));
}

TEST(Clock, WallIsUnixMilliseconds) {
  const auto expect = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const uint64_t got = wall_ms();
  EXPECT_LE(static_cast<uint64_t>(expect), got);
  // The second of slack covers the time between the two reads; a result in seconds or microseconds
  // would fail one of these two checks.
  EXPECT_LT(got, static_cast<uint64_t>(expect) + 1000);
  EXPECT_GE(wall_ms_stored(), got);
}

TEST(Clock, TypedTimesKeepTheClocksApart) {
  // Checked at compile time, so mixing the clocks breaks the build rather than a run.
  static_assert(!std::is_convertible_v<WallMs, MonoMs> && !std::is_convertible_v<MonoMs, WallMs>);
  static_assert(!std::is_convertible_v<uint64_t, WallMs>, "a bare number needs an explicit clock");
  EXPECT_EQ(WallMs(0).stored(), WallMs(1));
  EXPECT_EQ(WallMs(7).stored(), WallMs(7));
  EXPECT_TRUE(MonoMs().is_unset());
  EXPECT_EQ(MonoMs(1500).ms_since(MonoMs(500)), 1000u);
  EXPECT_EQ(MonoMs(500).ms_since(MonoMs(1500)), 0u) << "never negative";
  EXPECT_LT(MonoMs(1), MonoMs(2));
  EXPECT_EQ(MonoMs(1).plus_ms(2), MonoMs(3));
  const auto wall = wall_clock_now();
  ASSERT_TRUE(wall.has_value());
  EXPECT_LE(wall->ms(), wall_ms());
}

}  // namespace
}  // namespace qv
