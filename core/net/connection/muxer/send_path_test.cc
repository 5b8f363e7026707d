// The send path against legs whose queues the test holds.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/clock.h"
#include "base/rt/placement.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/credit.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"
#include "testing/legpair/log_capture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using quvo::FrameType;
using quvo::OutboundFrame;
using testing::bytes;
using testing::eventually;

struct HeldLeg {
  LegReceiver control;
  LegReceiver data;
};

MuxerTimings quick() {
  MuxerTimings t = testing::fast_timings();
  t.idle_stop = 60s;
  t.send = SendTimings{.credit_recheck = 20ms, .credit_warn = 40ms, .credit_probe = 60ms, .credit_escape = 600'000ms,
                       .connect_admission = 80ms, .ack_queue = 80ms};
  return t;
}

HeldLeg add_leg(const Muxer& m, uint32_t id, size_t cap = 8) {
  auto [ctl_tx, ctl_rx] = leg_channel(cap);
  auto [data_tx, data_rx] = leg_channel(cap);
  register_tcp_leg(m, id, std::move(ctl_tx), std::move(data_tx));
  return HeldLeg{std::move(ctl_rx), std::move(data_rx)};
}

std::expected<void, TunnelError> send(const Muxer& m, uint32_t stream, FrameType t, std::string_view payload = "x") {
  return rt::block_on(send_to_network(m, OutboundFrame{.stream_id = stream, .frame_type = t, .payload = bytes(payload)}));
}

std::optional<uint32_t> which_leg(std::map<uint32_t, HeldLeg>& legs, bool control) {
  for (auto& [id, l] : legs) {
    if ((control ? l.control : l.data).try_recv()) return id;
  }
  return std::nullopt;
}

TEST(SendPath, CarrierLegIsTheLargestIdOfThreeOrMore) {
  Muxer m = create_muxer("s", quick());
  std::map<uint32_t, HeldLeg> legs;
  legs.emplace(4, add_leg(m, 4));
  legs.emplace(9, add_leg(m, 9));
  EXPECT_FALSE(carrier_leg_id(*load_leg_snapshot(*m.active_legs)));
  legs.emplace(7, add_leg(m, 7));
  EXPECT_EQ(carrier_leg_id(*load_leg_snapshot(*m.active_legs)), 9u);
  // TCP streams avoid the carrier while another leg exists.
  for (uint32_t s = 1; s < 40; s += 2) {
    ASSERT_TRUE(send(m, s, FrameType::Data));
    auto leg = which_leg(legs, false);
    ASSERT_TRUE(leg);
    EXPECT_NE(*leg, 9u) << s;
  }
  // A UDP-type CONNECT goes to the carrier first.
  ASSERT_TRUE(send(m, 101, FrameType::UdpConnect, "udp"));
  EXPECT_EQ(which_leg(legs, true), 9u);
  EXPECT_EQ(m.stream_legs->get(101), 9u);
}

TEST(SendPath, LegsWithinTwiceTheCheapestCostAreUsedInTurn) {
  Muxer m = create_muxer("s", quick());
  std::map<uint32_t, HeldLeg> legs;
  // Cost (score + 1) x rtt: score = queue occupancy of 10 slots.
  const struct { uint32_t id; uint32_t rtt; size_t filled; double cost; } cases[] = {
      {1, 40, 2, 48.0}, {2, 60, 5, 90.0}, {3, 200, 0, 200.0}};
  for (const auto& c : cases) {
    legs.emplace(c.id, add_leg(m, c.id, 10));
    auto leg = lookup_leg(*m.legs, c.id);
    leg->stats->rtt_ms = c.rtt;
    for (size_t i = 0; i < c.filled; ++i) ASSERT_TRUE(leg->data.try_send(OutboundFrame{}));
  }
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(leg_cost(*lookup_leg(*m.legs, c.id)), c.cost) << c.id;
  std::map<uint32_t, int> chosen;
  for (int i = 0; i < 20; ++i) chosen[pick_least_loaded_leg(m, std::nullopt, false)->leg_id]++;
  EXPECT_EQ(chosen[1], 10);
  EXPECT_EQ(chosen[2], 10);
  EXPECT_EQ(chosen[3], 0);
}

