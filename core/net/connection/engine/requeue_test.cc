// What keeps a stream's frames in order when the leg that carried them dies:
// the sending side's requeue and moving-stream wait, the receiving side's
// wait for the old connection's end.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/engine/lifecycle.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using quvo::FrameType;
using quvo::OutboundFrame;
using testing::bytes;
using testing::eventually;
using testing::text;

OutboundFrame frame(uint32_t stream, FrameType t, std::string_view payload = "") {
  return OutboundFrame{.stream_id = stream, .frame_type = t, .payload = bytes(payload)};
}

struct HeldLeg {
  LegReceiver control;
  LegReceiver data;
};

// A registered leg whose queues the test holds, as its serve phase would.
HeldLeg add_leg(const Muxer& m, uint32_t id, size_t cap = 16) {
  auto [ctl_tx, ctl_rx] = leg_channel(cap);
  auto [data_tx, data_rx] = leg_channel(cap);
  serve_departure(*register_tcp_leg(m, id, std::move(ctl_tx), std::move(data_tx)));
  return HeldLeg{std::move(ctl_rx), std::move(data_rx)};
}

std::string describe(const std::vector<OutboundFrame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    out += fmt::format("{}{}:{} ", quvo::frame_type_name(f.frame_type), f.stream_id, text(f.payload));
  }
  return out;
}

// A CONNECT from the control queue goes ahead of everything (the writer may
// have taken its stream's data while a write waited); a Close from the
// control queue goes behind its stream's data from the data queue;
// everything else keeps the writer, control, data order.
TEST(InFlightOrder, ConnectLeadsAndCloseFollowsItsStreamsData) {
  struct Case {
    const char* name;
    std::vector<OutboundFrame> writer, control, data;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"close behind the stream's last data",
                   {frame(3, FrameType::Data, "w")},
                   {frame(3, FrameType::Close), frame(5, FrameType::Credit, "c")},
                   {frame(3, FrameType::Data, "d1"), frame(5, FrameType::Data, "e"), frame(3, FrameType::Data, "d2")},
                   "Data3:w Credit5:c Data3:d1 Data5:e Data3:d2 Close3: "});
  cases.push_back({"close without queued data and on stream 0 stay in place",
                   {},
                   {frame(7, FrameType::Close), frame(0, FrameType::Close, "bye"), frame(9, FrameType::Close)},
                   {frame(9, FrameType::Data, "x"), frame(0, FrameType::Data, "y")},
                   "Close7: Close0:bye Data9:x Close9: Data0:y "});
  cases.push_back({"two closes behind one frame keep their order",
                   {},
                   {frame(3, FrameType::Close, "a"), frame(5, FrameType::Close, "b")},
                   {frame(5, FrameType::Data, "e"), frame(3, FrameType::Data, "d")},
                   "Data5:e Close5:b Data3:d Close3:a "});
  cases.push_back({"connect ahead of its stream's data that the writer took",
                   {frame(5, FrameType::Data, "w"), frame(3, FrameType::Data, "w")},
                   {frame(7, FrameType::Credit, "c"), frame(3, FrameType::Connect, "echo"),
                    frame(9, FrameType::UdpConnect, "u")},
                   {frame(3, FrameType::Data, "d")},
                   "Connect3:echo UdpConnect9:u Data5:w Data3:w Credit7:c Data3:d "});
  for (auto& c : cases) {
    EXPECT_EQ(describe(order_in_flight(c.writer, c.control, c.data)), c.want) << c.name;
  }
}

std::expected<void, TunnelError> joined(const rt::JoinHandle<std::expected<void, TunnelError>>& h) {
  return rt::block_on([](const rt::JoinHandle<std::expected<void, TunnelError>>& h)
                          -> asio::awaitable<std::expected<void, TunnelError>> {
    auto r = co_await h.join();
    if (!r) co_return std::unexpected(no_active_legs());
    co_return *r;
  }(h));
}

std::vector<std::string> drain(HeldLeg& leg) {
  std::vector<std::string> got;
  while (auto f = leg.data.try_recv()) got.push_back(fmt::format("{}:{}", f->stream_id, text(f->payload)));
  return got;
}

