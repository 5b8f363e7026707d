// The engine loop: per-pass bounds and order, the held packet, egress order
// and room, the watchdog, sweep and SYN-memory rules at their boundaries, the
// idle wait, the periodic lines, and every exit (with the TUN tasks finished).

#include "client/net/engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/rt/rt.h"
#include "client/net/engine_state.h"
#include "client/net/test_log.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/test_util.h"
#include "netstack/iface/iface_test_util.h"
#include "platform/tun/fake_wintun.h"
#include "tools/log/log.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using net::EngineCommand;
using tun::TunInPacket;
using tun::TunPacket;

// A packet with a number in its payload, so that order can be checked.
TunPacket numbered(uint16_t n) {
  const uint8_t payload[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  return vastrel::test::udp_packet(vastrel::test::ip("10.0.0.1"), 40000, vastrel::test::ip("198.18.0.1"), 9,
                                   payload);
}
uint16_t number_of(std::span<const uint8_t> p) { return static_cast<uint16_t>((p[p.size() - 2] << 8) | p.back()); }

// Records what the loop hands the flow side; can stand in for a stack that
// does not drain its receive queue, and for the connection manager's ICMP errors.
class RecordingFlows final : public EngineFlows {
 public:
  // Read by the test while a running loop writes them: under `mu`.
  std::vector<uint64_t> events;
  std::vector<uint16_t> classified;
  std::vector<const uint8_t*> classified_at;  // where each classified packet's bytes lay
  mutable std::mutex mu;
  size_t polls = 0;
  bool fill_rx_queue = false;
  size_t icmp_replies_per_poll = 0;
  std::atomic<int> emit_from_stack{-1};  // a packet number the stack "sends" at the next poll
  std::atomic<bool> awaiting{false};     // a flow waits for room that frees without a wake

  std::vector<uint16_t> classified_copy() const {
    std::lock_guard lk(mu);
    return classified;
  }
  std::vector<uint64_t> events_copy() const {
    std::lock_guard lk(mu);
    return events;
  }

  bool retry_pending_downloads(Engine&) override { return false; }
  void handle_event(Engine&, EngineCommand ev) override {
    std::lock_guard lk(mu);
    events.push_back(ev.connection_id);
  }
  void classify_ingress_packet(Engine& e, std::span<const uint8_t> p) override {
    {
      std::lock_guard lk(mu);
      classified.push_back(number_of(p));
      classified_at.push_back(p.data());
    }
    while (fill_rx_queue && e.device.rx_queue().size() < e.device.rx_limit()) e.device.rx_queue().push(numbered(0));
  }
  void poll_connection_manager(Engine& e, vastrel::Instant) override {
    ++polls;
    for (size_t i = 0; i < icmp_replies_per_poll; ++i) e.conn_mgr.icmp_replies.push_back(numbered(1000));
    icmp_replies_per_poll = 0;
    if (const int n = emit_from_stack.exchange(-1); n >= 0)
      vastrel::push_packet(e.device.tx_queue(), numbered(static_cast<uint16_t>(n)));
  }
  size_t held_download_bytes(vastrel::SocketHandle) const override { return 0; }
  DownloadPipeStats download_pipe_stats() const override { return {}; }
  bool awaiting_room() const override { return awaiting.load(); }
};

class EngineLoopTest : public ::testing::Test {
 public:
  void SetUp() override {
    net::init_global_from_mtu(1380);
    logs_.take();
  }
  // An engine whose queues the test holds the other ends of.
  void make(bool with_muxer, size_t tun_out_room = tun::kTunOutCapacity, size_t events_room = 512) {
    EngineParts parts;
    parts.socket_factory = make_socket_factory(net::global_network_config());
    if (with_muxer) parts.multiplexer = muxer_;
    auto [ev_tx, ev_rx] = rt::channel<EngineCommand>(events_room);
    events_tx_ = ev_tx;
    parts.events = std::move(ev_rx);
    auto [cmd_tx, cmd_rx] = rt::channel<EngineCommand>(16);
    parts.commands = cmd_tx;
    commands_rx_ = std::move(cmd_rx);
    engine_ = std::make_unique<Engine>(std::move(parts));
    auto f = std::make_unique<RecordingFlows>();
    flows_ = f.get();
    engine_->flows = std::move(f);
    auto [in_tx, in_rx] = rt::channel<TunInPacket>(tun::kTunInCapacity);
    tun_in_tx_ = in_tx;
    auto [out_tx, out_rx] = rt::channel<TunPacket>(tun_out_room);
    tun_out_rx_ = std::move(out_rx);
    auto [w_tx, w_rx] = rt::oneshot<std::string>();
    writer_tx_.emplace(std::move(w_tx));
    pool_ = std::make_shared<tun::BufferPool>();
    loop_ = std::make_unique<EngineLoop>(*engine_, std::move(in_rx), std::move(out_tx), std::move(w_rx), timings_,
                                         pool_);
  }
  void send_events(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      EngineCommand ev;
      ev.connection_id = i;
      ev.kind = net::CommandKind::Data;
      ASSERT_TRUE(events_tx_.try_send(std::move(ev)));
    }
  }
  std::vector<uint16_t> drain_tun_out() {
    std::vector<uint16_t> out;
    while (auto p = tun_out_rx_.try_recv()) out.push_back(number_of(*p));
    return out;
  }

  testing::LogCapture& logs_ = testing::LogCapture::get();
  net::Muxer muxer_ =
      rt::block_on([]() -> asio::awaitable<net::Muxer> { co_return net::create_muxer("m", net::testing::fast_timings()); }());
  EngineLoopTimings timings_{};
  std::unique_ptr<Engine> engine_;
  RecordingFlows* flows_ = nullptr;
  rt::Sender<EngineCommand> events_tx_;
  rt::Receiver<EngineCommand> commands_rx_;
  rt::Sender<TunInPacket> tun_in_tx_;
  rt::Receiver<TunPacket> tun_out_rx_;
  std::optional<rt::OneshotSender<std::string>> writer_tx_;
  std::unique_ptr<EngineLoop> loop_;
  tun::BufferPoolPtr pool_;
};

