// Target open against kernel targets in a namespace of the test's own; the
// tunnel side is a fake leg on the node's Muxer whose frames the test reads,
// and the test delivers the peer's Data as the frame dispatch would.

#include "core/net/connection/handler/open.h"

#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/egress_lab.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/connection/policy_gate.h"
#include "testing/legpair/log_capture.h"
#include "testing/resolver/fake_resolver.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using egress_lab::Listener;
using net::testing::eventually;
using FT = quvo::FrameType;

// One captured frame cut down to its type and payload, so a test can compare a stream's whole
// output with ==.
struct Seen {
  FT type;
  std::string payload;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << static_cast<int>(s.type) << ":" << s.payload;
}
// Both acknowledgements travel as Heartbeat frames, so only the payload tells success from
// failure.
const Seen kOpenAck{FT::Heartbeat, std::string(kConnectOpenAck)};
const Seen kErrAck{FT::Heartbeat, std::string(kConnectErrAck)};
const Seen kClose{FT::Close, ""};

// Each test gets its own Muxer with one registered leg, while the namespace is shared by the
// suite. A test registers a stream with stream(), runs the open as a coroutine, then judges it by
// frames() for what the peer would receive and by summary() for the trace outcome.
class TargetOpenLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves ns_ null when the lab cannot run here; SetUp turns that into a skip for each test.
    if (!lab::lab_unavailable_reason().empty()) return;
    // The suite owns the raw pointer from here until TearDownTestSuite deletes it.
    ns_ = egress_lab::make_namespace("qvopen").release();
  }
  static void TearDownTestSuite() {
    delete ns_;
    ns_ = nullptr;
  }
  void SetUp() override {
    if (!ns_) GTEST_SKIP() << lab::lab_unavailable_reason();
    init_global_from_mtu(1380);
    (void)legpair::captured_log();  // capture from here on
    m_ = create_muxer("open-lab", net::testing::fast_timings());
    // Announces that the peer understands acknowledgements. With 0 a refused stream gets the Close
    // alone, as the last step of RefusalsAnswerWithTheErrorThenClose shows.
    m_.acks_supported->store(1);
    // The leg has one queue for control frames and one for data. The fixture keeps both receiving
    // ends and hands the sending ends to the Muxer, so it stands where the leg writer would.
    auto [c, crx] = leg_channel(256);
    auto [d, drx] = leg_channel(256);
    control_rx_ = std::move(crx);
    data_rx_ = std::move(drx);
    register_tcp_leg(m_, 1, c, d);
  }
  // Also runs after a failed ASSERT, so an open still bridging is told to stop. Many tests have
  // closed their streams by then, so close_stream has to accept an id that is already gone.
  void TearDown() override {
    for (auto id : opened_) close_stream(m_, id);
  }

  // The stream as the CONNECT handler registers it, and its open inputs.
  TargetOpen stream(uint32_t id, std::string target, bool udp = false) {
    register_close_signal(*m_.close_signals, id, 0, std::span(reinterpret_cast<const uint8_t*>(target.data()),
                                                               target.size()));
    // The sending end goes into the Muxer's stream entry and the receiving end becomes the open's
    // inbound, which is how deliver_stream_data reaches a running bridge.
    auto [tx, rx] = rt::channel<Bytes>(16);
    auto token = open_stream(m_, id, std::move(tx), kNodeBacklogBudget);
    start_stream_trace(m_, id, udp, 0, false);
    opened_.push_back(id);
    TargetOpen o;
    o.muxer = m_;
    o.stream_id = id;
    // Moved only here, because the close signal registration above reads the same string.
    o.target = std::move(target);
    o.inbound = std::move(rx);
    o.token = token;
    // The lab's targets sit on this namespace's own interfaces: the own-address
    // rule is left out here (the node lab tests it).
    o.dial = DialSettings{fake_, true, DialTimings{.resolve_limit = 300ms}, nullptr};
    // The two limits lie well apart on purpose: SlowTargetTimesOutAtTheDialOrTheConnectBound tells
    // from the elapsed time which of them ended the open.
    o.timings.dial_timeout = 300ms;
    o.timings.connect_bound = 1200ms;
    return o;
  }
  // What the node sent on each stream so far, in order, leaving out the
  // upload credit that a running bridge grants.
  // The peer's Close as the dispatch takes it: the stream's inbound direction
  // finishes. A bridge ends only once both directions have.
  void finish_inbound(uint32_t id) {
    // Takes the backlog handle out of the stream map, then sets the closed flag before the
    // wake-up, so a reader that wakes finds it set. The stream must still be registered. A failing
    // ASSERT leaves only this helper, not the calling test.
    auto backlog = m_.streams->with_shared(id, [](const StreamEntry& e) { return e.backlog; });
    ASSERT_TRUE(backlog && *backlog);
    (*backlog)->peer_closed.store(1);
    (*backlog)->notifier.notify_one();
  }
  // Drains both queues for all streams and files each frame under its own id, so asking about
  // stream 20 does not lose frames of stream 22. The result is the full history since SetUp, not
  // just what is new.
  std::vector<Seen> frames(uint32_t id) {
    // Control is drained before data, so within one call a control frame can be listed ahead of a
    // data frame that was sent earlier.
    for (auto* rx : {&control_rx_, &data_rx_}) {
      while (auto f = rx->try_recv()) {
        if (f->frame_type == FT::Credit) continue;
        seen_[f->stream_id].push_back({f->frame_type, net::testing::text(f->payload)});
      }
    }
    return seen_[id];
  }
  bool ends_with_close(uint32_t id) {
    auto f = frames(id);
    return !f.empty() && f.back() == kClose;
  }
  // The stream's trace summary line (written when the stream closed).
  std::string summary(uint32_t id) {
    // The trailing comma ends the number: without it, a search for stream 10 would also match
    // stream 100.
    return legpair::last_log_line("\"stream_id\":" + std::to_string(id) + ",");
  }
  // Matches string fields only, since the value is searched for with its quotes.
  static bool has(const std::string& line, const std::string& field, const std::string& value) {
    return line.find("\"" + field + "\":\"" + value + "\"") != std::string::npos;
  }
  std::string addr(const Listener& l, const std::string& host = "203.0.113.10") {
    return host + ":" + std::to_string(l.port());
  }

  static inline lab::NetNamespace* ns_ = nullptr;
  std::shared_ptr<qv::testing::FakeResolver> fake_ = std::make_shared<qv::testing::FakeResolver>();
  Muxer m_;
  LegReceiver control_rx_, data_rx_;
  // Grows for the whole test and is never cleared, which is why the table-driven tests use a new
  // stream id for each case.
  std::map<uint32_t, std::vector<Seen>> seen_;
  std::vector<uint32_t> opened_;
};