// Takes the queue's Closes into `closes`, as "id:reset" or "id:end".
void count_closes(LegReceiver& q, std::map<std::string, int>& closes) {
  while (auto f = q.try_recv()) {
    if (f->frame_type != FrameType::Close) continue;
    ++closes[fmt::format("{}:{}", f->stream_id, text(f->payload) == kStreamResetText ? "reset" : "end")];
  }
}

// Frames the requeue could not place (the dead leg was the last) close their
// streams here, and the peer is told with one reset Close per stream once a
// leg is back; silent, its end of each stream would wait for ever.
TEST(LegDeathRequeue, LostFramesResetTheirStreamsAtThePeerOnceALegIsBack) {
  Muxer m = create_muxer("lost", testing::fast_timings());
  HeldLeg dead = add_leg(m, 1);
  auto reg = lookup_leg(*m.legs, 1)->stats;
  std::vector<OutboundFrame> in_flight{frame(3, FrameType::Data, "a"), frame(5, FrameType::Data, "b"),
                                       frame(3, FrameType::Data, "c"), frame(0, FrameType::Credit, "x")};
  rt::block_on(leg_death_requeue(std::move(in_flight), m, 1, reg));
  ASSERT_TRUE(load_leg_snapshot(*m.active_legs)->empty());

  HeldLeg back = add_leg(m, 2);
  std::map<uint32_t, int> resets;
  std::vector<std::string> other;
  auto take = [&](LegReceiver& q) {
    while (auto f = q.try_recv()) {
      if (f->frame_type == FrameType::Close && text(f->payload) == kStreamResetText) {
        ++resets[f->stream_id];
      } else {
        other.push_back(fmt::format("{}{}", quvo::frame_type_name(f->frame_type), f->stream_id));
      }
    }
  };
  ASSERT_TRUE(eventually([&] {
    take(back.control);
    take(back.data);
    return resets.size() == 2;
  })) << "resets for " << resets.size() << " of streams 3 and 5";
  EXPECT_EQ(resets, (std::map<uint32_t, int>{{3, 1}, {5, 1}}));
  EXPECT_TRUE(other.empty()) << other.front();
}

// A cut stream's reset Close that a dying leg had not written is sent
// again, though the stream is cut: once a leg is back when none is left.
// Dropped with the stream's other frames, the peer's end would wait for ever.
TEST(LegDeathRequeue, ResetOfACutStreamIsSentAgainNotDroppedWithItsData) {
  Muxer m = create_muxer("reset-again", testing::fast_timings());
  HeldLeg dead = add_leg(m, 1);
  auto reg = lookup_leg(*m.legs, 1)->stats;
  auto [tx, rx] = rt::channel<Bytes>(4);
  register_stream(m, 3, std::move(tx));
  cut_unordered_stream(m, 3);
  std::vector<OutboundFrame> in_flight;
  ASSERT_TRUE(eventually([&] {
    while (auto f = dead.control.try_recv()) in_flight.push_back(std::move(*f));
    return !in_flight.empty();
  })) << "the cut sent no reset";
  ASSERT_EQ(text(in_flight.front().payload), kStreamResetText);
  in_flight.push_back(frame(3, FrameType::Data, "behind-the-hole"));
  rt::block_on(leg_death_requeue(std::move(in_flight), m, 1, reg));
  ASSERT_TRUE(load_leg_snapshot(*m.active_legs)->empty());

  HeldLeg back = add_leg(m, 2);
  int resets = 0;
  ASSERT_TRUE(eventually([&] {
    while (auto f = back.control.try_recv()) {
      if (f->stream_id == 3 && f->frame_type == FrameType::Close && text(f->payload) == kStreamResetText) ++resets;
    }
    return resets > 0;
  })) << "the peer never hears of the cut";
  EXPECT_EQ(resets, 1);
  EXPECT_TRUE(drain(back).empty()) << "the cut stream's data went out";
}

