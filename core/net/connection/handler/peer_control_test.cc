// Control texts: the challenge-response between two legs, CAPS?, PING and
// the replies that must stay unanswered.

#include "core/net/connection/handler/peer_control.h"

#include "core/net/connection/handler/control.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "core/crypto/primitives.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/handler/mesh_pool.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/mesh/node_state.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

std::string str(const std::optional<Bytes>& b) { return b ? std::string(b->as_string_view()) : "<none>"; }
Bytes txt(std::string_view s) { return Bytes::copy_from(s); }

// The mesh peer connect's mark before it sends "QUVO-D-INIT".
void arm(FrameDispatchContext& ctx) { mesh_challenge_signer(ctx)->awaiting_challenge.store(true); }

// Two legs' contexts: the connecting node signs, the accepting node checks.
struct Pair {
  // Both contexts have an empty Muxer and no node: the rules return their replies, so the tests
  // carry the texts across by hand. The signer gets the whole key pair and the checker only the
  // public half.
  Pair() : signer(dispatch_context_new(Muxer{}, nullptr)), checker(dispatch_context_new(Muxer{}, nullptr)) {
    key = std::make_shared<crypto::Ed25519KeyPair>(crypto::ed25519_generate());
    install_mesh_challenge_signer(signer, *key);
    checker.challenge_verification_key = key->public_key;
    // The checker reads this object's now, so a test ages a challenge by changing one number
    // instead of sleeping. The lambda holds this, so a Pair has to stay where it was built.
    checker.challenges.now_ms = [this] { return std::optional<uint64_t>(now.load()); };
  }
  std::optional<Bytes> at_checker(uint32_t id, std::span<const uint8_t> t) {
    return peer_control_rules(checker, &node, id, t);
  }
  std::optional<Bytes> at_signer(uint32_t id, std::span<const uint8_t> t) {
    return peer_control_rules(signer, &node, id, t);
  }
  // INIT, CHAL and its answer, on stream 0.
  Bytes respond() {
    // Needed for each round, because the signer answers one challenge per arming.
    arm(signer);
    auto chal = at_checker(0, txt("QUVO-D-INIT"));
    // 11 bytes of prefix and 41 of body make 52; the answer adds a 64-byte signature, which gives
    // 116.
    EXPECT_TRUE(chal && chal->size() == 52);
    auto resp = at_signer(0, *chal);
    EXPECT_TRUE(resp && resp->size() == 116) << str(resp);
    return resp ? *resp : Bytes();
  }

  std::shared_ptr<crypto::Ed25519KeyPair> key;
  FrameDispatchContext signer, checker;
  PeerControlNode node{.has_mesh_state = true, .ipv4_exit = true, .ipv6_exit = false, .onion_relay_enabled = false};
  std::atomic<uint64_t> now{1'700'000'000'000};
};

