/*
 * Checks the directory store without a network: coding record batches, choosing what fits in one,
 * grouping hosts, merging under limits, listing live records and comparing digests. Descriptors
 * come from the test_util builders, where a number fixes the key material, so signing again with
 * the same number gives the same node id. Merges within one test build on each other's results, so
 * their order matters. Time is passed in as kNow plus an offset instead of being read from a
 * clock.
 */
#include "core/net/directory/store.h"

#include <gtest/gtest.h>

#include "core/net/directory/metrics.h"
#include "core/net/directory/test_util.h"

namespace qv::directory {
namespace {

using testing::draft;
using testing::resign;
using testing::seed_of;
using testing::signed_descriptor;

constexpr uint64_t kNow = 1700000000;

std::expected<std::vector<NodeDescriptor>, GossipError> decode_bytes(const std::vector<uint8_t>& b) {
  wire::Reader r(b);
  return decode_record_batch(r);
}

TEST(RecordBatch, RoundTripAndFaults) {
  std::vector<NodeDescriptor> ds = {signed_descriptor(1, kNow), signed_descriptor(2, kNow, "b.example")};
  BytesMut out;
  encode_record_batch(out, std::span<const NodeDescriptor>(ds));
  auto bytes = out.freeze().to_vector();
  // A batch is a two-byte big-endian count, then each record behind its own two-byte length, so
  // the first record starts at byte 4.
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 2);
  EXPECT_EQ(bytes[2] << 8 | bytes[3], 180);
  auto back = decode_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ds);

  auto bad_record = bytes;
  bad_record[4] = 9;  // first record's version byte
  // The count is judged before any record is read: no records follow these two bytes, yet the
  // expected error is not "truncated".
  auto too_many = std::vector<uint8_t>{0, 65};
  auto short_len = bytes;
  // One byte less leaves the last record's length pointing one past the end.
  short_len.pop_back();
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string_view want;
  };
  const Case cases[] = {
      {"no count", {0}, "truncated"},
      {"65 records", too_many, "too many records"},
      {"length past end", short_len, "truncated"},
      {"length missing", {0, 1, 0}, "truncated"},
      {"bad record", bad_record, "bad record"},
  };
  for (const auto& c : cases) {
    auto r = decode_bytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), GossipError::malformed(c.want)) << c.name;
  }
  auto empty = decode_bytes({0, 0});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Unsigned descriptors of an exact record size; only the size matters here.
std::vector<NodeDescriptor> sized(size_t n, size_t record_size) {
  std::vector<NodeDescriptor> out;
  for (size_t i = 0; i < n; ++i) {
    auto d = draft(static_cast<uint32_t>(i), kNow);
    d.node_id[0] = static_cast<uint8_t>(n - i);  // ids in reverse of creation order
    // The decoy name is padding that brings the record to the wanted size. record_size must be at
    // least kMinRecordSize, or the unsigned subtraction wraps.
    d.decoy_sni.assign(record_size - kMinRecordSize, 'x');
    out.push_back(d);
  }
  return out;
}

// The pointers borrow from v, which must outlive them and not be resized.
std::vector<const NodeDescriptor*> ptrs(const std::vector<NodeDescriptor>& v) {
  std::vector<const NodeDescriptor*> p;
  for (const auto& d : v) p.push_back(&d);
  return p;
}

TEST(RecordBatch, BuildTakesSmallestWithinLimits) {
  auto big = sized(60, 300);
  EXPECT_EQ(build_record_batch(ptrs(big), 0).size(), 49u);  // 8 + 49 * 302 = 14806
  auto small = sized(100, 200);
  // Here the count stops it, not the bytes: 8 + 64 * 202 = 12936 is below the 15000 limit.
  EXPECT_EQ(build_record_batch(ptrs(small), 0).size(), 64u);
  // The second argument is space already used: 302 + 8 + 48 * 302 = 14806, and a 49th record would
  // make 15108.
  EXPECT_EQ(build_record_batch(ptrs(big), 302).size(), 48u);

  // Order: by size, then node id; the first record that does not fit ends it.
  auto mixed = sized(3, 200);
  mixed.push_back(sized(1, 190)[0]);
  mixed.back().node_id[0] = 0xEE;
  // Sorted last by size, this one is left out: the five smaller records reach 8 + 192 + 3 * 202 +
  // 252 = 1058, and another 14002 makes 15060.
  mixed.push_back(sized(1, 14000)[0]);
  mixed.push_back(sized(1, 250)[0]);
  mixed.back().node_id[0] = 0xDD;
  auto taken = build_record_batch(ptrs(mixed), 0);
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_EQ(taken[0]->node_id[0], 0xEE);
  EXPECT_EQ(taken[1]->node_id[0], 1);
  EXPECT_EQ(taken[2]->node_id[0], 2);
  EXPECT_EQ(taken[3]->node_id[0], 3);
  EXPECT_EQ(taken[4]->node_id[0], 0xDD);
  EXPECT_EQ(build_record_batch(ptrs(mixed), 14800).size(), 1u);  // 14808 + 192 = 15000
  EXPECT_EQ(build_record_batch(ptrs(mixed), 14801).size(), 0u);
}

