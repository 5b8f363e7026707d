#include "core/net/directory/iblt.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

#include "core/net/directory/gossip.h"
#include "core/net/directory/test_util.h"

namespace qv::directory {
namespace {

using qv::testing::to_hex;
using testing::resign;
using testing::signed_descriptor;

constexpr uint64_t kNow = 1700000000;

TEST(Iblt, IndicesCheckHashAndWireForm) {
  auto d = signed_descriptor(1, kNow);
  auto item = iblt_item_of(d);
  EXPECT_EQ(item.key, merkle_leaf_hash(encode_descriptor_record(d).span()));
  EXPECT_EQ(iblt_cell_indices(item.key), (std::array<uint8_t, 3>{59, 127, 76}));
  EXPECT_EQ(to_hex(iblt_check_hash(item)), "ae9cc5d43c9813484df04a902828a417");

  auto table = build_iblt(std::span<const IbltItem>(&item, 1));
  ASSERT_TRUE(table.has_value());
  BytesMut out;
  encode_iblt(out, *table);
  auto bytes = out.freeze().to_vector();
  ASSERT_EQ(bytes.size(), kIbltWireSize);
  EXPECT_EQ(bytes[0] << 8 | bytes[1], 128);
  const size_t cell59 = 2 + 59 * kIbltCellWireSize;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + cell59, bytes.begin() + cell59 + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_TRUE(std::equal(item.key.begin(), item.key.end(), bytes.begin() + cell59 + 4));
  EXPECT_TRUE(std::equal(item.id.begin(), item.id.end(), bytes.begin() + cell59 + 36));
  EXPECT_EQ(decode_iblt(bytes), table);

  bytes[1] = 127;
  EXPECT_FALSE(decode_iblt(bytes).has_value());
  bytes[1] = 128;
  bytes.pop_back();
  EXPECT_FALSE(decode_iblt(bytes).has_value());
}

struct Side {
  DescriptorStore store;
  NodeDescriptor own;
  explicit Side(uint32_t own_n, bool own_live = false) {
    store.host_group_limit = 1'000'000;
    store.capacity = 1'000'000;
    own = signed_descriptor(own_n, own_live ? kNow : kNow - 7200);
    store.own_node_id = own.node_id;
  }
  void hold(const NodeDescriptor& d) { store.descriptors[d.node_id] = d; }
  std::vector<const NodeDescriptor*> live() const { return list_live_descriptors(store, own, kNow); }
  Iblt table() const { return *build_iblt(live()); }
  MerkleCatalog catalog() const { return build_merkle_catalog(store, own, 0, kNow); }
};

std::expected<ReconcileResult, IbltReconcileFailure> reconcile(const Side& ours, const Side& theirs) {
  return reconcile_iblt(theirs.table(), ours.live(), ours.own);
}

TEST(Iblt, SmallDifferences) {
  Side a(100), b(101);
  auto shared = signed_descriptor(1, kNow);
  a.hold(shared);
  b.hold(shared);

  auto same = reconcile(a, b);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->push.empty());
  EXPECT_TRUE(same->wants.empty());

  auto only_ours = signed_descriptor(2, kNow);
  auto only_theirs = signed_descriptor(3, kNow);
  a.hold(only_ours);
  b.hold(only_theirs);
  auto r = reconcile(a, b);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->push.size(), 1u);
  EXPECT_EQ(*r->push[0], only_ours);
  EXPECT_EQ(r->wants, std::vector<NodeId>{only_theirs.node_id});

  // Same node on both sides, ours at sequence 5 and theirs at 7.
  Side c(100), e(101);
  auto v5 = testing::draft(4, kNow);
  v5.sequence = 5;
  auto v7 = v5;
  v7.sequence = 7;
  c.hold(resign(v5, 4));
  e.hold(resign(v7, 4));
  r = reconcile(c, e);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->push.empty());
  EXPECT_EQ(r->wants, std::vector<NodeId>{signed_descriptor(4, kNow).node_id});
  // And the other way round ours is pushed, nothing wanted.
  r = reconcile(e, c);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->push.size(), 1u);
  EXPECT_EQ(r->push[0]->sequence, 7u);
  EXPECT_TRUE(r->wants.empty());
}

