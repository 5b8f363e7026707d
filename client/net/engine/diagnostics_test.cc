// Diagnostics snapshots of the engine: one fully populated snapshot against
// its checked-in JSON, the traffic sample's speeds, the error object, and the
// Diag step: a failed send is retried first, and snapshots queued while no
// leg exists reach the test node on stream 0, oldest first, once a leg is back.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "client/net/engine/engine.h"
#include "client/net/stack_test_util.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"
#include "netstack/iface/iface_test_util.h"
#include "testing/node/client_rig.h"
#include "testing/node/node.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using net::testing::eventually;
using tun::TunInPacket;
using tun::TunPacket;

std::string diag_text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

net::Muxer new_muxer(std::string session_id) {
  return rt::block_on([](std::string s) -> asio::awaitable<net::Muxer> {
    co_return net::create_muxer(std::move(s), net::testing::fast_timings());
  }(std::move(session_id)));
}

// An engine with a loop around it whose TUN queues the test holds.
struct Rig {
  explicit Rig(std::optional<net::Muxer> m) {
    net::init_global_from_mtu(1380);
    EngineParts parts;
    parts.socket_factory = make_socket_factory(net::global_network_config());
    parts.multiplexer = std::move(m);
    auto [ev_tx, ev_rx] = rt::channel<net::EngineCommand>(16);
    events_tx = ev_tx;
    parts.events = std::move(ev_rx);
    auto [cmd_tx, cmd_rx] = rt::channel<net::EngineCommand>(16);
    parts.commands = cmd_tx;
    commands_rx = std::move(cmd_rx);
    engine = std::make_unique<Engine>(std::move(parts));
    auto [in_tx, in_rx] = rt::channel<TunInPacket>(tun::kTunInCapacity);
    tun_in_tx = in_tx;
    auto [out_tx, out_rx] = rt::channel<TunPacket>(tun::kTunOutCapacity);
    tun_out_rx = std::move(out_rx);
    auto [w_tx, w_rx] = rt::oneshot<std::string>();
    writer_tx.emplace(std::move(w_tx));
    loop = std::make_unique<EngineLoop>(*engine, std::move(in_rx), std::move(out_tx), std::move(w_rx));
  }
  void queue(std::initializer_list<std::string_view> payloads) {
    for (auto p : payloads) engine->diag_outbox.push_back(Bytes::copy_from(p));
  }
  std::vector<std::string> outbox() const {
    std::vector<std::string> out;
    for (const auto& b : engine->diag_outbox) out.push_back(diag_text(b));
    return out;
  }
  void send_step() { rt::block_on(loop->send_diag_frames()); }