// A leg registered by a task on `worker` has its writer there. Its round
// trip is long, so the age of what waits in its queue (no writer takes it)
// adds next to nothing to its cost while the test runs.
HeldLeg add_leg_on(const Muxer& m, uint32_t id, unsigned worker) {
  rt::PlaceOn on(worker);
  auto held =
      rt::block_on([](const Muxer& m, uint32_t id) -> asio::awaitable<HeldLeg> { co_return add_leg(m, id); }(m, id));
  lookup_leg(*m.legs, id)->stats->rtt_ms = 100'000;
  return held;
}

// Legs 1 and 2 are registered on workers 0 and 1. Each row sends the first
// Data of 8 streams from a task on `from`: every stream is pinned to the leg
// of the other worker (where the sender's own leg also costs the same), and
// with only the sender's worker's leg left it takes that one.
TEST(SendPath, AStreamIsPinnedToALegOnAnotherWorkerThanItsFirstSender) {
  const struct {
    unsigned from;
    bool both_legs;
    uint32_t expected;
  } rows[] = {{0, true, 2}, {1, true, 1}, {0, false, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "from " << row.from << " both " << row.both_legs);
    Muxer m = create_muxer("s", quick());
    std::map<uint32_t, HeldLeg> legs;
    legs.emplace(1, add_leg_on(m, 1, 0));
    if (row.both_legs) legs.emplace(2, add_leg_on(m, 2, 1));
    for (uint32_t s = 1; s < 17; s += 2) {
      rt::PlaceOn on(row.from);
      ASSERT_TRUE(send(m, s, FrameType::Data));
      EXPECT_EQ(which_leg(legs, false), row.expected) << s;
      EXPECT_EQ(m.stream_legs->get(s), row.expected) << s;
    }
  }
}

TEST(SendPath, ConnectSkipsAFullQueueThenWaitsAndTimesOut) {
  Muxer m = create_muxer("s", quick());
  std::map<uint32_t, HeldLeg> legs;
  legs.emplace(1, add_leg(m, 1, 1));
  legs.emplace(2, add_leg(m, 2, 1));
  // Stream 5 is pinned to leg 1, whose control queue is full.
  m.stream_legs->insert_or_assign(5, 1);
  ASSERT_TRUE(lookup_leg(*m.legs, 1)->control.try_send(OutboundFrame{}));
  ASSERT_TRUE(send(m, 5, FrameType::Connect, "host:1"));
  auto on2 = legs.at(2).control.try_recv();
  ASSERT_TRUE(on2);
  EXPECT_EQ(on2->frame_type, FrameType::Connect);
  EXPECT_EQ(m.stream_legs->get(5), 2u);
  // Both full: waits on the first full candidate, then gives up.
  ASSERT_TRUE(lookup_leg(*m.legs, 2)->control.try_send(OutboundFrame{}));
  const auto start = rt::Clock::now();
  auto r = send(m, 7, FrameType::Connect, "host:2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "Timed out waiting for CONNECT queue capacity");
  EXPECT_GE(rt::Clock::now() - start, 80ms);
  // Room appearing during the wait admits it.
  auto waiting = rt::spawn(send_to_network(m, OutboundFrame{.stream_id = 9, .frame_type = FrameType::Connect,
                                                            .payload = bytes("host:3")}));
  std::this_thread::sleep_for(20ms);
  for (auto& [id, l] : legs) (void)l.control.try_recv();
  auto joined = rt::block_on([](const auto& h) -> asio::awaitable<bool> {
    auto j = co_await h.join();
    co_return j && *j;
  }(waiting));
  EXPECT_TRUE(joined);
}

TEST(SendPath, FullControlQueueDropsCoverButCloseWaits) {
  (void)legpair::captured_log();
  Muxer m = create_muxer("s", quick());
  auto leg = add_leg(m, 1, 1);
  ASSERT_TRUE(send(m, 3, FrameType::Credit, "abcd"));  // fills the one slot
  const uint64_t drops_before = error_counters().control_channel_full_drops.load();
  const size_t reports_before = legpair::count_log_lines("Control queue FULL!");
  std::this_thread::sleep_for(1100ms);  // the report limiter is process-wide
  const auto sending_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(send(m, 3, FrameType::Cover, "c"));
  // One report per second at most: the 50 drops take one, unless a loaded
  // machine spread them over more seconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sending_from);
  EXPECT_EQ(error_counters().control_channel_full_drops.load(), drops_before + 50);
  const size_t reports = legpair::count_log_lines("Control queue FULL!") - reports_before;
  EXPECT_GE(reports, 1u);
  EXPECT_LE(reports, 1u + static_cast<size_t>(seconds.count())) << "in " << seconds.count() << " s";
  // The first of them counts the first drop.
  std::string report;
  std::istringstream lines(legpair::captured_log());
  for (size_t seen = 0; std::getline(lines, report);) {
    if (report.find("Control queue FULL!") != std::string::npos && seen++ == reports_before) break;
  }
  EXPECT_NE(report.find(fmt::format("\"total_drops\":{}", drops_before + 1)), std::string::npos) << report;
  // A Close is never dropped: it waits for the slot.
  auto closing = rt::spawn(send_to_network(m, OutboundFrame{.stream_id = 3, .frame_type = FrameType::Close, .payload = {}}));
  // Bounded: a Close dropped rather than kept would show within it, loaded or not.
  EXPECT_FALSE(eventually([&] { return closing.is_finished(); }, 200ms));
  ASSERT_TRUE(leg.control.try_recv());
  ASSERT_TRUE(eventually([&] { return closing.is_finished(); }));
  auto got = leg.control.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame_type, FrameType::Close);
}