TEST_F(TargetOpenLab, ConnectsAcknowledgesOnceAndCarriesBothWays) {
  Listener target("203.0.113.10");
  auto open = rt::spawn(open_tcp_target(stream(10, addr(target))));
  // accept_pending is compared as a running total: the flow limit test expects 2 once a second
  // connection joins the first.
  ASSERT_TRUE(eventually([&] { return target.accept_pending(10ms) == 1; }));
  ASSERT_TRUE(eventually([&] { return !frames(10).empty(); }));
  // An answer from elsewhere must not add a second acknowledgement.
  rt::block_on(acknowledge_connect_open(m_, 10));
  deliver_stream_data(m_, 10, net::testing::bytes("up"));
  char buf[8];
  ASSERT_EQ(::recv(target.accepted_fd(0), buf, sizeof buf, 0), 2);
  ASSERT_EQ(::send(target.accepted_fd(0), "down", 4, 0), 4);
  // Closed after the send, so the target's bytes come ahead of its FIN and the peer should get
  // both the Data and the Close.
  target.close_accepted(0);
  // The target's FIN reaches the peer as the stream's Close at once.
  ASSERT_TRUE(eventually([&] { return frames(10).size() == 3; }));
  finish_inbound(10);
  rt::block_on(open.join());
  // Data and control frames take separate queues: their relative order is the
  // leg writer's choice.
  EXPECT_THAT(frames(10), ::testing::UnorderedElementsAre(kOpenAck, Seen{FT::Data, "down"}, kClose));
  // The test never calls close_stream here, so the open itself must have removed the entry when
  // its bridge ended.
  EXPECT_FALSE(m_.streams->contains(10));
  const auto line = summary(10);
  EXPECT_TRUE(has(line, "end", "dest_fin")) << line;
}

