// The node's CONNECT handling: route tables with recording mesh and
// connector parts, repeats, and whole streams through the product dispatch
// over loopback legs to kernel targets on loopback.

#include "core/net/connection/handler/connect_open.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"
#include "testing/echo/echo_servers.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"
#include "testing/resolver/fake_resolver.h"

namespace qv::net {

struct Connector {
  std::string name;
};

namespace {

using namespace std::chrono_literals;
using net::testing::eventually;
using FT = quvo::FrameType;

using TcpEcho = qv::testing::TcpEchoServer;

struct Seen {
  FT type;
  std::string payload;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << static_cast<int>(s.type) << ":" << s.payload;
}
const Seen kOpenAck{FT::Heartbeat, std::string(kConnectOpenAck)};
const Seen kErrAck{FT::Heartbeat, std::string(kConnectErrAck)};
const Seen kClose{FT::Close, ""};

// Mesh and connector parts that record what they were asked to do.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
};
class FakeMesh : public MeshRoutes {
 public:
  FakeMesh(Recorder& r, uint8_t max_hops) : r_(r), max_hops_(max_hops) {}
  uint8_t max_onion_hops() const override { return max_hops_; }
  void spawn_onion_open(RouteTask t, uint8_t transport, bool strong, uint8_t hops) override {
    r_.add("onion " + std::to_string(transport) + " " + std::to_string(strong) + " " + std::to_string(hops) + " " +
           t.target);
  }
  void spawn_tcp_egress(RouteTask) override { r_.add("tcp_egress"); }
  void spawn_udp_egress(RouteTask) override { r_.add("udp_egress"); }
  MeshHandover mesh_stream() override {
    return [this](MeshHandoverRequest) -> asio::awaitable<void> {
      r_.add("mesh_stream");
      co_return;
    };
  }

 private:
  Recorder& r_;
  uint8_t max_hops_;
};
class FakeConnectors : public ConnectorRoutes {
 public:
  FakeConnectors(Recorder& r, uint8_t choice) : r_(r), choice_(choice) {}
  std::shared_ptr<const Connector> find_connector(std::string_view name) override {
    if (name != "home") return nullptr;
    return std::make_shared<Connector>(Connector{"home"});
  }
  Choice select_connector(const std::optional<std::string>&) override {
    return {choice_, choice_ == 1 ? std::make_shared<Connector>(Connector{"any"}) : nullptr};
  }
  void spawn_reverse_egress(RouteTask, std::shared_ptr<const Connector> c) override { r_.add("reverse " + c->name); }

 private:
  Recorder& r_;
  uint8_t choice_;
};

// A node Muxer with a fake leg whose frames the test reads.
class NodeConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    init_global_from_mtu(1380);
    (void)legpair::captured_log();
    m_ = create_muxer("node-connect", net::testing::fast_timings());
    m_.acks_supported->store(1);
    auto [c, crx] = leg_channel(kControlCapacity);
    auto [d, drx] = leg_channel(256);
    control_tx_ = c;
    control_rx_ = std::move(crx);
    data_rx_ = std::move(drx);
    register_tcp_leg(m_, 1, c, d);
  }
  void TearDown() override { close_all_streams(m_); }
  std::shared_ptr<NodeContext> context() {
    auto n = std::make_shared<NodeContext>();
    n->session_muxer = m_;
    n->dial = DialSettings{fake_, true, DialTimings{.resolve_limit = 300ms}};
    return n;
  }
  void connect(std::shared_ptr<const NodeContext> n, uint32_t id, std::string target, FT type = FT::Connect) {
    const bool udp = type == FT::UdpConnect || type == FT::SecureUdpConnect;
    const bool strong = type == FT::SecureConnect || type == FT::SecureUdpConnect;
    rt::block_on(open_connect(std::move(n), id, Bytes::copy_from(target), static_cast<uint8_t>(type), udp, strong));
  }
  // The frames sent on stream id, leaving out the upload credit that a
  // running bridge grants: the open's answers are what these tests read.
  std::vector<Seen> frames(uint32_t id) {
    for (auto* rx : {&control_rx_, &data_rx_}) {
      while (auto f = rx->try_recv()) {
        if (f->frame_type == FT::Credit) {
          ++credits_[f->stream_id];
          continue;
        }
        seen_[f->stream_id].push_back({f->frame_type, net::testing::text(f->payload)});
      }
    }
    return seen_[id];
  }
  std::optional<TraceRecord> trace(uint32_t id) { return m_.traces->get(id); }
  std::string summary(uint32_t id) {
    return legpair::last_log_line("\"session\":\"node-connect\",\"stream_id\":" + std::to_string(id) + ",");
  }

  static constexpr size_t kControlCapacity = 256;
  std::shared_ptr<qv::testing::FakeResolver> fake_ = std::make_shared<qv::testing::FakeResolver>();
  Muxer m_;
  LegSender control_tx_;
  LegReceiver control_rx_, data_rx_;
  std::map<uint32_t, std::vector<Seen>> seen_;
  std::map<uint32_t, size_t> credits_;
};