// The age limit is inclusive: 10000 ms passes and 10001 does not. The second attempt fails in each
// case, even after a failed first one, because checking a response uses up its challenge.
TEST(PeerControl, ChallengeAcceptedUpToTenSecondsAndConsumed) {
  struct Case {
    const char* name;
    uint64_t answered_after_ms;
    std::string expected;
  };
  for (const Case& c : {Case{"at once", 0, "QUVO-D-OK"}, Case{"10000 ms", 10'000, "QUVO-D-OK"},
                        Case{"10001 ms", 10'001, "QUVO-D-FAIL"}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    Bytes resp = p.respond();
    p.now += c.answered_after_ms;
    EXPECT_EQ(str(p.at_checker(0, resp)), c.expected);
    EXPECT_EQ(str(p.at_checker(0, resp)), "QUVO-D-FAIL");  // the challenge was consumed
  }
}

// Each respond() issues a new challenge, so an altered response meets a live entry and fails for
// its own fault and not because the entry was already consumed.
TEST(PeerControl, AlteredResponsesFail) {
  Pair p;
  // A clock that went back before the challenge.
  Bytes resp = p.respond();
  p.now -= 1;
  EXPECT_EQ(str(p.at_checker(0, resp)), "QUVO-D-FAIL");
  p.now += 1;

  // issued_ms one off (and re-signed, so only the time differs).
  resp = p.respond();
  // Bytes 11 to 51 are the body: the prefix comes before them and the signature after.
  std::vector<uint8_t> body(resp.begin() + 11, resp.begin() + 52);
  // The time sits big-endian in body bytes 1 to 8, so flipping the lowest bit of byte 8 shifts it
  // by exactly 1 ms.
  body[8] ^= 1;
  Challenge forged;
  for (size_t i = 0; i < 8; ++i) forged.issued_ms = (forged.issued_ms << 8) | body[1 + i];
  std::copy(body.begin() + 9, body.end(), forged.challenge_nonce.begin());
  // Signed with the right key, so the signature is valid for the changed time and only the
  // comparison with the stored challenge can reject it.
  const auto sig = crypto::ed25519_sign(p.key->seed, challenge_message(forged));
  BytesMut m;
  m.put(std::string_view("QUVO-D-RESP"));
  m.put(body);
  m.put(sig);
  EXPECT_EQ(str(p.at_checker(0, m.freeze())), "QUVO-D-FAIL");

  // A bad signature, a short response, another stream.
  resp = p.respond();
  auto bad = resp.to_vector();
  // The last byte belongs to the signature, so nonce and time still match and the verification
  // itself has to fail.
  bad.back() ^= 0x40;
  EXPECT_EQ(str(p.at_checker(0, Bytes(std::move(bad)))), "QUVO-D-FAIL");
  resp = p.respond();
  // Refused for its length before the table is touched. The next response fails because stream 2
  // has no challenge of its own.
  EXPECT_EQ(str(p.at_checker(0, resp.slice(0, 115))), "QUVO-D-FAIL");
  EXPECT_EQ(str(p.at_checker(2, resp)), "QUVO-D-FAIL");
  // A version other than 1 is not answered at all.
  auto v2 = resp.to_vector();
  // Byte 11 is the first after the prefix, the version byte.
  v2[11] = 2;
  EXPECT_EQ(str(p.at_checker(0, Bytes(std::move(v2)))), "<none>");
}

TEST(PeerControl, AtMostThirtyTwoPendingButARepeatGetsAFreshChallenge) {
  Pair p;
  // Ids 2, 4 and so on up to 64, which is exactly 32 streams, so the request on stream 1000 is one
  // too many.
  for (uint32_t id = 2; id < 2 + 2 * kMaxPendingChallenges; id += 2) {
    ASSERT_EQ(p.at_checker(id, txt("QUVO-D-INIT"))->size(), 52u);
  }
  EXPECT_EQ(str(p.at_checker(1000, txt("QUVO-D-INIT"))), "QUVO-D-FAIL");
  // The table is still full here. Stream 2 gets a challenge only because it already holds an
  // entry.
  auto first = p.at_checker(2, txt("QUVO-D-INIT"));
  auto again = p.at_checker(2, txt("QUVO-D-INIT"));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->size(), 52u);
  EXPECT_NE(*first, *again);  // a new nonce
}

// The signer answers only when armed, only on stream 0, and once. The attempt on stream 2 must not
// use up the arming, since the same challenge is answered on stream 0 right after it.
TEST(PeerControl, OnlyTheAskedForChallengeIsSigned) {
  Pair p;
  auto chal = p.at_checker(0, txt("QUVO-D-INIT"));
  ASSERT_TRUE(chal);
  EXPECT_EQ(str(p.at_signer(0, *chal)), "<none>");  // no INIT sent: a relayed challenge
  arm(p.signer);
  EXPECT_EQ(str(p.at_signer(2, *chal)), "<none>");  // not on stream 0
  auto resp = p.at_signer(0, *chal);
  ASSERT_TRUE(resp);
  EXPECT_EQ(str(p.at_checker(0, *resp)), "QUVO-D-OK");
  EXPECT_EQ(str(p.at_signer(0, *chal)), "<none>");  // answered once
  // A malformed challenge is ignored even when one is expected.
  arm(p.signer);
  // One byte short of the full 52.
  EXPECT_EQ(str(p.at_signer(0, chal->slice(0, 51))), "<none>");
}

TEST(PeerControl, TextRules) {
  const PeerControlNode v4_only{.has_mesh_state = true, .ipv4_exit = true, .ipv6_exit = false};
  const PeerControlNode relay{.has_mesh_state = false, .onion_relay_enabled = true};
  const PeerControlNode plain{};
  struct Case {
    const char* text;
    const PeerControlNode* node;
    bool verification_key;
    std::string reply;
  };
  const Case cases[] = {
      {"QUVO-D-INIT", &plain, false, ""},
      {"QUVO-D-INIT", nullptr, false, ""},
      {"QUVO-D-RESP", &plain, false, "QUVO-D-FAIL"},
      {"QUVO-D-RESP", nullptr, false, "<none>"},
      {"QUVO-D-RESP", &plain, true, "QUVO-D-FAIL"},
      {"CAPS?", &v4_only, false, "CAPS:v4=true;v6=false"},
      {"CAPS?", &plain, false, ""},
      {"CAPS?", nullptr, false, "<none>"},
      {"PING", &relay, false, "QUVO-MESH-ONION1-READY"},
      {"PING", &plain, false, "PONG"},
      {"PING", nullptr, false, "PONG"},
      {"PONG", &plain, false, "<none>"},
      {"QUVO-MESH2-READY", &plain, false, "<none>"},
      {"QUVO-MESH-ONION1-READY", &plain, false, "<none>"},
      {"QUVO-MESH-EGRESS-EXHAUSTED", &plain, false, "<none>"},
      {"CAPS:v4=true;v6=true", &plain, false, "<none>"},
      {"HELLO", &plain, false, ""},
      {"HELLO", nullptr, false, "<none>"},
      {"", &plain, false, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.node ? " node" : " client"));
    auto ctx = dispatch_context_new(Muxer{}, nullptr);
    if (c.verification_key) ctx.challenge_verification_key = crypto::ed25519_generate().public_key;
    EXPECT_EQ(str(peer_control_rules(ctx, c.node, 0, txt(c.text))), c.reply);
  }
}

// Two node legs: an unknown text gets one empty heartbeat and then silence.
class CountingNode : public NodeContextServices {
 public:
  using NodeContextServices::NodeContextServices;
  // Notes each text before passing it to the real rules, so the exchange itself is unchanged. The
  // lock is needed because the test polls texts() while the legs are running.
  std::optional<Bytes> peer_control(FrameDispatchContext& ctx, uint32_t id, std::span<const uint8_t> t) override {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(reinterpret_cast<const char*>(t.data()), t.size());
    }
    return NodeContextServices::peer_control(ctx, id, t);
  }
  // Returns a copy made under the lock, so the caller can go through it while more texts arrive.
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(PeerControl, AnEmptyHeartbeatIsNotAnsweredBetweenTwoNodes) {
  init_global_from_mtu(1380);
  (void)legpair::captured_log();
  auto ctx_for = [] {
    auto n = std::make_shared<NodeContext>();
    return std::shared_ptr<const NodeContext>(n);
  };
  auto server = std::make_shared<CountingNode>(ctx_for());
  auto client = std::make_shared<CountingNode>(ctx_for());
  {
    // Declared in an inner scope, so the legs are gone before the two nodes they report to.
    legpair::LegPair pair(legpair::LegPairOptions{.server_node = server, .client_node = client});
    ASSERT_TRUE(rt::block_on(send_frame(pair.client, txt("HELLO"), 2, quvo::FrameType::Heartbeat)));
    // The quiet period starts only once the empty reply has come back, or the wait could pass
    // before an echo was even possible.
    ASSERT_TRUE(net::testing::eventually([&] { return !client->texts().empty(); }, 5s));
    std::this_thread::sleep_for(300ms);  // time for an echo to come back, if there were one
    // An echo of the empty reply would appear here as a second, empty entry.
    EXPECT_EQ(server->texts(), std::vector<std::string>{"HELLO"});
    // The client's leg may see the empty reply in its reader and its dispatch.
    for (const auto& t : client->texts()) EXPECT_EQ(t, "");
  }
}

// The probe's reader of "CAPS:" answers takes back exactly what the rules
// answer, and nothing from a malformed text.
TEST(PeerControl, CapsAnswersReadBackAsFamilies) {
  FrameDispatchContext ctx = dispatch_context_new(Muxer{}, nullptr);
  for (bool v4 : {false, true}) {
    for (bool v6 : {false, true}) {
      const PeerControlNode node{.has_mesh_state = true, .ipv4_exit = v4, .ipv6_exit = v6};
      const auto reply = peer_control_rules(ctx, &node, 0, txt("CAPS?").span());
      ASSERT_TRUE(reply);
      // Checks all four combinations, so swapping the families on either side would show in the
      // two mixed ones.
      EXPECT_EQ(parse_caps_answer(reply->as_string_view()), (PeerFamilyAnswer{v4, v6})) << str(reply);
    }
  }
  // The reader has to be strict: a missing family, another value, swapped order, a trailing
  // semicolon and lower-case letters are all turned down.
  for (std::string_view bad : {"", "CAPS:", "CAPS:v4=true", "CAPS:v4=yes;v6=false", "CAPS:v6=true;v4=true",
                               "CAPS:v4=true;v6=false;", "caps:v4=true;v6=true", "PONG"}) {
    EXPECT_FALSE(parse_caps_answer(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::net