TEST(SendPath, ClosedDataQueueFailsOverAndNoLegFails) {
  Muxer m = create_muxer("s", quick());
  std::map<uint32_t, HeldLeg> legs;
  legs.emplace(1, add_leg(m, 1));
  legs.emplace(2, add_leg(m, 2));
  m.stream_legs->insert_or_assign(5, 1);
  legs.erase(1);  // leg 1's receivers are gone
  const uint64_t fails_before = error_counters().upload_fails.load();
  ASSERT_TRUE(send(m, 5, FrameType::Data, "payload"));
  auto got = legs.at(2).data.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::text(got->payload), "payload");
  EXPECT_EQ(error_counters().upload_fails.load(), fails_before + 1);
  EXPECT_FALSE(lookup_leg(*m.legs, 1));
  EXPECT_EQ(lookup_leg(*m.legs, 2)->stats->queued_bytes.load(), 7u);
  legs.clear();
  auto r = send(m, 5, FrameType::Data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "No active legs");
  // A Close is kept until a leg is back rather than failed: dropped, the
  // peer's end would wait for ever.
  EXPECT_TRUE(send(m, 5, FrameType::Close));
  legs.emplace(3, add_leg(m, 3));
  std::optional<OutboundFrame> kept;
  ASSERT_TRUE(eventually([&] {
    if (auto f = legs.at(3).control.try_recv()) kept = std::move(*f);
    return kept.has_value();
  }));
  EXPECT_EQ(kept->stream_id, 5u);
  EXPECT_EQ(kept->frame_type, FrameType::Close);
}

// A Close waiting for room on a leg that leaves meanwhile goes out on
// another leg: lost, it would leave the stream open at the far end.
TEST(SendPath, CloseWaitingOnALegThatLeavesMovesToAnother) {
  Muxer m = create_muxer("s", quick());
  std::map<uint32_t, HeldLeg> legs;
  legs.emplace(1, add_leg(m, 1, 1));
  legs.emplace(2, add_leg(m, 2, 1));
  m.stream_legs->insert_or_assign(5, 1);
  ASSERT_TRUE(lookup_leg(*m.legs, 1)->control.try_send(OutboundFrame{}));
  auto closing = rt::spawn(send_to_network(m, OutboundFrame{.stream_id = 5, .frame_type = FrameType::Close, .payload = Bytes()}));
  EXPECT_FALSE(eventually([&] { return closing.is_finished(); }, 200ms));
  legs.erase(1);  // leg 1's receivers are gone
  auto r = rt::block_on([](const rt::JoinHandle<std::expected<void, TunnelError>>& h)
                            -> asio::awaitable<std::expected<void, TunnelError>> {
    auto j = co_await h.join();
    if (!j) co_return std::unexpected(no_active_legs());
    co_return *j;
  }(closing));
  ASSERT_TRUE(r) << r.error().detail;
  auto got = legs.at(2).control.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame_type, FrameType::Close);
  EXPECT_EQ(got->stream_id, 5u);
  EXPECT_FALSE(lookup_leg(*m.legs, 1));
}

