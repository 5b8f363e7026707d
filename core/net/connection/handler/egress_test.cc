// Egress with failover to the onion exits and reverse egress through
// connectors, through the product CONNECT handler over loopback legs; the
// exits are an in-process mesh fabric, the targets kernel sockets.

#include "core/net/connection/handler/egress.h"

#include <map>
#include <thread>

#include <asio/write.hpp>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/handler/node_routes.h"
#include "core/net/connection/handler/reverse_egress.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/mesh/directory_view.h"
#include "core/net/mesh/pumps.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"
#include "testing/mesh_fabric/fabric.h"
#include "testing/resolver/fake_resolver.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using FT = quvo::FrameType;
using meshfab::ExitScript;
using meshfab::MeshFabric;

struct StreamEnd {
  legpair::Digest sent{}, got{};
  uint64_t received = 0;
  uint8_t result = 0;  // the open-result cell: 1 opened, 2 closed, 3 refused
};

// Opens a stream to the target from the client side, sends `bytes` of the
// stream's pattern (UDP: one datagram per chunk) and reads the echo.
asio::awaitable<StreamEnd> echo_through(Muxer m, std::string target, uint64_t bytes, bool udp = false) {
  const uint32_t id = allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(64);
  auto [wtx, wrx] = rt::watch<uint8_t>(0);
  m.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(wtx)));
  register_stream(m, id, std::move(tx));
  StreamEnd end;
  auto sent = co_await send_frame(m, Bytes::copy_from(target), id, udp ? FT::UdpConnect : FT::Connect);
  if (!sent) co_return end;
  auto answer = rt::timeout(10s, wrx.wait_for([](uint8_t r) { return r != 0; }));
  auto answered = co_await std::move(answer);
  end.result = answered ? answered->value_or(0) : 0;
  if (end.result != 1) {
    close_stream(m, id);
    co_return end;
  }
  // Datagrams may be lost: a UDP stream is done once one came back.
  auto reading = rt::spawn(legpair::read_to_end(m, id, std::move(rx), 0, udp ? 1000 : bytes));
  legpair::Sha256 h;
  const size_t chunk_size = udp ? 1000 : 60000;
  for (uint64_t off = 0; off < bytes; off += chunk_size) {
    Bytes chunk = legpair::pattern_bytes(id, off, static_cast<size_t>(std::min<uint64_t>(chunk_size, bytes - off)));
    h.update(chunk.span());
    auto s = co_await send_frame(m, std::move(chunk), id, udp ? FT::UdpData : FT::Data);
    if (!s) break;
    if (udp) co_await rt::sleep_for(20ms);
  }
  auto joining = rt::timeout(20s, reading.join());
  auto joined = co_await std::move(joining);
  if (!joined) reading.abort();
  (void)co_await send_frame(m, Bytes(), id, FT::Close);
  close_stream(m, id);
  end.sent = h.finish();
  if (joined && *joined) {
    end.received = (*joined)->first;
    end.got = (*joined)->second;
  }
  co_return end;
}

std::shared_ptr<mesh::DirectoryView> own_descriptor(uint8_t flags, uint64_t expires_at) {
  directory::NodeDescriptor d;
  d.flags = flags;
  d.expires_at = expires_at;
  return std::make_shared<mesh::StoreDirectoryView>(directory::DescriptorStore{}, d);
}

uint64_t wall_seconds() { return static_cast<uint64_t>(std::time(nullptr)); }

struct EgressCase {
  uint8_t max_hops = 1;
  bool v4 = true, v6 = true;
  bool no_exit_role = false;  // a directory whose own descriptor has no exit role
  ExitScript exits = ExitScript::Exit;
};