bool outcome_is(const std::string& line, const std::string& outcome) {
  return line.find("\"outcome\":\"" + outcome + "\"") != std::string::npos;
}

// The verdict tables, row by row, with the mesh and connector parts
// recording instead of serving. A refusal shows as its outcome; a route as
// the trace's route and the part's call.
TEST_F(NodeConnect, RouteTables) {
  auto deny_policy = std::make_shared<EgressPolicy>();
  deny_policy->deny_all = true;
  auto via_policy = std::make_shared<EgressPolicy>();
  via_policy->default_deny = true;
  via_policy->rules.push_back(EgressRule{
      .ports = {}, .connector = "home", .rule_target = RuleTarget::domain("example.test"), .protocol = kProtoAny});
  struct Row {
    const char* name;
    FT type;
    std::string target;
    std::shared_ptr<EgressPolicy> policy;
    std::optional<RoutingPolicy> routing;
    int mesh_hops;  // -1: no mesh
    int connector_choice;  // -1: no connectors
    bool dialer, can_exit, mesh_peer;
    std::string outcome;  // refusals
    uint8_t route;        // routed streams
    std::string call;     // what the mesh or connector part was asked
  };
  const RoutingPolicy three{crypto::kRouteXHop, 3};
  const Row rows[] = {
      {"deny", FT::Connect, "a.test:80", deny_policy, {}, -1, -1, false, true, false, "rejected_by_access_policy", 0, ""},
      {"via tcp", FT::Connect, "example.test:80", via_policy, {}, -1, 1, false, true, false, "", kRouteReverse, "reverse home"},
      {"via tcp, no connectors", FT::SecureConnect, "example.test:80", via_policy, {}, -1, -1, false, true, false, "refused_connector_unavailable", 0, ""},
      {"via udp", FT::UdpConnect, "example.test:53", via_policy, {}, -1, 1, false, true, false, "rejected_by_access_policy", 0, ""},
      {"tcp onion", FT::SecureConnect, "a.test:80", nullptr, three, 8, 2, false, true, false, "", kRouteOnion, "onion 0 1 3 a.test:80"},
      {"tcp strong, no mesh", FT::SecureConnect, "a.test:80", nullptr, three, -1, -1, false, true, false, "rejected_strong_privacy_no_route", 0, ""},
      {"tcp strong, mesh peer", FT::SecureConnect, "a.test:80", nullptr, three, 8, -1, false, true, true, "rejected_strong_privacy_no_route", 0, ""},
      {"tcp connector", FT::Connect, "a.test:80", nullptr, {}, -1, 1, false, true, false, "", kRouteReverse, "reverse any"},
      {"tcp connector required", FT::Connect, "a.test:80", nullptr, {}, -1, 2, false, true, false, "refused_remote_exit_unavailable", 0, ""},
      {"tcp failover", FT::Connect, "a.test:80", nullptr, {}, 8, 0, false, false, false, "", kRouteFailover, "tcp_egress"},
      {"tcp no exit", FT::Connect, "a.test:80", nullptr, {}, -1, 0, false, false, false, "rejected_non_exit_local_egress", 0, ""},
      {"tcp single-hop mesh", FT::Connect, "a.test:80", nullptr, {}, 1, -1, false, true, false, "", kRouteLocal, "tcp_egress"},
      {"udp dialer", FT::UdpConnect, "a.test:53", nullptr, three, 8, -1, true, true, false, "rejected_udp_on_egress_dialer", 0, ""},
      {"udp connector", FT::UdpConnect, "a.test:53", nullptr, {}, -1, 2, false, true, false, "rejected_udp_remote_exit", 0, ""},
      {"udp onion", FT::SecureUdpConnect, "a.test:53", nullptr, three, 8, 0, false, true, false, "", kRouteOnion, "onion 1 1 3 a.test:53"},
      {"udp strong", FT::SecureUdpConnect, "a.test:53", nullptr, {}, 8, -1, false, true, false, "rejected_strong_privacy_no_route", 0, ""},
      {"udp failover", FT::UdpConnect, "a.test:53", nullptr, {}, 8, -1, false, false, false, "", kRouteFailover, "udp_egress"},
      {"udp no exit", FT::UdpConnect, "a.test:53", nullptr, {}, -1, -1, false, false, false, "rejected_non_exit_local_egress", 0, ""},
      {"udp single-hop mesh", FT::UdpConnect, "a.test:53", nullptr, {}, 1, -1, false, true, false, "", kRouteLocal, "udp_egress"},
  };
  uint32_t id = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Recorder rec;
    auto n = context();
    publish_egress_policy(m_, r.policy);
    n->routing_policy = r.routing;
    if (r.mesh_hops >= 0) n->mesh_state = std::make_shared<FakeMesh>(rec, static_cast<uint8_t>(r.mesh_hops));
    if (r.connector_choice >= 0)
      n->connectors = std::make_shared<FakeConnectors>(rec, static_cast<uint8_t>(r.connector_choice));
    if (r.dialer) n->egress_dialer = std::make_shared<EgressDialer>();
    const bool can_exit = r.can_exit;
    n->own_node_can_exit = [can_exit] { return can_exit; };
    n->mesh_peer_stream = r.mesh_peer;
    connect(n, id, r.target, r.type);
    if (!r.outcome.empty()) {
      EXPECT_TRUE(eventually([&] { return frames(id) == std::vector<Seen>{kErrAck, kClose}; }));
      EXPECT_TRUE(eventually([&] { return outcome_is(summary(id), r.outcome); })) << summary(id);
      EXPECT_TRUE(rec.calls.empty());
    } else {
      auto t = trace(id);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->route, r.route);
      EXPECT_EQ(rec.calls, std::vector<std::string>{r.call});
      EXPECT_TRUE(frames(id).empty());  // the route task answers, not the handler
      close_stream(m_, id);
    }
    id += 2;
  }
}