// Follows one shared counter with a cap of 2. Streams 20 and 22 fill it and 24 is refused; 20 ends
// (1) and 26 takes the slot (2), so 28 is refused. Then 22 closes (1), 30 fails its dial and gives
// its slot back (1), 32 holds one while dialling (2) until cancelled (1), and closing 26 brings it
// to 0.
TEST_F(TargetOpenLab, FlowLimitRefusesTheThirdAndSlotsAlwaysReturn) {
  Listener target("203.0.113.10");
  // One dialler is shared by all the streams, because the cap counts flows across them.
  auto dialer = std::make_shared<EgressDialer>();
  dialer->max_flows = 2;
  dialer->allow_local = false;
  auto with_dialer = [&](uint32_t id, std::string to) {
    auto o = stream(id, std::move(to));
    o.dialer = dialer;
    return o;
  };
  // One at a time, so accepted connection 0 is stream 20's.
  auto a = rt::spawn(open_tcp_target(with_dialer(20, addr(target))));
  ASSERT_TRUE(eventually([&] { return target.accept_pending(10ms) == 1; }));
  auto b = rt::spawn(open_tcp_target(with_dialer(22, addr(target))));
  ASSERT_TRUE(eventually([&] { return target.accept_pending(10ms) == 2; }));
  ASSERT_TRUE(eventually([&] { return frames(20).size() == 1 && frames(22).size() == 1; }));
  EXPECT_EQ(dialer->active_flows.load(), 2u);

  // Needs no spawn: a refusal returns without a bridge, so block_on comes back at once.
  rt::block_on(open_tcp_target(with_dialer(24, addr(target))));
  EXPECT_EQ(frames(24), (std::vector<Seen>{kErrAck, kClose}));
  EXPECT_TRUE(has(summary(24), "outcome", "refused_flow_limit")) << summary(24);
  EXPECT_EQ(legpair::count_log_lines("flow limit reached, refusing"), 1u);
  // The refused stream must neither take a slot nor release one it never had.
  EXPECT_EQ(dialer->active_flows.load(), 2u);

  target.close_accepted(0);  // one bridge ends...
  // Two frames are the acknowledgement and the Close. Waiting for them shows that the target's
  // side has finished before the peer's side is finished too.
  ASSERT_TRUE(eventually([&] { return frames(20).size() == 2; }));
  finish_inbound(20);
  rt::block_on(a.join());
  EXPECT_EQ(dialer->active_flows.load(), 1u);
  auto c = rt::spawn(open_tcp_target(with_dialer(26, addr(target))));  // ...and the next is accepted
  ASSERT_TRUE(eventually([&] { return frames(26).size() == 1; }));
  EXPECT_EQ(frames(26)[0], kOpenAck);

  // A failed dial and a cancelled one return their slots too.
  rt::block_on(open_tcp_target(with_dialer(28, "203.0.113.11:9")));  // at the cap again: no dial
  EXPECT_TRUE(has(summary(28), "outcome", "refused_flow_limit")) << summary(28);
  // Ends stream 22's bridge from the node's side, which frees the slot that lets stream 30 get as
  // far as a real dial.
  close_stream(m_, 22);
  rt::block_on(b.join());
  rt::block_on(open_tcp_target(with_dialer(30, "203.0.113.11:9")));
  EXPECT_EQ(frames(30), (std::vector<Seen>{kErrAck, kClose}));
  EXPECT_TRUE(has(summary(30), "dial", "refused")) << summary(30);
  // This address never answers, so the dial keeps its slot until the cancel. The cancel has to
  // come within the 1200 ms connect bound, or the dial would end by itself.
  auto silent = with_dialer(32, "198.51.100.5:80");
  // Copied out before the inputs are moved into the coroutine.
  auto token = silent.token;
  auto d = rt::spawn(open_tcp_target(std::move(silent)));
  ASSERT_TRUE(eventually([&] { return dialer->active_flows.load() == 2; }));
  token.cancel();
  rt::block_on(d.join());
  close_stream(m_, 26);
  rt::block_on(c.join());
  EXPECT_EQ(dialer->active_flows.load(), 0u);
}