TEST_F(EngineLoopTest, APassTakes250EventsAnd32PacketsAndCountsWhatEntersTheStack) {
  make(false);
  send_events(300);
  for (uint16_t i = 0; i < 40; ++i) ASSERT_TRUE(tun_in_tx_.try_send(numbered(i)));
  const auto before = traffic_counters().tx_packets.load();

  auto r = loop_->run_pass();
  EXPECT_FALSE(r.exit);
  EXPECT_TRUE(r.did_work);
  EXPECT_EQ(flows_->events.size(), 250u);
  EXPECT_EQ(flows_->classified.size(), 32u);
  EXPECT_EQ(engine_->traffic.tx_packets, 32u);
  EXPECT_EQ(engine_->traffic.tx_bytes, 32u * numbered(0).size());
  EXPECT_GE(traffic_counters().tx_packets.load() - before, 32u);

  loop_->run_pass();
  EXPECT_EQ(flows_->events.size(), 300u);
  ASSERT_EQ(flows_->classified.size(), 40u);
  for (uint16_t i = 0; i < 40; ++i) EXPECT_EQ(flows_->classified[i], i);
  EXPECT_EQ(flows_->events[299], 299u);

  // Nothing waiting: no work, and the wait says go on.
  EXPECT_FALSE(loop_->run_pass().did_work);
}

// The reader's buffer is the stack's packet: the classifier reads the bytes
// where the reader put them, and once the stack is done the buffer goes back
// to the reader's pool. A small buffer is not kept.
TEST_F(EngineLoopTest, TheReadersBufferIsTheStacksPacketAndComesBackToThePool) {
  make(false);
  engine_->iface.set_any_ip(true);
  TunPacket big;
  big.reserve(tun::kReaderBufferRoom);
  const TunPacket udp = numbered(5);
  big.assign(udp.begin(), udp.end());
  const uint8_t* at = big.data();
  ASSERT_TRUE(tun_in_tx_.try_send(TunInPacket(std::move(big))));
  ASSERT_TRUE(tun_in_tx_.try_send(TunInPacket(numbered(6))));
  loop_->run_pass();
  ASSERT_EQ(flows_->classified, (std::vector<uint16_t>{5, 6}));
  EXPECT_EQ(flows_->classified_at[0], at) << "classified where it was read, not in a copy";
  EXPECT_TRUE(engine_->device.rx_queue().empty()) << "the stack took both";
  ASSERT_EQ(pool_->size(), 1u) << "only the large buffer is kept";
  EXPECT_EQ(pool_->take().data(), at);
}

