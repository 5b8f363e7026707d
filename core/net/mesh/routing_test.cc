/*
 * These tests run the route choice against a node state built from a peer list, a random seed and
 * a hand-moved clock. Coroutines are driven to their end one by one with block_on, so rotation
 * state carries over from call to call in a known order. Statistical checks use thousands of draws
 * with a tolerance, while rotation checks rely on exact counts.
 */
#include "core/net/mesh/routing.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "core/net/mesh/test_state.h"

namespace qv::mesh {
namespace {

using testing::keyed_peer;
using testing::make_state;
using testing::TestClock;

// Unless given, the host comes from the name, so differently named peers get different hosts and
// the rotation does not merge them.
MeshPeer peer(std::string name, std::string host = "") {
  auto p = keyed_peer(name).peer;
  p.host = host.empty() ? name + ".host" : host;
  return p;
}

std::vector<std::string> names(const std::vector<MeshPeer>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

class Routing : public ::testing::Test {
 protected:
  // Shared with each state a test makes, so moving ms forward ages the RTTs already recorded.
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
};

TEST_F(Routing, WeightsFollowTheSquareRootOfTheRttRatio) {
  EXPECT_EQ(rtt_weight(50, 50), 1000u);
  EXPECT_EQ(rtt_weight(50, 200), 500u);
  EXPECT_EQ(rtt_weight(50, 5000), 250u);  // not 100
  // The ratio is almost 0 here, so the floor alone sets the weight. When all peers are unmeasured
  // the ratio is 1, as on the next line, and they weigh the same.
  EXPECT_EQ(rtt_weight(1, kUnmeasuredRtt), 250u);
  EXPECT_EQ(rtt_weight(kUnmeasuredRtt, kUnmeasuredRtt), 1000u);
}

TEST_F(Routing, WeightedRandomDrawsTheNearerPeerFirstTwiceAsOften) {
  auto s = make_state({peer("far"), peer("near")}, 7, clock);
  s->record_rtt("near", 50);
  // The peer is listed as "far"; recording under another case shows that RTT lookup ignores case.
  s->record_rtt("FAR", 200);
  const RouteRequest req{{"self"}, std::nullopt, true, 2};
  int near_first = 0;
  const int draws = 3000;
  for (int i = 0; i < draws; ++i) {
    auto order = rt::block_on(order_route_candidates(*s, req));
    ASSERT_EQ(order.size(), 2u);
    near_first += order[0].name == "near";
  }
  // The weights are 1000 for 50 ms and sqrt(50 / 200) * 1000 = 500 for 200 ms, so "near" leads in
  // 1000 / 1500 of draws. The tolerance is over four standard deviations at 3000 draws.
  EXPECT_NEAR(near_first / double(draws), 2.0 / 3.0, 0.04);
}

TEST_F(Routing, WithNothingMeasuredTheOrderIsUniform) {
  auto s = make_state({peer("a"), peer("b"), peer("c")}, 11, clock);
  const RouteRequest req{{"self"}, std::nullopt, true, 2};
  std::map<std::string, int> first;
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 3000; ++i) {
    auto order = names(rt::block_on(order_route_candidates(*s, req)));
    first[order[0]]++;
    orders.insert(order);
  }
  for (const auto& [n, count] : first) EXPECT_NEAR(count / 3000.0, 1.0 / 3.0, 0.04) << n;
  // Three peers have 3! = 6 orders, and each must turn up, not just each first place.
  EXPECT_EQ(orders.size(), 6u);
  // Measured peers always come before unmeasured ones.
  s->record_rtt("c", 400);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rt::block_on(order_route_candidates(*s, req))[0].name, "c");
}

TEST_F(Routing, NearestSortsByRttThenByName) {
  auto s = make_state({peer("p1"), peer("beta"), peer("p3"), peer("Alpha")}, 1, clock);
  s->record_rtt("p1", 30);
  s->record_rtt("p3", 30);
  const RouteRequest req{{"self"}, std::nullopt, false, 2};
  // p1 and p3 tie at 30 ms and keep their list order. "Alpha" goes before "beta" because
  // unmeasured names are compared in lower case.
  EXPECT_EQ(names(rt::block_on(order_route_candidates(*s, req))),
            (std::vector<std::string>{"p1", "p3", "Alpha", "beta"}));
}

TEST_F(Routing, RequiredAndExcludedNames) {
  auto s = make_state({peer("GAMMA"), peer("delta"), peer("Self"), peer("eps")}, 1, clock);
  RouteRequest req{{"self"}, std::string("gamma"), false, 2};
  // Two hops left: only the required exit may be next, and it matches despite its case.
  EXPECT_EQ(names(rt::block_on(order_route_candidates(*s, req))), (std::vector<std::string>{"GAMMA"}));
  req.hops = 3;
  // With three hops the required exit is held back, and "Self" falls to the excluded "self".
  EXPECT_EQ(names(rt::block_on(order_route_candidates(*s, req))), (std::vector<std::string>{"delta", "eps"}));
  req.excluded_names.push_back("EPS");
  EXPECT_EQ(names(rt::block_on(order_route_candidates(*s, req))), (std::vector<std::string>{"delta"}));
}

TEST_F(Routing, RttFreshnessEndsAfterNinetySeconds) {
  auto s = make_state({}, 1, clock);
  s->record_rtt("Peer", 42);
  clock->ms += kRttFreshMs;
  // An age of exactly kRttFreshMs still counts as fresh; one millisecond more does not.
  EXPECT_EQ(lookup_fresh_rtt(*s, "peer"), 42u);
  clock->ms += 1;
  EXPECT_FALSE(lookup_fresh_rtt(*s, "peer"));
}

TEST_F(Routing, RotationNeverRepeatsTheLastHostWhileTwoAreEligible) {
  auto s = make_state({}, 3, clock);
  std::vector<MeshPeer> cands{peer("a"), peer("b")};
  s->record_rtt("a", 10);
  s->record_rtt("b", 300);
  std::string last;
  std::map<std::string, int> seen;
  for (int i = 0; i < 200; ++i) {
    auto p = rt::block_on(next_exit_from_rotation(*s, cands, {}, false));
    ASSERT_TRUE(p);
    EXPECT_NE(p->name, last) << "call " << i;
    last = p->name;
    seen[last]++;
  }
  // Each queue holds both hosts once, and the swap at a refill stops a repeat across queues. So
  // the two alternate strictly, 100 turns each in 200 calls, though their weights are 1000 and
  // 250.
  EXPECT_EQ(seen["a"], 100);
  // Unmeasured peers only when allowed; excluded names are skipped.
  std::vector<MeshPeer> fresh{peer("c")};
  EXPECT_FALSE(rt::block_on(next_exit_from_rotation(*s, fresh, {}, false)));
  EXPECT_EQ(rt::block_on(next_exit_from_rotation(*s, fresh, {}, true))->name, "c");
  // The call before emptied the queue, so "c" is drawn again, then skipped as excluded, which
  // leaves nothing to return.
  EXPECT_FALSE(rt::block_on(next_exit_from_rotation(*s, fresh, {"C"}, true)));
}

TEST_F(Routing, PeersOnOneHostMergeAndANewPeerForcesANewDraw) {
  auto s = make_state({}, 5, clock);
  // Trimmed and lower-cased, the first two hosts are the same, so only the faster of those peers
  // enters the queue.
  std::vector<MeshPeer> cands{peer("slow", " Host.A "), peer("fast", "host.a"), peer("other", "host.b")};
  s->record_rtt("slow", 80);
  s->record_rtt("fast", 20);
  s->record_rtt("other", 50);
  for (int i = 0; i < 50; ++i) {
    auto p = rt::block_on(next_exit_from_rotation(*s, cands, {}, false));
    ASSERT_TRUE(p);
    EXPECT_NE(p->name, "slow");
  }
  (void)rt::block_on(next_exit_from_rotation(*s, cands, {}, false));
  // All three peers have a key though they make two hosts. This was call 51, an odd one, so one of
  // the two queue entries is left.
  ASSERT_EQ(s->route_rotation.keys.size(), 3u);
  ASSERT_EQ(s->route_rotation.queue.size(), 1u);
  cands.push_back(peer("third", "HOST.a"));
  s->record_rtt("third", 5);
  auto p = rt::block_on(next_exit_from_rotation(*s, cands, {}, false));
  EXPECT_EQ(s->route_rotation.keys.size(), 4u);
  // A fresh two-entry queue, one popped: the third peer replaced the fast one.
  EXPECT_EQ(s->route_rotation.queue.size(), 1u);
  // Which of the two hosts is drawn first depends on the random source and the last host, so the
  // popped and the waiting entry are compared as a set.
  std::set<std::string> got{p->name, s->route_rotation.queue.front().peer.name};
  EXPECT_EQ(got, (std::set<std::string>{"third", "other"}));
}

TEST_F(Routing, SelectMeshRoute) {
  auto s = make_state({peer("a"), peer("b"), peer("c"), peer("d")}, 9, clock);
  for (const char* n : {"a", "b", "c"}) s->record_rtt(n, 40);

  // Two excluded names mark a request already under way, so it must come back as it was, with the
  // hop counter untouched.
  const RouteRequest upstream{{"origin", "self"}, std::nullopt, true, 3};
  EXPECT_EQ(rt::block_on(select_mesh_route(*s, upstream)), upstream);
  EXPECT_EQ(s->counters.last_selected_route_hops.load(), 0u);

  const RouteRequest two{{"self"}, std::nullopt, true, 2};
  auto r = rt::block_on(select_mesh_route(*s, two));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hops, 2);
  ASSERT_TRUE(r->required_name);
  EXPECT_NE(*r->required_name, "d");  // only measured peers in the pool
  EXPECT_EQ(s->counters.last_selected_route_hops.load(), 2u);