// Node 0 of the fabric is the node the client's session reaches; nodes 1 and
// 2 are its onion exits.
class Egress : public ::testing::Test {
 protected:
  void SetUp() override {
    init_global_from_mtu(1380);
    (void)legpair::captured_log();
  }
  void TearDown() override {
    pair_.reset();
    fabric_.reset();
  }
  void build(EgressCase c) {
    // A case's session goes before its fabric: its readers still ask the
    // fabric's node state (which the node context only borrows) until then.
    pair_.reset();
    fabric_.reset();
    meshfab::FabricOptions o;
    o.nodes = 3;
    o.configure = [c](size_t i, mesh::MeshNodeConfig& cfg) {
      if (i != 0) return;
      cfg.max_onion_hops = c.max_hops;
      cfg.ipv4_exit = c.v4;
      cfg.ipv6_exit = c.v6;
      if (c.no_exit_role) cfg.directory = own_descriptor(0, wall_seconds() + 600);
    };
    fabric_ = std::make_unique<MeshFabric>(o);
    fabric_->link(0, 1);
    fabric_->link(0, 2);
    fabric_->node(1).script = c.exits;
    fabric_->node(2).script = c.exits;
    std::shared_ptr<mesh::MeshNodeState> state(std::shared_ptr<void>{}, fabric_->node(0).state.get());
    node_ = std::make_shared<NodeContext>();
    node_->dial = DialSettings{resolver_, true, DialTimings{.resolve_limit = 2s}};
    node_->mesh_state = std::make_shared<NodeMeshRoutes>(
        NodeMeshParts{.state = state, .peers = fabric_->streams(), .dial = node_->dial, .egress = {}});
    node_->own_node_can_exit = [state] { return own_node_can_exit(*state); };
    legpair::LegPairOptions po{.legs = 1, .relayed = false, .credit_window = 0,
                               .server_node = std::make_shared<NodeContextServices>(node_)};
    po.server_muxer.closing_grace = 40ms;  // a peer's Close cancels the stream soon
    po.server_session_id = "egress-" + std::to_string(++sessions_);
    pair_ = std::make_unique<legpair::LegPair>(po);
    node_->session_muxer = pair_->server;
  }
  int exit_dials() { return fabric_->node(1).exits.load() + fabric_->node(2).exits.load(); }
  // A stream's summary: the first line for its session and id after the mark.
  std::string key(uint32_t id) {
    return "tunnel stream closed\",\"session\":\"" + *pair_->server.session_id + "\",\"stream_id\":" +
           std::to_string(id) + ",";
  }
  uint32_t next_stream() {
    const uint32_t id = pair_->client.next_stream_id->load();
    marks_[id] = legpair::count_log_lines(key(id));
    return id;
  }
  std::string summary(uint32_t id) {
    testing::eventually([&] { return legpair::count_log_lines(key(id)) > marks_[id]; }, 5s);
    return legpair::last_log_line(key(id));
  }
  static bool has(const std::string& line, const std::string& field, const std::string& value) {
    return line.find("\"" + field + "\":\"" + value + "\"") != std::string::npos;
  }

  std::shared_ptr<qv::testing::FakeResolver> resolver_ = std::make_shared<qv::testing::FakeResolver>();
  std::unique_ptr<MeshFabric> fabric_;
  std::shared_ptr<NodeContext> node_;
  std::unique_ptr<legpair::LegPair> pair_;
  std::map<uint32_t, size_t> marks_;
  int sessions_ = 0;
};