TEST_F(NodeConnect, RepeatsAreAnsweredAgainNotOpenedTwice) {
  TcpEcho echo;
  auto n = context();
  n->timings.settled_expiry = 200ms;
  // Acknowledged: the open answer again, one stream, one target connection.
  connect(n, 1, echo.target());
  ASSERT_TRUE(eventually([&] { return frames(1).size() == 1; }));
  auto token = lookup_stream_close_signal(*m_.close_signals, 1);
  connect(n, 1, echo.target());
  EXPECT_TRUE(eventually([&] { return frames(1) == std::vector<Seen>{kOpenAck, kOpenAck}; })) << frames(1).size();
  EXPECT_TRUE(eventually([&] { return echo.accepted() == 1; }));
  EXPECT_TRUE(m_.streams->contains(1));

  // Pending: the first is still being handled.
  ASSERT_EQ(register_connect(*m_.close_signals, 3, 0, Bytes::copy_from(echo.target()).span()),
            ConnectRegistration::New);
  connect(n, 3, echo.target());
  EXPECT_TRUE(frames(3).empty());
  EXPECT_FALSE(m_.streams->contains(3));

  // Conflicting: another target, or the same one as another frame type.
  const size_t warned = legpair::count_log_lines("Conflicting duplicate CONNECT ignored");
  connect(n, 1, "127.0.0.1:1");
  connect(n, 1, echo.target(), FT::SecureConnect);
  EXPECT_EQ(legpair::count_log_lines("Conflicting duplicate CONNECT ignored"), warned + 2);
  EXPECT_EQ(frames(1).size(), 2u);
  EXPECT_TRUE(m_.streams->contains(1));

  // Refused: the refusal again; forgotten once settled long enough.
  auto deny = std::make_shared<EgressPolicy>();
  deny->deny_all = true;
  publish_egress_policy(m_, deny);
  connect(n, 5, echo.target());
  ASSERT_TRUE(eventually([&] { return frames(5).size() == 2; }));
  connect(n, 5, echo.target());
  EXPECT_TRUE(eventually([&] { return frames(5) == std::vector<Seen>{kErrAck, kClose, kErrAck, kClose}; }));
  publish_egress_policy(m_, nullptr);
  std::this_thread::sleep_for(250ms);
  connect(n, 5, echo.target());
  ASSERT_TRUE(eventually([&] { return frames(5).size() == 5; }));
  EXPECT_EQ(frames(5).back(), kOpenAck);
}