// A stream's Close that finds no leg (every leg gone for a moment) is kept
// and goes out once a leg is back, once: dropped, the peer's end of the
// stream would wait for ever. A stream cut meanwhile sends only its reset.
TEST(LegDeathRequeue, CloseThatFindsNoLegGoesOutOnceALegIsBack) {
  Muxer m = create_muxer("close-kept", testing::fast_timings());
  std::vector<rt::Receiver<Bytes>> consumers;
  for (uint32_t id : {3u, 5u}) {
    auto [tx, rx] = rt::channel<Bytes>(4);
    register_stream(m, id, std::move(tx));
    consumers.push_back(std::move(rx));
  }
  ASSERT_TRUE(load_leg_snapshot(*m.active_legs)->empty());
  EXPECT_TRUE(rt::block_on(send_frame(m, Bytes(), 3, FrameType::Close)));
  EXPECT_TRUE(rt::block_on(send_frame(m, Bytes(), 5, FrameType::Close)));
  cut_unordered_stream(m, 5);

  HeldLeg back = add_leg(m, 1);
  std::map<std::string, int> closes;
  auto take = [&] { count_closes(back.control, closes); };
  ASSERT_TRUE(eventually([&] {
    take();
    return closes.contains("3:end") && closes.contains("5:reset");
  })) << "the kept Close never went out";
  // Bounded: a second copy shows within it on a loaded machine too.
  EXPECT_FALSE(eventually([&] {
    take();
    return closes.size() > 2 || closes["3:end"] > 1;
  }, 300ms));
  EXPECT_EQ(closes, (std::map<std::string, int>{{"3:end", 1}, {"5:reset", 1}}));
}

// A cut stream's finishing Close does not go out after the cut: the peer
// would end the stream there as if whole, short of the lost bytes, ahead of
// the reset. Only the reset tells the peer.
TEST(LegDeathRequeue, CutStreamsFinishingCloseStaysBehindAndOnlyItsResetGoes) {
  Muxer m = create_muxer("cut-close", testing::fast_timings());
  HeldLeg leg = add_leg(m, 1);
  auto [tx, rx] = rt::channel<Bytes>(4);
  register_stream(m, 3, std::move(tx));
  cut_unordered_stream(m, 3);
  EXPECT_FALSE(rt::block_on(send_frame(m, Bytes(), 3, FrameType::Close)));
  std::map<std::string, int> closes;
  ASSERT_TRUE(eventually([&] {
    count_closes(leg.control, closes);
    count_closes(leg.data, closes);
    return closes.contains("3:reset");
  })) << "the cut sent no reset";
  // The finishing Close was refused before the reset was taken, so it would
  // be in the queues by now.
  EXPECT_EQ(closes, (std::map<std::string, int>{{"3:reset", 1}}));
}

// A stream moving off a leg the health check evicted: its new frame waits
// until the leg's serve end has placed the frames the leg still held, then
// follows them on the surviving leg. Other streams do not wait.
TEST(MovingStream, NewFramesWaitForTheRequeue) {
  Muxer m = create_muxer("moving", testing::fast_timings());
  HeldLeg dead = add_leg(m, 1);
  HeldLeg alive = add_leg(m, 2);
  auto reg = lookup_leg(*m.legs, 1)->stats;
  m.stream_legs->insert_or_assign(3, 1);
  {
    LegSender control = lookup_leg(*m.legs, 1)->control;
    ASSERT_TRUE(remove_tcp_leg(m, 1, control, "health_check_timeout"));
  }
  ASSERT_TRUE(is_stream_moving(m, 3));
  EXPECT_FALSE(is_stream_moving(m, 5));
  EXPECT_FALSE(m.stream_legs->get(3));

  auto later = rt::spawn(send_to_network(m, frame(3, FrameType::Data, "later")));
  ASSERT_TRUE(rt::block_on(send_to_network(m, frame(5, FrameType::Data, "other"))));
  // Bounded: a send that did not wait shows within it on a loaded machine.
  EXPECT_FALSE(eventually([&] { return later.is_finished(); }, 200ms));

  std::vector<OutboundFrame> in_flight{frame(3, FrameType::Data, "first"), frame(3, FrameType::Data, "second")};
  rt::block_on(leg_death_requeue(std::move(in_flight), m, 1, reg));
  EXPECT_TRUE(joined(later));
  EXPECT_EQ(drain(alive), (std::vector<std::string>{"5:other", "3:first", "3:second", "3:later"}));
  EXPECT_FALSE(is_stream_moving(m, 3));
  EXPECT_FALSE(dead.data.try_recv());
}