// Without allow_local the dialler turns down loopback, private, link-local and shared addresses,
// also when written as a mapped IPv6 address or reached through a name. With allow_local it admits
// the local ones but still no unspecified or multicast address.
TEST_F(TargetOpenLab, DiallerAddressRules) {
  // Both listeners use the same port, so one suffix serves each host and a dial wrongly let
  // through would be seen as an accepted connection.
  Listener lo("127.0.0.1"), priv("10.9.9.9", lo.port());
  const auto p = ":" + std::to_string(lo.port());
  EgressDialer strict, open;
  open.allow_local = true;
  auto sys = DialSettings{system_resolver(), false, {}, nullptr};
  for (std::string host : {"127.0.0.1", "10.9.9.9", "[::1]", "[::ffff:192.168.1.1]", "[fe80::1]", "100.64.0.1",
                           "localhost"}) {
    SCOPED_TRACE(host);
    auto r = rt::block_on(connect_permitted(sys, host + p, strict));
    ASSERT_FALSE(r);
    // A policy refusal must stay apart from a refused or timed-out connection, so it is classed as
    // Other and recognised by its message.
    EXPECT_EQ(classify_dial_error(r.error()), DialErrorKind::Other);
    EXPECT_EQ(r.error().message(), "target is not allowed by the egress policy");
  }
  EXPECT_EQ(lo.accept_pending() + priv.accept_pending(), 0u);
  // Admitted although sys was built with false for local targets: when a dialler is given, its own
  // flag decides.
  EXPECT_TRUE(rt::block_on(connect_permitted(sys, "127.0.0.1" + p, open)));
  EXPECT_TRUE(rt::block_on(connect_permitted(sys, "10.9.9.9" + p, open)));
  EXPECT_EQ(lo.accept_pending() + priv.accept_pending(), 2u);
  for (std::string host : {"0.0.0.0", "224.0.0.1", "[::]", "[ff02::1]"}) {
    SCOPED_TRACE(host);
    auto r = rt::block_on(connect_permitted(sys, host + p, open));
    ASSERT_FALSE(r);
    EXPECT_EQ(classify_dial_error(r.error()), DialErrorKind::Other);
  }
}

TEST_F(TargetOpenLab, LocalTargetsAreBlockedWithoutADiallerUnlessAllowed) {
  // Really listening, so the zero count at the end proves that no dial was made rather than that
  // nobody was there to answer.
  Listener priv("10.9.9.9");
  auto o = stream(40, addr(priv, "10.9.9.9"));
  o.dial.allow_local_targets = false;
  rt::block_on(open_tcp_target(std::move(o)));
  EXPECT_EQ(frames(40), (std::vector<Seen>{kErrAck, kClose}));
  EXPECT_TRUE(has(summary(40), "dial", "blocked")) << summary(40);
  EXPECT_EQ(priv.accept_pending(), 0u);
}

