#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv {
namespace {

TEST(Clock, MonotonicCountsFromProcessStart) {
  const uint64_t a = monotonic_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const uint64_t b = monotonic_ms();
  EXPECT_GE(b, a + 2);
  const auto since_start = std::chrono::steady_clock::now() - process_start();
  EXPECT_LE(b, static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count()));
  EXPECT_GE(monotonic_ms_stored(), 1u);
  EXPECT_EQ(monotonic_instant(b), process_start() + std::chrono::milliseconds(b));
}

TEST(Clock, WallIsUnixMilliseconds) {
  const auto expect = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const uint64_t got = wall_ms();
  EXPECT_LE(static_cast<uint64_t>(expect), got);
  EXPECT_LT(got, static_cast<uint64_t>(expect) + 1000);
  EXPECT_GE(wall_ms_stored(), got);
}

}  // namespace
}  // namespace qv