// A Data send abandoned while it waits for room (the node's bridge drops
// its upload half this way) takes back the bytes it counted on the leg: once
// the queue is written, the leg is idle again and gets new streams as often
// as its idle peer.
TEST(SendPath, IdleLegGetsNewStreamsAfterAnAbandonedSend) {
  Muxer m = create_muxer("s", quick());
  std::map<uint32_t, HeldLeg> legs;
  legs.emplace(1, add_leg(m, 1, 1));
  legs.emplace(2, add_leg(m, 2, 1));
  m.stream_legs->insert_or_assign(3, 1);
  ASSERT_TRUE(send(m, 3, FrameType::Data, "first"));  // leg 1's queue is full
  auto abandoned = rt::block_on(rt::timeout(
      30ms, send_to_network(m, OutboundFrame{.stream_id = 3, .frame_type = FrameType::Data, .payload = bytes("second")})));
  EXPECT_FALSE(abandoned) << "the second frame found room";
  // The writer writes the first frame and takes its bytes off.
  auto written = legs.at(1).data.try_recv();
  ASSERT_TRUE(written);
  auto stats = lookup_leg(*m.legs, 1)->stats;
  sub_queued_bytes(*stats, written->payload.size());
  EXPECT_EQ(stats->queued_bytes.load(), 0u);
  EXPECT_EQ(stats->queued_since.load(), 0u);
  std::this_thread::sleep_for(20ms);  // a leftover queued-since time would age into the score's cap by now
  std::map<uint32_t, int> placed;
  for (uint32_t s = 101; s < 141; s += 2) {
    ASSERT_TRUE(send(m, s, FrameType::Data));
    auto leg = which_leg(legs, false);
    ASSERT_TRUE(leg);
    ++placed[*leg];
    sub_queued_bytes(*lookup_leg(*m.legs, *leg)->stats, 1);  // written at once
  }
  EXPECT_EQ(placed[1], 10);
  EXPECT_EQ(placed[2], 10);
}

// The peer's finished Close ends only the peer's direction. The stream's own
// Data still goes on the leg it is pinned to (a plain session keeps a
// stream's order by that alone), however much cheaper another leg has become,
// and is held at the window the peer grants: on the client and on a node
// alike. Only the stream's release (close_stream) drops both and, on a node,
// writes its summary, with every byte it sent.
TEST(SendPath, APeerFinishedStreamKeepsItsLegAndWindowUntilReleased) {
  (void)legpair::captured_log();
  struct Row {
    const char* name;
    bool node;
  } rows[] = {{"client stream", false}, {"node stream", true}};
  static int sessions = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    MuxerTimings t = quick();
    t.send.credit_recheck = 1s;
    t.send.credit_probe = 600'000ms;  // held at the window until the grant
    const std::string session = "finished-" + std::to_string(++sessions);
    Muxer m = create_muxer(session, t);
    std::map<uint32_t, HeldLeg> legs;
    legs.emplace(1, add_leg(m, 1));
    legs.emplace(2, add_leg(m, 2));
    constexpr uint32_t kId = 5;
    auto [tx, rx] = rt::channel<Bytes>(4);
    if (r.node) {
      open_stream(m, kId, std::move(tx), kNodeBacklogBudget);
      start_stream_trace(m, kId, false, 0, false);
    } else {
      register_stream(m, kId, std::move(tx));
    }
    const std::string summary_key = "tunnel stream closed\",\"session\":\"" + session + "\",\"stream_id\":5,";
    ASSERT_TRUE(send(m, kId, FrameType::Data, "abcd"));
    const auto pinned = which_leg(legs, false);
    ASSERT_TRUE(pinned);
    const uint32_t other = *pinned == 1 ? 2 : 1;
    lookup_leg(*m.legs, *pinned)->stats->rtt_ms = 1000;
    lookup_leg(*m.legs, other)->stats->rtt_ms = 1;
    auto credit = *m.credits->get(kId);
    ASSERT_TRUE(apply_credit_grant(*credit, 8, wall_ms()));  // room for 4 bytes more

    // The peer's finished Close as the dispatch marks it: the drainer ends
    // the stream's inbound direction and takes it out of the stream table.
    auto backlog = m.streams->get(kId)->backlog;
    backlog->peer_closed = 1;
    backlog->notifier.notify_one();
    ASSERT_TRUE(eventually([&] { return !m.streams->contains(kId); }));

    ASSERT_TRUE(send(m, kId, FrameType::Data, "efgh"));
    EXPECT_EQ(which_leg(legs, false), pinned) << "the stream's next frame took another leg";
    auto held = rt::spawn(
        send_to_network(m, OutboundFrame{.stream_id = kId, .frame_type = FrameType::Data, .payload = bytes("ijkl")}));
    EXPECT_FALSE(eventually([&] { return held.is_finished(); }, 300ms)) << "sent past the peer's window";
    ASSERT_TRUE(apply_credit_grant(*credit, 12, wall_ms()));
    ASSERT_TRUE(eventually([&] { return held.is_finished(); }));
    EXPECT_EQ(which_leg(legs, false), pinned);
    EXPECT_EQ(legpair::count_log_lines(summary_key), 0u) << "summary written before the stream ended";

    close_stream(m, kId);
    EXPECT_TRUE(credit->closed.load());
    EXPECT_FALSE(m.credits->contains(kId));
    EXPECT_FALSE(m.stream_legs->contains(kId));
    if (r.node) {
      ASSERT_EQ(legpair::count_log_lines(summary_key), 1u);
      const std::string line = legpair::last_log_line(summary_key);
      EXPECT_NE(line.find("\"down_bytes\":12,"), std::string::npos) << line;
      EXPECT_NE(line.find(fmt::format("\"leg\":{},", *pinned)), std::string::npos) << line;
    }
  }
}