// The gate's lookup is the one dialled: a second answer pointing inside a
// denied network is never asked for.
TEST_F(TargetOpenLab, GateLookupIsDialledWithoutASecondOne) {
  // The same port on both addresses means either answer for the name would find a listener, so a
  // dial to the wrong one shows up on priv.
  Listener pub("203.0.113.10"), priv("10.9.9.9", pub.port());
  fake_->script("rebind.test", {{IpList{asio::ip::make_address("203.0.113.10")}, 0ms},
                                {IpList{asio::ip::make_address("10.9.9.9")}, 0ms}});
  auto policy = std::make_shared<EgressPolicy>();
  policy->deny_rules.push_back(EgressRule{.ports = {}, .connector = std::nullopt, .rule_target = RuleTarget::network(asio::ip::make_address("10.0.0.0"), 8), .protocol = kProtoAny});
  publish_egress_policy(m_, policy);
  const std::string target = "rebind.test:" + std::to_string(pub.port());
  auto verdict = rt::block_on(policy_gate_check(target, kProtoTcp, m_, fake_));
  ASSERT_EQ(verdict.kind, EgressVerdict::Kind::AllowDirect);
  auto o = stream(50, target);  // allow_local_targets set: only the gate keeps 10/8 out
  // Carries the addresses the gate has checked into the open, which dials them instead of
  // resolving the name again.
  o.vetted = verdict.vetted;
  auto open = rt::spawn(open_tcp_target(std::move(o)));
  ASSERT_TRUE(eventually([&] { return pub.accept_pending(10ms) == 1; }));
  EXPECT_EQ(priv.accept_pending(), 0u);
  EXPECT_EQ(fake_->lookups("rebind.test"), 1);
  close_stream(m_, 50);
  rt::block_on(open.join());

  // A vetted list that is present but empty counts as a finished lookup without addresses. The
  // open fails with "resolve", and the lookup count stays at 1.
  auto e = stream(52, target);
  e.vetted = IpList{};
  rt::block_on(open_tcp_target(std::move(e)));
  EXPECT_TRUE(has(summary(52), "dial", "resolve")) << summary(52);
  EXPECT_EQ(fake_->lookups("rebind.test"), 1);
}

// Only a mesh peer's stream gets a second heartbeat after the acknowledgement. It is the READY
// text if a routing policy is present or the onion relay is enabled, and PONG if neither holds.
TEST_F(TargetOpenLab, ReadyHeartbeatOnMeshPeerStreams) {
  Listener target("203.0.113.10");
  struct Case {
    bool mesh_peer, policy_present, onion;
    std::vector<Seen> want;
  };
  const Case cases[] = {
      {false, true, true, {kOpenAck}},
      {true, false, false, {kOpenAck, {FT::Heartbeat, "PONG"}}},
      {true, true, false, {kOpenAck, {FT::Heartbeat, "QUVO-MESH2-READY"}}},
      {true, false, true, {kOpenAck, {FT::Heartbeat, "QUVO-MESH2-READY"}}},
  };
  uint32_t id = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(id);
    auto o = stream(id, addr(target));
    o.mesh_peer_stream = c.mesh_peer;
    o.routing_policy_present = c.policy_present;
    o.onion_relay_enabled = c.onion;
    auto open = rt::spawn(open_tcp_target(std::move(o)));
    // Waits with >= so that a surplus frame fails the exact comparison below instead of running
    // into the timeout.
    ASSERT_TRUE(eventually([&] { return frames(id).size() >= c.want.size(); }));
    // Gives an unwanted further heartbeat time to arrive before the comparison.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(frames(id), c.want);
    close_stream(m_, id);
    rt::block_on(open.join());
    id += 2;
  }
}