// The handler runs in the leg's reader, which must never wait for queue
// room: with the control queue full, a repeated CONNECT (acknowledged,
// refused, or an onion one) and a refusal return at once, and their answers
// go out from tasks once there is room again.
TEST_F(NodeConnect, RepeatsAndRefusalsNeverWaitForAFullControlQueue) {
  TcpEcho echo;
  auto n = context();
  FrameDispatchContext ctx;
  ctx.muxer = m_;
  connect(n, 1, echo.target());
  // The bridge's first upload credit too, or it could take a slot of the
  // queue that is filled below.
  ASSERT_TRUE(eventually([&] { return frames(1).size() == 1 && credits_[1] == 1; }));
  auto deny = std::make_shared<EgressPolicy>();
  deny->deny_all = true;
  publish_egress_policy(m_, deny);
  connect(n, 5, echo.target());
  ASSERT_TRUE(eventually([&] { return frames(5).size() == 2; }));
  // An onion CONNECT on a leg no mesh peer holds: refused, and so settled.
  auto onion = [&](uint32_t id) {
    rt::block_on(open_mesh_connect(ctx, n, id, Bytes::copy_from(std::string_view("capsule")), kTransportTcp));
  };
  onion(7);
  ASSERT_TRUE(eventually([&] { return frames(7).size() == 2; }));

  size_t filled = 0;
  while (control_tx_.try_send(quvo::OutboundFrame{99, FT::Heartbeat, Bytes::copy_from(std::string_view("fill"))}))
    ++filled;
  ASSERT_EQ(filled, kControlCapacity);
  connect(n, 1, echo.target());  // acknowledged before: acknowledged again
  connect(n, 5, echo.target());  // refused before: refused again
  onion(7);
  connect(n, 9, echo.target());  // a new one the policy refuses
  // Each returned with the queue still full; the answers wait for room.
  size_t drained = 0;
  while (auto f = control_rx_.try_recv()) {
    ASSERT_EQ(f->stream_id, 99u);
    if (++drained == kControlCapacity) break;
  }
  EXPECT_TRUE(eventually([&] {
    return frames(1) == std::vector<Seen>{kOpenAck, kOpenAck} &&
           frames(5) == std::vector<Seen>{kErrAck, kClose, kErrAck, kClose} &&
           frames(7) == std::vector<Seen>{kErrAck, kClose, kErrAck, kClose} &&
           frames(9) == std::vector<Seen>{kErrAck, kClose};
  })) << frames(1).size() << " " << frames(5).size() << " " << frames(7).size() << " " << frames(9).size();
}

TEST_F(NodeConnect, TraceFamilyNameTagAndRoute) {
  TcpEcho echo;
  auto n = context();
  fake_->answer("echo.test", {"127.0.0.1"});
  struct Row {
    std::string target;
    uint8_t family;
  };
  const Row rows[] = {{echo.target(), kFamilyV4}, {echo.target("echo.test"), kFamilyName}};
  uint32_t id = 11;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    connect(n, id, r.target);
    auto t = trace(id);
    ASSERT_TRUE(t) << summary(id);
    EXPECT_EQ(t->family, r.family);
    EXPECT_EQ(t->route, kRouteLocal);
    EXPECT_EQ(t->name_tag.has_value(), r.family == kFamilyName);
    if (t->name_tag) {
      EXPECT_EQ(*t->name_tag, make_name_tag(r.target));
    }
    id += 2;
  }
  ASSERT_TRUE(eventually([&] { return frames(13).size() == 1; }));
  EXPECT_EQ(frames(13)[0], kOpenAck);  // the name was dialled
  // Nothing listens here: the stream is refused at once, its summary tells.
  connect(n, 101, "[::1]:9");
  EXPECT_TRUE(eventually(
      [&] { return summary(101).find("\"family\":\"v6\",\"route\":\"local\"") != std::string::npos; }))
      << summary(101);
}

// --- through the product dispatch over loopback legs ---

struct TypedStream {
  uint32_t id;
  rt::Receiver<Bytes> rx;
  rt::WatchReceiver<uint8_t> result;
};

TypedStream open_typed(Muxer m, std::string target, FT type) {
  const uint32_t id = allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(64);
  auto [wtx, wrx] = rt::watch<uint8_t>(0);
  m.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(wtx)));
  register_stream(m, id, std::move(tx));
  EXPECT_TRUE(rt::block_on(send_frame(m, Bytes::copy_from(target), id, type)));
  return {id, std::move(rx), std::move(wrx)};
}

class OverLegs : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)legpair::captured_log();
    // First, so the UDP bridge's receive room is the MTU's and not the
    // legpair's bare record.
    init_global_from_mtu(1380);
    node_ = std::make_shared<NodeContext>();
    node_->dial = DialSettings{system_resolver(), true};
    pair_ = std::make_unique<legpair::LegPair>(legpair::LegPairOptions{
        .legs = 3, .relayed = false, .credit_window = 0, .server_node = std::make_shared<NodeContextServices>(node_)});
    node_->session_muxer = pair_->server;
  }
  std::shared_ptr<NodeContext> node_;
  std::unique_ptr<legpair::LegPair> pair_;
};

