#include "core/net/connection/session_caps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/rt/rt.h"
#include "core/net/config/network_config.h"
#include "testing/node/client_rig.h"
#include "testing/node/node.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SessionCapsText, OffersAndAnswersReadBackAndMalformedTextsAreRefused) {
  EXPECT_EQ(caps_offer_text(kCapStreamPositions | kCapGoingAway), "QUVO-CAPS1:5");
  EXPECT_EQ(parse_caps_offer(bytes_of(caps_offer_text(0xdeadbeef))), 0xdeadbeefu);
  EXPECT_EQ(caps_answer_text({.accepted = 3, .fresh = true}), "QUVO-CAPS1-OK:3;fresh=1");
  EXPECT_EQ(caps_answer_text(CapsAnswer{0, std::nullopt}), "QUVO-CAPS1-OK:0");

  struct Row {
    std::string text;
    std::optional<CapsAnswer> answer;
  };
  const Row answers[] = {
      {"QUVO-CAPS1-OK:7", CapsAnswer{7, std::nullopt}},
      {"QUVO-CAPS1-OK:2;fresh=0", CapsAnswer{2, false}},
      // A fact this side does not know is skipped, wherever it stands.
      {"QUVO-CAPS1-OK:2;epoch=17;fresh=1", CapsAnswer{2, true}},
      {"QUVO-CAPS1-OK:ffffffff;later-fact=x", CapsAnswer{0xffffffff, std::nullopt}},
      {"QUVO-CAPS1-OK:", std::nullopt},
      {"QUVO-CAPS1-OK:123456789", std::nullopt},  // more than 32 bits
      {"QUVO-CAPS1-OK:A", std::nullopt},          // lower case only
      {"QUVO-CAPS1-OK:2;fresh=2", std::nullopt},
      {"QUVO-CAPS1-OK:2;fresh", std::nullopt},
      {"QUVO-CAPS1-OK:2;", std::nullopt},
      {"QUVO-CAPS1-OK:2;Fresh=1", std::nullopt},
      {"QUVO-CAPS1:2", std::nullopt},  // an offer is no answer
      {"CAPS:v4=true", std::nullopt},
  };
  for (const auto& r : answers) EXPECT_EQ(parse_caps_answer(bytes_of(r.text)), r.answer) << r.text;
  for (std::string_view bad : {"QUVO-CAPS1:", "QUVO-CAPS1:x", "QUVO-CAPS1:1;fresh=1", "QUVO-CAPS1-OK:1", "PING"}) {
    EXPECT_FALSE(parse_caps_offer(bytes_of(bad))) << bad;
  }
}

class SessionCaps : public ::testing::Test {
 protected:
  void SetUp() override { init_global_from_mtu(1500); }
};

// The exchange as each side's reader meets it, without legs.
TEST_F(SessionCaps, EachSideTakesOnlyItsOwnTexts) {
  auto [node, client] = rt::block_on([]() -> asio::awaitable<std::pair<Muxer, Muxer>> {
    co_return std::pair{create_muxer("n"), create_muxer("c")};
  }());
  {
    const auto offer = caps_offer_text(kCapStreamPositions | kCapSessionFresh | kCapGoingAway);

    // A node that does not answer leaves the offer to the control handler.
    EXPECT_FALSE(take_caps_text(node, 0, bytes_of(offer)));

    answer_session_caps(node, kCapSessionFresh | kCapGoingAway);
    node.caps->fresh.store(true);
    EXPECT_FALSE(take_caps_text(node, 3, bytes_of(offer))) << "stream 0 only";
    auto first = take_caps_text(node, 0, bytes_of(offer));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->as_string_view(), "QUVO-CAPS1-OK:6;fresh=1");
    EXPECT_EQ(agreed_caps(node), kCapSessionFresh | kCapGoingAway);
    // The session is new only for the first answer.
    auto second = take_caps_text(node, 0, bytes_of(caps_offer_text(kCapSessionFresh)));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->as_string_view(), "QUVO-CAPS1-OK:2;fresh=0");
    // Bits the node does not take are not in force, whatever the offer.
    auto none = take_caps_text(node, 0, bytes_of(caps_offer_text(kCapStreamPositions)));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->as_string_view(), "QUVO-CAPS1-OK:0");
    EXPECT_EQ(agreed_caps(node), 0u);

    // A client that offered nothing does not take an answer.
    const auto answer = caps_answer_text({.accepted = kCapStreamPositions | kCapGoingAway, .fresh = true});
    EXPECT_FALSE(take_caps_text(client, 0, bytes_of(answer)));
    EXPECT_FALSE(client.caps->answered.load());
    client.caps->offered.store(kCapGoingAway | kCapSessionFresh);
    EXPECT_FALSE(take_caps_text(client, 0, bytes_of(offer))) << "a client answers no offer";
    auto taken = take_caps_text(client, 0, bytes_of(answer));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->empty()) << "nothing goes back";
    EXPECT_TRUE(client.caps->answered.load());
    EXPECT_EQ(agreed_caps(client), kCapGoingAway) << "only what was offered and accepted";
    EXPECT_EQ(client.caps->fresh_answers.load(), 1u);
  }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Through the product's legs: the handshake sends the offer, the node's
// reader answers on the same leg, the client's reader records the answer.
// One leg, so the offer, a stream's frames and their answers share one
// connection in order: once the echo is back, any answer is in too.
TEST_F(SessionCaps, LegsAgreeWithANodeThatAnswersAndKeepThePlainFormOtherwise) {
  struct Row {
    const char* name;
    uint32_t offer;
    std::optional<uint32_t> node_accepts;
    bool answered;
    uint32_t agreed;
  };
  const Row rows[] = {
      {"answering node", kCapSessionFresh | kCapGoingAway, kCapGoingAway | kCapStreamPositions, true, kCapGoingAway},
      {"answering node, nothing in common", kCapStreamPositions, kCapGoingAway, true, 0},
      {"node without the exchange", kCapGoingAway | kCapStreamPositions, std::nullopt, false, 0},
      {"client offering nothing", 0, kCapGoingAway, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    node::NodeScript script;
    script.session_caps = r.node_accepts;
    node::TestNode n(script);
    node::rig::ClientOptions opts;
    opts.legs = 1;
    opts.offer_caps = r.offer;
    node::rig::Client c(n.address(), std::move(opts));
    ASSERT_TRUE(wait_until([&] { return c.legs() == 1; }, 10s));
    auto [sent, back] = rt::block_on(node::rig::echo_through(c.muxer(), "echo", 100'000));
    ASSERT_EQ(sent, back) << "the stream is carried either way";
    if (r.answered) {
      ASSERT_TRUE(wait_until([&] { return c.muxer().caps->answered.load(); }, 10s));
    }
    EXPECT_EQ(c.muxer().caps->answered.load(), r.answered);
    EXPECT_EQ(agreed_caps(c.muxer()), r.agreed);
    auto session = n.session(c.session_id());
    ASSERT_TRUE(session);
    EXPECT_EQ(agreed_caps(*session), r.agreed);
  }
}

}  // namespace
}  // namespace qv::net