TEST_F(TargetOpenLab, SlowTargetTimesOutAtTheDialOrTheConnectBound) {
  // The captured log may already hold this line from earlier tests, so the final check counts the
  // difference: one warning for each of the two attempts.
  const size_t warned = legpair::count_log_lines("Target connection failed");
  for (bool with_dialer : {false, true}) {
    SCOPED_TRACE(with_dialer);
    const uint32_t id = with_dialer ? 72 : 70;
    auto o = stream(id, "198.51.100.5:80");  // never answers
    if (with_dialer) o.dialer = std::make_shared<EgressDialer>();
    const auto t0 = std::chrono::steady_clock::now();
    rt::block_on(open_tcp_target(std::move(o)));
    const auto took = std::chrono::steady_clock::now() - t0;
    // dial_tcp's own 300 ms without a dialler; the 1200 ms bound with one.
    if (with_dialer) {
      EXPECT_GE(took, 1200ms);
    } else {
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 1200ms);
    }
    EXPECT_EQ(frames(id), (std::vector<Seen>{kErrAck, kClose}));
    const auto line = summary(id);
    EXPECT_TRUE(has(line, "dial", "timeout")) << line;
    EXPECT_TRUE(has(line, "outcome", "dial_failed")) << line;
  }
  EXPECT_EQ(legpair::count_log_lines("Target connection failed"), warned + 2);
}

TEST_F(TargetOpenLab, CancellationSendsNothing) {
  auto tcp = stream(80, "198.51.100.5:80");
  auto token = tcp.token;
  auto open = rt::spawn(open_tcp_target(std::move(tcp)));
  // Long enough for the dial to start, yet well below its 300 ms timeout, so the cancel is what
  // ends it.
  std::this_thread::sleep_for(50ms);
  token.cancel();
  rt::block_on(open.join());
  EXPECT_TRUE(frames(80).empty());
  EXPECT_TRUE(has(summary(80), "outcome", "cancelled")) << summary(80);

  // UDP cancelled during the bridge: its open acknowledgement and no Close.
  asio::ip::udp::socket echo(rt::io_context(), {asio::ip::make_address("203.0.113.10"), 0});
  auto udp = stream(82, "203.0.113.10:" + std::to_string(echo.local_endpoint().port()), true);
  auto utoken = udp.token;
  auto uopen = rt::spawn(open_udp_target(std::move(udp)));
  // The acknowledgement shows that the open has succeeded, so the cancel below meets the bridge
  // and not the dial.
  ASSERT_TRUE(eventually([&] { return !frames(82).empty(); }));
  utoken.cancel();
  rt::block_on(uopen.join());
  // Leaves time for a late Close, which would then fail the comparison.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(frames(82), std::vector<Seen>{kOpenAck});
  EXPECT_FALSE(m_.streams->contains(82));
}

TEST_F(TargetOpenLab, UdpRoundTripThroughTheOpen) {
  asio::ip::udp::socket echo(rt::io_context(), {asio::ip::make_address("2001:db8:77::10"), 0});
  auto o = stream(90, "[2001:db8:77::10]:" + std::to_string(echo.local_endpoint().port()), true);
  auto open = rt::spawn(open_udp_target(std::move(o)));
  ASSERT_TRUE(eventually([&] { return !frames(90).empty(); }));
  deliver_stream_data(m_, 90, net::testing::bytes("query"));
  char buf[64];
  asio::ip::udp::endpoint from;
  echo.non_blocking(false);
  ASSERT_EQ(echo.receive_from(asio::buffer(buf), from), 5u);
  // Sent back to the source of the query, which is the node's own socket for this stream.
  echo.send_to(asio::buffer("answer", 6), from);
  ASSERT_TRUE(eventually([&] { return frames(90).size() == 2; }));
  // The answer must leave as UdpData, not as the Data type that TCP streams use.
  EXPECT_EQ(frames(90)[1], (Seen{FT::UdpData, "answer"}));
  close_stream(m_, 90);
  rt::block_on(open.join());
  EXPECT_EQ(frames(90).size(), 2u);  // no Close for UDP
}

