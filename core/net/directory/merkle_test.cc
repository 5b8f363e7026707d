/*
 * Checks the catalogue built from a descriptor store: fixed roots for zero, one and three records,
 * and which changes to the input move the root. The stores are filled directly, without
 * merge_descriptor, so its checks and limits play no part. An expired own descriptor stands in
 * wherever only the held ones should count. The fixed hex roots pin the record encoding, the
 * labels and the pairing rule together, so a change to one of these shows up here.
 */
#include "core/net/directory/merkle.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/net/directory/test_util.h"

namespace qv::directory {
namespace {

using qv::testing::to_hex;
using testing::resign;
using testing::signed_descriptor;

constexpr uint64_t kNow = 1700000000;

NodeDescriptor expired_own() {
  auto own = signed_descriptor(99, kNow - 7200);
  return own;  // expires an hour before kNow, so it is not listed
}

TEST(Merkle, EmptySet) {
  DescriptorStore store;
  auto cat = build_merkle_catalog(store, expired_own(), 7, kNow);
  EXPECT_EQ(cat.count, 0u);
  EXPECT_EQ(cat.generation, 7u);
  EXPECT_EQ(to_hex(cat.root), "2a2f016231cdf4d961e832a0222cd3ec53711a3d162ac9152b181371e16a23f1");
  // No descriptor lowers the starting maximum, so an empty catalogue has no expiry that could come
  // due.
  EXPECT_EQ(cat.earliest_expiry, std::numeric_limits<uint64_t>::max());
}

TEST(Merkle, OneAndThreeRecords) {
  DescriptorStore store;
  auto d1 = signed_descriptor(1, kNow);
  store.descriptors[d1.node_id] = d1;
  auto cat = build_merkle_catalog(store, expired_own(), 0, kNow);
  EXPECT_EQ(cat.count, 1u);
  // Rebuilding the root by hand shows that a lone leaf is hashed with itself and not used as the
  // root directly.
  const auto leaf = merkle_leaf_hash(encode_descriptor_record(d1).span());
  EXPECT_EQ(cat.root, merkle_node_hash(leaf, leaf));
  EXPECT_EQ(to_hex(cat.root), "bc7460b043a91cd620fd86ed439b5c5c7f299b51f5b52e4f63e0a01ea62d06a0");

  for (uint32_t n : {2u, 3u}) {
    auto d = signed_descriptor(n, kNow);
    store.descriptors[d.node_id] = d;
  }
  cat = build_merkle_catalog(store, expired_own(), 0, kNow);
  EXPECT_EQ(cat.count, 3u);
  EXPECT_EQ(to_hex(cat.root), "2b1741df1d96c2863ec8f0360e19107bcab07ca1364a97dd6765e29adba168e6");
  EXPECT_EQ(cat.earliest_expiry, kNow + 3600);
}

TEST(Merkle, RootDependsOnlyOnTheListedSet) {
  std::vector<NodeDescriptor> ds;
  for (uint32_t n = 1; n <= 9; ++n) ds.push_back(signed_descriptor(n, kNow));
  DescriptorStore forward, backward;
  for (const auto& d : ds) forward.descriptors[d.node_id] = d;
  for (auto it = ds.rbegin(); it != ds.rend(); ++it) backward.descriptors.emplace(it->node_id, *it);
  auto own = signed_descriptor(50, kNow);
  // Expiring before the others, at kNow + 10 against kNow + 3600, makes the own descriptor the one
  // that sets earliest_expiry below.
  own.expires_at = kNow + 10;
  own = resign(own, 50);
  auto a = build_merkle_catalog(forward, own, 1, kNow);
  auto b = build_merkle_catalog(backward, own, 1, kNow);
  EXPECT_EQ(a.root, b.root);
  EXPECT_EQ(a.count, 10u);  // own included
  EXPECT_EQ(a.earliest_expiry, kNow + 10);
  EXPECT_EQ(a.own_sequence, own.sequence);

  // Bridges, held or own, leave the root alone.
  auto bridge = signed_descriptor(60, kNow);
  bridge.flags = 0x05;
  bridge = resign(bridge, 60);
  forward.descriptors[bridge.node_id] = bridge;
  EXPECT_EQ(build_merkle_catalog(forward, own, 1, kNow).root, a.root);
  auto own_bridge = own;
  own_bridge.flags = 0x05;
  // The baseline is the nine held descriptors alone; an own bridge must give the same root. The
  // changed flags need no new signature, because listing reads only id, flags and expiry.
  auto without_own = build_merkle_catalog(backward, expired_own(), 1, kNow);
  EXPECT_EQ(build_merkle_catalog(backward, own_bridge, 1, kNow).root, without_own.root);

  // A re-signed descriptor changes the root although the node set is the same.
  auto newer = ds[0];
  newer.sequence += 1;
  // Seed 1 is the one ds[0] was made with, so the new record replaces the old under the same node
  // id.
  backward.descriptors[newer.node_id] = resign(newer, 1);
  EXPECT_NE(build_merkle_catalog(backward, own, 1, kNow).root, a.root);
}

}  // namespace
}  // namespace qv::directory