  rt::Sender<net::EngineCommand> events_tx;
  rt::Receiver<net::EngineCommand> commands_rx;
  rt::Sender<TunInPacket> tun_in_tx;
  rt::Receiver<TunPacket> tun_out_rx;
  std::optional<rt::OneshotSender<std::string>> writer_tx;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<EngineLoop> loop;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Established by the driver, then closed by the application and the peer's
// FIN acknowledging ours: TimeWait.
void drive_to_time_wait(testing::TcpDriver& d, vastrel::TcpSocket& s, const vastrel::IpEndpoint& app,
                        const vastrel::IpEndpoint& dst) {
  d.establish(s, app, dst);
  s.tcp_close();
  ASSERT_EQ(s.state(), vastrel::TcpState::FinWait1);
  std::optional<uint32_t> fin_seq;
  auto emit = [&](const vastrel::IpRepr&, const vastrel::TcpRepr& t) -> std::expected<void, vastrel::DispatchError> {
    if (t.control == vastrel::TcpControl::Fin) fin_seq = t.seq_number.value;
    return {};
  };
  ASSERT_TRUE(s.tcp_dispatch(d.cx(), emit));
  ASSERT_TRUE(fin_seq);
  d.deliver(s, app, dst, vastrel::TcpControl::Fin, 1001, *fin_seq + 1);
  ASSERT_EQ(s.state(), vastrel::TcpState::TimeWait);
}

TEST(DiagnosticsSnapshot, AFullyPopulatedEngineGivesTheCheckedInJson) {
  net::Muxer m = new_muxer("sess-golden-7f3a");
  // Two legs; the second has 4 of its 16 data slots taken.
  auto [c1_tx, c1_rx] = net::leg_channel(16);
  auto [d1_tx, d1_rx] = net::leg_channel(16);
  auto [c2_tx, c2_rx] = net::leg_channel(16);
  auto [d2_tx, d2_rx] = net::leg_channel(16);
  net::LegSender d2_copy = d2_tx;
  net::register_tcp_leg(m, 1, std::move(c1_tx), std::move(d1_tx));
  net::register_tcp_leg(m, 3, std::move(c2_tx), std::move(d2_tx));
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(d2_copy.try_send(quvo::OutboundFrame{.stream_id = 5, .frame_type = quvo::FrameType::Data,
                                                     .payload = Bytes::copy_from(std::string_view("x"))}));
  const struct {
    uint32_t id, rtt;
    uint64_t tx, rx;
  } leg_stats[] = {{1, 42, 1'572'864, 3'145'728}, {3, 117, 524'288, 0}};
  for (const auto& l : leg_stats) {
    auto entry = net::lookup_leg(*m.legs, l.id);
    ASSERT_TRUE(entry && entry->stats);
    entry->stats->rtt_ms = l.rtt;
    entry->stats->tx_bytes = l.tx;
    entry->stats->rx_bytes = l.rx;
  }
  auto [s1_tx, s1_rx] = rt::channel<Bytes>(4);
  auto [s2_tx, s2_rx] = rt::channel<Bytes>(4);
  net::register_stream(m, 5, std::move(s1_tx));
  net::register_stream(m, 7, std::move(s2_tx));
  net::set_global_min_rtt(38);
  auto& c = net::error_counters();
  const uint64_t totals[] = {11, 0, 3, 2, 1, 4, 5, 6};
  std::atomic<uint64_t>* cells[] = {&c.upload_fails,          &c.download_backpressure_events,
                                    &c.leg_disconnects,       &c.control_channel_full_drops,
                                    &c.tunnel_write_stalls,   &c.stream_errors,
                                    &c.leg_death_requeued,    &c.leg_death_lost};
  for (size_t i = 0; i < 8; ++i) cells[i]->store(totals[i]);

  Rig rig(m);
  Engine& e = *rig.engine;
  // Sockets after the DNS and ICMP ones: Listen, Established, TimeWait, SynReceived;
  // only the second and the fourth are shown.
  const vastrel::IpEndpoint app{vastrel::IpAddress::parse("10.0.0.1"), 50000};
  const vastrel::IpEndpoint dst{vastrel::IpAddress::parse("198.18.0.9"), 443};
  const vastrel::IpEndpoint dst2{vastrel::IpAddress::parse("198.18.0.10"), 80};
  const vastrel::IpEndpoint dst3{vastrel::IpAddress::parse("198.18.0.11"), 22};
  testing::TcpDriver d;
  e.sockets.add(e.socket_factory->create_listening_tcp_socket(vastrel::IpEndpoint{dst.addr, 8080}));
  const auto established = e.sockets.add(e.socket_factory->create_listening_tcp_socket(dst));
  d.establish(e.sockets.get<vastrel::TcpSocket>(established), app, dst);
  const uint8_t upload[1200] = {};
  ASSERT_EQ(e.sockets.get<vastrel::TcpSocket>(established).send_slice(upload), 1200u);
  const auto time_wait = e.sockets.add(e.socket_factory->create_listening_tcp_socket(dst2));
  drive_to_time_wait(d, e.sockets.get<vastrel::TcpSocket>(time_wait), app, dst2);
  const auto syn_received = e.sockets.add(e.socket_factory->create_listening_tcp_socket(dst3));
  d.syn(e.sockets.get<vastrel::TcpSocket>(syn_received), app, dst3);
  // Two packets waiting for the stack, 300 waiting for the adapter.
  const uint8_t payload[4] = {1, 2, 3, 4};
  for (int i = 0; i < 2; ++i)
    e.device.rx_queue().push(vastrel::test::udp_packet(app.addr, 40000, dst.addr, 53, payload));
  for (int i = 0; i < 300; ++i)
    vastrel::push_packet(e.device.tx_queue(), vastrel::test::udp_packet(dst.addr, 53, app.addr, 40000, payload));
  // 3 MiB down and 5 MiB up in total; 2 MiB down and 5 MiB up over the 2 s since the last sample.
  const auto now = SteadyClock::now();
  e.traffic.rx_bytes = 3 * 1'048'576;
  e.traffic.rx_packets = 2100;
  e.traffic.tx_bytes = 5 * 1'048'576;
  e.traffic.tx_packets = 3400;
  e.traffic.sample_rx_bytes = 1'048'576;
  e.traffic.sampled_at = now - 2s;
  const std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1'765'700'000'123)};

  const net::DiagnosticsSnapshot snap = build_diagnostics_snapshot(
      e, net::diag::LegDisconnected{3, 117, "read: \"eof\"\n"}, 200, now, wall);
  const std::string json = net::to_json(snap);
  const std::string golden = read_file(QV_DIAG_GOLDEN);
  ASSERT_FALSE(golden.empty()) << QV_DIAG_GOLDEN;
  EXPECT_EQ(json, golden) << "actual:\n" << json;
  EXPECT_EQ(e.traffic.sampled_at, now) << "the snapshot advanced the traffic sample";
}

// The sample's speeds move only once a second or more has passed since the
// previous sample, and are then the bytes since it over the whole interval.
TEST(DiagnosticsSnapshot, TrafficSpeedsAreKeptUnderASecondAndComputedOverTheWholeIntervalAfter) {
  struct Case {
    const char* what;
    std::chrono::milliseconds since;
    uint64_t rx_before, rx_now, tx_before, tx_now;
    double rx_speed, tx_speed;
    bool resampled;
  } cases[] = {
      {"0.4 s: the previous speeds repeat", 400ms, 0, 8 * 1'048'576, 0, 1'048'576, 0.75, 0.25, false},
      {"2 s: new speeds over those 2 s", 2000ms, 1'048'576, 5 * 1'048'576, 0, 1'048'576, 2.0, 0.5, true},
      {"exactly 1 s counts", 1000ms, 0, 1'048'576, 0, 0, 1.0, 0.0, true},
      {"counters behind the sample give 0, not a wrap", 2000ms, 4 * 1'048'576, 1'048'576, 0, 0, 0.0, 0.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineTraffic t;
    const auto now = SteadyClock::now();
    t.sampled_at = now - c.since;
    t.rx_speed_mb_s = 0.75;
    t.tx_speed_mb_s = 0.25;
    t.sample_rx_bytes = c.rx_before;
    t.rx_bytes = c.rx_now;
    t.sample_tx_bytes = c.tx_before;
    t.tx_bytes = c.tx_now;
    t.rx_packets = 9;
    const TrafficSample s = t.sample(now);
    EXPECT_DOUBLE_EQ(s.rx_speed_mb_s, c.rx_speed);
    EXPECT_DOUBLE_EQ(s.tx_speed_mb_s, c.tx_speed);
    EXPECT_EQ(s.rx_bytes, c.rx_now);
    EXPECT_EQ(s.rx_packets, 9u);
    EXPECT_EQ(t.sampled_at == now, c.resampled);
    EXPECT_EQ(t.sample_rx_bytes, c.resampled ? c.rx_now : c.rx_before);
  }
}

TEST(DiagnosticsSnapshot, TheErrorObjectStaysValidJsonWhateverTheMessage) {
  for (std::string_view message : {std::string_view("plain"), std::string_view("a \"quoted\" \\ path\n\ttab\x01")}) {
    const std::string text = diagnostics_error_json(message);
    const auto j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 1u);
    EXPECT_EQ(j.value("error", ""), message);
  }
}

// A send that fails puts its snapshot back first and ends the step; the next
// step sends it before any newer one.
TEST(DiagStep, AFailedSendIsRetriedFirst) {
  net::Muxer m = new_muxer("sess-retry");
  Rig rig(m);
  {
    // A leg whose queues are already gone: the send fails and removes it.
    auto [ctl_tx, ctl_rx] = net::leg_channel(8);
    auto [data_tx, data_rx] = net::leg_channel(8);
    net::register_tcp_leg(m, 1, std::move(ctl_tx), std::move(data_tx));
  }
  rig.queue({"a", "b", "c"});
  rig.send_step();
  EXPECT_EQ(rig.outbox(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m.legs->size(), 0u);

  auto [ctl_tx, ctl_rx] = net::leg_channel(8);
  auto [data_tx, data_rx] = net::leg_channel(8);
  net::register_tcp_leg(m, 2, std::move(ctl_tx), std::move(data_tx));
  rig.queue({"d"});
  rig.send_step();
  EXPECT_TRUE(rig.outbox().empty());
  std::vector<std::string> sent;
  for (auto* q : {&ctl_rx, &data_rx})
    while (auto f = q->try_recv()) {
      EXPECT_EQ(f->stream_id, 0u);
      EXPECT_EQ(f->frame_type, quvo::FrameType::Diag);
      sent.push_back(diag_text(f->payload));
    }
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// Over a real loopback leg to the test node: snapshots made while the
// session's leg is down wait; once it is back, a step sends 16 of them,
// oldest first, as Diag frames on stream 0, and the next step the rest.
TEST(DiagStep, QueuedSnapshotsReachTheNodeOnStreamZeroOldestFirstOnceALegReturns) {
  net::init_global_from_mtu(1380);
  node::TestNode n({});
  node::rig::ClientOptions one_leg;
  one_leg.legs = 1;
  node::rig::Client client(n.address(), std::move(one_leg));
  ASSERT_TRUE(eventually([&] { return client.legs() == 1; }, 10s));
  n.stop();  // the leg drops and cannot come back yet
  ASSERT_TRUE(eventually([&] { return client.legs() == 0; }, 10s));
  Rig rig(client.muxer());
  auto [diag_tx, diag_rx] = rt::unbounded_channel<net::DiagnosticsEvent>();
  rig.engine->diagnostics = std::move(diag_rx);

  // One real snapshot first, then 19 more in the outbox behind it.
  ASSERT_TRUE(diag_tx.send(net::diag::LegReconnecting{0, 1}));
  rig.loop->run_pass();
  ASSERT_EQ(rig.engine->diag_outbox.size(), 1u);
  const std::string first = rig.outbox()[0];
  std::vector<std::string> expected{first};
  for (int i = 1; i < 20; ++i) {
    expected.push_back(R"({"n":)" + std::to_string(i) + "}");
    rig.engine->diag_outbox.push_back(Bytes::copy_from(std::string_view(expected.back())));
  }
  rig.send_step();
  EXPECT_EQ(rig.outbox(), expected) << "without a leg nothing leaves";

  n.restart();
  ASSERT_TRUE(eventually([&] { return client.legs() == 1; }, 10s));
  auto diag_frames = [&] {
    std::vector<std::string> out;
    for (const auto& f : n.frames(0))
      if (f.type == quvo::FrameType::Diag) out.push_back(diag_text(f.payload));
    return out;
  };
  rig.send_step();
  EXPECT_EQ(rig.outbox(), std::vector<std::string>(expected.begin() + 16, expected.end()));
  ASSERT_TRUE(eventually([&] { return diag_frames().size() >= 16; }, 10s)) << diag_frames().size();
  EXPECT_EQ(diag_frames(), std::vector<std::string>(expected.begin(), expected.begin() + 16));
  EXPECT_NE(first.find(R"("trigger":{"kind":"leg_reconnecting","leg_id":0,"attempt":1})"), std::string::npos) << first;

  rig.send_step();
  EXPECT_TRUE(rig.outbox().empty());
  ASSERT_TRUE(eventually([&] { return diag_frames().size() >= 20; }, 10s)) << diag_frames().size();
  EXPECT_EQ(diag_frames(), expected);
}

}  // namespace
}  // namespace qv::client
