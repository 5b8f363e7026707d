/*
 * Checks the registry, the slots and the leg token on local objects, without opening a socket or
 * running a task. Contexts are built from one-byte seeds, so a test picks equal or different leg
 * tokens through the seed and tells entries apart by port. The slot tests then follow one leg
 * entry and one cancellation token through being replaced.
 */
#include "core/net/connection/dgram_engine/client.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/net/connection/muxer/legs.h"

namespace qv::net {
namespace {

// The seed fills all 32 key bytes, so equal seeds give equal leg tokens.
crypto::SessionPrk prk_of(uint8_t seed) {
  crypto::SessionPrk p;
  std::array<uint8_t, 32> b;
  b.fill(seed);
  p.prk = crypto::SecretArray<32>(b);
  return p;
}

asio::ip::udp::endpoint endpoint(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

DatagramLegContext context(uint8_t seed, uint16_t port) {
  return new_datagram_leg_context("s", endpoint(port), std::make_shared<const std::string>("n"), prk_of(seed));
}

TEST(DatagramLegContexts, TokenComesFromTheBaseKeys) {
  const auto ctx = context(9, 443);
  EXPECT_EQ(ctx.leg_token, crypto::derive_client_datagram_keys(prk_of(9)).leg_token);
  EXPECT_EQ(ctx.server, endpoint(443));
  EXPECT_EQ(*ctx.server_name, "n");
}

TEST(DatagramLegContexts, RegistryKeepsTheNewestFourAndRefreshesInPlace) {
  DatagramQueue queue;
  rt::Notify wakeup;
  for (uint8_t i = 1; i <= 5; ++i) EXPECT_TRUE(register_datagram_leg_context(queue, wakeup, context(i, 1000 + i)));
  auto list = datagram_leg_contexts(queue);
  ASSERT_EQ(list.size(), 4u);
  // Newest first: ports 1005, 1004, 1003, 1002. Seed 1 with port 1001 has dropped out.
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(list[k]->server.port(), 1005 - k);

  // A known token: new address, same place, nothing added.
  const auto before = list[2];
  EXPECT_FALSE(register_datagram_leg_context(queue, wakeup, context(3, 2003)));
  list = datagram_leg_contexts(queue);
  ASSERT_EQ(list.size(), 4u);
  // Port 0 does no harm here, because the token is derived from the key alone.
  EXPECT_EQ(list[2]->leg_token, context(3, 0).leg_token);
  EXPECT_EQ(list[2]->server.port(), 2003);
  EXPECT_EQ(before->server.port(), 1003);  // a copy taken earlier is left alone
}

TEST(DatagramLegSlots, SenderSlotTakesTheFirstTokenOnly) {
  DatagramSenderSlot slot;
  const auto a = context(1, 1).leg_token;
  const auto b = context(2, 1).leg_token;
  EXPECT_TRUE(set_datagram_sender(slot, a));
  // The refusal must also leave the first token in place, which the next check confirms.
  EXPECT_FALSE(set_datagram_sender(slot, b));
  EXPECT_EQ(slot.token, a);
}

TEST(DatagramLegSlots, UdpLegEntryAndItsHeartbeat) {
  Snapshot<std::optional<LegEntry>> slot;
  EXPECT_EQ(udp_leg_stats(slot), nullptr);
  touch_udp_leg(slot);  // no leg: nothing to do

  auto [control, control_rx] = leg_channel(16);
  auto [data, data_rx] = leg_channel(16);
  register_udp_leg(slot, control, data);
  const auto entry = slot.load();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->tag, 1290u);
  EXPECT_EQ((*entry)->leg_id, 0xFFFFFFFFu);
  EXPECT_TRUE((*entry)->control.same_channel(control));
  EXPECT_FALSE(udp_leg_is_fresh(**entry));  // never heard from

  touch_udp_leg(slot);
  const uint64_t hb = udp_leg_stats(slot)->last_heartbeat.load();
  EXPECT_GE(hb, 1u);
  EXPECT_TRUE(udp_leg_is_fresh(**entry));
  // The limit itself is already stale: 44,999 ms after the heartbeat is fresh, 45,000 ms is not.
  EXPECT_TRUE(udp_leg_is_fresh(**entry, hb + 44'999));
  EXPECT_FALSE(udp_leg_is_fresh(**entry, hb + 45'000));
  EXPECT_TRUE(udp_leg_is_fresh(**entry, 0));  // a clock read before the heartbeat counts as 0 ms

  // A second registration replaces the entry with fresh statistics.
  register_udp_leg(slot, control, data);
  // The heartbeat is back at 0, so a replaced leg cannot pass its freshness on to the next one.
  EXPECT_EQ(udp_leg_stats(slot)->last_heartbeat.load(), 0u);
}

TEST(DatagramLegSlots, NewLegTokenCancelsThePreviousLegOnly) {
  // Both leg tokens below are children of this one generation.
  Snapshot<TokenHolder> generation(TokenHolder(rt::CancellationToken{}));
  DatagramState state;
  const auto first = replace_datagram_leg_token(generation, state);
  const auto second = replace_datagram_leg_token(generation, state);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  ASSERT_TRUE(state.token);
  // The state must hold the very token that was returned, or the next replacement would cancel the
  // wrong one.
  EXPECT_TRUE(*state.token == second);
  // Nothing has replaced the second token, so only its parent can have cancelled it.
  generation.load()->token.cancel();
  EXPECT_TRUE(second.is_cancelled());
}

}  // namespace
}  // namespace qv::net
