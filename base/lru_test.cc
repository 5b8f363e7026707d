/*
 * Checks which entry leaves the map and when, reading the recency order through for_each. Each
 * test is one running sequence, so a step's expected keys depend on the calls before it.
 */
#include "base/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

std::vector<int> order(const LruMap<int, std::string>& m) {
  std::vector<int> keys;
  m.for_each([&](int k, const std::string&) { keys.push_back(k); });
  return keys;
}

TEST(LruMap, EvictsLeastRecentlyUsed) {
  LruMap<int, std::string> m(3);
  EXPECT_FALSE(m.put(1, "a"));
  EXPECT_FALSE(m.put(2, "b"));
  EXPECT_FALSE(m.put(3, "c"));
  ASSERT_NE(m.get(1), nullptr);  // 1 becomes most recent; 2 is now oldest
  ASSERT_NE(m.peek(2), nullptr); // peek does not refresh 2
  EXPECT_EQ(order(m), (std::vector<int>{1, 3, 2}));

  // The map is full, so the last key in the order, 2, makes room, leaving 4, 1, 3.
  auto evicted = m.put(4, "d");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, 2);
  EXPECT_EQ(evicted->second, "b");
  EXPECT_FALSE(m.contains(2));

  // Replacing refreshes without evicting.
  EXPECT_FALSE(m.put(3, "C"));
  EXPECT_EQ(*m.peek(3), "C");
  EXPECT_EQ(order(m), (std::vector<int>{3, 4, 1}));
  EXPECT_EQ(m.size(), 3u);

  // From 3, 4, 1 the last key goes, giving 5, 3, 4, so 4 is next in line.
  evicted = m.put(5, "e");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, 1);
  EXPECT_EQ(m.peek_lru()->first, 4);
}

TEST(LruMap, RemoveAndPop) {
  LruMap<int, std::string> m(2);
  m.put(1, "a");
  m.put(2, "b");
  EXPECT_EQ(m.remove(1), "a");
  EXPECT_EQ(m.remove(1), std::nullopt);
  m.put(3, "c");
  EXPECT_EQ(m.size(), 2u);  // room was freed, nothing evicted
  // 3 was put after 2, so 2 is the older entry.
  EXPECT_EQ(m.pop_lru()->first, 2);
  EXPECT_EQ(m.pop_lru()->first, 3);
  EXPECT_FALSE(m.pop_lru());
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.get(3), nullptr);
}

}  // namespace
}  // namespace qv
