/*
 * Checks the microsecond clock types in two stages: the static_asserts stop the build if points,
 * spans and plain numbers start to mix, and the tests check conversion, rounding and operators at
 * run time.
 */
#include "netstack/socket/time.h"

#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>

namespace vastrel {
namespace {

// Numbers never become times, and a point is never a span, without saying so.
static_assert(!std::is_convertible_v<std::int64_t, Instant>);
static_assert(!std::is_convertible_v<std::int64_t, Duration>);
static_assert(!std::is_convertible_v<Duration, Instant>);
static_assert(!std::is_convertible_v<Instant, Duration>);
// Constructibility also covers explicit conversions, so even Instant(n) is ruled out here.
static_assert(!std::is_constructible_v<Instant, std::int64_t>);
static_assert(!std::is_constructible_v<Duration, std::int64_t>);
// Turns a missing operator+ into false instead of a compile error, so its absence can be asserted.
template <class A, class B>
concept Addable = requires(A a, B b) { a + b; };
static_assert(!Addable<Instant, Instant>);
static_assert(Addable<Instant, Duration>);

TEST(StackTime, UnitsConvertBothWays) {
  EXPECT_EQ(Duration::from_secs(10), Duration::from_millis(10'000));
  EXPECT_EQ(Duration::from_millis(3), Duration::from_micros(3'000));
  EXPECT_EQ(Instant::from_secs(2).total_micros(), 2'000'000);
  // Whole units round toward zero, as the stack's millisecond readers expect.
  EXPECT_EQ(Duration::from_micros(1'999).total_millis(), 1);
  // A negative value tells truncation from flooring, which would give -2.
  EXPECT_EQ(Duration::from_micros(-1'999).total_millis(), -1);
  EXPECT_EQ(Instant::from_micros(2'999'999).total_secs(), 2);
  EXPECT_EQ(Instant::zero(), Instant());
}

TEST(StackTime, PointAndSpanArithmetic) {
  const Instant t = Instant::from_millis(5);
  const Duration d = Duration::from_micros(250);
  EXPECT_EQ(t + d - t, d);
  EXPECT_EQ((t - d).total_micros(), 4'750);
  // Spans are signed: 5000 - 5250 gives -250us.
  EXPECT_EQ(t - (t + d), Duration::zero() - d);
  EXPECT_EQ(distance(t, t + d), d);
  EXPECT_EQ(distance(t + d, t), d);
  EXPECT_EQ(3 * d, d * 3);
  EXPECT_EQ((3 * d) / 3, d);
  Instant u = t;
  u += d;
  // 5000 + 250 - 500 leaves 4750us.
  u -= 2 * d;
  EXPECT_LT(u, t);
  // from_secs multiplies unchecked; 10^9 s becomes 10^15us, which still fits in 64 bits.
  EXPECT_GT(Duration::max(), Duration::from_secs(1'000'000'000));
  std::ostringstream out;
  out << d << " " << t;
  EXPECT_EQ(out.str(), "250us @5000us");
}

}  // namespace
}  // namespace vastrel
