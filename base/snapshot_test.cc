/*
 * Checks that Snapshot swaps whole values, first step by step on one thread, then with three
 * writers updating against three looping readers. The readers look for torn or backward-moving
 * values, and the final count shows whether an update was lost.
 */
#include "base/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv {
namespace {

struct Pair {
  int a = 0;
  int twice_a = 0;
};

TEST(Snapshot, CompareExchangeReportsCurrent) {
  Snapshot<int> s(1);
  auto old = s.load();
  s.store(2);
  auto expected = old;
  // The failed call rewrites `expected` to the current pointer, so the same call succeeds when
  // repeated.
  EXPECT_FALSE(s.compare_exchange(expected, std::make_shared<const int>(3)));
  EXPECT_EQ(*expected, 2);
  EXPECT_TRUE(s.compare_exchange(expected, std::make_shared<const int>(3)));
  EXPECT_EQ(*s.load(), 3);
  EXPECT_EQ(*old, 1);  // readers keep what they loaded
  EXPECT_EQ(*s.exchange(std::make_shared<const int>(4)), 3);
}

TEST(Snapshot, SwapUnderConcurrentReaders) {
  Snapshot<Pair> s;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load()) {
        auto p = s.load();
        // Both fields come from one loaded object, so a mismatch would mean a mixed value.
        ASSERT_EQ(p->twice_a, 2 * p->a);
        ASSERT_GE(p->a, last);  // values only grow
        last = p->a;
      }
    });
  }
  constexpr int kWriters = 3, kUpdates = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        // Depends only on p, so a retry after a lost race is harmless.
        s.update([](const Pair& p) { return Pair{p.a + 1, 2 * (p.a + 1)}; });
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();
  // 3 * 500 = 1500 increments from the default 0.
  EXPECT_EQ(s.load()->a, kWriters * kUpdates);  // no update lost
}

}  // namespace
}  // namespace qv
