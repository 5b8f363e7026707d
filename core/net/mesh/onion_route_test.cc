/*
 * Builds onion routes from small peer lists and checks the choice of nodes by opening the result
 * the way those nodes would. A route test creates its peers through the fixture, which keeps their
 * secret keys, makes a node state from them, runs the builder to completion, and unwraps the
 * capsules one node after another into a flat record of relays, spare exits and budgets. The
 * fixture's clock drives capsule expiry and the ageing of family records. Where selection draws at
 * random, tests repeat the build and assert what must hold on each run.
 */
#include "core/net/mesh/onion_route.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "core/net/mesh/routing.h"
#include "core/net/mesh/test_state.h"

namespace qv::mesh {
namespace {

using testing::KeyedPeer;
using testing::keyed_peer;
using testing::make_state;
using testing::TestClock;

// A route as its nodes see it: every capsule opened with its node's key.
struct Walk {
  std::vector<std::string> relays;   // the first hop first; the last one exits
  std::vector<std::string> exits;    // the exit chain after the last relay
  std::vector<int> exit_budgets;     // failover_budget of the last relay, then of each spare exit
  uint8_t privacy = 0, transport = 0;
  std::string target;
};

// Peers have to come from peers(), since walk() looks up their secrets by name and keys.at throws
// for a node that is not in the map.
class OnionRoute : public ::testing::Test {
 protected:
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::map<std::string, KeyedPeer> keys;

  std::vector<MeshPeer> peers(std::initializer_list<const char*> ns) {
    std::vector<MeshPeer> out;
    for (const char* n : ns) {
      auto k = keyed_peer(n);
      keys.emplace(n, k);
      out.push_back(k.peer);
    }
    return out;
  }