TEST(Iblt, OwnIdIsNeverWanted) {
  Side a(100, /*own_live=*/true), b(101, true);
  auto newer_own = a.own;
  newer_own.sequence += 10;
  b.hold(resign(newer_own, 100));
  auto r = reconcile(a, b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->wants, std::vector<NodeId>{b.own.node_id});
  ASSERT_EQ(r->push.size(), 0u);  // theirs holds a newer copy of our own
}

// One reconciliation round from `a`'s point of view: b sends its table, a
// answers with a push and its wants, b sends what a wanted.
bool sync_round(Side& a, Side& b) {
  gossip::IbltTable request{b.table()};
  auto wire = decode_gossip_message(encode_gossip_message(request).span());
  const Iblt& table = std::get<gossip::IbltTable>(*wire).table;
  auto r = reconcile_iblt(table, a.live(), a.own);
  if (!r) return false;
  std::vector<NodeDescriptor> push;
  for (const auto* d : r->push) push.push_back(*d);
  merge_descriptor_batch(b.store, push, kNow);

  std::set<NodeId> wanted(r->wants.begin(), r->wants.end());
  std::vector<const NodeDescriptor*> answer;
  for (const auto* d : b.live())
    if (wanted.contains(d->node_id)) answer.push_back(d);
  std::vector<NodeDescriptor> reply;
  for (const auto* d : build_record_batch(answer, 0)) reply.push_back(*d);
  merge_descriptor_batch(a.store, reply, kNow);
  return true;
}

class IbltRandomSets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A pool of signed descriptors shared by every case; signing dominates.
    for (uint32_t n = 0; n < 420; ++n) pool().push_back(signed_descriptor(1000 + n, kNow));
  }
  static std::vector<NodeDescriptor>& pool() {
    static std::vector<NodeDescriptor> p;
    return p;
  }

  // Two sides sharing 40 descriptors and differing by exactly d items: nodes
  // only one side holds, and nodes the other side holds in a newer version
  // (two items each).
  static std::pair<Side, Side> make_pair_differing_by(size_t d, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Side a(1), b(2);
    size_t next = 0;
    for (; next < 40; ++next) {
      a.hold(pool()[next]);
      b.hold(pool()[next]);
    }
    size_t diff = 0;
    while (diff < d) {
      const auto& fresh = pool().at(next++);
      const unsigned kind = (d - diff >= 2) ? static_cast<unsigned>(rng() % 3) : static_cast<unsigned>(rng() % 2);
      if (kind == 0) {
        a.hold(fresh);
        diff += 1;
      } else if (kind == 1) {
        b.hold(fresh);
        diff += 1;
      } else {
        auto newer = fresh;
        newer.sequence += 1;
        newer = resign(newer, 1000 + static_cast<uint32_t>(next - 1));
        (rng() % 2 ? a : b).hold(fresh);
        (a.store.descriptors.contains(fresh.node_id) ? b : a).hold(newer);
        diff += 2;
      }
    }
    return {std::move(a), std::move(b)};
  }
};

TEST_F(IbltRandomSets, ReconcileUntilRootsMatchAcrossDecodableRange) {
  for (size_t d : {1, 2, 3, 5, 8, 13, 21, 34, 50, 65, 80}) {
    for (uint64_t seed : {1u, 2u, 3u}) {
      auto [a, b] = make_pair_differing_by(d, seed * 1000 + d);
      ASSERT_NE(a.catalog().root, b.catalog().root);
      int rounds = 0;
      while (a.catalog().root != b.catalog().root && rounds < 4) {
        ASSERT_TRUE(sync_round(a, b)) << "d=" << d << " seed=" << seed << " round=" << rounds;
        ++rounds;
      }
      EXPECT_EQ(a.catalog().root, b.catalog().root) << "d=" << d << " seed=" << seed;
      EXPECT_EQ(a.catalog().count, b.catalog().count) << "d=" << d << " seed=" << seed;
      // Once equal, the tables cancel exactly.
      auto again = reconcile(a, b);
      ASSERT_TRUE(again.has_value());
      EXPECT_TRUE(again->push.empty() && again->wants.empty());
    }
  }
}