// A stream moving off a leg whose connection broke: the serve end cuts it
// before its frames are placed, so the frame that waited for the move is
// refused rather than sent on a surviving leg, where the peer would take it
// in past the hole the broken connection left. Only the reset goes out;
// another stream is not held or refused.
TEST(MovingStream, FrameWaitingBehindAStreamThatIsCutIsRefusedNotSentPastTheHole) {
  Muxer m = create_muxer("cut-moving", testing::fast_timings());
  HeldLeg dead = add_leg(m, 1);
  HeldLeg alive = add_leg(m, 2);
  auto reg = lookup_leg(*m.legs, 1)->stats;
  auto [tx, rx] = rt::channel<Bytes>(4);
  register_stream(m, 3, std::move(tx));
  m.stream_legs->insert_or_assign(3, 1);
  ASSERT_TRUE(force_remove_own_tcp_leg(m, 1, *reg));
  ASSERT_TRUE(is_stream_moving(m, 3));

  auto waiting = rt::spawn(send_to_network(m, frame(3, FrameType::Data, "after-the-hole")));
  ASSERT_TRUE(rt::block_on(send_to_network(m, frame(5, FrameType::Data, "other"))));
  EXPECT_FALSE(eventually([&] { return waiting.is_finished(); }, 200ms)) << "it did not wait for the move";

  // As the serve end does for a connection that may have lost bytes: cut,
  // then requeue (which leaves the cut stream's frames out).
  cut_touched_streams(m, 1, {3});
  rt::block_on(leg_death_requeue({frame(3, FrameType::Data, "lost-with-it")}, m, 1, reg));
  EXPECT_FALSE(joined(waiting)) << "a frame of a cut stream was placed";
  EXPECT_FALSE(rt::block_on(send_to_network(m, frame(3, FrameType::Data, "later")))) << "and so is any later one";
  EXPECT_EQ(drain(alive), (std::vector<std::string>{"5:other"}));
  bool reset = false;
  ASSERT_TRUE(eventually([&] {
    while (auto f = alive.control.try_recv()) {
      reset = reset || (f->stream_id == 3 && f->frame_type == FrameType::Close && text(f->payload) == kStreamResetText);
    }
    return reset;
  })) << "the peer was not told";
  EXPECT_FALSE(is_stream_moving(m, 3));
  EXPECT_FALSE(dead.data.try_recv());
}

// Every way a leg leaves holds its streams: a reset of the Muxer, and a new
// registration under the same id that replaces the old one.
TEST(MovingStream, ResetAndReplacementHoldTheLegsStreams) {
  Muxer m = create_muxer("leaving", testing::fast_timings());
  HeldLeg one = add_leg(m, 1);
  HeldLeg two = add_leg(m, 2);
  auto reg1 = lookup_leg(*m.legs, 1)->stats;
  auto reg2 = lookup_leg(*m.legs, 2)->stats;
  m.stream_legs->insert_or_assign(3, 1);
  m.stream_legs->insert_or_assign(5, 2);
  HeldLeg again = add_leg(m, 2);  // leg 2 connects again
  auto again_reg = lookup_leg(*m.legs, 2)->stats;
  EXPECT_TRUE(is_stream_moving(m, 5));
  EXPECT_FALSE(is_stream_moving(m, 3));
  reset_muxer(m);
  EXPECT_TRUE(is_stream_moving(m, 3));
  settle_leg(m, *reg1);
  settle_leg(m, *reg2);
  EXPECT_FALSE(is_stream_moving(m, 3));
  EXPECT_TRUE(is_stream_moving(m, 5)) << "the reset took the new registration of leg 2 out too";
  settle_leg(m, *again_reg);
  EXPECT_FALSE(is_stream_moving(m, 5));
}