// No listener is set up: the exit refusals are decided before any dial, and the last case fails
// because its target names no port.
TEST_F(TargetOpenLab, RefusalsAnswerWithTheErrorThenClose) {
  auto o = stream(100, "203.0.113.10:80");
  o.local_exit_allowed = false;
  rt::block_on(open_tcp_target(std::move(o)));
  EXPECT_EQ(frames(100), (std::vector<Seen>{kErrAck, kClose}));
  EXPECT_TRUE(has(summary(100), "outcome", "rejected_non_exit_local_egress")) << summary(100);

  auto u = stream(102, "203.0.113.10:53", true);
  u.local_exit_allowed = false;
  rt::block_on(open_udp_target(std::move(u)));
  EXPECT_EQ(frames(102), (std::vector<Seen>{kErrAck, kClose}));

  // A peer that announced no acknowledgements gets the Close alone.
  m_.acks_supported->store(0);
  rt::block_on(open_udp_target(stream(104, "noport.test", true)));
  EXPECT_EQ(frames(104), std::vector<Seen>{kClose});
  EXPECT_TRUE(has(summary(104), "dial", "resolve")) << summary(104);
}

TEST_F(TargetOpenLab, MeshHandOverOnlyForTwoHopsOrMore) {
  Listener target("203.0.113.10");
  std::vector<MeshHandoverRequest> handed;
  std::mutex mu;
  // Captures the test's locals by reference, so they have to outlive the opens; the join in both
  // branches sees to that.
  MeshHandover recorder = [&](MeshHandoverRequest r) -> asio::awaitable<void> {
    std::lock_guard lock(mu);
    handed.push_back(std::move(r));
    co_return;
  };
  // Of the five cases, the first two have a route of two hops or more and a handover to call, so
  // they are handed on. The other three are dialled here: a direct route, no policy, and a two-hop
  // route on a node without a mesh.
  struct Case {
    std::optional<RoutingPolicy> policy;
    bool with_handover, udp;
    bool handed;
  };
  const Case cases[] = {
      {RoutingPolicy{crypto::kRouteTwoHop, 2}, true, false, true},
      {RoutingPolicy{crypto::kRouteXHop, 5}, true, true, true},
      {RoutingPolicy{crypto::kRouteDirect, 1}, true, false, false},
      {std::nullopt, true, false, false},
      {RoutingPolicy{crypto::kRouteTwoHop, 2}, false, false, false},  // no mesh on this node
  };
  uint32_t id = 110;
  size_t dialled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(id);
    const auto before = handed.size();
    auto o = stream(id, c.udp ? "203.0.113.10:53" : addr(target), c.udp);
    o.routing_policy = c.policy;
    // Set in every case, so the handover check can show that the flag travels with the request.
    o.mesh_peer_stream = true;
    if (c.with_handover) o.mesh_handover = recorder;
    auto open = rt::spawn(c.udp ? open_udp_target(std::move(o)) : open_tcp_target(std::move(o)));
    if (c.handed) {
      // The open returns as soon as it has handed the stream over, so no close_stream is needed to
      // end it.
      rt::block_on(open.join());
      ASSERT_EQ(handed.size(), before + 1);
      EXPECT_EQ(handed.back().stream_id, id);
      EXPECT_EQ(handed.back().transport, c.udp ? kTransportUdp : kTransportTcp);
      EXPECT_EQ(handed.back().policy, *c.policy);
      EXPECT_TRUE(handed.back().mesh_peer_stream);
      EXPECT_TRUE(frames(id).empty());  // the mesh answers, not the open
    } else {
      ++dialled;
      ASSERT_TRUE(eventually([&] { return target.accept_pending(10ms) == dialled; }));
      EXPECT_EQ(handed.size(), before);
      close_stream(m_, id);
      rt::block_on(open.join());
    }
    id += 2;
  }
  // Ends at 3, one for each dialled case, so the handed-over TCP stream never reached the target
  // as well.
  EXPECT_EQ(target.accept_pending(), dialled);
}

}  // namespace
}  // namespace qv::net