TEST_F(IbltRandomSets, BeyondTheDecodableRangeFails) {
  for (size_t d : {200, 300}) {
    auto [a, b] = make_pair_differing_by(d, 77 + d);
    EXPECT_FALSE(reconcile(a, b).has_value()) << d;
    EXPECT_FALSE(reconcile(b, a).has_value()) << d;
  }
}

TEST(IbltCrafted, ItemInOnlyOneOfItsCellsTerminates) {
  // Our side is empty; the peer's table holds one item in only one of its
  // three cells. Peeling it as ours spreads it into the other two, where it
  // peels back as theirs and restores the first cell: without a bound this
  // cycles for ever under the directory lock.
  Side a(1);
  auto x = iblt_item_of(signed_descriptor(5, kNow));
  const auto idx = iblt_cell_indices(x.key);
  Iblt peer;
  IbltCell& cell = peer.cells[idx[0]];
  cell.count = -1;
  iblt_insert(cell, x);
  EXPECT_FALSE(reconcile_iblt(peer, a.live(), a.own).has_value());

  // The same item parked in a cell outside its index set, together with a
  // copy in one of its own cells.
  Iblt parked;
  uint8_t outside = 0;
  while (std::find(idx.begin(), idx.end(), outside) != idx.end()) ++outside;
  parked.cells[outside].count = -1;
  iblt_insert(parked.cells[outside], x);
  parked.cells[idx[1]].count = 1;
  iblt_insert(parked.cells[idx[1]], x);
  EXPECT_FALSE(reconcile_iblt(parked, a.live(), a.own).has_value());
}

TEST(IbltCrafted, RandomForgedTablesAlwaysEnd) {
  // Tables full of check-valid items placed in arbitrary cells with arbitrary
  // signs: whatever they decode to, reconciliation must come back.
  Side a(1);
  std::mt19937_64 rng(99);
  std::vector<IbltItem> items;
  for (uint32_t n = 0; n < 16; ++n) {
    IbltItem it;
    for (auto& b : it.key) b = static_cast<uint8_t>(rng());
    for (auto& b : it.id) b = static_cast<uint8_t>(rng());
    it.value = rng();
    items.push_back(it);
  }
  for (int round = 0; round < 300; ++round) {
    Iblt peer;
    const int placements = 1 + static_cast<int>(rng() % 24);
    for (int p = 0; p < placements; ++p) {
      const auto& it = items[rng() % items.size()];
      IbltCell& cell = peer.cells[rng() % 2 ? iblt_cell_indices(it.key)[rng() % 3] : rng() % kIbltCells];
      cell.count += rng() % 2 ? 1 : -1;
      iblt_insert(cell, it);
    }
    auto r = reconcile_iblt(peer, a.live(), a.own);
    // We hold nothing, so nothing can be pushed whatever peels out.
    if (r) {
      EXPECT_TRUE(r->push.empty());
    }
  }
}

TEST(IbltCrafted, CountOverflowAndSizeMismatchFail) {
  Side a(1);
  auto d = signed_descriptor(5, kNow);
  a.hold(d);
  Iblt peer;
  peer.cells[iblt_cell_indices(iblt_item_of(d).key)[0]].count = std::numeric_limits<int32_t>::min();
  EXPECT_FALSE(reconcile_iblt(peer, a.live(), a.own).has_value());

  Iblt short_table;
  short_table.cells.resize(127);
  EXPECT_FALSE(reconcile_iblt(short_table, a.live(), a.own).has_value());
}

}  // namespace
}  // namespace qv::directory
