#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

namespace qv {
namespace {

TEST(Random, FillsWholeBufferWithFreshBytes) {
  std::array<uint8_t, 64> a{}, b{};
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
  // 64 zero bytes at the tail would mean a short fill.
  EXPECT_TRUE(std::any_of(a.begin() + 32, a.end(), [](uint8_t x) { return x != 0; }));
  EXPECT_NE(random_array<16>(), random_array<16>());
  EXPECT_NE(random_u64(), random_u64());
}

TEST(Random, BelowStaysInRangeAndCoversIt) {
  EXPECT_EQ(random_below(1), 0u);
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = random_below(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  const uint64_t big = (uint64_t{1} << 63) + 3;
  for (int i = 0; i < 100; ++i) ASSERT_LT(random_below(big), big);
}

}  // namespace
}  // namespace qv