// --- credit gate ---

struct GateFixture {
  Muxer m;
  HeldLeg leg;
  std::shared_ptr<CreditRecord> credit;
  explicit GateFixture(MuxerTimings t = quick()) : m(create_muxer("s", t)), leg(add_leg(m, 1, 64)) {
    auto [tx, rx] = rt::channel<Bytes>(4);
    keep_rx = std::move(rx);
    register_stream(m, 3, std::move(tx));
    credit = *m.credits->get(3);
  }
  rt::Receiver<Bytes> keep_rx;
  rt::JoinHandle<std::expected<void, TunnelError>> send_async(FrameType t = FrameType::Data) {
    return rt::spawn(send_to_network(m, OutboundFrame{.stream_id = 3, .frame_type = t, .payload = bytes("0123456789")}));
  }
};

TEST(CreditGate, UnlimitedWindowNeverWaits) {
  GateFixture f;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(f.m, 3, FrameType::Data, "0123456789"));
  EXPECT_EQ(f.credit->sent.load(), 200u);
  EXPECT_EQ(f.credit->stalls.load(), 0u);
}

TEST(CreditGate, HeldAtTheWindowUntilAGrantWakesIt) {
  (void)legpair::captured_log();
  MuxerTimings t = quick();
  t.send.credit_recheck = 1s;
  // The stall warning comes at once and no probe does: the warning says the
  // send is held at the gate before the grant comes.
  t.send.credit_warn = 0ms;
  t.send.credit_probe = 600'000ms;
  GateFixture f(t);
  f.credit->window = 0;
  f.credit->last_grant_ms = wall_ms();
  const size_t warns_before = legpair::count_log_lines("credit stall: peer is not granting window");
  auto h = f.send_async();
  ASSERT_TRUE(eventually([&] {
    return legpair::count_log_lines("credit stall: peer is not granting window") > warns_before;
  }));
  EXPECT_FALSE(h.is_finished());
  const auto granted_at = rt::Clock::now();
  ASSERT_TRUE(apply_credit_grant(*f.credit, 100, wall_ms()));
  ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
  // Woken by the grant, not by the next re-check.
  EXPECT_LT(rt::Clock::now() - granted_at, 500ms);
  EXPECT_EQ(f.credit->stalls.load(), 1u);
  EXPECT_EQ(f.credit->window.load(), 100);
}