// A stream held by two leaving legs: leg 1's requeue had moved a frame of it
// onto leg 2 before leg 2 left too. The stream moves on only when both have
// placed their frames, and leg 1's rest follows what it gave leg 2.
TEST(MovingStream, StreamHeldByTwoLeavingLegsWaitsForBoth) {
  Muxer m = create_muxer("two", testing::fast_timings());
  HeldLeg one = add_leg(m, 1);
  HeldLeg two = add_leg(m, 2);
  auto reg1 = lookup_leg(*m.legs, 1)->stats;
  auto reg2 = lookup_leg(*m.legs, 2)->stats;
  m.stream_legs->insert_or_assign(3, 1);
  ASSERT_TRUE(force_remove_own_tcp_leg(m, 1, *reg1));
  m.stream_legs->insert_or_assign(3, 2);  // as leg 1's requeue moved a frame of it onto leg 2
  ASSERT_TRUE(force_remove_own_tcp_leg(m, 2, *reg2));
  HeldLeg alive = add_leg(m, 4);

  auto later = rt::spawn(send_to_network(m, frame(3, FrameType::Data, "later")));
  auto rest = rt::spawn(leg_death_requeue({frame(3, FrameType::Data, "rest")}, m, 1, reg1));
  EXPECT_FALSE(eventually([&] { return rest.is_finished() || later.is_finished(); }, 200ms))
      << "leg 1's rest went out before what leg 2 holds, or the stream moved on while both held frames of it";
  rt::block_on(leg_death_requeue({frame(3, FrameType::Data, "moved")}, m, 2, reg2));
  EXPECT_TRUE(joined(later));
  EXPECT_TRUE(eventually([&] { return rest.is_finished(); }));
  EXPECT_EQ(drain(alive), (std::vector<std::string>{"3:moved", "3:rest", "3:later"}));
}

// Two legs leaving one after the other: the first one's requeue put the
// stream's next frame onto the second, which then left too. The rest of the
// first one's frames wait until the second has placed that frame; sent at
// once, they would overtake it.
TEST(MovingStream, RequeueWaitsForTheLegItMovedFramesOnto) {
  Muxer m = create_muxer("chain", testing::fast_timings());
  HeldLeg first = add_leg(m, 1);
  HeldLeg second = add_leg(m, 2, 1);  // room for one frame: the requeue's second waits
  HeldLeg alive = add_leg(m, 4);
  auto reg1 = lookup_leg(*m.legs, 1)->stats;
  auto reg2 = lookup_leg(*m.legs, 2)->stats;
  m.stream_legs->insert_or_assign(3, 1);
  ASSERT_TRUE(force_remove_own_tcp_leg(m, 1, *reg1));
  m.stream_legs->insert_or_assign(3, 2);  // where the requeue's pick goes

  auto requeue = rt::spawn(
      leg_death_requeue({frame(3, FrameType::Data, "one"), frame(3, FrameType::Data, "two")}, m, 1, reg1));
  ASSERT_TRUE(eventually([&] { return second.data.len() == 1; }));
  std::this_thread::sleep_for(20ms);  // "two" waits for room on leg 2

  // Leg 2 leaves with "one" queued, as its serve end would take it out.
  ASSERT_TRUE(force_remove_own_tcp_leg(m, 2, *reg2));
  second.control.close();
  second.data.close();
  std::vector<OutboundFrame> held_by_second;
  while (auto f = second.data.try_recv()) held_by_second.push_back(std::move(*f));
  ASSERT_EQ(held_by_second.size(), 1u);
  // "two" does not go elsewhere meanwhile, as it would were it free to.
  EXPECT_FALSE(eventually([&] { return alive.data.len() > 0; }, 200ms));
  rt::block_on(leg_death_requeue(std::move(held_by_second), m, 2, reg2));
  rt::block_on([](const rt::JoinHandle<void>& h) -> asio::awaitable<void> { (void)co_await h.join(); }(requeue));

  EXPECT_EQ(drain(alive), (std::vector<std::string>{"3:one", "3:two"}));
  EXPECT_FALSE(is_stream_moving(m, 3));
  EXPECT_FALSE(first.data.try_recv());
}

