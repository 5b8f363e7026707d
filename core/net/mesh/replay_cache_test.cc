#include "core/net/mesh/replay_cache.h"

#include <set>

#include <gtest/gtest.h>

namespace qv::mesh {
namespace {

// Ids a sealer chose to share their first eight bytes, as colliding ids
// would under a hash of those bytes.
std::vector<CapsuleId> chosen_ids(size_t n) {
  std::vector<CapsuleId> ids(n);
  for (size_t i = 0; i < n; ++i) {
    ids[i].fill(0x41);
    for (size_t b = 0; b < 8; ++b) ids[i][8 + b] = static_cast<uint8_t>(i >> (8 * b));
  }
  return ids;
}

TEST(CapsuleReplayCache, ChosenIdsSpreadOverHashesAndShards) {
  CapsuleReplayCache cache;
  const auto ids = chosen_ids(2000);
  std::set<uint64_t> hashes;
  std::set<size_t> shards;
  for (const auto& id : ids) {
    hashes.insert(cache.hash(id));
    shards.insert(cache.shard_index(id));
    ASSERT_LT(cache.shard_index(id), CapsuleReplayCache::kShards);
  }
  EXPECT_EQ(hashes.size(), ids.size());
  EXPECT_EQ(shards.size(), CapsuleReplayCache::kShards);
  // The key is the map's own: another map hashes the same id otherwise.
  CapsuleReplayCache other;
  size_t same = 0;
  for (const auto& id : ids) same += other.hash(id) == cache.hash(id);
  EXPECT_EQ(same, 0u);
}

TEST(CapsuleReplayCache, InsertKeepsFirstSightAndSweepKeepsTheLifetime) {
  CapsuleReplayCache cache(CapsuleReplayCache::SipKey{1, 2, 3});
  const auto ids = chosen_ids(3);
  EXPECT_TRUE(cache.insert(ids[0], 1'000));
  EXPECT_FALSE(cache.insert(ids[0], 5'000));
  EXPECT_EQ(cache.first_seen(ids[0]), 1'000u);
  EXPECT_TRUE(cache.insert(ids[1], 2'000));
  EXPECT_TRUE(cache.insert(ids[2], 9'000));  // seen "after" the sweep's now: age 0
  EXPECT_EQ(cache.size(), 3u);
  cache.sweep(3'000, 1'000);  // ids[0] is 2000 old, ids[1] exactly 1000
  EXPECT_FALSE(cache.first_seen(ids[0]));
  EXPECT_TRUE(cache.first_seen(ids[1]));
  EXPECT_TRUE(cache.first_seen(ids[2]));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.insert(ids[0], 3'000));
}

}  // namespace
}  // namespace qv::mesh