// The adapter's checksum mark enters the stack with its packet: a marked
// packet's UDP sum is not checked again (not even a wrong one), an unmarked
// packet's is, and a wrong sum then drops it.
TEST_F(EngineLoopTest, TheAdaptersChecksumMarkReachesTheStack) {
  make(false);
  engine_->iface.set_any_ip(true);  // as the engine task sets it
  struct Case {
    const char* name;
    bool marked, corrupt;
    uint64_t trusted, malformed;
  };
  for (const Case& c : {Case{"marked, wrong sum", true, true, 1, 0}, Case{"unmarked, wrong sum", false, true, 0, 1},
                        Case{"unmarked", false, false, 0, 0}, Case{"marked", true, false, 1, 0}}) {
    SCOPED_TRACE(c.name);
    const vastrel::InterfaceStats before = engine_->iface.stats();
    TunPacket p = numbered(1);
    if (c.corrupt) p.back() ^= 0x01;  // the payload changed under its old sum
    ASSERT_TRUE(tun_in_tx_.try_send(TunInPacket(std::move(p), c.marked)));
    loop_->run_pass();
    const vastrel::InterfaceStats after = engine_->iface.stats();
    EXPECT_EQ(after.rx_checksum_trusted - before.rx_checksum_trusted, c.trusted);
    EXPECT_EQ(after.rx_malformed - before.rx_malformed, c.malformed);
  }
}

TEST_F(EngineLoopTest, AStackThatCannotDrainStopsIngressWithNothingLostOrReordered) {
  // The stack takes no packet while its transmit queue is full, and that
  // queue cannot drain while the writer's channel has no room.
  make(false, /*tun_out_room=*/1);
  // One more than the limit: the first pass moves one into the writer's channel.
  while (engine_->device.tx_queue().size() <= engine_->device.tx_limit())
    vastrel::push_packet(engine_->device.tx_queue(), numbered(900));
  for (int i = 0; i < 50; ++i) engine_->device.rx_queue().push(numbered(800));
  for (uint16_t i = 0; i < 100; ++i) ASSERT_TRUE(tun_in_tx_.try_send(numbered(i)));

  for (int pass = 0; pass < 5; ++pass) loop_->run_pass();
  EXPECT_EQ(engine_->device.rx_queue().size(), engine_->device.rx_limit());
  ASSERT_LT(flows_->classified.size(), 100u);
  const size_t taken = flows_->classified.size();
  EXPECT_EQ(tun_in_tx_.len(), 100u - taken) << "the rest waits in the reader's channel";
  // With the stack's queue at its limit the wait leaves the packets alone.
  EXPECT_TRUE(rt::block_on(loop_->wait()));
  EXPECT_EQ(tun_in_tx_.len(), 100u - taken);
  EXPECT_EQ(logs_.count("vastrel RX queue filled during TUN ingress"), 0u) << "the guard keeps packets out, none is refused";

  // The adapter takes the stack's packets again: the rest follows, in order.
  for (int pass = 0; pass < 400 && flows_->classified.size() < 100; ++pass) {
    loop_->run_pass();
    while (tun_out_rx_.try_recv()) {
    }
  }
  ASSERT_EQ(flows_->classified.size(), 100u);
  for (uint16_t i = 0; i < 100; ++i) EXPECT_EQ(flows_->classified[i], i);
}

TEST_F(EngineLoopTest, EgressSendsTheStacksPacketsBeforeIcmpAndOnlyIntoFreeSlots) {
  make(false, /*tun_out_room=*/4);
  for (uint16_t i = 1; i <= 3; ++i) vastrel::push_packet(engine_->device.tx_queue(), numbered(i));
  flows_->icmp_replies_per_poll = 70;
  const auto rx_before = traffic_counters().rx_packets.load();
  loop_->run_pass();
  EXPECT_EQ(engine_->icmp_outbound.size(), 63u) << "64 kept, one of them sent";
  EXPECT_EQ(drain_tun_out(), (std::vector<uint16_t>{1, 2, 3, 1000}));
  EXPECT_EQ(engine_->traffic.rx_packets, 4u);
  EXPECT_GE(traffic_counters().rx_packets.load() - rx_before, 4u);
  loop_->run_pass();
  EXPECT_EQ(drain_tun_out().size(), 4u);
  EXPECT_EQ(engine_->icmp_outbound.size(), 59u);
}

