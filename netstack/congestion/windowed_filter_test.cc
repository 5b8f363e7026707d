/*
 * Runs scripted samples through the windowed filter, once keeping the maximum and once the
 * minimum, and checks after each update both the best value and whether the filter restarted.
 * Steps share one filter, so each expectation rests on the samples before it.
 */
#include "netstack/congestion/windowed_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace vastrel {
namespace {

struct Step {
  std::uint64_t round, value, best;
  bool restarted;
};

template <FilterKind Kind>
void run(const std::vector<Step>& steps) {
  auto filter = new_windowed_filter<Kind>();
  EXPECT_FALSE(filter.has_samples());
  EXPECT_EQ(filter.best(), 0u);
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "round " << s.round << " value " << s.value);
    EXPECT_EQ(filter.update(s.round, s.value), s.restarted);
    EXPECT_EQ(filter.best(), s.best);
  }
}

TEST(WindowedFilter, MaxKeepsBestUntilBeatenOrTenRoundsOld) {
  run<FilterKind::Max>({
      {0, 100, 100, true},   // first sample
      {1, 80, 100, false},   // worse
      {5, 100, 100, true},   // as good: restarts from the newer sample
      {14, 90, 100, false},  // best is 9 rounds old
      {15, 90, 90, true},    // 10 rounds old: expired
      {16, 120, 120, true},  // better
  });
}

// The best from round 4 survives round 13, but at round 14 (14 >= 4 + 10) even the worse 200
// replaces it.
TEST(WindowedFilter, MinKeepsBestUntilBeatenOrTenRoundsOld) {
  run<FilterKind::Min>({
      {0, 100, 100, true},
      {3, 120, 100, false},
      {4, 90, 90, true},
      {13, 200, 90, false},
      {14, 200, 200, true},
  });
}

}  // namespace
}  // namespace vastrel