// IPv4 hosts group by their first three octets, IPv6 by the first three 16-bit groups without
// leading zeros, and names by their last two labels in lower case. 2130706433 is 0x7F000001, so it
// lands with 127.0.0.1.
TEST(HostGroup, Keys) {
  auto key = [](std::string host) { return host_group_key(draft(1, kNow, std::move(host))); };
  EXPECT_EQ(key("198.18.7.9"), "v4:198.18.7");
  EXPECT_EQ(key("2001:0db8:0000:1::5"), "v6:2001:db8:0");
  EXPECT_EQ(key("a.Example.COM"), "dns:example.com");
  EXPECT_EQ(key("b.example.com"), "dns:example.com");
  EXPECT_EQ(key("Example.com"), "dns:example.com");
  EXPECT_EQ(key("Intranet"), "dns:intranet");
  // Numeric names group with the addresses a resolver reads them as.
  EXPECT_EQ(key("10.1"), "v4:10.0.0");
  EXPECT_EQ(key("0x7f.0.0.1"), "v4:127.0.0");
  EXPECT_EQ(key("2130706433"), "v4:127.0.0");
  EXPECT_EQ(key("127.1"), key("127.0.0.9"));
  // A descriptor with no endpoints has no host to group by, which gives an empty key.
  NodeDescriptor none;
  EXPECT_EQ(host_group_key(none), "");
}

class StoreTest : public ::testing::Test {
 protected:
  DescriptorStore store;
  // Sequence and expiry are set before signing, so the signature is made on the final values.
  // Another call with the same n finds the stored entry again by node id, whatever the host or
  // sequence.
  NodeDescriptor desc(uint32_t n, std::string host = "a", uint64_t seq = kNow, uint64_t expires = kNow + 3600) {
    auto d = draft(n, kNow, std::move(host));
    d.sequence = seq;
    d.expires_at = expires;
    return resign(d, n);
  }
  MergeKind merge(const NodeDescriptor& d, uint64_t now = kNow) { return merge_descriptor(store, d, now).kind; }
};

TEST_F(StoreTest, SequenceDecidesReplacement) {
  EXPECT_EQ(merge(desc(1)), MergeKind::Inserted);
  // An equal sequence is not newer, so different content under it does not displace the held
  // record.
  auto same_seq = draft(1, kNow, "other.example");
  EXPECT_EQ(merge(resign(same_seq, 1)), MergeKind::Ignored);
  EXPECT_EQ(store.descriptors.at(desc(1).node_id).endpoints[0].host, "a");
  EXPECT_EQ(merge(desc(1, "a", kNow + 1, kNow + 60)), MergeKind::Replaced);  // newer though it expires sooner
  EXPECT_EQ(store.descriptors.at(desc(1).node_id).sequence, kNow + 1);
  EXPECT_EQ(merge(desc(1, "a", kNow - 5)), MergeKind::Ignored);

  auto bad = desc(2);
  bad.signature[0] ^= 1;
  auto out = merge_descriptor(store, bad, kNow);
  EXPECT_EQ(out.kind, MergeKind::CheckFailed);
  EXPECT_EQ(out.error->kind, DescriptorErrorKind::BadSignature);

  // A validly signed record under the store's own id is still ignored, so the size stays at one.
  store.own_node_id = desc(3).node_id;
  EXPECT_EQ(merge(desc(3)), MergeKind::Ignored);
  EXPECT_EQ(store.descriptors.size(), 1u);
}

TEST_F(StoreTest, HostGroupLimit) {
  store.host_group_limit = 2;
  EXPECT_EQ(merge(desc(1, "198.18.7.1")), MergeKind::Inserted);
  EXPECT_EQ(merge(desc(2, "198.18.7.2")), MergeKind::Inserted);
  EXPECT_EQ(merge(desc(3, "198.18.7.9")), MergeKind::HostGroupFull);
  // The group is full at two, but a replacement adds no member and is let through.
  EXPECT_EQ(merge(desc(1, "198.18.7.1", kNow + 1)), MergeKind::Replaced);
  EXPECT_EQ(merge(desc(4, "198.18.8.1")), MergeKind::Inserted);
}

TEST_F(StoreTest, FullStoreEvictsEarliestExpiryOnlyIfEarlier) {
  store.capacity = 2;
  // Every record here uses host "a", so the group limit is raised to let capacity alone decide.
  store.host_group_limit = 10;
  EXPECT_EQ(merge(desc(1, "a", kNow, kNow + 100)), MergeKind::Inserted);
  EXPECT_EQ(merge(desc(2, "a", kNow, kNow + 200)), MergeKind::Inserted);
  EXPECT_EQ(merge(desc(3, "a", kNow, kNow + 100)), MergeKind::StoreFull);  // equal is not earlier
  // Expiry at +150 is later than the earliest held one, +100, so node 1 gives way and node 2 at
  // +200 stays.
  EXPECT_EQ(merge(desc(4, "a", kNow, kNow + 150)), MergeKind::Inserted);
  EXPECT_EQ(store.descriptors.size(), 2u);
  EXPECT_FALSE(store.descriptors.contains(desc(1).node_id));
  EXPECT_TRUE(store.descriptors.contains(desc(2).node_id));
  // A held node may still be replaced when the store is full.
  EXPECT_EQ(merge(desc(2, "a", kNow + 1, kNow + 50)), MergeKind::Replaced);
}