  // Treats each exit as failed and tries its fallback, until an exit without one ends the walk.
  // For relays r1, r2 and spare x the result is relays {r1, r2}, exits {x} and exit_budgets {1,
  // 0}.
  Walk walk(const MeshPeer& first, const Capsule& outer) {
    Walk w;
    MeshPeer at = first;
    Capsule cap = outer;
    // -1 means no forward was seen yet: the first one may carry any budget, each later forward
    // must carry one less.
    int expected_budget = -1;
    for (;;) {
      const auto& k = keys.at(at.name);
      auto ins = open_onion_capsule(cap, k.secret, at.name);
      EXPECT_TRUE(ins) << at.name << ": " << (ins ? "" : ins.error());
      // EXPECT does not leave the function, so a capsule that fails to open ends the walk here
      // with what was gathered so far.
      if (!ins) return w;
      EXPECT_EQ(ins->expiry, clock->unix_s + 60);
      w.privacy = ins->privacy_mode;
      w.transport = ins->transport;
      if (auto* f = std::get_if<OnionForward>(&ins->action)) {
        if (expected_budget >= 0) {
          EXPECT_EQ(ins->hop_budget, expected_budget);
        }
        expected_budget = ins->hop_budget - 1;
        w.relays.push_back(at.name);
        at = f->next;
        cap = f->capsule;
        continue;
      }
      EXPECT_EQ(ins->hop_budget, 1);
      auto& e = std::get<OnionExit>(ins->action);
      // The budgets are empty only at the first exit, which is the last relay, so this check must
      // come before the push below.
      if (w.exit_budgets.empty()) w.relays.push_back(at.name);
      else w.exits.push_back(at.name);
      w.exit_budgets.push_back(e.failover_budget);
      w.target = e.target;
      if (!e.fallback) return w;
      at = e.fallback->peer;
      cap = e.fallback->capsule;
    }
  }
};

// The only relay is itself the exit and the other peer becomes its spare; budgets 1, 0 count the
// fallbacks left at each.
TEST_F(OnionRoute, TwoCandidatesGiveOneRelayAndOneSpareExit) {
  auto s = make_state(peers({"a", "b"}), 1, clock);
  s->record_rtt("a", 20);
  s->record_rtt("b", 30);
  auto r = rt::block_on(build_onion_route(*s, "example.com:443", 0, 1, 8, {}));
  ASSERT_TRUE(r);
  auto w = walk(r->first_hop, r->capsule);
  ASSERT_EQ(w.relays.size(), 1u);
  EXPECT_EQ(w.relays[0], r->first_hop.name);
  ASSERT_EQ(w.exits.size(), 1u);
  EXPECT_NE(w.exits[0], w.relays[0]);
  EXPECT_EQ(w.exit_budgets, (std::vector<int>{1, 0}));
  EXPECT_EQ(w.privacy, 1);
  EXPECT_EQ(w.target, "example.com:443");
}

TEST_F(OnionRoute, OneCandidateIsRelayAndExitWithoutFallback) {
  auto s = make_state(peers({"only"}), 1, clock);
  // Transport is 1 and privacy 0 here, the reverse of the test above, so swapping the two would
  // show.
  auto r = rt::block_on(build_onion_route(*s, "10.1.2.3:80", 1, 0, 8, {}));
  ASSERT_TRUE(r);
  auto w = walk(r->first_hop, r->capsule);
  EXPECT_EQ(w.relays, (std::vector<std::string>{"only"}));
  EXPECT_TRUE(w.exits.empty());
  EXPECT_EQ(w.exit_budgets, (std::vector<int>{0}));
  EXPECT_EQ(w.transport, 1);
}

TEST_F(OnionRoute, TenCandidatesWithThreeMeasuredRelayOnlyThroughTheMeasured) {
  auto s = make_state(peers({"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}), 2, clock);
  const std::set<std::string> measured{"p2", "p5", "p7"};
  for (const auto& n : measured) s->record_rtt(n, 25);
  std::set<size_t> lengths;
  for (int i = 0; i < 30; ++i) {
    auto r = rt::block_on(build_onion_route(*s, "example.org:22", 0, 0, 8, {}));
    ASSERT_TRUE(r);
    auto w = walk(r->first_hop, r->capsule);
    // One more than the relays, so {3, 4} stands for two or three relays; thirty builds give both
    // a chance to be drawn.
    lengths.insert(w.relays.size() + 1);
    for (const auto& n : w.relays) EXPECT_TRUE(measured.contains(n)) << n;
    // At most 7 spares are chained: two relays leave 8 peers, of which 7 are used, and three
    // relays leave exactly 7.
    EXPECT_EQ(w.exits.size(), 10 - w.relays.size() > 7 ? 7u : 10 - w.relays.size());
    for (const auto& n : w.exits) EXPECT_EQ(std::count(w.relays.begin(), w.relays.end(), n), 0);
  }
  EXPECT_EQ(lengths, (std::set<size_t>{3, 4}));
}

TEST_F(OnionRoute, HopsTwoNeverDrawsAndTwelveSparesChainSeven) {
  auto s = make_state(peers({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"}), 3, clock);
  auto r = rt::block_on(build_onion_route(*s, "example.com:80", 0, 0, 2, {}));
  ASSERT_TRUE(r);
  auto w = walk(r->first_hop, r->capsule);
  EXPECT_EQ(w.relays.size(), 1u);
  EXPECT_EQ(w.exits.size(), 7u);
  EXPECT_EQ(w.exit_budgets, (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
  // The node's own setting caps the hops.
  auto capped = make_state(peers({"a", "b", "c", "d"}), 3, clock, nullptr, "self", 1);
  // The request for 8 hops comes down to 1, which is too short for a route.
  EXPECT_FALSE(rt::block_on(build_onion_route(*capped, "example.com:80", 0, 0, 8, {})));
}

TEST_F(OnionRoute, FamilyRecordsDecideExitsUntilTheyGoStale) {
  auto s = make_state(peers({"a", "b"}), 4, clock);
  s->record_families("a", true, false);
  // "B" has to match peer "b" whatever the case; otherwise b would count as unknown and could
  // still serve the IPv6 target.
  s->record_families("B", true, false);
  EXPECT_FALSE(rt::block_on(build_onion_route(*s, "[2001:db8::1]:443", 0, 0, 3, {})));
  EXPECT_EQ(s->counters.no_exit_v6.load(), 1u);
  EXPECT_FALSE(rt::block_on(select_onion_exits(*s, "[2001:db8::1]:443", 0, 0)));
  EXPECT_EQ(s->counters.no_exit_v6.load(), 2u);
  EXPECT_TRUE(rt::block_on(build_onion_route(*s, "192.0.2.1:443", 0, 0, 3, {})));
  // A host name has no family of its own, so the records rule nobody out.
  EXPECT_TRUE(rt::block_on(build_onion_route(*s, "v6only.example:443", 0, 0, 3, {})));
  // One millisecond past the limit the records no longer count, and a peer of unknown families may
  // exit again.
  clock->ms += kFamilyStaleMs + 1;
  EXPECT_TRUE(rt::block_on(build_onion_route(*s, "[2001:db8::1]:443", 0, 0, 3, {})));
}

TEST_F(OnionRoute, TheLastRelayIsSwappedForAnExitCapableOne) {
  auto s = make_state(peers({"a", "b", "c"}), 5, clock);
  for (const char* n : {"a", "b", "c"}) s->record_rtt(n, 10);
  // With a and b limited to IPv6, only c can exit to an IPv4 target, so it must come last and no
  // spare is left.
  s->record_families("a", false, true);
  s->record_families("b", false, true);
  for (int i = 0; i < 10; ++i) {
    auto r = rt::block_on(build_onion_route(*s, "198.51.100.9:25", 0, 0, 8, {}));
    ASSERT_TRUE(r);
    auto w = walk(r->first_hop, r->capsule);
    EXPECT_EQ(w.relays.back(), "c");
    EXPECT_TRUE(w.exits.empty());
  }
  EXPECT_GT(s->counters.exit_reselected.load(), 0u);
}

TEST_F(OnionRoute, OwnNameTriedHopsAndCaseTwins) {
  auto list = peers({"Self", "twin", "other", "TWIN"});  // the twins have keys of their own
  auto s = make_state(list, 6, clock);
  for (int i = 0; i < 20; ++i) {
    // With 2 hops the only relay is also the first hop. A tried peer must not be that hop, but the
    // test leaves it free to appear as a spare exit.
    auto r = rt::block_on(build_onion_route(*s, "example.net:1", 0, 0, 2, {"OTHER"}));
    ASSERT_TRUE(r);
    auto w = walk(r->first_hop, r->capsule);
    std::vector<std::string> all = w.relays;
    all.insert(all.end(), w.exits.begin(), w.exits.end());
    std::set<std::string> lower;
    for (auto& n : all) lower.insert(ascii_lower(n));
    // A smaller set would mean that names equal but for case, such as twin and TWIN, share a
    // route.
    EXPECT_EQ(lower.size(), all.size());
    EXPECT_FALSE(lower.contains("self"));
    EXPECT_NE(ascii_lower(w.relays[0]), "other");
  }
}

TEST_F(OnionRoute, InvalidTargetsGiveNoRoute) {
  auto s = make_state(peers({"a"}), 7, clock);
  EXPECT_FALSE(rt::block_on(build_onion_route(*s, "", 0, 0, 3, {})));
  EXPECT_FALSE(rt::block_on(build_onion_route(*s, std::string(2049, 'x'), 0, 0, 3, {})));
  // The explicit length 4 keeps the zero byte and what follows; without it the string would end at
  // "a".
  EXPECT_FALSE(rt::block_on(build_onion_route(*s, std::string("a\0:1", 4), 0, 0, 3, {})));
  EXPECT_FALSE(rt::block_on(build_onion_route(*s, "a:1", 0, 0, 1, {})));
  EXPECT_FALSE(rt::block_on(build_onion_route(*s, "a:1", 0, 0, 3, {"A"})));
  auto none = make_state({}, 7, clock);
  EXPECT_FALSE(rt::block_on(select_onion_exits(*none, "a:1", 0, 0)));
}

// A wall clock before 1970 gives nothing, not capsules whose expiry wrapped.
TEST_F(OnionRoute, AClockBefore1970GivesNoRoute) {
  MeshNodeConfig c;
  c.own_mesh_name = "self";
  c.mesh_peers = peers({"a", "b", "c"});
  c.rng = std::make_shared<SeededRandom>(3);
  // The negative time must read as 0 instead of wrapping to a huge unsigned value, and both
  // builders must then refuse.
  c.unix_now_s = [] { return int64_t{-5}; };
  MeshNodeState s(std::move(c));
  EXPECT_FALSE(rt::block_on(build_onion_route(s, "example.com:443", 0, 0, 3, {})));
  EXPECT_FALSE(rt::block_on(select_onion_exits(s, "example.com:443", 0, 0)));
  EXPECT_EQ(s.unix_now_s(), 0u);
}

TEST_F(OnionRoute, ExitOnlyChain) {
  auto s = make_state(peers({"a", "b", "c"}), 8, clock);
  auto chain = rt::block_on(select_onion_exits(*s, "example.com:443", 1, 1));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->length, 3);
  // The head is the first exit opened, so walk() files it as a relay and the other two as spares.
  auto w = walk(chain->head, chain->head_capsule);
  EXPECT_EQ(w.exit_budgets, (std::vector<int>{2, 1, 0}));
}

TEST(TargetFamily, Table) {
  struct Case {
    const char* target;
    IpFamily f;
  } cases[] = {
      {"1.2.3.4:80", IpFamily::V4},  {"[2001:db8::1]:443", IpFamily::V6}, {"[::1]:53", IpFamily::V6},
      {"1.2.3.4", IpFamily::Name},   {"example.com:443", IpFamily::Name}, {"[1.2.3.4]:80", IpFamily::V4},
      {"::1", IpFamily::Name},       {"1.2.3.4:x", IpFamily::V4},         {"host", IpFamily::Name},
  };
  for (const auto& c : cases) EXPECT_EQ(target_ip_family(c.target), c.f) << c.target;
}

}  // namespace
}  // namespace qv::mesh