TEST(OwnNodeCanExit, DirectoryRoleAndLifetime) {
  const uint64_t now = wall_seconds();
  struct Case {
    const char* name;
    std::shared_ptr<mesh::DirectoryView> dir;
    bool can;
  };
  const Case cases[] = {
      {"no directory", nullptr, true},
      {"exit role", own_descriptor(directory::kFlagExit, now + 600), true},
      {"no role", own_descriptor(0, now + 600), false},
      {"exit and bridge", own_descriptor(directory::kFlagExit | directory::kFlagBridge, now + 600), false},
      {"expired", own_descriptor(directory::kFlagExit, now - 1), false},
      {"no own descriptor", std::make_shared<mesh::StoreDirectoryView>(directory::DescriptorStore{}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mesh::MeshNodeConfig cfg;
    cfg.directory = c.dir;
    mesh::MeshNodeState s(std::move(cfg));
    EXPECT_EQ(own_node_can_exit(s), c.can);
  }
}

TEST_F(Egress, DialsLocallyWhenTheNodeMayAndTheFamilyFits) {
  meshfab::TcpEchoServer echo;
  const std::string port = echo.target().substr(echo.target().find(':'));
  resolver_->answer("echo.test", {"127.0.0.1"});
  struct Case {
    const char* name;
    EgressCase node;
    std::string target;
  };
  const Case cases[] = {
      {"v4 literal", {.v4 = true, .v6 = false}, echo.target()},
      // A name is dialled whatever the family switches say.
      {"name, no families", {.v4 = false, .v6 = false}, "echo.test" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.node);
    const uint32_t id = next_stream();
    auto end = rt::block_on(echo_through(pair_->client, c.target, 1 << 20));
    EXPECT_EQ(end.result, 1);
    EXPECT_EQ(end.received, 1u << 20);
    EXPECT_EQ(end.got, end.sent);
    EXPECT_EQ(exit_dials(), 0);
    EXPECT_TRUE(fabric_->opens().empty());
    const std::string line = summary(id);
    EXPECT_TRUE(has(line, "route", "local")) << line;
    EXPECT_TRUE(has(line, "dial", "-")) << line;
  }
}

// A name the policy looked up is dialled at the addresses it judged: a
// second lookup that answers another address (DNS rebinding) is never made.
TEST_F(Egress, DialsTheAddressesThePolicyJudged) {
  meshfab::TcpEchoServer echo;
  const std::string port = echo.target().substr(echo.target().find(':'));
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    meshfab::UdpEchoServer uecho;
    const std::string uport = uecho.target().substr(uecho.target().find(':'));
    const std::string host = udp ? "urebind.test" : "rebind.test";
    resolver_->script(host, {{IpList{asio::ip::make_address("127.0.0.1")}, {}},
                             {IpList{asio::ip::make_address("127.0.0.2")}, {}}});
    build({});
    auto policy = std::make_shared<EgressPolicy>();
    policy->deny_rules.push_back({{}, {}, RuleTarget::network(asio::ip::make_address("127.0.0.2"), 32), kProtoAny});
    publish_egress_policy(pair_->server, policy);
    const uint32_t id = next_stream();
    auto end = rt::block_on(echo_through(pair_->client, host + (udp ? uport : port), udp ? 5'000 : 1 << 20, udp));
    EXPECT_EQ(end.result, 1);
    EXPECT_EQ(end.received, udp ? 1'000u : 1u << 20);
    EXPECT_EQ(resolver_->lookups(host), 1);
    EXPECT_EQ(exit_dials(), 0);
    const std::string line = summary(id);
    EXPECT_TRUE(has(line, "route", "local")) << line;
    EXPECT_TRUE(has(line, "dial", "-")) << line;
  }
}

// Exit role, IPv4 switched off: no dial, the exits at once.
TEST_F(Egress, FallsBackToTheOnionExits) {
  meshfab::TcpEchoServer echo;
  build({.v4 = false});
  const uint32_t id = next_stream();
  auto end = rt::block_on(echo_through(pair_->client, echo.target(), 1 << 20));
  const std::string line = summary(id);
  EXPECT_EQ(end.result, 1) << line;
  EXPECT_EQ(end.got, end.sent);
  EXPECT_EQ(end.received, 1u << 20);
  EXPECT_EQ(exit_dials(), 1);
  EXPECT_TRUE(has(line, "route", "failover")) << line;
  EXPECT_TRUE(has(line, "dial", "net_unreachable")) << line;
}

// The failover refuses when no exit gets through; the stream shows why the
// local dial was not made or failed.
TEST_F(Egress, FailoverThatFindsNoWayOutRefuses) {
  int closed_port;
  {
    meshfab::TcpEchoServer gone;
    closed_port = std::stoi(gone.target().substr(gone.target().find(':') + 1));
  }
  struct Case {
    const char* name;
    EgressCase node;
    std::string dial;
    int exit_dials;
  };
  const Case cases[] = {
      // The local dial is refused; the exit fails to dial too (and has no
      // link to the other exit).
      {"refused", {.exits = ExitScript::DialFail}, "refused", 1},
      // The directory says this node is no exit (the handler picks failover),
      // and the fabric's exits are no directory nodes.
      {"no exit role", {.max_hops = 8, .no_exit_role = true}, "net_unreachable", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.node);
    const uint32_t id = next_stream();
    auto end = rt::block_on(echo_through(pair_->client, "127.0.0.1:" + std::to_string(closed_port), 1000));
    EXPECT_EQ(end.result, 3);  // refused, with the error acknowledgement
    EXPECT_EQ(exit_dials(), c.exit_dials);
    const std::string line = summary(id);
    EXPECT_TRUE(has(line, "route", "failover")) << line;
    EXPECT_TRUE(has(line, "dial", c.dial)) << line;
    EXPECT_TRUE(has(line, "outcome", "egress_exhausted")) << line;
  }
}

// The peer's Close while the name is being looked up: no failover and no
// refusal go out.
TEST_F(Egress, CancelledWhileDiallingEndsWithoutFailover) {
  resolver_->answer("slow.test", {"127.0.0.1"}, 300ms);
  build({});
  const uint32_t id = next_stream();
  ASSERT_EQ(allocate_stream_id(pair_->client), id);
  auto [tx, rx] = rt::channel<Bytes>(8);
  auto [wtx, wrx] = rt::watch<uint8_t>(0);
  pair_->client.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(wtx)));
  register_stream(pair_->client, id, std::move(tx));
  ASSERT_TRUE(rt::block_on(send_frame(pair_->client, Bytes::copy_from("slow.test:9"), id, FT::Connect)));
  ASSERT_TRUE(testing::eventually([&] { return resolver_->lookups("slow.test") >= 1; }));
  ASSERT_TRUE(rt::block_on(send_frame(pair_->client, Bytes(), id, FT::Close)));
  const std::string line = summary(id);
  std::this_thread::sleep_for(600ms);  // past the lookup, the dial and any failover
  EXPECT_TRUE(fabric_->opens().empty());
  EXPECT_EQ(wrx.get(), 0) << "the node answered a cancelled stream";
  EXPECT_TRUE(has(line, "route", "local")) << line;
  close_stream(pair_->client, id);
}

TEST_F(Egress, UdpLocallyAndThroughAnExit) {
  meshfab::UdpEchoServer echo;
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "local" : "exit");
    build({.v4 = v4});
    const uint32_t id = next_stream();
    auto end = rt::block_on(echo_through(pair_->client, echo.target(), 5'000, true));
    EXPECT_EQ(end.result, 1);
    EXPECT_EQ(end.received, 1'000u);
    EXPECT_EQ(exit_dials(), v4 ? 0 : 1);
    const std::string line = summary(id);
    EXPECT_TRUE(has(line, "route", v4 ? "local" : "failover")) << line;
  }
}

// A Muxer with one registered leg (alive) or none.
Muxer session_with_legs(const std::string& name, bool alive) {
  Muxer m = create_muxer(name, testing::fast_timings());
  if (alive) {
    auto [c, crx] = leg_channel(4);
    auto [d, drx] = leg_channel(4);
    register_tcp_leg(m, 1, c, d);
  }
  return m;
}

TEST(ConnectorChoice, ModeSelectorAndNames) {
  ConnectorRegistry reg({});
  Muxer a = session_with_legs("a", true), b = session_with_legs("b", false), c = session_with_legs("c", true);
  reg.add("A", a);
  reg.add("B", b);
  reg.add("C", c);
  auto pick = [&](uint8_t mode) {
    reg.set_mode(mode);
    auto ch = reg.select_connector(std::nullopt);
    return std::to_string(ch.code) + (ch.connector ? ch.connector->name : "");
  };
  EXPECT_EQ(pick(kConnectorPrefer), "1C");
  EXPECT_EQ(pick(kConnectorRequire), "1C");
  EXPECT_EQ(pick(kConnectorOff), "0");
  mark_session_over(c);
  EXPECT_EQ(pick(kConnectorPrefer), "1A");
  EXPECT_EQ(reg.find_connector("C"), nullptr);
  EXPECT_EQ(reg.find_connector("B"), nullptr);  // listed but without a leg
  mark_session_over(a);
  EXPECT_EQ(pick(kConnectorPrefer), "0");
  EXPECT_EQ(pick(kConnectorRequire), "2");

  // Two live entries of one name: the newer wins; names match exactly.
  Muxer a2 = session_with_legs("a2", true), a3 = session_with_legs("a3", true);
  reg.add("A", a2);
  reg.add("A", a3);
  ASSERT_NE(reg.find_connector("A"), nullptr);
  EXPECT_EQ(reg.find_connector("A")->session.state, a3.state);
  EXPECT_EQ(reg.find_connector("a"), nullptr);
  EXPECT_EQ(reg.find_connector("A "), nullptr);
  reg.remove(a3);
  EXPECT_EQ(reg.find_connector("A")->session.state, a2.state);

  // A selector decides before the mode; a name it gives must be live.
  std::optional<std::string> seen_hint;
  reg.set_mode(kConnectorOff);
  reg.set_selector([&](const std::optional<std::string>& hint) {
    seen_hint = hint;
    if (hint == "none") return ConnectorPick{ConnectorPick::Kind::NoConnector, ""};
    if (hint == "default") return ConnectorPick{ConnectorPick::Kind::UseDefault, ""};
    return ConnectorPick{ConnectorPick::Kind::Named, hint.value_or("")};
  });
  EXPECT_EQ(reg.select_connector("nobody").code, 2);  // even with the mode off
  EXPECT_EQ(seen_hint, "nobody");
  auto named = reg.select_connector("A");
  EXPECT_EQ(named.code, 1);
  EXPECT_EQ(named.connector->session.state, a2.state);
  EXPECT_EQ(reg.select_connector("none").code, 0);
  EXPECT_EQ(reg.select_connector("default").code, 0);  // mode off
  reg.set_mode(kConnectorRequire);
  EXPECT_EQ(reg.select_connector("default").code, 1);
  for (auto* m : {&a, &b, &c, &a2, &a3}) close_all_streams(*m);
}

// A client session to the node and a connector's session to it; the
// connector dials the targets itself.
class ReverseEgress : public ::testing::Test {
 protected:
  void SetUp() override {
    init_global_from_mtu(1380);
    (void)legpair::captured_log();
    relay_state_ = std::make_shared<mesh::MeshNodeState>(mesh::MeshNodeConfig{});
    auto state = relay_state_;
    registry_ = std::make_shared<ConnectorRegistry>(
        [state](mesh::UpstreamStream up, mesh::DownstreamStream down, uint8_t transport,
                bool) -> asio::awaitable<void> {
          auto acking = acknowledge_connect_open(up.muxer, up.stream_id);
          co_await std::move(acking);
          auto pumping = mesh::relay_stream_pump(*state, std::move(up), std::move(down), transport, 0);
          co_await std::move(pumping);
        },
        ReverseEgressTimings{.open_deadline = 3s});
    resolver_->answer("echo.test", {"127.0.0.1"});
  }
  void TearDown() override {
    pair_.reset();
    connector_pair_.reset();
  }
  // The connector dials through its egress dialler, loopback allowed or not.
  void build(bool connector_may_dial_local, std::shared_ptr<EgressPolicy> policy, uint8_t mode) {
    auto conn = std::make_shared<NodeContext>();
    conn->egress_dialer = std::make_shared<EgressDialer>();
    conn->egress_dialer->allow_local = connector_may_dial_local;
    conn->mesh_peer_stream = true;
    conn->dial = DialSettings{resolver_, connector_may_dial_local};
    // The node's side of the connector's session.
    auto at_node = std::make_shared<NodeContext>();
    at_node->mesh_peer_stream = true;
    connector_pair_ = std::make_unique<legpair::LegPair>(
        legpair::LegPairOptions{.legs = 1,
                                .relayed = false,
                                .credit_window = 0,
                                .server_node = std::make_shared<NodeContextServices>(at_node),
                                .client_node = std::make_shared<NodeContextServices>(conn)});
    conn->session_muxer = connector_pair_->client;
    at_node->session_muxer = connector_pair_->server;
    registry_->set_mode(mode);
    registry_->add("home", connector_pair_->server);

    node_ = std::make_shared<NodeContext>();
    node_->dial = DialSettings{resolver_, true};
    node_->connectors = registry_;
    legpair::LegPairOptions po{.legs = 1, .relayed = false, .credit_window = 0,
                               .server_node = std::make_shared<NodeContextServices>(node_)};
    po.server_session_id = "reverse-" + std::to_string(++sessions_);
    pair_ = std::make_unique<legpair::LegPair>(po);
    node_->session_muxer = pair_->server;
    publish_egress_policy(pair_->server, policy);
  }
  std::string summary(uint32_t id, size_t before) {
    const std::string key =
        "tunnel stream closed\",\"session\":\"" + *pair_->server.session_id + "\",\"stream_id\":" +
        std::to_string(id) + ",";
    testing::eventually([&] { return legpair::count_log_lines(key) > before; }, 5s);
    return legpair::last_log_line(key);
  }

  std::shared_ptr<qv::testing::FakeResolver> resolver_ = std::make_shared<qv::testing::FakeResolver>();
  std::shared_ptr<mesh::MeshNodeState> relay_state_;
  std::shared_ptr<ConnectorRegistry> registry_;
  std::shared_ptr<NodeContext> node_;
  std::unique_ptr<legpair::LegPair> connector_pair_, pair_;
  int sessions_ = 0;
};

TEST_F(ReverseEgress, StreamsLeaveThroughTheConnector) {
  meshfab::TcpEchoServer echo;
  const std::string port = echo.target().substr(echo.target().find(':'));
  auto via_home = std::make_shared<EgressPolicy>();
  via_home->rules.push_back(EgressRule{
      .ports = {}, .connector = "home", .rule_target = RuleTarget::domain("echo.test"), .protocol = kProtoAny});
  via_home->default_deny = true;
  struct Case {
    const char* name;
    std::shared_ptr<EgressPolicy> policy;
    uint8_t mode;
  };
  const Case cases[] = {{"connector required", nullptr, kConnectorRequire},
                        {"named by the policy", via_home, kConnectorOff}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(true, c.policy, c.mode);
    auto end = rt::block_on(echo_through(pair_->client, "echo.test" + port, 1 << 20));
    EXPECT_EQ(end.result, 1);
    EXPECT_EQ(end.received, 1u << 20);
    EXPECT_EQ(end.got, end.sent);
    const std::string line = summary(1, 0);
    EXPECT_NE(line.find("\"route\":\"reverse\""), std::string::npos) << line;
  }
}

TEST_F(ReverseEgress, AConnectorRefusalRefusesTheStream) {
  meshfab::TcpEchoServer echo;
  build(false, nullptr, kConnectorRequire);  // the connector may not dial loopback
  auto end = rt::block_on(echo_through(pair_->client, echo.target(), 1000));
  EXPECT_EQ(end.result, 3);
  const std::string line = summary(1, 0);
  EXPECT_NE(line.find("\"route\":\"reverse\""), std::string::npos) << line;
}

// What the connector said before the node looked: its ready text and its
// Close can both be in by then (a target that answers and ends at once).
TEST(ConnectorAnswer, AQueuedTextIsJudgedBeforeTheCloseThatFollowsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> queued;
    uint8_t result;  // 0 none yet, 1 acknowledged, 2 closed, 3 refused
    bool ended;      // the stream's queue ended as well
    bool ready;
  };
  const Case cases[] = {
      {"ready text, then the Close", {"QUVO-MESH2-READY"}, 2, true, true},
      {"pong, then the Close", {"PONG"}, 2, false, true},
      {"ready text and data, then the Close", {"QUVO-MESH2-READY", "banner"}, 2, true, true},
      {"ready text alone", {"QUVO-MESH2-READY"}, 1, false, true},
      {"a refusal", {}, 3, false, false},
      {"a Close with nothing before it", {}, 2, false, false},
      {"the queue ended with nothing in it", {}, 0, true, false},
      {"data where the ready text belongs", {"banner"}, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result_tx, result_rx] = rt::watch<uint8_t>(0);
    auto [tx, rx] = rt::channel<Bytes>(8);
    for (const auto& t : c.queued) ASSERT_TRUE(tx.try_send(Bytes::copy_from(t)));
    result_tx.send(c.result);
    if (c.ended) rx.close();
    const bool ready = rt::block_on(connector_answered_ready(result_rx, rx));
    EXPECT_EQ(ready, c.ready);
  }
}

// A target that sends its banner and ends its sending side, then reads:
// through the connector's relay the client gets the banner and the end of
// the download, then every byte of its 256 KiB upload reaches the target,
// followed by the client's FIN.
TEST_F(ReverseEgress, TheRelayCarriesEachDirectionsEndOnItsOwn) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acc.local_endpoint().port();
  constexpr size_t kUpload = 256 << 10;
  std::atomic<size_t> received{0};
  std::atomic<bool> fin{false};
  std::atomic<bool> accepted{false};
  std::thread target([&] {
    asio::ip::tcp::socket sock = acc.accept();
    accepted = true;
    asio::write(sock, asio::buffer(std::string_view("banner")));
    sock.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      std::error_code ec;
      const size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof) fin = true;
      if (ec) break;
      received += n;
    }
  });
  build(true, nullptr, kConnectorRequire);
  Muxer m = pair_->client;
  const uint32_t id = allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(64);
  register_stream(m, id, std::move(tx));
  rt::block_on([](Muxer m, uint32_t id, std::string where) -> asio::awaitable<void> {
    auto sending = send_frame(m, Bytes::copy_from(where), id, quvo::FrameType::Connect);
    (void)co_await std::move(sending);
  }(m, id, "echo.test:" + std::to_string(port)));
  std::string down;
  bool ended = false;
  rt::block_on([](rt::Receiver<Bytes>& rx, std::string& down, bool& ended) -> asio::awaitable<void> {
    for (;;) {
      auto next = rx.recv();
      auto r = co_await rt::timeout(5s, std::move(next));
      if (!r) co_return;
      if (!*r) {
        ended = true;
        co_return;
      }
      down += std::string((**r).as_string_view());
    }
  }(rx, down, ended));
  EXPECT_EQ(down, "banner");
  EXPECT_TRUE(ended) << "the target's FIN did not reach the client";
  const bool sent = rt::block_on([](Muxer m, uint32_t id) -> asio::awaitable<bool> {
    for (size_t off = 0; off < kUpload; off += 16384) {
      auto sending = send_frame(m, Bytes(std::vector<uint8_t>(16384, 0x5a)), id, quvo::FrameType::Data);
      if (!co_await std::move(sending)) co_return false;
    }
    auto closing = send_frame(m, Bytes(), id, quvo::FrameType::Close);
    co_return (co_await std::move(closing)).has_value();
  }(m, id));
  EXPECT_TRUE(sent);
  EXPECT_TRUE(testing::eventually([&] { return fin.load(); }, 10s));
  if (!accepted) {
    // Nothing reached the target: a connection of our own ends its wait.
    asio::ip::tcp::socket waker(io);
    waker.connect({asio::ip::make_address("127.0.0.1"), port});
    target.join();
  } else {
    target.join();
  }
  EXPECT_EQ(received.load(), kUpload) << "upload bytes the target got after its own FIN";
  EXPECT_TRUE(fin.load()) << "the client's finished upload ends with a FIN";
}

}  // namespace
}  // namespace qv::net
