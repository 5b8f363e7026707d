/*
 * Checks how a Muxer hands out stream ids, registers and drops legs, ends a session and places
 * frames on legs, with in-memory channels standing in for connections. A typical case creates a
 * Muxer, registers legs by their control and data senders, pins streams by writing stream_legs
 * directly, then acts and reads the shared tables and counters back. The receiver ends stay with
 * the test, so a frame is seen by taking it off a queue, and a dead leg is made by dropping its
 * receiver.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/rt/select.h"
#include "base/rt/test_util.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"

namespace qv::net {
namespace {

using namespace qv::net::testing;

// Ids go up by two from 1, so a session gets 1, 3, 5 and so on, from a counter that belongs to
// each created Muxer.
TEST(MuxerTest, StreamIdsStartAtOneInEverySessionAndWrap) {
  Muxer a = create_muxer("a", fast_timings());
  Muxer b = create_muxer("b", fast_timings());
  EXPECT_EQ(allocate_stream_id(a), 1u);
  EXPECT_EQ(allocate_stream_id(a), 3u);
  EXPECT_EQ(allocate_stream_id(b), 1u);
  Muxer copy = a;
  EXPECT_EQ(allocate_stream_id(copy), 5u);  // copies share the counter
  // 0xFFFFFFFF is odd and the last id before the wrap: adding 2 in 32 bits gives 1, so ids stay
  // odd and 0 is skipped.
  a.next_stream_id->store(0xFFFFFFFF);
  EXPECT_EQ(allocate_stream_id(a), 0xFFFFFFFFu);
  EXPECT_EQ(allocate_stream_id(a), 1u);
}

TEST(MuxerTest, ResetWithoutLegsClearsDatagramSlotsAndReplacesToken) {
  Muxer m = create_muxer("s", fast_timings());
  Muxer before = m;
  auto [ctl, ctl_rx] = leg_channel(4);
  auto [data, data_rx] = leg_channel(4);
  m.udp_leg->store(std::optional<LegEntry>(LegEntry{ctl, data, new_leg_stats(WallMs(0)), 1290, kDatagramLegId}));
  {
    std::lock_guard lock(m.datagram_sender->mu);
    m.datagram_sender->present = true;
  }
  // Both tokens are taken before the reset, which puts a new one in place: afterwards
  // current_leg_generation() no longer returns the cancelled one. The child stands for work hung
  // on the old generation, which must end with it.
  const rt::CancellationToken old = m.current_leg_generation();
  const rt::CancellationToken leg_child = old.child();

  reset_muxer(m);

  EXPECT_FALSE(m.udp_leg->load()->has_value());
  EXPECT_FALSE(m.datagram_sender->present);
  EXPECT_TRUE(old.is_cancelled());
  EXPECT_TRUE(leg_child.is_cancelled());
  EXPECT_FALSE(m.current_leg_generation().is_cancelled());
  EXPECT_TRUE(before.current_leg_generation() == m.current_leg_generation());
  EXPECT_FALSE(m.is_session_over());
}

TEST(MuxerTest, ResetDropsLegsAndKeepsTheirByteCounts) {
  Muxer m = create_muxer("s", fast_timings());
  auto [ctl, ctl_rx] = leg_channel(4);
  auto [data, data_rx] = leg_channel(4);
  register_tcp_leg(m, 0, ctl, data);
  // The test lets go of its own senders, and of the table entry below, so that the Muxer holds the
  // last ones. Otherwise senders_gone() would stay false whatever the reset did.
  ctl = {};
  data = {};
  auto leg = lookup_leg(*m.legs, 0);
  ASSERT_TRUE(leg);
  leg->stats->tx_bytes = 100;
  leg->stats->rx_bytes = 50;
  leg.reset();
  m.stream_legs->insert(1, 0);
  m.udp_flow_legs->insert(3, UdpFlowLeg{MonoMs(1), 0});
  auto [tx, rx] = rt::channel<Bytes>(1);
  register_stream(m, 1, tx);

  reset_muxer(m);

  // The totals of a dropped leg move into the closed-leg counters, 0 + 100 and 0 + 50 here, so the
  // bytes it carried are still known after it is gone.
  EXPECT_EQ(m.closed_legs_tx_bytes->load(), 100u);
  EXPECT_EQ(m.closed_legs_rx_bytes->load(), 50u);
  EXPECT_TRUE(m.legs->empty());
  EXPECT_TRUE(m.stream_legs->empty());
  EXPECT_TRUE(m.udp_flow_legs->empty());
  EXPECT_TRUE(load_leg_snapshot(*m.active_legs)->empty());
  EXPECT_TRUE(m.streams->contains(1));  // streams survive a reset
  EXPECT_TRUE(ctl_rx.senders_gone());   // the leg's writer sees its queues end

  auto [ctl2, ctl2_rx] = leg_channel(4);
  auto [data2, data2_rx] = leg_channel(4);
  register_tcp_leg(m, 0, ctl2, data2);
  // Leg id 0 is used again with new stats; the 100 bytes of its predecessor already sit in
  // closed_legs_tx_bytes.
  EXPECT_EQ(lookup_leg(*m.legs, 0)->stats->tx_bytes.load(), 0u);
  close_all_streams(m);
}

TEST(MuxerTest, ResetLeavesALegThatRegisteredWhileItRanAndThatLegsStreams) {
  Muxer m = create_muxer("s", fast_timings());
  auto [ctl1, ctl1_rx] = leg_channel(4);
  auto [data1, data1_rx] = leg_channel(4);
  auto first = register_served_tcp_leg(m, 1, ctl1, data1);
  ASSERT_TRUE(first);
  m.stream_legs->insert(5, 1);
  std::shared_ptr<LegStats> second;
  {
    // The reset marks leg 1's stream under the registration's lock: held
    // here, the reset stops right after leg 1 is marked as leaving, and leg
    // 2 registers then, a stream placed on it.
    std::unique_lock hold(first->departure.mu);
    std::thread reset([&] { reset_muxer(m); });
    // The wait has an end, so a reset that does not get as far as leg 1 fails the test instead of
    // hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!first->departure.left.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // Remembered here and asserted after the join: ASSERT_TRUE returns from the test, and
    // destroying a thread that is still joinable calls std::terminate.
    const bool reached = first->departure.left.load();
    if (reached) {
      auto [ctl2, ctl2_rx] = leg_channel(4);
      auto [data2, data2_rx] = leg_channel(4);
      second = register_served_tcp_leg(m, 2, ctl2, data2);
      m.stream_legs->insert(7, 2);
    }
    hold.unlock();
    reset.join();
    ASSERT_TRUE(reached) << "the reset never took leg 1 out";
  }
  ASSERT_TRUE(second);
  EXPECT_FALSE(lookup_leg(*m.legs, 1));
  EXPECT_TRUE(is_stream_moving(m, 5));  // held until leg 1's frames are placed
  EXPECT_FALSE(m.stream_legs->contains(5));
  auto kept = lookup_leg(*m.legs, 2);
  ASSERT_TRUE(kept) << "a leg that registered during the reset was taken out with it";
  // The same stats object, not merely the same id, shows that leg 2's own registration survived.
  EXPECT_EQ(kept->stats, second);
  EXPECT_FALSE(second->departure.left.load());
  EXPECT_EQ(m.stream_legs->get(7), std::optional<uint32_t>(2));
  EXPECT_FALSE(is_stream_moving(m, 7));
  ASSERT_EQ(load_leg_snapshot(*m.active_legs)->size(), 1u);
  EXPECT_EQ(load_leg_snapshot(*m.active_legs)->front().leg_id, 2u);
  // Stands for the end of leg 1's serve phase, which lets stream 5 go.
  settle_leg(m, *first);
  EXPECT_FALSE(is_stream_moving(m, 5));
}

// A leg taken out after it registered and before its serve phase began,
// by each way out: the stream placed on it is held until that phase has
// placed the leg's frames, as for a leg taken out while served.
TEST(MuxerTest, ALegTakenOutBeforeItsServePhaseHoldsTheStreamsPlacedOnIt) {
  // One way of taking leg 1 out. The control sender is passed because remove_tcp_leg asks for it
  // along with the id; the other two ways ignore it.
  struct Case {
    const char* how;
    std::function<void(const Muxer&, const LegSender&)> take_out;
  };
  const Case cases[] = {
      {"removed by the send path", [](const Muxer& m, const LegSender& ctl) { remove_tcp_leg(m, 1, ctl, "removed"); }},
      {"force-removed", [](const Muxer& m, const LegSender&) { force_remove_tcp_leg(m, 1); }},
      {"Muxer reset", [](const Muxer& m, const LegSender&) { reset_muxer(m); }},
  };
  // A new Muxer for each case, since every way out leaves leg 1 gone and stream 5 held.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Muxer m = create_muxer("s", fast_timings());
    auto [ctl, ctl_rx] = leg_channel(4);
    auto [data, data_rx] = leg_channel(4);
    auto reg = register_served_tcp_leg(m, 1, ctl, data);
    ASSERT_TRUE(reg);
    m.stream_legs->insert(5, 1);
    c.take_out(m, ctl);
    EXPECT_FALSE(lookup_leg(*m.legs, 1));
    EXPECT_TRUE(is_stream_moving(m, 5)) << "stream 5 may move on while its frame still waits in leg 1's queue";
    // The serve phase, once it has placed the leg's frames.
    settle_leg(m, *reg);
    EXPECT_FALSE(is_stream_moving(m, 5));
  }
}

TEST(MuxerTest, MarkSessionOverAndCloseAllStreams) {
  Muxer m = create_muxer("s", fast_timings());
  auto [tx, rx] = rt::channel<Bytes>(1);
  auto t1 = register_stream(m, 1, tx);
  auto t3 = register_stream(m, 3, tx);
  const auto gen = m.current_leg_generation();

  close_all_streams(m);
  mark_session_over(m);

  EXPECT_TRUE(t1.is_cancelled());
  EXPECT_TRUE(t3.is_cancelled());
  EXPECT_TRUE(m.streams->empty());
  EXPECT_TRUE(m.credits->empty());
  EXPECT_TRUE(m.is_session_over());
  EXPECT_TRUE(gen.is_cancelled());
}

TEST(MuxerTest, SendFrameQueuesOnTheLegAndCounts) {
  Muxer m = create_muxer("s", fast_timings());
  // With no leg registered the send comes back with an error and does not wait for one.
  auto r = rt::testing::run([&]() -> asio::awaitable<std::expected<void, TunnelError>> {
    co_return co_await send_frame(m, bytes("x"), 1, quvo::FrameType::Data);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "No active legs");

  auto [ctl, ctl_rx] = leg_channel(4);
  auto [data, data_rx] = leg_channel(4);
  register_tcp_leg(m, 2, ctl, data);
  auto [tx, rx] = rt::channel<Bytes>(1);
  register_stream(m, 1, tx);

  auto sent = rt::testing::run([&]() -> asio::awaitable<bool> {
    auto a = co_await send_frame(m, bytes("hello"), 1, quvo::FrameType::Data);
    // Close travels on the control queue and Data on the data queue, so the two frames are read
    // from different receivers below.
    auto b = co_await send_frame(m, bytes("bye"), 1, quvo::FrameType::Close);
    co_return a.has_value() && b.has_value();
  });
  EXPECT_TRUE(sent);
  auto d = data_rx.try_recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->frame_type, quvo::FrameType::Data);
  EXPECT_EQ(text(d->payload), "hello");
  auto c = ctl_rx.try_recv();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->frame_type, quvo::FrameType::Close);
  // Five bytes of hello and three of bye: the leg and stream counters take both payloads, 8, while
  // the stream's credit counts the Data frame alone, 5.
  EXPECT_EQ(lookup_leg(*m.legs, 2)->stats->tx_bytes.load(), 8u);
  EXPECT_EQ(m.streams->get(1)->counters->sent_bytes.load(), 8u);
  auto credit = *m.credits->get(1);
  EXPECT_EQ(credit->sent.load(), 5u);
  EXPECT_NE(credit->first_send_ms.load(), 0u);
  EXPECT_EQ(m.stream_legs->get(1), 2u);
  close_all_streams(m);
}

TEST(MuxerTest, DataFailsOverWhenALegQueueIsClosed) {
  Muxer m = create_muxer("s", fast_timings());
  auto [ctl_a, ctl_a_rx] = leg_channel(4);
  auto [data_a, data_a_rx] = leg_channel(4);
  auto [ctl_b, ctl_b_rx] = leg_channel(4);
  auto [data_b, data_b_rx] = leg_channel(4);
  register_tcp_leg(m, 0, ctl_a, data_a);
  register_tcp_leg(m, 1, ctl_b, data_b);
  // Pins stream 9 to leg 0, so the send meets the closed queue first and has to move.
  m.stream_legs->insert(9, 0);
  data_a_rx = {};  // leg 0's writer is gone
  // These counters are not the Muxer's own, so the test compares against the value read before.
  const uint64_t fails = error_counters().upload_fails.load();

  auto ok = rt::testing::run([&]() -> asio::awaitable<bool> {
    co_return (co_await send_frame(m, bytes("d"), 9, quvo::FrameType::Data)).has_value();
  });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(data_b_rx.try_recv());
  EXPECT_FALSE(m.legs->contains(0));
  EXPECT_EQ(m.stream_legs->get(9), 1u);
  EXPECT_EQ(error_counters().upload_fails.load(), fails + 1);
}

// A snapshot entry whose queue is closed and that the table no longer holds
// (so it cannot be removed): the send path passes over it, publishes again,
// and either reaches another leg or ends; it never retries the same queue.
TEST(MuxerTest, FailoverPassesOverALegItCannotRemoveAndEnds) {
  Muxer m = create_muxer("s", fast_timings());
  auto [ghost_ctl, ghost_ctl_rx] = leg_channel(4);
  auto [ghost_data, ghost_data_rx] = leg_channel(4);
  ghost_data_rx = {};
  const LegEntry ghost{.control = ghost_ctl, .data = ghost_data, .stats = new_leg_stats(WallMs(1)), .tag = 0, .leg_id = 5};
  // Runs one send with a time limit, so an endless retry shows up as a failure. The outer optional
  // is empty when the limit passed; inside it is the send's own result.
  const auto send_within = [&](std::chrono::milliseconds limit) {
    auto h = rt::spawn(send_frame(m, bytes("d"), 9, quvo::FrameType::Data));
    return rt::testing::run([&]() -> asio::awaitable<std::optional<std::expected<void, TunnelError>>> {
      auto r = co_await rt::timeout(limit, h.join());
      if (!r) co_return std::nullopt;
      co_return r->value();
    });
  };

  // Written straight into the snapshot, past the legs table, which makes the entry one that the
  // send path can pick but not find to remove.
  m.active_legs->store(LegList{ghost});
  uint64_t fails = error_counters().upload_fails.load();
  auto alone = send_within(2s);
  ASSERT_TRUE(alone.has_value()) << "the failover loop kept retrying a closed queue";
  ASSERT_FALSE(alone->has_value());
  EXPECT_EQ(alone->error().detail, "No active legs");
  EXPECT_EQ(error_counters().upload_fails.load(), fails + 1);
  EXPECT_TRUE(load_leg_snapshot(*m.active_legs)->empty()) << "the stale entry is published away";

  auto [ctl, ctl_rx] = leg_channel(4);
  auto [data, data_rx] = leg_channel(4);
  register_tcp_leg(m, 6, ctl, data);
  lookup_leg(*m.legs, 6)->stats->rtt_ms.store(100);  // costlier: the ghost is chosen first
  m.active_legs->store(LegList{ghost, *lookup_leg(*m.legs, 6)});
  m.stream_legs->insert_or_assign(9, 5);
  fails = error_counters().upload_fails.load();
  auto moved = send_within(2s);
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(moved->has_value());
  EXPECT_TRUE(data_rx.try_recv());
  EXPECT_EQ(error_counters().upload_fails.load(), fails + 1) << "the ghost is tried once";
  EXPECT_EQ(m.stream_legs->get(9), 6u);
  EXPECT_EQ(load_leg_snapshot(*m.active_legs)->size(), 1u);
}

}  // namespace
}  // namespace qv::net