asio::awaitable<std::pair<legpair::Digest, legpair::Digest>> echo_through(Muxer m, std::string target, uint64_t bytes) {
  const uint32_t id = allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(64);
  register_stream(m, id, std::move(tx));
  auto sent = co_await send_frame(m, Bytes::copy_from(target), id, FT::Connect);
  if (!sent) co_return std::pair<legpair::Digest, legpair::Digest>{};
  auto reading = rt::spawn(legpair::read_to_end(m, id, std::move(rx), 0, bytes));
  legpair::Sha256 h;
  for (uint64_t off = 0; off < bytes; off += 60000) {
    Bytes chunk = legpair::pattern_bytes(id, off, static_cast<size_t>(std::min<uint64_t>(60000, bytes - off)));
    h.update(chunk.span());
    auto s = co_await send_frame(m, std::move(chunk), id, FT::Data);
    if (!s) break;
  }
  auto got = co_await reading.join();
  close_stream(m, id);
  co_return std::pair{h.finish(), got ? got->second : legpair::Digest{}};
}

TEST_F(OverLegs, BulkBothWaysOnOneAndSixteenStreams) {
  TcpEcho echo;
  auto one = rt::block_on(echo_through(pair_->client, echo.target(), 64ull << 20));
  EXPECT_EQ(one.first, one.second);
  std::vector<rt::JoinHandle<std::pair<legpair::Digest, legpair::Digest>>> many;
  for (int i = 0; i < 16; ++i) many.push_back(rt::spawn(echo_through(pair_->client, echo.target(), 4ull << 20)));
  for (auto& h : many) {
    auto r = rt::block_on(h.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, r->second);
  }
  EXPECT_EQ(echo.accepted(), 17);
}

TEST_F(OverLegs, UdpEchoAndRefusalsAnswerThePeer) {
  asio::ip::udp::socket udp(rt::io_context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::thread echo([&] {
    char buf[256];
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const size_t n = udp.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) udp.send_to(asio::buffer(buf, n), from, 0, ec);
  });
  auto s = open_typed(pair_->client, "127.0.0.1:" + std::to_string(udp.local_endpoint().port()), FT::UdpConnect);
  ASSERT_TRUE(rt::block_on(send_frame(pair_->client, net::testing::bytes("ping"), s.id, FT::UdpData)));
  auto got = rt::block_on(rt::timeout(5s, s.rx.recv()));
  echo.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(net::testing::text(**got), "ping");
  // The node's answer goes from a task of its own: the echo may come first.
  ASSERT_TRUE(eventually([&] { return s.result.get() != 0; }));
  EXPECT_EQ(s.result.get(), 1);

  // A refused stream: the error answer (the client announced acknowledgements)
  // and a Close, which ends the client's stream.
  node_->own_node_can_exit = [] { return false; };
  auto r = open_typed(pair_->client, "127.0.0.1:9", FT::Connect);
  auto ended = rt::block_on(rt::timeout(5s, r.rx.recv()));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  EXPECT_EQ(r.result.get(), 3);
  EXPECT_TRUE(eventually([&] {
    return outcome_is(legpair::last_log_line("\"stream_id\":" + std::to_string(r.id) + ","),
                      "rejected_non_exit_local_egress");
  }));
}

TEST_F(OverLegs, ConnectToAClientLegIsRefusedWithoutATrace) {
  // The node side opens towards the client, which serves no CONNECT; it
  // announced acknowledgements, so the client answers with the error first.
  ASSERT_TRUE(rt::block_on(send_frame(pair_->server, Bytes::copy_from(kConnectAckAnnounce), 0, FT::Heartbeat)));
  ASSERT_TRUE(eventually([&] { return pair_->client.acks_supported->load() == 1; }));
  auto s = open_typed(pair_->server, "blocked.example:443", FT::Connect);
  ASSERT_TRUE(eventually([&] { return s.result.get() != 0; }));
  EXPECT_EQ(s.result.get(), 3);
  auto ended = rt::block_on(rt::timeout(5s, s.rx.recv()));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);  // the Close followed
  EXPECT_EQ(legpair::count_log_lines("Rejected incoming connection to blocked.example:443 (Client mode)"), 1u);
  EXPECT_FALSE(pair_->client.traces->contains(s.id));
  EXPECT_FALSE(pair_->client.streams->contains(s.id));
}

}  // namespace
}  // namespace qv::net
