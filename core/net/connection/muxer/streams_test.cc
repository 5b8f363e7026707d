#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/rt/test_util.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/positions.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"

namespace qv::net {
namespace {

using namespace qv::net::testing;

size_t chunks_in(const BacklogRecord& b) {
  std::lock_guard lock(const_cast<BacklogRecord&>(b).mu);
  return b.chunks.size();
}

std::string recv_text(rt::Receiver<Bytes>& rx) {
  auto v = rt::testing::run([&]() -> asio::awaitable<std::optional<Bytes>> { co_return co_await rx.recv(); });
  return v ? text(*v) : "<closed>";
}

TEST(StreamStallBudgetTest, ClampsEightRoundTrips) {
  EXPECT_EQ(stream_stall_budget(5s, 60s, 250), 5s);
  EXPECT_EQ(stream_stall_budget(5s, 60s, 1000), 8s);
  EXPECT_EQ(stream_stall_budget(5s, 60s, 10'000), 60s);
  EXPECT_EQ(format_seconds(5s), "5s");
  EXPECT_EQ(format_seconds(9872ms), "9.872s");
  EXPECT_EQ(format_seconds(1500ms), "1.5s");
}

class StreamsTest : public ::testing::Test {
 protected:
  Muxer m = create_muxer("sess", fast_timings());
  MuxDispatchCounters& counters = mux_dispatch_counters();
  void TearDown() override { close_all_streams(m); }
};

TEST_F(StreamsTest, DirectDeliveryOrBehindTheBacklog) {
  auto [tx, rx] = rt::channel<Bytes>(4);
  auto token = register_stream(m, 1, tx);
  token.cancel();  // parks the drainer so the backlog stays observable
  auto entry = *m.streams->get(1);
  const uint64_t ok = counters.ok.load();

  deliver_stream_data(m, 1, bytes("ab"));
  EXPECT_EQ(counters.ok.load(), ok + 1);
  EXPECT_EQ(entry.counters->delivered_bytes.load(), 2u);
  EXPECT_EQ(rx.len(), 1u);

  entry.backlog->backlog_bytes = 1;  // one byte still queued ahead
  deliver_stream_data(m, 1, bytes("cd"));
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(chunks_in(*entry.backlog), 1u);
  EXPECT_EQ(entry.backlog->backlog_bytes.load(), 3u);
}

TEST_F(StreamsTest, FullQueueSpillsToBacklogAndDrainerKeepsOrder) {
  auto [tx, rx] = rt::channel<Bytes>(1);
  register_stream(m, 1, tx);
  tx = {};
  const uint64_t ok = counters.ok.load();
  for (auto s : {"a", "b", "c", "d"}) deliver_stream_data(m, 1, bytes(s));
  std::string got;
  for (int i = 0; i < 4; ++i) got += recv_text(rx);
  EXPECT_EQ(got, "abcd");
  EXPECT_TRUE(eventually([&] { return counters.ok.load() == ok + 4; }));
  EXPECT_TRUE(eventually([&] { return m.streams->get(1)->backlog->backlog_bytes.load() == 0; }));
  EXPECT_EQ(m.streams->get(1)->counters->delivered_bytes.load(), 4u);
}

TEST_F(StreamsTest, ClosedConsumerAndUnknownStreamAreCounted) {
  auto [tx, rx] = rt::channel<Bytes>(1);
  register_stream(m, 1, tx);
  rx = {};
  const uint64_t closed = counters.recv_closed.load();
  const uint64_t none = counters.no_stream.load();
  deliver_stream_data(m, 1, bytes("a"));
  deliver_stream_data(m, 99, bytes("a"));
  EXPECT_EQ(counters.recv_closed.load(), closed + 1);
  EXPECT_EQ(counters.no_stream.load(), none + 1);
}

TEST_F(StreamsTest, HeldDataIsFlushedInOrderOnRegistration) {
  // The registration starts the reaper; with the fixture's 40 ms age a
  // descheduled test thread would see it prune what this test flushes.
  MuxerTimings t = fast_timings();
  t.held_max_age = std::chrono::hours(1);
  Muxer held = create_muxer("held", t);
  HeldEntry h;
  h.chunks = {bytes("x"), bytes("y")};
  h.bytes = 2;
  h.created = MonoMs(monotonic_ms());
  held.held->insert(5, std::move(h));
  auto [tx, rx] = rt::channel<Bytes>(4);
  register_stream(held, 5, tx);
  EXPECT_FALSE(held.held->contains(5));
  EXPECT_EQ(recv_text(rx), "x");
  EXPECT_EQ(recv_text(rx), "y");
  close_all_streams(held);
}

TEST_F(StreamsTest, ReaperPrunesHeldDataByAge) {
  ASSERT_TRUE(eventually([] { return monotonic_ms() > 100; }));
  const uint64_t now = monotonic_ms();
  HeldEntry young, old;
  young.created = MonoMs(now - 20);  // well inside the 40 ms limit
  old.created = MonoMs(now - 40);
  m.held->insert(1, std::move(young));
  m.held->insert(3, std::move(old));
  reap_backlogs_once(m);
  EXPECT_TRUE(m.held->contains(1));
  EXPECT_FALSE(m.held->contains(3));
}

TEST_F(StreamsTest, ReRegistrationCancelsTheReplacedStream) {
  auto [tx1, rx1] = rt::channel<Bytes>(1);
  auto [tx2, rx2] = rt::channel<Bytes>(1);
  auto old_token = register_stream(m, 1, tx1);
  auto new_token = register_stream(m, 1, tx2);
  EXPECT_TRUE(old_token.is_cancelled());
  EXPECT_FALSE(new_token.is_cancelled());
  deliver_stream_data(m, 1, bytes("n"));
  EXPECT_EQ(rx2.len(), 1u);
  EXPECT_EQ(rx1.len(), 0u);
}

TEST_F(StreamsTest, PeerClosedStreamFinishesAndItsTokenLingers) {
  auto [tx, rx] = rt::channel<Bytes>(4);
  auto token = open_stream(m, 7, tx, kNodeBacklogBudget);
  start_stream_trace(m, 7, false, 2, false);
  ASSERT_TRUE(m.traces->contains(7));
  auto entry = *m.streams->get(7);
  entry.backlog->peer_closed = 1;
  entry.backlog->notifier.notify_one();

  // Only the peer's direction ended: the entry goes, while the credit record,
  // the leg assignment and the trace stay for the stream's other direction.
  m.stream_legs->insert_or_assign(7, 2);
  ASSERT_TRUE(eventually([&] { return !m.streams->contains(7); }));
  // The clean-up task cancels the token after the grace period.
  EXPECT_TRUE(eventually([&] { return token.is_cancelled() && !m.closing_streams->contains(7); }));
  EXPECT_TRUE(m.credits->contains(7));
  EXPECT_TRUE(m.traces->contains(7));
  EXPECT_EQ(m.stream_legs->get(7), 2u);
  // Its release ends them.
  close_stream(m, 7);
  EXPECT_FALSE(m.credits->contains(7));
  EXPECT_FALSE(m.traces->contains(7));
  EXPECT_FALSE(m.stream_legs->contains(7));
}

TEST_F(StreamsTest, CloseStreamEndsEverythingOfTheStream) {
  auto [tx, rx] = rt::channel<Bytes>(4);
  auto token = register_stream(m, 3, tx);
  auto credit = *m.credits->get(3);
  auto signal = std::make_shared<CloseSignal>();
  m.close_signals->insert(3, signal);
  auto [result_tx, result_rx] = rt::watch<uint8_t>(0);
  m.open_results->insert(3, std::make_shared<rt::WatchSender<uint8_t>>(std::move(result_tx)));
  m.stream_legs->insert(3, 0);
  m.udp_flow_legs->insert(3, UdpFlowLeg{MonoMs(1), 0});
  m.held->insert(3, HeldEntry{});

  close_stream(m, 3);

  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(credit->closed.load());
  EXPECT_EQ(signal->state.load(), CloseSignal::kClosed);
  EXPECT_TRUE(signal->closed_at.has_value());
  EXPECT_FALSE(m.open_results->contains(3));
  bool alive = rt::testing::run([&]() -> asio::awaitable<bool> { co_return co_await result_rx.changed(); });
  EXPECT_FALSE(alive);  // the waiter sees the writer gone
  EXPECT_FALSE(m.streams->contains(3));
  EXPECT_FALSE(m.credits->contains(3));
  EXPECT_FALSE(m.stream_legs->contains(3));
  EXPECT_FALSE(m.udp_flow_legs->contains(3));
  EXPECT_FALSE(m.held->contains(3));
  close_stream(m, 3);  // idempotent
  EXPECT_TRUE(m.close_signals->contains(3));
}

TEST_F(StreamsTest, TraceOnlyForRegisteredStreamsAndFirstDeliveryStamped) {
  start_stream_trace(m, 9, false, 0, false);
  EXPECT_FALSE(m.traces->contains(9));
  auto [tx, rx] = rt::channel<Bytes>(4);
  register_stream(m, 1, tx);
  open_stream(m, 9, tx, kNodeBacklogBudget);
  start_stream_trace(m, 9, true, 1, true);
  deliver_stream_data(m, 1, bytes("a"));
  deliver_stream_data(m, 9, bytes("b"));
  EXPECT_EQ((*m.credits->get(1))->first_delivery_ms.load(), 0u);  // client streams have no trace
  EXPECT_NE((*m.credits->get(9))->first_delivery_ms.load(), 0u);
}

TEST_F(StreamsTest, BacklogPastItsHardLimitClosesTheStream) {
  auto [tx, rx] = rt::channel<Bytes>(1);
  auto token = open_stream(m, 5, tx, 10);
  auto backlog = m.streams->get(5)->backlog;
  const uint64_t full = counters.full_closed.load();
  deliver_stream_data(m, 5, bytes("q"));  // fills the consumer queue
  for (int i = 0; i < 4; ++i) deliver_stream_data(m, 5, bytes("0123456789"));
  EXPECT_FALSE(token.is_cancelled());  // 40 bytes: at the limit, still open
  deliver_stream_data(m, 5, bytes("0123456789"));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(m.streams->contains(5));
  EXPECT_EQ(counters.full_closed.load(), full + 1);
  EXPECT_EQ(chunks_in(*backlog), 0u);
  EXPECT_LE(backlog->backlog_bytes.load(), 10u);  // at most the chunk the drainer holds
}

TEST_F(StreamsTest, ReaperClosesStalledStreamOverBudgetOnly) {
  auto [tx_over, rx_over] = rt::channel<Bytes>(1);
  auto [tx_at, rx_at] = rt::channel<Bytes>(1);
  auto over = open_stream(m, 1, tx_over, 4);
  auto at = open_stream(m, 3, tx_at, 4);
  const uint64_t full = counters.full_closed.load();
  deliver_stream_data(m, 1, bytes("q"));
  deliver_stream_data(m, 1, bytes("12345"));  // one byte over its budget
  deliver_stream_data(m, 3, bytes("q"));
  deliver_stream_data(m, 3, bytes("1234"));  // exactly its budget
  EXPECT_TRUE(eventually([&] { return over.is_cancelled(); }));
  EXPECT_EQ(counters.full_closed.load(), full + 1);
  std::this_thread::sleep_for(150ms);  // more than twice the 60 ms stall budget
  EXPECT_FALSE(at.is_cancelled());
  EXPECT_TRUE(m.streams->contains(3));
}

TEST(BacklogReaperTest, StopsOnAnIdleMuxerOnly) {
  Muxer m = create_muxer("sess", fast_timings());
  auto [ctl, ctl_rx] = leg_channel(1);
  auto [data, data_rx] = leg_channel(1);
  register_tcp_leg(m, 0, ctl, data);
  std::this_thread::sleep_for(150ms);  // past the 60 ms idle limit, but a leg is there
  EXPECT_EQ(m.state.use_count(), 2);     // this test and the reaper
  force_remove_tcp_leg(m, 0);
  EXPECT_TRUE(eventually([&] { return m.state.use_count() == 1; }));

  std::weak_ptr<MuxerState> weak;
  {
    Muxer idle = create_muxer("idle", fast_timings());
    weak = idle.state;
  }
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(BacklogReaperTest, ComesBackForALegOrStreamAfterStoppingIdle) {
  Muxer m = create_muxer("sess", fast_timings());
  ASSERT_TRUE(eventually([&] { return m.state.use_count() == 1; })) << "the reaper stops on an idle Muxer";
  auto [ctl, ctl_rx] = leg_channel(1);
  auto [data, data_rx] = leg_channel(1);
  register_tcp_leg(m, 0, ctl, data);
  EXPECT_EQ(m.state.use_count(), 2) << "a new leg brings the reaper back";
  force_remove_tcp_leg(m, 0);
  ASSERT_TRUE(eventually([&] { return m.state.use_count() == 1; }));

  // The returned reaper does its work: a stalled stream is closed again.
  auto [tx, rx] = rt::channel<Bytes>(1);
  auto token = register_stream(m, 3, tx);
  EXPECT_TRUE(m.reaper_running->load());
  for (int i = 0; i < 5; ++i) deliver_stream_data(m, 3, Bytes(std::vector<uint8_t>(kClientBacklogBudget / 2, 1)));
  EXPECT_TRUE(eventually([&] { return token.is_cancelled(); }));
}

// A Muxer dropped by its users while streams are still open, one of them
// with a backlog its consumer never reads, is freed: its own tasks end.
TEST(BacklogReaperTest, DroppedMuxerWithOpenStreamsIsFreed) {
  std::weak_ptr<MuxerState> weak;
  auto [tx, rx] = rt::channel<Bytes>(1);
  {
    Muxer m = create_muxer("dropped", fast_timings());
    weak = m.state;
    auto [ctl, ctl_rx] = leg_channel(1);
    auto [data, data_rx] = leg_channel(1);
    register_tcp_leg(m, 0, ctl, data);
    register_stream(m, 1, tx);
    auto [idle_tx, idle_rx] = rt::channel<Bytes>(1);
    register_stream(m, 3, idle_tx);
    for (int i = 0; i < 4; ++i) deliver_stream_data(m, 1, bytes("chunk"));  // the drainer now waits on a full queue
  }
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 1000ms)) << "the Muxer outlived every user copy";
}

}  // namespace
}  // namespace qv::net

namespace qv::net {
namespace {

std::span<const uint8_t> target(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(CloseSignalTest, RegistrationResults) {
  CloseSignalTable signals;
  EXPECT_EQ(register_close_signal(signals, 1, 7, target("a:1")), 0);
  EXPECT_EQ(register_close_signal(signals, 1, 7, target("a:1")), 1);  // same CONNECT, still pending
  EXPECT_EQ(register_close_signal(signals, 1, 8, target("a:1")), 4);  // another digest
  auto sig = *signals.get(1);
  sig->state = CloseSignal::kOpened;
  EXPECT_EQ(register_close_signal(signals, 1, 7, target("a:1")), 2);
  sig->close_now();
  EXPECT_EQ(register_close_signal(signals, 1, 7, target("a:1")), 3);
  // Settled entries closed long enough ago are dropped first.
  EXPECT_EQ(register_close_signal(signals, 1, 7, target("a:1"), std::chrono::milliseconds(0)), 0);
  EXPECT_EQ((*signals.get(1))->state.load(), CloseSignal::kPending);
}

TEST(OpenResultTest, FirstResultStays) {
  OpenResultTable results;
  auto [tx, rx] = rt::watch<uint8_t>(0);
  results.insert(3, std::make_shared<rt::WatchSender<uint8_t>>(std::move(tx)));
  record_open_result(results, 3, 1);
  record_open_result(results, 3, 3);
  record_open_result(results, 5, 2);  // no entry: ignored
  EXPECT_EQ(rx.get(), 1);
  StreamTable streams;
  EXPECT_FALSE(has_control_stream(streams));
}

}  // namespace
}  // namespace qv::net


namespace qv::net {
namespace {

using namespace qv::net::testing;
using namespace std::chrono_literals;

// A quiet reaper (nothing held, no backlog over budget) waits without a
// timer; a backlog going over its budget wakes it, and the stalled stream is
// closed long before the reaper's idle wait would end.
TEST(BacklogReaperTest, BacklogOverBudgetWakesAQuietReaper) {
  MuxerTimings t = fast_timings();
  t.idle_stop = 60s;
  Muxer m = create_muxer("quiet", t);
  auto [ctl, ctl_rx] = leg_channel(1);
  auto [data, data_rx] = leg_channel(1);
  register_tcp_leg(m, 0, ctl, data);
  auto [tx, rx] = rt::channel<Bytes>(1);
  auto token = register_stream(m, 3, tx);
  // Let the reaper's first pass find nothing to watch.
  std::this_thread::sleep_for(20ms);
  // Below the hard limit: only the reaper closes it.
  static_assert(5 * (kClientBacklogBudget / 2) < kBacklogHardLimitFactor * kClientBacklogBudget);
  for (int i = 0; i < 5; ++i) deliver_stream_data(m, 3, Bytes(std::vector<uint8_t>(kClientBacklogBudget / 2, 1)));
  EXPECT_TRUE(eventually([&] { return token.is_cancelled(); }, 2000ms));
  mark_session_over(m);
}

// The resender waits without a timer while no stream has anything that can
// fall due; a piece sent then wakes it, and with no acknowledgement it is
// probed after the probe wait.
TEST(PositionResender, ProbesAPieceSentWhileItWasQuiet) {
  MuxerTimings t = fast_timings();
  t.idle_stop = 60s;
  t.positions.tick = 5ms;
  t.positions.probe = 30ms;
  Muxer m = create_muxer("resender", t);
  auto [ctl, ctl_rx] = leg_channel(16);
  auto [data, data_rx] = leg_channel(16);
  register_tcp_leg(m, 0, ctl, data);
  open_positions(m, 7);
  // Let its first pass find nothing: the piece below is news to a quiet resender.
  std::this_thread::sleep_for(20ms);
  std::vector<quvo::OutboundFrame> placed;
  auto sent = rt::block_on(send_positioned_data(m, 7, bytes("piece"), [&](quvo::OutboundFrame f) -> asio::awaitable<bool> {
    placed.push_back(std::move(f));
    co_return true;
  }));
  ASSERT_TRUE(sent);
  ASSERT_EQ(placed.size(), 1u);
  std::optional<quvo::OutboundFrame> probe;
  ASSERT_TRUE(eventually([&] {
    for (auto* q : {&ctl_rx, &data_rx}) {
      if (auto f = q->try_recv()) {
        probe = std::move(*f);
        return true;
      }
    }
    return false;
  }, 2000ms)) << "no probe of the unacknowledged piece";
  EXPECT_EQ(probe->frame_type, quvo::FrameType::PosData);
  EXPECT_EQ(probe->stream_id, 7u);
  EXPECT_EQ(text(probe->payload), text(placed[0].payload));
  mark_session_over(m);
}

Bytes pos_piece(uint64_t pos, std::string_view s) {
  std::vector<uint8_t> b(8 + s.size());
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(pos);
    pos >>= 8;
  }
  std::memcpy(b.data() + 8, s.data(), s.size());
  return Bytes(std::move(b));
}

uint64_t acked_pos(const quvo::OutboundFrame& f) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < f.payload.size(); ++i) v = (v << 8) | f.payload.data()[i];
  return v;
}

struct AckRig {
  explicit AckRig(size_t control_room, rt::Millis ack_age = PositionTimings{}.ack_age)
      : ctl(leg_channel(control_room)), data(leg_channel(16)) {
    MuxerTimings t = fast_timings();
    t.idle_stop = 60s;
    t.positions.ack_age = ack_age;
    m = create_muxer("acks", t);
    register_tcp_leg(m, 0, ctl.first, data.first);
    for (uint32_t id : {7u, 9u}) {
      open_positions(m, id);
      auto [tx, rx] = rt::channel<Bytes>(16);
      tokens.push_back(register_stream(m, id, tx));
      consumers.push_back(std::move(rx));
    }
  }
  ~AckRig() { mark_session_over(m); }
  Muxer m;
  std::pair<LegSender, LegReceiver> ctl;
  std::pair<LegSender, LegReceiver> data;
  std::vector<rt::CancellationToken> tokens;
  std::vector<rt::Receiver<Bytes>> consumers;
};

// Short pieces (each would be acknowledged alone) that arrive in one read
// are acknowledged once a stream, for the highest position, when the read's
// run ends; outside a run a short piece's acknowledgement is on the leg's
// control queue as soon as the piece is taken in.
TEST(PositionAcks, ARunOfShortPiecesIsAcknowledgedOnceAStream) {
  AckRig rig(16);
  auto& ctl_rx = rig.ctl.second;
  PosAckBatch acks;
  receive_positioned_data(rig.m, 7, pos_piece(0, "abcde"), &acks);
  receive_positioned_data(rig.m, 9, pos_piece(0, "xy"), &acks);
  receive_positioned_data(rig.m, 7, pos_piece(5, "fgh"), &acks);
  receive_positioned_data(rig.m, 7, pos_piece(8, "ij"), &acks);
  EXPECT_FALSE(ctl_rx.try_recv()) << "an acknowledgement left before the run ended";
  flush_pos_acks(rig.m, acks);
  std::map<uint32_t, std::vector<uint64_t>> got;
  while (auto f = ctl_rx.try_recv()) {
    EXPECT_EQ(f->frame_type, quvo::FrameType::PosAck);
    got[f->stream_id].push_back(acked_pos(*f));
  }
  EXPECT_EQ(got, (std::map<uint32_t, std::vector<uint64_t>>{{7, {10}}, {9, {2}}}));

  receive_positioned_data(rig.m, 7, pos_piece(10, "k"));
  auto now = ctl_rx.try_recv();
  ASSERT_TRUE(now) << "the acknowledgement waits for a task";
  EXPECT_EQ(now->frame_type, quvo::FrameType::PosAck);
  EXPECT_EQ(acked_pos(*now), 11u);
}

// Full pieces of a fast stream are acknowledged once a kAckStep, and once
// the last acknowledgement is ack_age old with the next piece: with an age
// no run reaches, the pieces up to the first past the step bring one
// acknowledgement, at that piece; with an age of 0, every piece brings one.
TEST(PositionAcks, FullPiecesAreAcknowledgedOnceAStepOrOnceTheLastIsOld) {
  struct Case {
    const char* name;
    rt::Millis ack_age;
    std::vector<size_t> acked_after;  // pieces taken in when each acknowledgement was out, counted from 1
  };
  const size_t pieces = (kAckStep + kPositionPiece - 1) / kPositionPiece;  // 33 for 512 KiB
  std::vector<size_t> every(pieces);
  std::iota(every.begin(), every.end(), size_t{1});
  for (const Case& c :
       {Case{"age never reached", rt::Millis(3'600'000), {pieces}}, Case{"age 0", rt::Millis(0), every}}) {
    SCOPED_TRACE(c.name);
    AckRig rig(64, c.ack_age);
    auto& ctl_rx = rig.ctl.second;
    const std::string piece(kPositionPiece, 'p');
    std::vector<size_t> acked_after;
    for (size_t i = 0; i < pieces; ++i) {
      receive_positioned_data(rig.m, 7, pos_piece(i * kPositionPiece, piece));
      while (rig.consumers[0].try_recv()) {
      }
      if (auto f = ctl_rx.try_recv()) {
        EXPECT_EQ(f->frame_type, quvo::FrameType::PosAck);
        EXPECT_EQ(acked_pos(*f), (i + 1) * kPositionPiece) << "piece " << i + 1;
        acked_after.push_back(i + 1);
      }
    }
    EXPECT_EQ(acked_after, c.acked_after);
  }
}

// A full control queue loses no acknowledgement: it goes out once the queue
// has room.
TEST(PositionAcks, AFullControlQueueStillCarriesTheAck) {
  AckRig rig(1);
  auto& [ctl, ctl_rx] = rig.ctl;
  ASSERT_TRUE(ctl.try_send(quvo::OutboundFrame{.stream_id = 0, .frame_type = quvo::FrameType::Heartbeat,
                                               .payload = bytes("PING")}));
  receive_positioned_data(rig.m, 7, pos_piece(0, "abc"));
  auto first = ctl_rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame_type, quvo::FrameType::Heartbeat);
  std::optional<quvo::OutboundFrame> ack;
  ASSERT_TRUE(eventually([&] {
    if (auto f = ctl_rx.try_recv()) ack = std::move(*f);
    return ack.has_value();
  })) << "the acknowledgement was lost";
  EXPECT_EQ(ack->frame_type, quvo::FrameType::PosAck);
  EXPECT_EQ(ack->stream_id, 7u);
  EXPECT_EQ(acked_pos(*ack), 3u);
}

}  // namespace
}  // namespace qv::net