TEST_F(StoreTest, EndorsementRequirement) {
  auto endorser = signed_descriptor(90, kNow);  // only for its key
  store.trusted_endorsers = {endorser.signing_key};
  auto d = desc(1);
  d.endorsements = {make_endorsement(d, seed_of(90), kNow)};
  d = resign(d, 1);
  EXPECT_EQ(merge(d), MergeKind::NotEndorsed);  // expires exactly now
  EXPECT_EQ(merge(desc(1)), MergeKind::NotEndorsed);

  // The later date of +900 comes from a key outside trusted_endorsers, so endorsed_until must take
  // +10 from the trusted one.
  d.endorsements = {make_endorsement(d, seed_of(91), kNow + 900), make_endorsement(d, seed_of(90), kNow + 10)};
  d = resign(d, 1);
  EXPECT_EQ(merge(d), MergeKind::Inserted);  // the untrusted one is ignored
  EXPECT_EQ(store.endorsed_until.at(d.node_id), kNow + 10);

  NodeDescriptor own = desc(50);
  // With the own record out of the listing, the counts show the held one alone. It drops out at
  // +10, when its endorsement ends, although its own expiry is +3600.
  own.expires_at = 0;  // not live
  EXPECT_EQ(list_live_descriptors(store, own, kNow + 9).size(), 1u);
  EXPECT_TRUE(list_live_descriptors(store, own, kNow + 10).empty());
}

TEST_F(StoreTest, BatchCountsAndBridgesUnchecked) {
  auto bridge = draft(9, kNow, "10.0.0.9");
  bridge.flags = 0x05;
  bridge = resign(bridge, 9);
  // The counter outlives a single test, so it is compared with its earlier value and not with
  // zero.
  const uint64_t failed_before = directory_metrics().egress_validation_failed_total.load();
  auto expired = desc(3, "a", kNow, kNow + 10);
  std::vector<NodeDescriptor> batch = {desc(1), bridge, desc(2), desc(1), expired};
  auto counts = merge_descriptor_batch(store, batch, kNow + 20);
  // The counts add up to the five records: two are inserted, none replaces another, and the
  // repeated desc(1), the bridge and the expired record make up the other three.
  EXPECT_EQ(counts, (MergeCounts{2, 0, 1, 2}));
  // The bridge never reached the checks, which would have counted its private address.
  EXPECT_EQ(directory_metrics().egress_validation_failed_total.load(), failed_before);
}

TEST_F(StoreTest, LiveListing) {
  merge(desc(1));
  merge(desc(2, "a", kNow, kNow + 50));
  auto own = desc(7);
  // At +60 node 2, which expired at +50, is gone, leaving node 1 and the own record.
  auto live = list_live_descriptors(store, own, kNow + 60);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0]->node_id, desc(1).node_id);
  EXPECT_EQ(live.back(), &own);  // own last

  // As a bridge the own record is left out, so the two entries are the held nodes.
  own.flags |= kFlagBridge;
  EXPECT_EQ(list_live_descriptors(store, own, kNow).size(), 2u);
  own.flags = kFlagListed;
  own.expires_at = kNow;
  EXPECT_EQ(list_live_descriptors(store, own, kNow).size(), 2u);
  // A held copy of the own id is never listed twice.
  store.descriptors[own.node_id] = own;
  // The held copy is live while the own record is not, and it still stays out of the list.
  store.descriptors[own.node_id].expires_at = kNow + 99;
  EXPECT_EQ(list_live_descriptors(store, own, kNow).size(), 2u);
}

TEST(DigestFilters, NewerOnEitherSide) {
  auto a = signed_descriptor(1, kNow), b = signed_descriptor(2, kNow), c = signed_descriptor(3, kNow);
  std::vector<const NodeDescriptor*> ours = {&a, &b, &c};
  // Node a is level with the peer, b is one behind there and c is unknown to it, so b and c are
  // returned in the order of ours.
  SequenceMap peer = {{a.node_id, kNow}, {b.node_id, kNow - 1}};
  auto newer = descriptors_newer_than_digest(ours, peer);
  ASSERT_EQ(newer.size(), 2u);
  EXPECT_EQ(newer[0], &b);
  EXPECT_EQ(newer[1], &c);

  auto own = signed_descriptor(4, kNow);
  SequenceMap our_map = {{a.node_id, kNow}, {b.node_id, kNow}};
  // The own id is skipped despite its higher sequence, and c is wanted even at sequence 1 because
  // our map lacks it.
  std::vector<DigestEntry> entries = {
      {a.node_id, kNow}, {b.node_id, kNow + 1}, {own.node_id, kNow + 9}, {c.node_id, 1}};
  EXPECT_EQ(ids_newer_in_digest(entries, our_map, own), (std::vector<NodeId>{b.node_id, c.node_id}));
}

}  // namespace
}  // namespace qv::directory