  std::set<int> lengths;
  for (int i = 0; i < 60; ++i) {
    auto m = rt::block_on(select_mesh_route(*s, RouteRequest{{"self"}, std::nullopt, true, 8}));
    ASSERT_TRUE(m);
    lengths.insert(m->hops);
  }
  EXPECT_EQ(lengths, (std::set<int>{3, 4}));  // k = min(3 + 1, 8)

  // Nothing measured: the two-hop fall-back takes unmeasured peers, "nearest".
  auto bare = make_state({peer("x")}, 1, clock);
  // With no measured peer k is 1, so the two-hop path is taken although five hops were asked for.
  auto f = rt::block_on(select_mesh_route(*bare, RouteRequest{{"self"}, std::nullopt, true, 5}));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->required_name, "x");
  EXPECT_EQ(f->hops, 2);
  EXPECT_FALSE(f->weighted_random);
}

TEST_F(Routing, DirectoryDecidesWhichPeersMayExit) {
  directory::DescriptorStore store;
  // Each id is one byte repeated, so its name is one digit 32 times: 0x11 is found under 32 ones.
  auto add = [&](uint8_t idb, uint8_t flags, uint64_t expires) {
    directory::NodeDescriptor d;
    d.node_id.fill(idb);
    d.flags = flags;
    d.expires_at = expires;
    store.descriptors[d.node_id] = d;
  };
  const uint64_t now = clock->unix_s;
  add(0x11, directory::kFlagListed | directory::kFlagExit, now + 100);
  add(0x22, directory::kFlagExit | directory::kFlagBridge, now + 100);
  add(0x33, directory::kFlagListed, now + 100);
  // A descriptor whose expiry equals the current time no longer lets its peer exit.
  add(0x44, directory::kFlagExit, now);  // expires now
  auto s = make_state({}, 1, clock, std::make_shared<StoreDirectoryView>(store));
  EXPECT_TRUE(peer_can_exit(*s, " 11111111111111111111111111111111 "));
  EXPECT_FALSE(peer_can_exit(*s, std::string(32, '2')));
  EXPECT_FALSE(peer_can_exit(*s, std::string(32, '3')));
  EXPECT_FALSE(peer_can_exit(*s, std::string(32, '4')));
  // No descriptor was added for this id, and the name on the next line is not hex at all; with a
  // directory both are refused.
  EXPECT_FALSE(peer_can_exit(*s, std::string(32, '5')));
  EXPECT_FALSE(peer_can_exit(*s, "exit-by-name"));
  auto open = make_state({}, 1, clock);
  EXPECT_TRUE(peer_can_exit(*open, "exit-by-name"));
}

}  // namespace
}  // namespace qv::mesh