TEST(EngineLoopRules, LegWatchdog) {
  const EngineLoopTimings t{};
  const auto t0 = SteadyClock::time_point{} + 1000s;
  const uint64_t m0 = 10'000'000;  // monotonic ms at t0
  struct Step {
    int at_ms;
    size_t legs;
    uint64_t reset_ms;  // 0: never
    bool trips;
  };
  struct Case {
    const char* name;
    bool has_muxer;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"legs keep it quiet", true, {{0, 2, 0, false}, {100'000, 2, 0, false}, {1'000'000, 1, 0, false}}},
      {"no muxer never trips", false, {{0, 0, 0, false}, {31'000, 0, 0, false}, {1'000'000, 0, 0, false}}},
      {"30 s after the last pass with legs",
       true,
       {{0, 1, 0, false}, {10'000, 0, 0, false}, {29'999, 0, 0, false}, {30'000, 0, 0, true}}},
      {"a network reset gives 90 s of grace, then 30 s",
       true,
       {{0, 1, 0, false}, {1'000, 0, m0 + 1000, false}, {60'000, 0, m0 + 1000, false},
        {90'999, 0, m0 + 1000, false}, {91'000, 0, m0 + 1000, false}, {120'998, 0, m0 + 1000, false},
        {120'999, 0, m0 + 1000, true}}},
      {"an old reset is no grace",
       true,
       {{0, 0, m0 - 95'000, false}, {29'999, 0, m0 - 95'000, false}, {30'000, 0, m0 - 95'000, true}}},
      {"a reset time ahead of the clock counts as just now",
       true,
       {{0, 0, m0 + 5000, false}, {60'000, 0, m0 + 5000, false}}},
  };
  for (const auto& c : cases) {
    auto deadline = t0 + t.watchdog;
    for (const auto& s : c.steps) {
      const LegWatch w{c.has_muxer, s.legs, s.reset_ms};
      EXPECT_EQ(leg_watchdog_trips(w, t0 + std::chrono::milliseconds(s.at_ms), m0 + uint64_t(s.at_ms), deadline, t),
                s.trips)
          << c.name << " at " << s.at_ms << " ms";
    }
  }
}

TEST(EngineLoopRules, IdleSweepAndSynMemoryAtTheirBoundaries) {
  testing::LogCapture& logs = testing::LogCapture::get();
  logs.take();
  net::init_global_from_mtu(1380);
  auto factory = make_socket_factory(net::global_network_config());
  vastrel::SocketSet sockets = factory->build_socket_set(2);
  SessionTracker tracker;
  while (sockets.size() < 7) sockets.add(factory->create_icmp_socket());
  const auto now = SteadyClock::now();
  tracker.record_activity(vastrel::SocketHandle{5}, now - 121s);
  tracker.record_activity(vastrel::SocketHandle{6}, now - 120s);
  sweep_idle_sockets(tracker, sockets, now, EngineLoopTimings{}.idle_sweep);
  EXPECT_EQ(logs.count("🧹 Sweeping idle ghost socket: SocketHandle(5)"), 1u);
  EXPECT_EQ(logs.count("Sweeping idle ghost socket: SocketHandle(6)"), 0u) << "exactly 120 s is not idle enough";
  tracker.remove_marked(sockets);
  EXPECT_EQ(sockets.size(), 6u);
  EXPECT_FALSE(tracker.activity().count(vastrel::SocketHandle{5}));
  EXPECT_TRUE(tracker.activity().count(vastrel::SocketHandle{6}));

  RecentSyns syns;
  const FlowKey old{1, 443, vastrel::IpAddress::parse("10.0.0.1"), vastrel::IpAddress::parse("198.18.0.1")};
  const FlowKey young{2, 443, vastrel::IpAddress::parse("10.0.0.1"), vastrel::IpAddress::parse("198.18.0.1")};
  syns.insert_or_assign(old, now - 20s);
  syns.insert_or_assign(young, now - 19'999ms);
  expire_recent_syns(syns, now, EngineLoopTimings{}.recent_syn_ttl);
  EXPECT_FALSE(syns.contains(old)) << "20 s old is expired";
  EXPECT_TRUE(syns.contains(young));
}

TEST(EngineLoopRules, IdleWait) {
  const std::chrono::microseconds max = EngineLoopTimings{}.max_wait;
  const std::chrono::microseconds ceiling = 1s;
  using vastrel::Instant;
  using vastrel::PollAt;
  const Instant polled = Instant::from_micros(10'000);
  const Instant now = Instant::from_micros(10'100);
  struct Case {
    PollAt next;
    std::chrono::microseconds wait;
    const char* what;
  };
  for (const Case& c : {
           Case{PollAt::at(Instant::from_micros(1'510'100)), 1s, "a timer 1.5 s away: the ceiling"},
           Case{PollAt::at(Instant::from_micros(610'100)), 600ms, "a timer 600 ms away"},
           Case{PollAt::at(Instant::from_micros(10'600)), 500us, "a timer 500 us away"},
           Case{PollAt::at(now), 0us, "due now, after the pass polled"},
           Case{PollAt::at(Instant::from_micros(10'050)), 0us, "passed since the pass polled"},
           Case{PollAt::ingress(), 1s, "no timer: until a packet or an event, at most the ceiling"},
           // The pass polled with these due and could not act on them.
           Case{PollAt::now(), 2ms, "wanted at once and not served"},
           Case{PollAt::at(polled), 2ms, "due at the pass's poll"},
           Case{PollAt::at(Instant::from_micros(9'000)), 2ms, "overdue before the pass's poll"},
       }) {
    EXPECT_EQ(idle_wait(c.next, now, polled, max, ceiling), c.wait) << c.what;
  }
}

std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST_F(EngineLoopTest, SnapshotsTakeFourEventsAPassEachKindOnceASecondIntoABoundedOutbox) {
  make(true);
  auto [diag_tx, diag_rx] = rt::unbounded_channel<net::DiagnosticsEvent>();
  engine_->diagnostics = std::move(diag_rx);
  for (net::DiagnosticsEvent ev : std::vector<net::DiagnosticsEvent>{
           net::diag::LegDisconnected{1, 20, "reset"}, net::diag::LegDisconnected{2, 20, "reset"},
           net::diag::UploadFailed{5, "closed"}, net::diag::LegDisconnected{3, 20, "reset"},
           net::diag::LegReconnecting{1, 2}})
    ASSERT_TRUE(diag_tx.send(std::move(ev)));
  loop_->run_pass();
  ASSERT_EQ(engine_->diag_outbox.size(), 2u) << "four taken, two of one kind within a second";
  EXPECT_NE(text_of(engine_->diag_outbox[0]).find(R"("trigger":{"kind":"leg_disconnected","leg_id":1,)"), std::string::npos);
  EXPECT_NE(text_of(engine_->diag_outbox[1]).find(R"("trigger":{"kind":"upload_failed","stream_id":5,)"), std::string::npos);
  loop_->run_pass();
  ASSERT_EQ(engine_->diag_outbox.size(), 3u) << "the fifth in the next pass";
  const std::string last = text_of(engine_->diag_outbox[2]);
  EXPECT_NE(last.find(R"("kind":"leg_reconnecting")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("session_count":1)"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("tun_rx_channel_free":0)"), std::string::npos) << last;

  // Without a leg nothing is sent; a full outbox drops its oldest.
  rt::block_on(loop_->send_diag_frames());
  EXPECT_EQ(engine_->diag_outbox.size(), 3u);
  engine_->diag_outbox.clear();
  for (int i = 0; i < 128; ++i) engine_->diag_outbox.push_back(Bytes::copy_from(std::string_view(std::to_string(i))));
  ASSERT_TRUE(diag_tx.send(net::diag::TunnelWriteStuck{1, 3}));
  loop_->run_pass();
  ASSERT_EQ(engine_->diag_outbox.size(), 128u);
  EXPECT_EQ(text_of(engine_->diag_outbox.front()), "1");
  EXPECT_NE(text_of(engine_->diag_outbox.back()).find("tunnel_write_stuck"), std::string::npos);
}

TEST_F(EngineLoopTest, ASnapshotWithoutAMultiplexerShowsAnEmptyTunnel) {
  make(false);
  auto [diag_tx, diag_rx] = rt::unbounded_channel<net::DiagnosticsEvent>();
  engine_->diagnostics = std::move(diag_rx);
  ASSERT_TRUE(diag_tx.send(net::diag::Heartbeat{}));
  loop_->run_pass();
  ASSERT_EQ(engine_->diag_outbox.size(), 1u);
  const std::string json = text_of(engine_->diag_outbox[0]);
  EXPECT_NE(json.find(R"("tunnel":{"global_min_rtt_ms":0,"active_legs":[],"total_streams":0,"session_count":0})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("device_tx_queue_depth":0)"), std::string::npos) << json;
}

TEST_F(EngineLoopTest, FatalFlagAndWatchdogEndTheLoop) {
  make(true);
  EXPECT_FALSE(loop_->run_pass().exit) << "a fresh watchdog has 30 s";
  net::mark_session_over(muxer_);
  EXPECT_TRUE(loop_->run_pass().exit);
  EXPECT_EQ(logs_.count("Session marked fatal (server rejected auth token) — shutting down engine"), 1u);

  muxer_ = rt::block_on([]() -> asio::awaitable<net::Muxer> { co_return net::create_muxer("w", net::testing::fast_timings()); }());
  timings_.watchdog = 40ms;
  timings_.idle_ceiling = 1h;  // the armed watchdog's own deadline ends the wait
  timings_.stats_interval = 1h;
  make(true);
  auto running = rt::timeout(30s, loop_->run());
  ASSERT_TRUE(rt::block_on(std::move(running))) << "the idle loop slept past the watchdog";
  EXPECT_EQ(logs_.count("Туннель без живых ног дольше 40ms — сессия признана мёртвой"), 1u);
}

TEST_F(EngineLoopTest, SweepRunsInThePassAndTheStackIsPolledEachCycle) {
  timings_.idle_sweep = 50ms;
  make(false);
  const auto h = engine_->sockets.add(engine_->socket_factory->create_icmp_socket());
  engine_->conn_mgr.tracker.record_activity(h, SteadyClock::now() - 51ms);
  const FlowKey k{1, 443, vastrel::IpAddress::parse("10.0.0.1"), vastrel::IpAddress::parse("198.18.0.1")};
  engine_->conn_mgr.recent_syns->insert_or_assign(k, SteadyClock::now() - 20s);
  const size_t before = engine_->sockets.size();
  loop_->run_pass();
  EXPECT_EQ(engine_->sockets.size(), before - 1);
  EXPECT_EQ(logs_.count("🧹 Sweeping idle ghost socket: " + h.debug_string()), 1u);
  EXPECT_FALSE(engine_->conn_mgr.recent_syns->contains(k));
  EXPECT_GE(flows_->polls, 1u);
}

TEST_F(EngineLoopTest, PeriodicLinesOnlyWhileInfoIsOn) {
  timings_.stats_interval = 0ms;
  make(false);
  engine_->traffic.sampled_at -= 2s;
  engine_->traffic.tx_bytes = 2 * 1048576;
  const auto sampled = engine_->traffic.sampled_at;
  log::logger().set_log_level("warn");
  loop_->run_pass();
  log::logger().set_log_level("trace");
  EXPECT_EQ(logs_.count("TunDevice Traffic:"), 0u);
  EXPECT_EQ(engine_->traffic.sampled_at, sampled) << "no sample while INFO is off";

  loop_->run_pass();
  EXPECT_EQ(logs_.count("TunDevice Traffic: ↓ 0.00 MB (0 pkts) | ↑ 2.00 MB (0 pkts) | Speed: ↓0.00 MB/s, ↑"), 1u);
  EXPECT_EQ(logs_.count("📥 Download pipe: pending_sockets=0 pending_frames=0 worst_backlog=0 | dispatched=0 "
                        "recv_closed=0 stuck_dropped=0 | tun_tx_free=256"),
            1u);
  EXPECT_GT(engine_->traffic.tx_speed_mb_s, 0.0);
  EXPECT_LT(engine_->traffic.tx_speed_mb_s, 1.0) << "2 MiB over at least 2 s";
}

TEST_F(EngineLoopTest, WaitExits) {
  struct Case {
    const char* name;
    std::function<void(EngineLoopTest&)> act;
    const char* line;  // nullptr: exits without a line of its own
  };
  const std::vector<Case> cases = {
      {"writer failure", [](EngineLoopTest& t) { (void)std::move(*t.writer_tx_).send("send ring full"); },
       "TUN writer failed; stopping engine session"},
      {"writer gone", [](EngineLoopTest& t) { t.writer_tx_.reset(); },
       "TUN writer task stopped unexpectedly; stopping engine session"},
      {"reader gone", [](EngineLoopTest& t) { t.tun_in_tx_ = {}; }, nullptr},
      {"runtime loop gone", [](EngineLoopTest& t) { t.events_tx_ = {}; }, nullptr},
  };
  for (const auto& c : cases) {
    make(false);
    logs_.take();
    c.act(*this);
    rt::block_on(loop_->run());
    auto lines = logs_.take();
    size_t errors = 0, wanted = 0;
    for (const auto& l : lines) {
      errors += l.find("\"level\":\"ERROR\"") != std::string::npos;
      wanted += c.line && l.find(c.line) != std::string::npos;
    }
    EXPECT_EQ(wanted, c.line ? 1u : 0u) << c.name;
    EXPECT_EQ(errors, wanted) << c.name << ": only the exit's own line";
  }
}

// Under sustained load the loop never reaches its wait: the writer's end is
// seen in the pass itself, whatever else the pass has to do.
TEST_F(EngineLoopTest, ABusyPassSeesTheWritersEnd) {
  make(false);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(tun_in_tx_.try_send(tun::TunPacket(60, 0x45)));
  (void)std::move(*writer_tx_).send("send ring full");
  const auto pass = loop_->run_pass();
  EXPECT_TRUE(pass.exit);
  EXPECT_EQ(logs_.count("TUN writer failed; stopping engine session"), 1u);
}

TEST_F(EngineLoopTest, AWaitingLoopWakesForAPacketAndAnEvent) {
  timings_.idle_ceiling = 1h;  // only the packet and the event end the wait
  make(false);
  auto running = rt::spawn(loop_->run());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tun_in_tx_.try_send(numbered(7)));
  EngineCommand ev;
  ev.connection_id = 42;
  ASSERT_TRUE(events_tx_.try_send(std::move(ev)));
  for (int i = 0; i < 2500 && (flows_->classified_copy().empty() || flows_->events_copy().empty()); ++i)
    std::this_thread::sleep_for(2ms);
  events_tx_ = {};
  ASSERT_TRUE(rt::block_on(running.join()));
  EXPECT_EQ(flows_->classified, std::vector<uint16_t>{7});
  EXPECT_EQ(flows_->events, std::vector<uint64_t>{42});
}

// Packets the writer has no room for wake the waiting loop as soon as it
// takes one, however long the loop would otherwise sleep.
TEST_F(EngineLoopTest, AWaitingLoopWakesWhenTheWriterFreesASlot) {
  timings_.max_wait = std::chrono::microseconds(std::chrono::seconds(30));
  make(false, /*tun_out_room=*/1);
  for (uint16_t i = 1; i <= 3; ++i) vastrel::push_packet(engine_->device.tx_queue(), numbered(i));
  auto running = rt::spawn(loop_->run());
  std::vector<uint16_t> got;
  const auto deadline = SteadyClock::now() + 10s;
  while (got.size() < 3 && SteadyClock::now() < deadline) {
    if (auto p = tun_out_rx_.try_recv()) {
      got.push_back(number_of(*p));
      continue;
    }
    std::this_thread::sleep_for(1ms);
  }
  events_tx_ = {};
  ASSERT_TRUE(rt::block_on(running.join()));
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 2, 3}));
}

// A slot the writer frees between the pass and the wait is not lost: the
// wait goes round again at once instead of sleeping with packets held.
TEST_F(EngineLoopTest, ASlotFreedBeforeTheWaitIsNotMissed) {
  timings_.max_wait = std::chrono::microseconds(std::chrono::seconds(60));
  make(false, /*tun_out_room=*/1);
  for (uint16_t i = 1; i <= 2; ++i) vastrel::push_packet(engine_->device.tx_queue(), numbered(i));
  (void)loop_->run_pass();
  auto first = tun_out_rx_.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(number_of(*first), 1);
  auto waiting = rt::timeout(10s, loop_->wait());
  auto waited = rt::block_on(std::move(waiting));
  ASSERT_TRUE(waited) << "the loop slept with a free slot and a packet held";
  EXPECT_TRUE(*waited);
  (void)loop_->run_pass();
  auto second = tun_out_rx_.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(number_of(*second), 2);
}

// With nothing to do the loop sleeps until the stack's own timer: the SYN of
// a connection nobody answers goes out again when its 1 s retransmission
// timer fires, and in that second the loop passes a few times, not the 500
// of a 2 ms poll.
TEST_F(EngineLoopTest, AnIdleLoopSleepsUntilTheStacksNextTimer) {
  timings_.idle_ceiling = 1h;  // only the stack's timer, a packet or an event ends a wait
  timings_.stats_interval = 1h;
  make(false);
  engine_->iface.update_ip_addrs(
      [](vastrel::IpAddrList& l) { (void)l.push(vastrel::IpCidr(vastrel::test::ip("10.0.0.2"), 24)); });
  vastrel::TcpSocket s(vastrel::new_ring_buffer(4096), vastrel::new_ring_buffer(4096));
  vastrel::SocketContext cx = engine_->iface.context();
  ASSERT_TRUE(s.tcp_connect(cx, vastrel::IpEndpoint{vastrel::test::ip("10.0.0.9"), 80},
                            vastrel::IpEndpoint{vastrel::test::ip("10.0.0.2"), 50000}));
  engine_->sockets.add(std::move(s));
  auto running = rt::spawn(loop_->run());
  const auto next_syn = [&]() -> std::optional<TunPacket> {
    auto receiving = rt::timeout(30s, tun_out_rx_.recv());
    auto got = rt::block_on(std::move(receiving));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  };
  const auto first = next_syn();
  ASSERT_TRUE(first) << "the SYN goes out at the first pass";
  const auto sent_at = SteadyClock::now();
  const uint64_t passes_at_first = loop_->passes();
  const auto second = next_syn();
  ASSERT_TRUE(second) << "the retransmission timer woke the loop";
  const uint64_t passes_between = loop_->passes() - passes_at_first;
  EXPECT_GE(SteadyClock::now() - sent_at, 900ms) << "not before the timer";
  EXPECT_EQ(*second, *first) << "the same SYN again";
  EXPECT_LE(passes_between, 4u) << "the loop slept instead of polling";
  events_tx_ = {};
  ASSERT_TRUE(rt::block_on(running.join()));
}

// A flow that waits for room freed without a wake (its task draining the
// upload queue) keeps the loop looking after the short wait; once nothing
// waits, the loop goes back to sleep.
TEST_F(EngineLoopTest, AFlowAwaitingRoomIsLookedAtAgainWithoutAWake) {
  timings_.idle_ceiling = 1h;
  timings_.stats_interval = 1h;
  make(false);
  flows_->awaiting = true;
  auto running = rt::spawn(loop_->run());
  const auto deadline = SteadyClock::now() + 30s;
  while (loop_->passes() < 20 && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_GE(loop_->passes(), 20u) << "an idle loop with a flow awaiting room passes again and again";
  events_tx_ = {};
  ASSERT_TRUE(rt::block_on(running.join()));
}

class EngineRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::init_global_from_mtu(1380);
    tun::set_wintun_loader([f = fake_](std::string_view) -> std::expected<std::shared_ptr<platform::tun::Wintun>, std::string> {
      return f;
    });
    logs_.take();
  }
  void TearDown() override {
    tun::set_wintun_loader([](std::string_view lib) { return platform::tun::load_wintun(lib); });
  }
  testing::LogCapture& logs_ = testing::LogCapture::get();
  std::shared_ptr<platform::tun::FakeWintun> fake_ = std::make_shared<platform::tun::FakeWintun>();
};

TEST_F(EngineRunTest, PacketsThroughTheAdapterAndAWriterFailureEndsWithBothTasksFinished) {
  EngineConfig cfg;
  auto dev = tun::create_tun_device(cfg);
  ASSERT_TRUE(dev);
  EngineParts parts;
  parts.config = cfg;
  parts.tun = *dev;
  parts.socket_factory = make_socket_factory(net::global_network_config());
  auto [ev_tx, ev_rx] = rt::channel<EngineCommand>(16);
  parts.events = std::move(ev_rx);
  auto engine = std::make_unique<Engine>(std::move(parts));
  auto f = std::make_unique<RecordingFlows>();
  RecordingFlows* flows = f.get();
  engine->flows = std::move(f);
  dev->reset();

  auto running = rt::spawn(run_engine_loop(*engine));
  fake_->inject(numbered(3));
  for (int i = 0; i < 2500 && flows->classified_copy().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(logs_.count("Current routes: Routes { storage: [] }"), 1u);
  // A packet the stack sends reaches the adapter.
  flows->emit_from_stack = 4;
  ASSERT_TRUE(fake_->wait_sent(1, 10'000));
  EXPECT_EQ(number_of(fake_->sent().front()), 4u);
  // Then the send ring is full.
  fake_->set_failure(platform::tun::FakeWintun::Op::Allocate, platform::tun::WinError{111, "send ring full"});
  flows->emit_from_stack = 5;
  ASSERT_TRUE(rt::block_on(running.join()));
  EXPECT_EQ(flows->classified, std::vector<uint16_t>{3});
  EXPECT_EQ(logs_.count("TUN Writer failed to write packet; stopping"), 1u);
  EXPECT_EQ(logs_.count("TUN writer failed; stopping engine session"), 1u);
  // The tasks let go of their halves before the loop ended: the engine is the
  // last holder of the adapter.
  engine.reset();
  EXPECT_EQ(fake_->open_sessions(), 0);
  EXPECT_EQ(fake_->open_adapters(), 0);
}

}  // namespace
}  // namespace qv::client