// Requeued Data and UdpData were counted against the stream when first
// queued: they neither wait at a closed window nor count again.
TEST(MovingStream, RequeuedDataIsNotChargedTwice) {
  Muxer m = create_muxer("charge", testing::fast_timings());
  HeldLeg alive = add_leg(m, 2);
  auto [tx, rx] = rt::channel<Bytes>(4);
  register_stream(m, 3, std::move(tx));
  auto credit = *m.credits->get(3);
  credit->window = 10;
  credit->sent = 10;
  credit->udp_sent = 4;
  credit->last_grant_ms = wall_ms();
  std::vector<OutboundFrame> in_flight{frame(3, FrameType::Data, "0123456789"), frame(3, FrameType::UdpData, "udp!")};
  rt::block_on(leg_death_requeue(std::move(in_flight), m, 1));
  EXPECT_EQ(credit->sent.load(), 10u);
  EXPECT_EQ(credit->udp_sent.load(), 4u);
  EXPECT_EQ(credit->stalls.load(), 0u);
  EXPECT_EQ(drain(alive), (std::vector<std::string>{"3:0123456789", "3:udp!"}));
}

// Streams 5 and 6 registered, their consumers kept open.
std::vector<rt::Receiver<Bytes>> open_streams(const Muxer& m) {
  std::vector<rt::Receiver<Bytes>> consumers;
  for (uint32_t id : {5u, 6u}) {
    auto [tx, rx] = rt::channel<Bytes>(4);
    register_stream(m, id, std::move(tx));
    consumers.push_back(std::move(rx));
  }
  return consumers;
}

// A finished take_stream_turn's answer: whether the turn was taken.
bool turn_taken(const rt::JoinHandle<bool>& h) {
  return rt::block_on([](const rt::JoinHandle<bool>& h) -> asio::awaitable<bool> {
    auto r = co_await h.join();
    co_return r && *r;
  }(h));
}

