/*
 * Exercises ShardedMap through its public calls, first from one thread and then with writers and a
 * reader running at once. The single-threaded tests build on their own earlier steps, so each
 * expectation depends on the calls above it. The concurrent test gives each writer its own keys
 * plus a shared set of counters, so the final totals are exact however the threads interleave.
 */
#include "base/sharded_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(ShardedMap, SingleKeyOperations) {
  ShardedMap<std::string> m;
  EXPECT_TRUE(m.insert(1, "a"));
  EXPECT_FALSE(m.insert(1, "b"));
  EXPECT_EQ(m.get(1), "a");
  // The displaced value comes back; a new key, as in the next call, gives nullopt.
  EXPECT_EQ(m.insert_or_assign(1, "c"), "a");
  EXPECT_EQ(m.insert_or_assign(3, "d"), std::nullopt);
  EXPECT_TRUE(m.with(1, [](std::string& v) { v += "!"; }));
  EXPECT_FALSE(m.with(99, [](std::string& v) { v += "!"; }));
  EXPECT_EQ(m.with_shared(1, [](const std::string& v) { return v.size(); }), 2u);
  EXPECT_EQ(m.with_shared(99, [](const std::string& v) { return v.size(); }), std::nullopt);
  // The update callback also runs on a freshly created value, so the first call gives "xy" rather
  // than "x".
  EXPECT_EQ(m.upsert(5, [] { return std::string("x"); }, [](std::string& v) { return v += "y"; }), "xy");
  EXPECT_EQ(m.upsert(5, [] { return std::string("x"); }, [](std::string& v) { return v += "y"; }), "xyy");
  // A predicate that returns false leaves the entry in place, which is why the next call can still
  // remove "d".
  EXPECT_EQ(m.remove_if(3, [](const std::string& v) { return v == "zzz"; }), std::nullopt);
  EXPECT_EQ(m.remove_if(3, [](const std::string& v) { return v == "d"; }), "d");
  EXPECT_EQ(m.size(), 2u);
  auto keys = m.keys();
  // Sorted so that the check does not depend on the order in which keys() lists them.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(m.remove(1), "c!");
  EXPECT_FALSE(m.contains(1));
  EXPECT_EQ(m.drain().size(), 1u);
  EXPECT_TRUE(m.empty());
}

TEST(ShardedMap, RetainReturnsRemovedEntries) {
  ShardedMap<int> m;
  for (uint32_t k = 0; k < 100; ++k) m.insert(k, static_cast<int>(k));
  // True means keep: the even keys stay and the 50 odd ones are returned.
  auto removed = m.retain([](uint32_t k, int&) { return k % 2 == 0; });
  EXPECT_EQ(removed.size(), 50u);
  for (auto& [k, v] : removed) EXPECT_EQ(k % 2, 1u);
  EXPECT_EQ(m.size(), 50u);
  int sum = 0;
  m.for_each([&](uint32_t, const int& v) { sum += v; });
  EXPECT_EQ(sum, 2450);  // 0 + 2 + ... + 98
}

TEST(ShardedMap, ConcurrentWritersAndReaders) {
  // An atomic can be neither copied nor moved, so the map holds shared pointers to the counters.
  ShardedMap<std::shared_ptr<std::atomic<int>>> m;
  constexpr int kThreads = 4;
  constexpr uint32_t kPerThread = 2000;
  constexpr uint32_t kShared = 64;
  // Writers' own keys reach at most 2 * 7999 = 15998, so they never collide with these.
  for (uint32_t k = 0; k < kShared; ++k) m.insert(1'000'000 + k, std::make_shared<std::atomic<int>>(0));

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      size_t n = 0;
      m.for_each([&](uint32_t, const auto& v) { n += v ? 1 : 0; });
      // The shared keys are never removed, so a pass during the writes must still see all 64.
      EXPECT_GE(n, kShared);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerThread; ++i) {
        const uint32_t own = static_cast<uint32_t>(t) * kPerThread + i;
        EXPECT_TRUE(m.insert(own * 2, std::make_shared<std::atomic<int>>(1)));
        m.with(1'000'000 + i % kShared, [](auto& v) { v->fetch_add(1); });
        if (i % 3 == 0) {
          EXPECT_TRUE(m.remove(own * 2));
        }
      }
    });
  }
  // The reader is stopped only after the writers finish, so it can overlap the whole write phase.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();

  int shared_total = 0;
  for (uint32_t k = 0; k < kShared; ++k) shared_total += m.get(1'000'000 + k).value()->load();
  EXPECT_EQ(shared_total, kThreads * static_cast<int>(kPerThread));
  // Rounds up because i = 0 is removed too: 2002 / 3 = 667, leaving 64 + 4 * 1333 = 5396 entries.
  const size_t removed_per_thread = (kPerThread + 2) / 3;
  EXPECT_EQ(m.size(), kShared + kThreads * (kPerThread - removed_per_thread));
}

}  // namespace
}  // namespace qv
