/*
 * Drives the directory exchange by calling its handler directly with encoded requests and a chosen
 * time, so no network or real clock decides the results. make_node builds nodes that share one
 * swarm secret, hold and hold_direct fill their stores, and send encodes, optionally seals and
 * delivers one message. The tests cover two nodes converging, reply budgets, rate windows, hints,
 * bridge tokens, the Merkle cache, re-signing of the own descriptor and the rules for topology
 * reports. Many expected numbers follow from record counts and from the own descriptor that each
 * node adds to its listing.
 */
#include "core/net/directory/exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/net/directory/metrics.h"
#include "core/net/directory/test_util.h"
#include "core/net/directory/view.h"
#include "core/net/mesh/token.h"
#include "testing/directory/requester.h"
#include "testing/directory/topology_producer.h"

namespace qv::directory {
namespace {

using namespace qv::directory::testing;
using Kind = ExchangeOutcome::Kind;

constexpr uint64_t kNow = 1'700'000'000;

// One secret for every node made here, so they can open each other's sealed messages and arrive at
// the same network id.
std::array<uint8_t, 32> swarm() {
  std::array<uint8_t, 32> s;
  s.fill(0x77);
  return s;
}

// A node whose identity comes from seed 9000 + n; generous limits.
std::shared_ptr<DirectoryExchange> make_node(uint32_t n) {
  auto ex = std::make_shared<DirectoryExchange>();
  PublicKey static_key;
  static_key.fill(static_cast<uint8_t>(0x10 + n));
  // The static key is filled in first because the node id is computed from it. Node 2 therefore
  // signs with seed 9002, which later tests use as its own key.
  set_identity(*ex, seed_of(9000 + n), static_key, swarm());
  ex->own_endpoints = {{"node" + std::to_string(n) + ".example.org", 443, 0}};
  ex->max_requests = 100000;
  ex->max_hint_requests = 100000;
  return ex;
}

// A descriptor with a host group of its own, so the group limit never bites.
NodeDescriptor peer(uint32_t i, uint64_t now = kNow, uint8_t flags = kFlagListed) {
  NodeDescriptor d = draft(i, now - 10, "h.n" + std::to_string(i) + ".net");
  d.flags = flags;
  // Signed last, so the signature is made over the flags chosen above.
  sign_descriptor(d, seed_of(i));
  return d;
}

void hold(DirectoryExchange& ex, const NodeDescriptor& d) {
  std::lock_guard lk(ex.state->mu);
  // Goes through the normal merge, so the descriptor has to pass its checks. Only a failed check
  // is reported; a merge that ignores the record goes unnoticed here.
  ASSERT_NE(merge_descriptor(ex.state->store, d, kNow).kind, MergeKind::CheckFailed);
}

// Writes straight into the map and skips the merge checks, for tests that need a record held
// exactly as given.
void hold_direct(DirectoryExchange& ex, const NodeDescriptor& d) {
  std::lock_guard lk(ex.state->mu);
  ex.state->store.descriptors.insert_or_assign(d.node_id, d);
}

ExchangeOutcome send(DirectoryExchange& to, const GossipMessage& m, bool sealed = false, uint64_t now = kNow) {
  auto bytes = request_bytes(to, m, sealed);
  return handle_directory_exchange(to, bytes.span(), now);
}

GossipMessage decoded_plain(const ExchangeOutcome& o) {
  auto m = decode_gossip_message(o.reply.span());
  EXPECT_TRUE(m.has_value());
  // After a decoding failure the caller still gets a message, but of a type these tests do not
  // expect, so its own check on the type fails too.
  return m ? *m : GossipMessage{gossip::ReconcileFailed{}};
}

// --- convergence through the handler alone ---

class Convergence : public ::testing::TestWithParam<bool> {};

TEST_P(Convergence, DigestPushThenMerkleAgrees) {
  const bool sealed = GetParam();
  auto a = make_node(1), b = make_node(2);
  // Node a holds 1 to 30 and b holds 21 to 40, so 21 to 30 are common and each side has something
  // the other lacks.
  for (uint32_t i = 1; i <= 30; ++i) hold(*a, peer(i));
  for (uint32_t i = 21; i <= 40; ++i) hold(*b, peer(i));
  EXPECT_EQ(merkle_matches(*a, *b, kNow, sealed), std::optional<bool>(false));

  RoundResult r = digest_round(*a, *b, kNow, sealed);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.learned, 11u);  // 31..40 and b's own
  EXPECT_EQ(r.sent, 21u);     // 1..20 and a's own
  // Asked in both directions, since each node answers from its own catalogue.
  EXPECT_EQ(merkle_matches(*a, *b, kNow, sealed), std::optional<bool>(true));
  EXPECT_EQ(merkle_matches(*b, *a, kNow, sealed), std::optional<bool>(true));
  // A second round finds nothing to move.
  RoundResult again = digest_round(*a, *b, kNow, sealed);
  EXPECT_EQ(again.learned + again.sent, 0u);
}

TEST_P(Convergence, IbltWithinRangeConvergesBeyondItFails) {
  const bool sealed = GetParam();
  auto a = make_node(1), b = make_node(2);
  for (uint32_t i = 1; i <= 40; ++i) hold(*a, peer(i));
  for (uint32_t i = 6; i <= 45; ++i) hold(*b, peer(i));  // d = 5 + 5 + two own
  RoundResult r = iblt_round(*a, *b, kNow, sealed);
  ASSERT_TRUE(r.answered);
  EXPECT_FALSE(r.reconcile_failed);
  // The six are 41 to 45 and b's own descriptor. The six sent the other way are 1 to 5 and a's
  // own.
  EXPECT_EQ(r.learned, 6u);
  EXPECT_EQ(r.sent, 6u);
  EXPECT_EQ(merkle_matches(*a, *b, kNow, sealed), std::optional<bool>(true));

  auto c = make_node(3);
  // 301 records, none of them among a's 1 to 45, so the difference is far larger than in the first
  // round.
  for (uint32_t i = 100; i <= 400; ++i) hold(*c, peer(i));
  RoundResult far = iblt_round(*a, *c, kNow, sealed);
  // The peer did answer: failing to reconcile is a reply of its own, not an error from the
  // handler.
  EXPECT_TRUE(far.answered);
  EXPECT_TRUE(far.reconcile_failed);
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, Convergence, ::testing::Bool());

// --- sealed replies whose batch fills the budget ---

// A descriptor whose record is exactly `size` bytes: four long endpoint
// hosts and two (unchecked) endorsements, then the decoy name makes up the
// rest.
NodeDescriptor sized_peer(uint32_t i, size_t size) {
  NodeDescriptor d = draft(i, kNow - 10);
  const std::string label(60, 'q');
  d.endpoints.clear();
  for (int k = 0; k < 4; ++k) {
    d.endpoints.push_back({label + "." + label + "." + label + ".e" + std::to_string(k) + ".n" + std::to_string(i) +
                               ".net",
                           443, 0});
  }
  d.endorsements = {Endorsement{{}, kNow + 3600, {}}, Endorsement{{}, kNow + 7200, {}}};
  d.decoy_sni = "s";
  // Measured with a name of one character, which the real name replaces. If base is 1100 and the
  // target 1246, the name gets 147 characters: 1099 + 147 = 1246. The target must not be below
  // base, or the unsigned subtraction wraps.
  const size_t base = descriptor_record_size(d);
  std::string sni;
  // A dot after every 60 letters keeps each label under the 63 characters that DNS allows.
  for (size_t k = 0; sni.size() < size - base + 1; ++k) sni.push_back((k % 61 == 60) ? '.' : 's');
  // A name must not end in a dot. Turning it into a letter keeps the length and makes the last
  // label 61 at most.
  if (sni.back() == '.') sni.back() = 's';
  d.decoy_sni = sni;
  // The name and the endpoints changed after the draft, so the signature is made at the end.
  sign_descriptor(d, seed_of(i));
  return d;
}

TEST(SealedReplyBudget, FullBatchStillAnswersSealedAndPlainTakesAll) {
  // Twelve records of 1246 bytes fill the plain batch budget to 14988.
  auto b = make_node(2);
  for (uint32_t i = 1; i <= 12; ++i) {
    NodeDescriptor d = sized_peer(i, 1246);
    ASSERT_EQ(descriptor_record_size(d), 1246u);
    hold(*b, d);
  }
  const NodeDescriptor own = refresh_own_descriptor(*b, kNow);
  // Listing the own descriptor at its current sequence keeps it out of the push, so only the
  // twelve sized records compete for the space.
  const gossip::Digest digest{{{own.node_id, own.sequence}}};  // the peer has the own one
  // The same knowledge as an IBLT: the peer holds the own descriptor and nothing else. Both
  // requests should therefore get the same records.
  auto only_own = build_iblt(std::vector<const NodeDescriptor*>{&own});
  ASSERT_TRUE(only_own);
  const GossipMessage requests[] = {digest, gossip::IbltTable{*only_own}};

  for (const auto& req : requests) {
    SCOPED_TRACE(static_cast<int>(gossip_tag(req)));
    ExchangeOutcome plain = send(*b, req, false);
    ASSERT_EQ(plain.kind, Kind::Reply);
    auto p = decoded_plain(plain);
    ASSERT_TRUE(std::holds_alternative<gossip::PushWithWants>(p));
    EXPECT_EQ(std::get<gossip::PushWithWants>(p).records.size(), 12u);
    // Each record takes its 1246 bytes plus 2, so the plain reply is 5 + 14976 = 14981 bytes.
    EXPECT_EQ(plain.reply.size(), 5u + 12 * 1248);

    ExchangeOutcome sealed = send(*b, req, true);
    ASSERT_EQ(sealed.kind, Kind::Reply) << gossip_error_to_string(sealed.error.gossip);
    EXPECT_LE(sealed.reply.size(), kMaxGossipMessage);
    auto opened = open_reply(*b, sealed.reply.span());
    ASSERT_TRUE(opened && std::holds_alternative<gossip::PushWithWants>(*opened));
    // Sealing reserves 32 more bytes. The full batch of 14988 would become 15020, so one record is
    // left for a later round.
    EXPECT_EQ(std::get<gossip::PushWithWants>(*opened).records.size(), 11u);
  }
}

// --- the handler's edge cases ---

TEST(Exchange, RepliesAndSealedRepliesAreUnexpected) {
  auto b = make_node(2);
  gossip::Encrypted junk{1, Bytes(std::vector<uint8_t>(40, 0xEE))};
  ExchangeOutcome o = send(*b, junk);  // would fail authentication if opened
  EXPECT_EQ(o.kind, Kind::Failed);
  EXPECT_EQ(o.error.kind, ExchangeErrorKind::Unexpected);

  // A plain message of a reply type gets the same refusal as a sealed one.
  o = send(*b, gossip::HintReply{});
  EXPECT_EQ(o.error.kind, ExchangeErrorKind::Unexpected);

  // With the flag cleared the same bytes do reach decryption, and the error changes from
  // Unexpected to Gossip.
  junk.reply_flag = 0;
  o = send(*b, junk);
  EXPECT_EQ(o.error.kind, ExchangeErrorKind::Gossip);
  EXPECT_EQ(gossip_error_to_string(o.error.gossip), "malformed gossip message: gossip authentication failed");

  // Gives the empty span a real address to point at; its length of 0 is what the decoder has to
  // refuse.
  const uint8_t empty[] = {0};
  o = handle_directory_exchange(*b, std::span<const uint8_t>(empty, 0), kNow);
  EXPECT_EQ(o.error.kind, ExchangeErrorKind::Gossip);
}

TEST(Exchange, RateWindowsAreSeparateAndRestart) {
  auto b = make_node(2);
  b->max_requests = 10;
  b->max_hint_requests = 3;
  b->rate_window = 60;
  const gossip::Digest digest{};
  // The window start is still 0, so the first request opens a window at kNow + 59 and all ten fall
  // inside it.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send(*b, digest, false, kNow + 59).kind, Kind::Reply) << i;
  EXPECT_EQ(send(*b, digest, false, kNow + 59).error.kind, ExchangeErrorKind::RateLimited);
  // Digests are used up at this moment, yet a hint request passes because it is counted in its own
  // window.
  EXPECT_EQ(send(*b, gossip::PeerHintRequest{5}, false, kNow + 59).kind, Kind::Reply);
  // The window began at the first request (kNow + 59): 60 s later it restarts.
  EXPECT_EQ(send(*b, digest, false, kNow + 118).error.kind, ExchangeErrorKind::RateLimited);
  EXPECT_EQ(send(*b, digest, false, kNow + 119).kind, Kind::Reply);
  std::lock_guard lk(b->state->mu);
  // The restart counts the request that caused it, so the new window stands at 1, not 0.
  EXPECT_EQ(b->state->request_count, 1u);
  EXPECT_EQ(b->state->request_window_start, kNow + 119);
}

TEST(Exchange, CheckRateLimitTable) {
  struct Case {
    uint64_t start;
    uint32_t count;
    uint64_t now;
    bool ok;
    uint64_t start_after;
    uint32_t count_after;
  };
  const Case cases[] = {
      {100, 4, 159, true, 100, 5},   // inside the window
      {100, 5, 159, false, 100, 6},  // over the limit still counts
      {100, 9, 160, true, 160, 1},   // the window has passed
      {100, 9, 50, false, 100, 10},  // a clock that went back stays in the window
  };
  for (const auto& c : cases) {
    uint64_t start = c.start;
    uint32_t count = c.count;
    // The window is 60 and the limit 5. In the third case 160 - 100 = 60 already reaches the
    // window, so it restarts. In the fourth, now is before the start and the elapsed time counts
    // as 0. Start and count are passed by reference and checked afterwards.
    EXPECT_EQ(check_rate_limit(start, count, 60, 5, c.now), c.ok);
    EXPECT_EQ(start, c.start_after);
    EXPECT_EQ(count, c.count_after);
  }
}

TEST(Exchange, PeerHintsAtMost32AlwaysPlainListedOnly) {
  auto b = make_node(2);
  for (uint32_t i = 1; i <= 40; ++i) hold(*b, peer(i));
  hold(*b, peer(41, kNow, 0));  // not listed
  for (bool sealed : {false, true}) {
    // Asks for 100 with 40 listed peers held, so neither the request nor the supply is what stops
    // the reply at 32.
    ExchangeOutcome o = send(*b, gossip::PeerHintRequest{100}, sealed);
    ASSERT_EQ(o.kind, Kind::Reply);
    // The first byte is the tag. A sealed answer would start with the tag for Encrypted, so this
    // shows the plain form for both kinds of request.
    ASSERT_EQ(o.reply[0], static_cast<uint8_t>(GossipTag::HintReply));
    auto m = decoded_plain(o);
    const auto& recs = std::get<gossip::HintReply>(m).records;
    EXPECT_EQ(recs.size(), 32u);
    for (const auto& d : recs) EXPECT_NE(d.node_id, peer(41).node_id);
  }
}

std::string bridge_token(uint32_t signer_seed) {
  // Token times are in milliseconds. The claims run from one second before kNow to one hour after
  // it, so the signer is the only thing that varies between callers.
  const uint64_t ms = kNow * 1000;
  std::string claims = "{\"user_id\":\"u\",\"role\":\"bridge\",\"issued_at_ms\":" + std::to_string(ms - 1000) +
                       ",\"expires_at_ms\":" + std::to_string(ms + 3'600'000) +
                       ",\"nonce\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],\"blind\":false}";
  return mesh::sign_token(claims, seed_of(signer_seed));
}

TEST(Exchange, BridgeTokensAndBridgeFlags) {
  auto b = make_node(2);
  b->bridge_token_issuers = {crypto::ed25519_from_seed(seed_of(500)).public_key};
  b->trusted_endorsers = {crypto::ed25519_from_seed(seed_of(501)).public_key};
  const NodeDescriptor bridge = peer(1, kNow, kFlagListed | kFlagBridge);
  const NodeDescriptor hidden = peer(2, kNow, kFlagBridge);
  // Three kinds are held: listed and bridge, bridge only, and listed only. Just the first has
  // exactly the two flags that a bridge hint asks for.
  hold_direct(*b, bridge);
  hold_direct(*b, hidden);
  hold_direct(*b, peer(3));
  {
    std::lock_guard lk(b->state->mu);
    b->state->store.trusted_endorsers.clear();  // the held ones need no endorsement here
  }
  const uint32_t accepted[] = {9002, 500, 501};  // own key, an issuer, an endorser
  for (uint32_t signer : accepted) {
    ExchangeOutcome o = send(*b, gossip::BridgeHintRequest{32, bridge_token(signer)});
    ASSERT_EQ(o.kind, Kind::Reply) << signer;
    auto m = decoded_plain(o);
    const auto& recs = std::get<gossip::HintReply>(m).records;
    // The hidden bridge and the ordinary peer are both left out, whichever key signed the token.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], bridge);
  }
  // Seed 502 is neither the node's own key nor in either list, so the same claims are refused.
  ExchangeOutcome o = send(*b, gossip::BridgeHintRequest{32, bridge_token(502)});
  EXPECT_EQ(o.error.kind, ExchangeErrorKind::Unauthorized);
  // Peer hints never carry bridges.
  auto m = decoded_plain(send(*b, gossip::PeerHintRequest{32}));
  for (const auto& d : std::get<gossip::HintReply>(m).records) EXPECT_FALSE(d.is_bridge());
}

TEST(Exchange, MerkleCacheHitAndRebuildAfterInsertingPush) {
  auto b = make_node(2);
  // Background builds are never stored here, so every miss is the request's.
  b->refresh_build = [](const CatalogSnapshot&) { return MerkleCatalog{.generation = UINT64_MAX}; };
  hold(*b, peer(1));
  auto& hits = directory_metrics().merkle_cache_hits_total;
  const gossip::MerkleRequest req{};
  ASSERT_EQ(send(*b, req).kind, Kind::Reply);
  // The counter is shared by the whole process and other tests may have raised it, so only
  // differences are compared. It is read after the first request, which had to build the
  // catalogue.
  const uint64_t h0 = hits.load();
  ASSERT_EQ(send(*b, req).kind, Kind::Reply);
  EXPECT_EQ(hits.load(), h0 + 1);

  ExchangeOutcome merged = send(*b, gossip::Push{{peer(2)}});
  ASSERT_EQ(merged.kind, Kind::Merged);
  EXPECT_EQ(merged.counts.inserted, 1u);
  {
    std::lock_guard lk(b->state->mu);
    // Inserting a record drops the cache at once, before any Merkle request arrives.
    EXPECT_FALSE(b->state->merkle_cache);
  }
  // The same record again changes nothing, so the miss measured below comes from the earlier
  // insert.
  ExchangeOutcome ignored = send(*b, gossip::Push{{peer(2)}});
  EXPECT_EQ(ignored.counts.ignored, 1u);
  const uint64_t h1 = hits.load();
  ASSERT_EQ(send(*b, req).kind, Kind::Reply);
  EXPECT_EQ(hits.load(), h1);  // rebuilt, not a hit
}

TEST(Exchange, OwnDescriptorResignsAtAThirdOfTheCappedLifetime) {
  auto b = make_node(2);
  // Longer than the cap. The expiry checked below shows that only 259200 seconds are granted.
  b->descriptor_lifetime = 600000;
  b->accept_topology = true;
  NodeDescriptor first = refresh_own_descriptor(*b, kNow);
  EXPECT_EQ(first.expires_at, kNow + 259200);
  EXPECT_EQ(first.capabilities, 0x3F);
  EXPECT_TRUE(check_descriptor(first, kNow, false).has_value());
  const uint64_t gen = b->state->generation;

  const uint64_t boundary = first.expires_at - 86400;  // exactly a third left: kept
  EXPECT_EQ(refresh_own_descriptor(*b, boundary), first);
  EXPECT_EQ(b->state->generation, gen);
  // One second later 86399 seconds are left, under a third, so this request makes the handler
  // re-sign before it answers.
  ASSERT_EQ(send(*b, gossip::PeerHintRequest{1}, false, boundary + 1).kind, Kind::Reply);
  // The descriptor is fresh by now, so this call only reads it. The generation going up by one
  // confirms a single signing.
  NodeDescriptor second = refresh_own_descriptor(*b, boundary + 1);
  EXPECT_EQ(second.expires_at, boundary + 1 + 259200);
  // The time is well past the old sequence plus one, so the new sequence is the time itself.
  EXPECT_EQ(second.sequence, boundary + 1);
  EXPECT_EQ(b->state->generation, gen + 1);
  EXPECT_TRUE(check_descriptor(second, boundary + 1, false).has_value());
}

// --- topology reports ---

struct TopologyRig {
  std::shared_ptr<DirectoryExchange> b = make_node(2);
  TopologyRig() { b->accept_topology = true; }
  ReportSpec spec(uint32_t reporter) { return {reporter, kNow, swarm(), {reporter + 1, reporter + 2}, 60}; }
  ExchangeOutcome send_reports(std::vector<Bytes> reports, uint64_t now = kNow) {
    // Sealed, because the handler refuses topology reports that arrive in plain form.
    return send(*b, gossip::TopologyReports{std::move(reports)}, true, now);
  }
  std::vector<TopologyReport> reply_reports(const ExchangeOutcome& o) {
    std::vector<TopologyReport> out;
    auto m = open_reply(*b, o.reply.span());
    EXPECT_TRUE(m && std::holds_alternative<gossip::TopologyReportsReply>(*m));
    if (!m) return out;
    for (const auto& r : std::get<gossip::TopologyReportsReply>(*m).reports) out.push_back(*parse_topology_report(r.span()));
    return out;
  }
  size_t stored() {
    // The count is read under the state lock, as the handler does when it changes the map.
    std::lock_guard lk(b->state->mu);
    return b->state->topology_reports.size();
  }
};

TEST(Topology, PlainOrNotAcceptedIsUnexpected) {
  // First a plain request to a node that accepts topology, then a sealed one to a node that does
  // not. Either condition alone is enough for a refusal.
  TopologyRig rig;
  EXPECT_EQ(send(*rig.b, gossip::TopologyReports{{report_bytes(rig.spec(1))}}, false).error.kind,
            ExchangeErrorKind::Unexpected);
  rig.b->accept_topology = false;
  EXPECT_EQ(rig.send_reports({report_bytes(rig.spec(1))}).error.kind, ExchangeErrorKind::Unexpected);
  EXPECT_EQ(rig.stored(), 0u);
}

TEST(Topology, EachSkipRuleStoresNothingButStillReplies) {
  using Mutate = std::function<Bytes(TopologyRig&)>;
  // Changes one draft and signs it afterwards, so the report's signature is valid and the altered
  // field is what gets it refused.
  auto signed_with = [](TopologyRig& rig, auto&& bend) {
    TopologyReport r = draft_report(rig.spec(1));
    bend(r);
    return encode_topology_report(sign_report(r, 1));
  };
  const std::pair<const char*, Mutate> cases[] = {
      {"too short", [](TopologyRig&) { return Bytes(std::vector<uint8_t>(100, 1)); }},
      {"version", [&](TopologyRig& rig) {
         auto v = report_bytes(rig.spec(1)).to_vector();
         v[0] = 2;
         return Bytes(std::move(v));
       }},
      {"length", [&](TopologyRig& rig) {
         auto v = report_bytes(rig.spec(1)).to_vector();
         v.push_back(0);
         return Bytes(std::move(v));
       }},
      {"link flags", [&](TopologyRig& rig) {
         return signed_with(rig, [](TopologyReport& r) { r.entries[0].link_bit0 = r.entries[0].link_bit1 = false; });
       }},
      {"own reporter", [&](TopologyRig& rig) {
         TopologyReport r = draft_report(rig.spec(1));
         r.descriptor = refresh_own_descriptor(*rig.b, kNow);
         // Signed with node 2's own key, so the signature holds and only the rule against the
         // node's own id can refuse it.
         auto kp = crypto::ed25519_from_seed(seed_of(9002));
         auto msg = topology_signing_message(r);
         r.signature = crypto::ed25519_sign(kp.seed, msg.span());
         return encode_topology_report(r);
       }},
      {"network", [&](TopologyRig& rig) { return signed_with(rig, [](TopologyReport& r) { r.network_id[0] ^= 1; }); }},
      {"future", [&](TopologyRig& rig) {
         return signed_with(rig, [](TopologyReport& r) {
           // One second past the 30 allowed. The expiry and the seen times are moved along so that
           // they still satisfy their own rules.
           r.generated_at = kNow + 31;
           r.expires_at = kNow + 60;
           for (auto& e : r.entries) e.seen_at = kNow + 31;
         });
       }},
      {"lifetime 91", [&](TopologyRig& rig) { return signed_with(rig, [](TopologyReport& r) { r.expires_at = r.generated_at + 91; }); }},
      {"expired", [&](TopologyRig& rig) {
         return signed_with(rig, [](TopologyReport& r) {
           r.generated_at = kNow - 20;
           // Expiring exactly at now already counts as expired. The entries are seen five seconds
           // before the report was generated, which is allowed.
           r.expires_at = kNow;
           for (auto& e : r.entries) e.seen_at = kNow - 25;
         });
       }},
      {"outlives descriptor", [&](TopologyRig& rig) {
         return signed_with(rig, [](TopologyReport& r) {
           // The descriptor ends before its report does. It is signed again, so its signature is
           // not the reason for the refusal.
           r.descriptor.expires_at = kNow + 30;
           sign_descriptor(r.descriptor, seed_of(1));
         });
       }},
      {"bad descriptor", [&](TopologyRig& rig) {
         // Breaks the descriptor's signature only. The report around it is then signed normally.
         return signed_with(rig, [](TopologyReport& r) { r.descriptor.signature[0] ^= 1; });
       }},
      {"entry names reporter", [&](TopologyRig& rig) {
         return signed_with(rig, [](TopologyReport& r) { r.entries[0].peer = r.descriptor.node_id; });
       }},
      {"entries out of order", [&](TopologyRig& rig) {
         // Two valid entries trade places, which breaks the strict ascending order by peer.
         return signed_with(rig, [](TopologyReport& r) { std::swap(r.entries[0], r.entries[1]); });
       }},
      {"seen after generated", [&](TopologyRig& rig) { return signed_with(rig, [](TopologyReport& r) { r.entries[0].seen_at = kNow + 1; }); }},
      {"seen too early", [&](TopologyRig& rig) { return signed_with(rig, [](TopologyReport& r) { r.entries[0].seen_at = kNow - 91; }); }},
      {"forged signature", [&](TopologyRig& rig) { return encode_topology_report(sign_report(draft_report(rig.spec(1)), 7)); }},
  };
  for (const auto& [name, make] : cases) {
    // Each case gets a new node, so nothing stored or counted by one can affect the next.
    TopologyRig rig;
    ExchangeOutcome o = rig.send_reports({make(rig)});
    // Skipping a report is not an error: the sender still gets a reply, here an empty one.
    ASSERT_EQ(o.kind, Kind::Reply) << name;
    EXPECT_EQ(rig.stored(), 0u) << name;
    EXPECT_TRUE(rig.reply_reports(o).empty()) << name;
  }
  // The unbent report is stored, so each case above failed on its own rule.
  TopologyRig rig;
  rig.send_reports({report_bytes(rig.spec(1))});
  EXPECT_EQ(rig.stored(), 1u);
}

TEST(Topology, EndorsementRequiredWhenEndorsersAreTrusted) {
  TopologyRig rig;
  rig.b->trusted_endorsers = {crypto::ed25519_from_seed(seed_of(600)).public_key};
  // The report is valid except that no trusted endorser vouches for its descriptor.
  rig.send_reports({report_bytes(rig.spec(1))});
  EXPECT_EQ(rig.stored(), 0u);
  TopologyReport r = draft_report(rig.spec(1));
  r.descriptor.endorsements = {make_endorsement(r.descriptor, seed_of(600), r.expires_at - 1)};
  // The order matters: the endorsement goes into the descriptor, the descriptor is signed, and
  // then the report that contains it is signed.
  sign_descriptor(r.descriptor, seed_of(1));
  rig.send_reports({encode_topology_report(sign_report(r, 1))});
  EXPECT_EQ(rig.stored(), 0u);  // endorsed, but not for the report's whole life
  // An endorsement that ends in the same second as the report is long enough.
  r.descriptor.endorsements = {make_endorsement(r.descriptor, seed_of(600), r.expires_at)};
  sign_descriptor(r.descriptor, seed_of(1));
  rig.send_reports({encode_topology_report(sign_report(r, 1))});
  EXPECT_EQ(rig.stored(), 1u);
}

TEST(Topology, NewerReplacesOlderAndCapacityHolds) {
  TopologyRig rig;
  rig.b->state->topology_capacity = 2;
  ReportSpec s = rig.spec(1);
  rig.send_reports({report_bytes(s)});
  s.now = kNow + 5;  // newer
  rig.send_reports({report_bytes(s)}, kNow + 5);
  s.now = kNow;      // older again: kept out
  // This report has not expired at kNow + 5. It is kept out only because the held one was
  // generated later.
  rig.send_reports({report_bytes(s)}, kNow + 5);
  {
    std::lock_guard lk(rig.b->state->mu);
    ASSERT_EQ(rig.b->state->topology_reports.size(), 1u);
    EXPECT_EQ(rig.b->state->topology_reports.begin()->second.generated_at, kNow + 5);
  }
  // Reporter 10 takes the second of two places before 20 is examined, so order within one message
  // decides who gets in.
  rig.send_reports({report_bytes(rig.spec(10)), report_bytes(rig.spec(20))}, kNow + 5);
  EXPECT_EQ(rig.stored(), 2u);  // 1 and 10; 20 found it full
}

TEST(Topology, ReplyRotatesWithinItsCaps) {
  TopologyRig rig;
  {
    ExchangeOutcome o = rig.send_reports({});
    EXPECT_TRUE(rig.reply_reports(o).empty());
    // With nothing to list the cursor still moves by one, so the next walk starts at position 1.
    EXPECT_EQ(rig.b->state->topology_cursor, 1u);
  }
  // Ten small reports: eight per reply, the cursor moves by seven.
  std::vector<Bytes> batch;
  for (uint32_t r = 1; r <= 8; ++r) batch.push_back(report_bytes(rig.spec(r * 10)));
  ExchangeOutcome first = rig.send_reports(batch);
  auto reps8 = rig.reply_reports(first);
  ASSERT_EQ(reps8.size(), 8u);
  // Eight were sent, so it moves by 7, from 1 to 8.
  EXPECT_EQ(rig.b->state->topology_cursor, 8u);
  // The walk began at position 1 of the sorted listing and wrapped round.
  std::vector<NodeId> sorted;
  for (const auto& r : reps8) sorted.push_back(r.descriptor.node_id);
  std::vector<NodeId> listing = sorted;
  std::sort(listing.begin(), listing.end());
  // The start is 1 % 8 = 1, which gives the order 1 to 7 and then 0.
  EXPECT_EQ(sorted.front(), listing[1]);
  EXPECT_EQ(sorted.back(), listing[0]);
  ExchangeOutcome o = rig.send_reports({report_bytes(rig.spec(90)), report_bytes(rig.spec(100))});
  EXPECT_EQ(rig.reply_reports(o).size(), 8u);
  // Ten are held now, so the walk starts at 8 % 10 = 8. The cap of eight reports stops it, and the
  // cursor moves from 8 to 15.
  EXPECT_EQ(rig.b->state->topology_cursor, 15u);

  // Big reports (64 entries, 2000+ bytes each): the byte cap stops at six.
  TopologyRig big;
  for (uint32_t r = 1; r <= 8; ++r) {
    ReportSpec s = big.spec(r * 1000);
    s.peers.clear();
    // Rising seeds do not give rising node ids; the report's entries have to be ordered by peer
    // id, whatever order is used here.
    for (uint32_t p = 1; p <= 64; ++p) s.peers.push_back(r * 1000 + 100 + p);
    big.send_reports({report_bytes(s)});
  }
  ASSERT_EQ(big.stored(), 8u);
  // An empty request stores nothing and only asks for the listing.
  auto reps = big.reply_reports(big.send_reports({}));
  size_t total = 0;
  for (const auto& r : reps) total += encode_topology_report(r).size() + 2;
  // The handler tests the size before adding the last report's 2 extra bytes, so this sum may end
  // up to 2 above the limit.
  EXPECT_LE(total, kMaxTopologyReplyBytes + 2);
  EXPECT_EQ(reps.size(), 6u);
}

TEST(Exchange, NetworkIdAndReadView) {
  auto b = make_node(2);
  auto id = network_id(swarm());
  // The label is written out here on purpose of comparison: changing it in the code would change
  // every network id, and this check would fail.
  auto h = crypto::sha256({crypto::as_bytes("quvo-network-id-v1"), crypto::ByteView(swarm())});
  EXPECT_TRUE(std::equal(id.begin(), id.end(), h.begin()));

  const NodeDescriptor p = peer(1);
  hold(*b, p);
  EXPECT_EQ(find_descriptor_by_node_id(*b, p.node_id, kNow), p);
  // At the exact second of its expiry a descriptor is no longer live, although it is still in the
  // store.
  EXPECT_FALSE(find_descriptor_by_node_id(*b, p.node_id, p.expires_at));
  EXPECT_FALSE(find_descriptor_by_node_id(*b, peer(5).node_id, kNow));
  // The own descriptor has not been signed yet at this point. The lookup signs it first and then
  // returns it.
  auto own = find_descriptor_by_node_id(*b, b->own_node_id, kNow);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->endpoints, b->own_endpoints);

  // The mesh's view of the same directory.
  const ExchangeDirectoryView view(b);
  EXPECT_EQ(view.find_descriptor_by_node_id(p.node_id, kNow), p);
  EXPECT_FALSE(view.find_descriptor_by_node_id(p.node_id, p.expires_at));
  auto view_own = view.own_descriptor();
  ASSERT_TRUE(view_own);
  EXPECT_EQ(view_own->node_id, b->own_node_id);
}

}  // namespace
}  // namespace qv::directory