// The receiving side: a stream's frames on a second reader wait for the
// first reader's end; a stream nobody owns, or one already owned by the
// reader, never waits. A reader that outlives the limit is given up on: the
// stream is to be cut, and the next stream behind it is cut without waiting
// the limit again.
TEST(ReceiveOrder, NewReaderWaitsForTheOldOnesEnd) {
  Muxer m = create_muxer("order", testing::fast_timings());
  auto consumers = open_streams(m);
  const uint32_t a = register_reader(m);
  const uint32_t b = register_reader(m);
  ASSERT_NE(a, b);
  EXPECT_TRUE(rt::block_on(take_stream_turn(m, 5, a, 10s)));
  EXPECT_TRUE(rt::block_on(take_stream_turn(m, 5, a, 10s)));
  EXPECT_TRUE(rt::block_on(take_stream_turn(m, 77, b, 10s)));  // not registered: no order to keep

  auto waiting = rt::spawn(take_stream_turn(m, 5, b, 30s));
  // Bounded: a turn passed early shows within it on a loaded machine too.
  EXPECT_FALSE(eventually([&] { return waiting.is_finished(); }, 200ms));
  unregister_reader(m, a, ReaderEnd::AtPeerEnd);
  ASSERT_TRUE(eventually([&] { return waiting.is_finished(); }));
  EXPECT_TRUE(turn_taken(waiting));
  EXPECT_FALSE(is_reader_live(m, a));

  // A reader that never ends holds the stream no longer than the limit, and
  // the stream does not pass to the waiting reader: it is to be cut.
  const uint32_t c = register_reader(m);
  ASSERT_TRUE(rt::block_on(take_stream_turn(m, 6, c, 10s)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt::block_on(take_stream_turn(m, 6, b, 40ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);
  // Given up on: the next one behind it is refused without the wait.
  EXPECT_FALSE(rt::block_on(take_stream_turn(m, 6, b, 60s)));
  EXPECT_TRUE(is_reader_live(m, c));
  unregister_reader(m, c, ReaderEnd::AtPeerEnd);
  unregister_reader(m, b, ReaderEnd::AtPeerEnd);
}

// Two legs leave close together, 9 before 8, and the peer moved stream 5
// from 8 onto 9 after it read our end of 8 but before it read our end of 9.
// Reader 9, holding the stream's next frame, takes its turn only once the
// connection of 8 has given all its frames, and then: 8 holds frames of the
// stream back for their turn, so which came first cannot be told and the
// stream is to be cut; 8 lost frames, the same; 8 holds none of it, and 9
// delivers. Reader 8's own streams still wait for 9's end, so neither waits
// for the other's deliveries.
TEST(ReceiveOrder, LegsLeavingTogetherTakeATurnOnlyOnceTheLaterOneIsReadOut) {
  struct Row {
    const char* name;
    bool later_holds;  // reader 8 holds frames of stream 5 for their turn
    bool later_whole;  // reader 8 was read to the peer's end
    bool delivers;
  };
  const Row rows[] = {
      {"the later connection holds frames of the stream", true, true, false},
      {"the later connection lost frames", false, false, false},
      {"the later connection holds none of it", false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Muxer m = create_muxer("together", testing::fast_timings());
    auto consumers = open_streams(m);
    std::vector<rt::Receiver<OutboundFrame>> queues;
    auto leg = [&](uint32_t id) {
      auto [ctl_tx, ctl_rx] = leg_channel(4);
      auto [data_tx, data_rx] = leg_channel(4);
      queues.push_back(std::move(ctl_rx));
      queues.push_back(std::move(data_rx));
      return register_tcp_leg(m, id, std::move(ctl_tx), std::move(data_tx));
    };
    auto leg8 = leg(8);
    auto leg9 = leg(9);
    const uint32_t r8 = register_reader(m, leg8);
    const uint32_t r9 = register_reader(m, leg9);
    ASSERT_TRUE(force_remove_tcp_leg(m, 9));
    ASSERT_TRUE(force_remove_tcp_leg(m, 8));
    if (row.later_holds) note_turn_held(m, r8, 5, true);

    EXPECT_FALSE(try_take_stream_turn(m, 5, r9));
    auto turn9 = rt::spawn(take_stream_turn(m, 5, r9, 30s));
    // Stream 6's frames on 8 wait for 9, which left before it.
    auto turn8 = rt::spawn(take_stream_turn(m, 6, r8, 30s));
    EXPECT_FALSE(eventually([&] { return turn9.is_finished() || turn8.is_finished(); }, 200ms))
        << "a turn was taken before the connection of 8 was read out";
    note_read_out(m, r8, row.later_whole);
    ASSERT_TRUE(eventually([&] { return turn9.is_finished(); }));
    EXPECT_EQ(turn_taken(turn9), row.delivers);
    EXPECT_FALSE(turn8.is_finished()) << "8 took a turn while 9 still delivers";
    unregister_reader(m, r9, ReaderEnd::AtPeerEnd);
    ASSERT_TRUE(eventually([&] { return turn8.is_finished(); }));
    EXPECT_TRUE(turn_taken(turn8));
    unregister_reader(m, r8, ReaderEnd::AtPeerEnd);
  }
}

// A reader that breaks after our end went out on its connection marks every
// open stream: one that had all its frames there lost never named it, and
// is cut at its next turn on another reader. One that breaks before our end
// went out (the connection is reset, so the peer cuts what it wrote there)
// marks none: such a stream takes its turn. Either way a stream whose turn
// the broken reader held is cut.
TEST(ReceiveOrder, OnlyAReaderBrokenAfterOurEndWentOutMarksEveryOpenStream) {
  for (ReaderEnd end : {ReaderEnd::Broken, ReaderEnd::BrokenBeforeOurEnd}) {
    SCOPED_TRACE(end == ReaderEnd::Broken ? "after our end" : "before our end");
    Muxer m = create_muxer("marks", testing::fast_timings());
    auto consumers = open_streams(m);
    const uint32_t broken = register_reader(m);
    ASSERT_TRUE(try_take_stream_turn(m, 6, broken));
    unregister_reader(m, broken, end);
    EXPECT_TRUE(is_stream_cut(m, 6)) << "the stream it was delivering";
    const uint32_t next = register_reader(m);
    EXPECT_EQ(rt::block_on(take_stream_turn(m, 5, next, 10s)), end == ReaderEnd::BrokenBeforeOurEnd);
    unregister_reader(m, next, ReaderEnd::AtPeerEnd);
  }
}

}  // namespace
}  // namespace qv::net