TEST(CreditGate, WarnsOnceThenProbesWithPerStreamSpacing) {
  (void)legpair::captured_log();
  // The probe check comes first: a wide gap between warning and probe keeps
  // a late re-check on a loaded machine from skipping the warning.
  MuxerTimings t = quick();
  t.send.credit_probe = 400ms;
  GateFixture f(t);
  f.credit->window = 0;
  f.credit->last_grant_ms = wall_ms();
  const size_t warns_before = legpair::count_log_lines("credit stall: peer is not granting window");
  const size_t probes_before = legpair::count_log_lines("credit window closed: probing with one chunk");
  const auto start = rt::Clock::now();
  auto first = f.send_async();
  ASSERT_TRUE(eventually([&] { return first.is_finished(); }));
  const auto first_done = rt::Clock::now();
  EXPECT_GE(first_done - start, 400ms);  // the probe waits out the probe span
  EXPECT_EQ(legpair::count_log_lines("credit stall: peer is not granting window"), warns_before + 1);
  EXPECT_EQ(legpair::count_log_lines("credit window closed: probing with one chunk"), probes_before + 1);
  EXPECT_EQ(f.credit->stalls.load(), 1u);
  // The next blocked frame waits out the spacing since the last probe.
  auto second = f.send_async();
  // Watched for most of the spacing, not a fixed nap.
  const auto spacing_left = std::chrono::duration_cast<std::chrono::milliseconds>(first_done + 300ms - rt::Clock::now());
  EXPECT_FALSE(eventually([&] { return second.is_finished(); }, std::max(spacing_left, 1ms)));
  ASSERT_TRUE(eventually([&] { return second.is_finished(); }));
  EXPECT_GE(rt::Clock::now() - first_done, 400ms);
  EXPECT_EQ(f.credit->stalls.load(), 2u);
}

TEST(CreditGate, OldGrantEscapesWithoutStallAndClosedRecordNeverBlocks) {
  GateFixture f;
  f.credit->window = 0;
  f.credit->last_grant_ms = wall_ms() - 600'000;
  ASSERT_TRUE(send(f.m, 3, FrameType::Data, "0123456789"));
  EXPECT_EQ(f.credit->stalls.load(), 0u);
  EXPECT_EQ(f.credit->stall_ms_total.load(), 0u);
  f.credit->last_grant_ms = wall_ms();
  f.credit->closed = true;
  ASSERT_TRUE(send(f.m, 3, FrameType::Data, "0123456789"));
  EXPECT_EQ(f.credit->stalls.load(), 0u);
}

// A sender that waited at the window until the escape opened it has stalled:
// the wait is recorded like one that ends with a grant or a probe. The
// escape counts from the grant and the stall from the gate's first look, so
// the escape is long enough that a sender starting late on a loaded machine
// still waits well over the 100 ms asked.
TEST(CreditGate, StallThatEndsByTheEscapeIsRecorded) {
  MuxerTimings t = quick();
  t.send.credit_probe = 60s;
  t.send.credit_escape = 1s;
  GateFixture f(t);
  f.credit->window = 0;
  f.credit->last_grant_ms = wall_ms();
  ASSERT_TRUE(send(f.m, 3, FrameType::Data, "0123456789"));
  EXPECT_EQ(f.credit->stalls.load(), 1u);
  EXPECT_GE(f.credit->stall_ms_total.load(), 100u);
  EXPECT_EQ(f.credit->sent.load(), 10u);
}

TEST(CreditGate, UdpDataIsCountedNotHeld) {
  GateFixture f;
  f.credit->window = 0;
  f.credit->last_grant_ms = wall_ms();
  ASSERT_TRUE(send(f.m, 3, FrameType::UdpData, "0123456789"));
  EXPECT_EQ(f.credit->udp_sent.load(), 10u);
  EXPECT_EQ(f.credit->sent.load(), 0u);
  EXPECT_NE(f.credit->first_send_ms.load(), 0u);
  EXPECT_EQ(f.credit->stalls.load(), 0u);
}

TEST(CreditGate, GrantsRaiseTheLimitAcrossTheWrap) {
  CreditRecord c;
  const struct { int64_t before; uint32_t offset; bool raised; int64_t after; } cases[] = {
      {-1, 1000, true, 1000},
      {1000, 1000, false, 1000},                        // equal: stale
      {1000, 999, false, 1000},                         // lower: stale
      {0xFFFFFF00, 0x10, true, 0x100000010},            // wrapped past 2^32
      {0x100000010, 0x20, true, 0x100000020},
  };
  for (const auto& k : cases) {
    c.window = k.before;
    EXPECT_EQ(apply_credit_grant(c, k.offset, 5), k.raised) << k.before << " " << k.offset;
    EXPECT_EQ(c.window.load(), k.after) << k.before << " " << k.offset;
  }
}

}  // namespace
}  // namespace qv::net
