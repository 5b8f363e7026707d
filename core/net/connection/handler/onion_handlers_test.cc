// Onion CONNECT dispatch, onion relay and onion open over an in-process
// fabric of mesh nodes whose links run the product dispatch.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/handler/mesh.h"
#include "core/net/connection/handler/node_routes.h"
#include "core/net/connection/handler/onion_relay.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/mesh/onion_route.h"
#include "core/net/mesh/test_state.h"
#include "testing/echo/echo_servers.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"
#include "testing/mesh_fabric/fabric.h"
#include "testing/mesh_fabric/mesh_test_kit.h"
#include "testing/resolver/fake_resolver.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using meshfab::MeshFabric;
using mesh::Capsule;
using mesh::MeshNodeState;
using FT = quvo::FrameType;
using meshfab::eventually;
using meshfab::kBulk;

uint64_t unix_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

using qv::testing::CountingListener;

// What one fabric node's legs look like to the onion CONNECT dispatch.
struct NodeSetup {
  bool relay_enabled = true;                             // the session holds an onion-relay credential
  std::optional<std::array<uint8_t, 32>> leg_key;        // the leg asks for the key exchange
  bool leg_confirmed = false;                            // ... and it ended "QUVO-D-OK"
  std::shared_ptr<const EgressPolicy> policy;            // the node's egress policy
  bool silent = false;                                   // takes onion CONNECTs and never answers
};

class OnionHandlers : public ::testing::Test {
 protected:
  void TearDown() override {
    fabric.reset();
    routes.clear();
  }

  MeshFabric& make(size_t n, std::vector<std::pair<size_t, size_t>> links,
                   std::function<void(size_t, mesh::MeshNodeConfig&)> configure = {}) {
    (void)legpair::captured_log();
    setups.assign(n, NodeSetup{});
    meshfab::FabricOptions o{.nodes = n,
                             .mesh = mesh::MeshTimings{.mix_window = 5ms},
                             .open_deadline = 5s,
                             .onion_handler = [this](size_t at, std::shared_ptr<FrameDispatchContext> ctx,
                                                     quvo::Frame f, uint32_t id,
                                                     bool udp) { return serve(at, std::move(ctx), std::move(f), id, udp); },
                             .configure = std::move(configure)};
    fabric = std::make_unique<MeshFabric>(std::move(o));
    resolver = std::make_shared<qv::testing::FakeResolver>();
    for (size_t i = 0; i < n; ++i) {
      NodeMeshParts p;
      p.state = state(i);
      p.peers = fabric->streams();
      p.dial = DialSettings{.resolver = resolver, .allow_local_targets = true};
      routes.push_back(std::make_shared<NodeMeshRoutes>(std::move(p)));
    }
    for (auto [a, b] : links) fabric->link(a, b);
    return *fabric;
  }

  // The fabric owns the states; the handlers get a handle that owns nothing.
  std::shared_ptr<MeshNodeState> state(size_t i) {
    return std::shared_ptr<MeshNodeState>(fabric->node(i).state.get(), [](MeshNodeState*) {});
  }

  asio::awaitable<void> serve(size_t at, std::shared_ptr<FrameDispatchContext> ctx, quvo::Frame frame, uint32_t id,
                              bool udp) {
    const NodeSetup& st = setups[at];
    if (st.silent) co_return;
    ctx->challenge_verification_key = st.leg_key;
    ctx->challenge_confirmed->store(st.leg_confirmed);
    publish_egress_policy(ctx->muxer, st.policy);
    auto node = std::make_shared<NodeContext>();
    node->session_muxer = ctx->muxer;
    node->mesh_state = routes[at];
    node->onion_relay_enabled = st.relay_enabled;
    auto opening = open_mesh_connect(*ctx, node, id, std::move(frame.payload), udp ? 1 : 0);
    co_await std::move(opening);
  }

  // The capsule for nodes[0]: each node forwards to the next, the last one
  // exits with `spares` chained behind it.
  Capsule route(std::vector<size_t> nodes, std::vector<size_t> spares, const std::string& target,
                uint8_t transport = 0, uint8_t privacy = 0, std::optional<uint64_t> expiry_at = std::nullopt) {
    MeshFabric& f = *fabric;
    std::vector<mesh::MeshPeer> exits;
    for (size_t i : spares) exits.push_back(f.peer(i));
    const uint64_t expiry = expiry_at.value_or(unix_now() + 60);
    auto chain = mesh::build_exit_failover_chain(exits, target, transport, privacy, expiry, rng).value();
    std::optional<mesh::OnionFallback> fb;
    if (chain.length) fb = mesh::OnionFallback{chain.head, chain.head_capsule};
    Capsule c = mesh::seal_onion_capsule(f.peer(nodes.back()), privacy, transport, 1, expiry,
                                         mesh::random_capsule_id(rng), mesh::OnionExit{target, chain.length, std::move(fb)},
                                         rng)
                    .value();
    for (size_t i = nodes.size() - 1; i-- > 0;) {
      c = mesh::seal_onion_capsule(f.peer(nodes[i]), privacy, transport, static_cast<uint8_t>(nodes.size() - i), expiry,
                                   mesh::random_capsule_id(rng), mesh::OnionForward{f.peer(nodes[i + 1]), std::move(c)},
                                   rng)
              .value();
    }
    return c;
  }

  // Sends an onion CONNECT from a to b on a stream of its own; the stream id.
  uint32_t send_onion(size_t a, size_t b, const Capsule& capsule, bool udp = false, std::optional<uint32_t> id = {}) {
    Muxer m = fabric->link_between(a, b).pair->client;
    const uint32_t sid = id.value_or(allocate_stream_id(m));
    if (!id) {
      auto [tx, rx] = rt::channel<Bytes>(64);
      (void)open_stream(m, sid, std::move(tx), kNodeBacklogBudget);
      held.push_back(std::move(rx));
    }
    auto sent = rt::block_on(send_frame(m, Bytes::copy_from(std::span<const uint8_t>(capsule)), sid,
                                        udp ? FT::MeshOnionUdpConnect : FT::MeshOnionConnect));
    EXPECT_TRUE(sent);
    return sid;
  }

  int texts(size_t a, size_t b, uint32_t id, std::string_view text) {
    int n = 0;
    for (const auto& fr : fabric->link_between(a, b).a_side->frames(FT::Heartbeat)) {
      n += fr.stream_id == id && fr.payload.as_string_view() == text;
    }
    return n;
  }
  bool closed(size_t a, size_t b, uint32_t id) {
    for (const auto& fr : fabric->link_between(a, b).a_side->frames(FT::Close)) {
      if (fr.stream_id == id) return true;
    }
    return false;
  }
  // Refused: an error acknowledgement and a Close, never the ready text.
  bool refused(size_t a, size_t b, uint32_t id) {
    return eventually([&] { return closed(a, b, id) && texts(a, b, id, kConnectErrAck) == 1; }) &&
           texts(a, b, id, mesh::kMeshReadyText) == 0;
  }

  // The origin (node 0) opens the route's first hop over the fabric.
  std::expected<mesh::DownstreamStream, TunnelError> open(size_t first, Capsule c, uint8_t transport = 0) {
    return rt::block_on(fabric->streams()->open_mesh_peer_stream(0, *fabric->node(0).state, fabric->peer(first),
                                                                 std::move(c), origin_token, transport));
  }

  std::unique_ptr<MeshFabric> fabric;
  std::vector<NodeSetup> setups;
  std::vector<std::shared_ptr<NodeMeshRoutes>> routes;
  std::shared_ptr<qv::testing::FakeResolver> resolver;
  std::vector<rt::Receiver<Bytes>> held;
  mesh::SeededRandom rng{42};
  rt::CancellationToken origin_token;
};

asio::awaitable<std::pair<legpair::Digest, legpair::Digest>> echo_bulk(Muxer m, uint32_t id, rt::Receiver<Bytes> rx,
                                                                       uint64_t bytes) {
  auto reading = rt::spawn(legpair::read_to_end(m, id, std::move(rx), 0, bytes));
  legpair::Sha256 h;
  for (uint64_t off = 0; off < bytes; off += 60000) {
    Bytes chunk = legpair::pattern_bytes(id, off, static_cast<size_t>(std::min<uint64_t>(60000, bytes - off)));
    h.update(chunk.span());
    auto sending = send_frame(m, std::move(chunk), id, FT::Data);
    if (!co_await std::move(sending)) break;
  }
  auto got = co_await reading.join();
  co_return std::pair{h.finish(), got ? got->second : legpair::Digest{}};
}

// Datagrams of several sizes, one at a time, each echoed whole.
void expect_datagrams_echoed(Muxer m, uint32_t id, rt::Receiver<Bytes>& rx) {
  for (size_t size : {1u, 1200u, 9000u, 60000u}) {
    Bytes d = legpair::pattern_bytes(static_cast<uint32_t>(size), 0, size);
    std::optional<Bytes> back;
    for (int attempt = 0; attempt < 5 && !back; ++attempt) {
      ASSERT_TRUE(rt::block_on(send_frame(m, d, id, FT::UdpData)));
      auto r = rt::block_on(rt::timeout(2s, rx.recv()));
      if (r && *r) back = **r;
    }
    ASSERT_TRUE(back) << size;
    EXPECT_TRUE(std::ranges::equal(back->span(), d.span())) << size;
  }
}

TEST_F(OnionHandlers, ThroughARelayToTheExitTcpAndUdpArriveExact) {
  auto& f = make(3, {{0, 1}, {1, 2}});
  meshfab::TcpEchoServer echo;
  auto d = open(1, route({1, 2}, {}, echo.target()));
  ASSERT_TRUE(d) << d.error().detail;
  auto [sent, got] = rt::block_on(echo_bulk(d->muxer, d->stream_id, std::move(d->inbound), kBulk));
  EXPECT_EQ(sent, got);
  // Each hop acknowledged the open before its ready text.
  const uint32_t id = d->stream_id;
  EXPECT_EQ(texts(0, 1, id, kConnectOpenAck), 1);
  EXPECT_EQ(texts(0, 1, id, mesh::kMeshReadyText), 1);
  close_stream(d->muxer, id);

  meshfab::UdpEchoServer uecho;
  auto u = open(1, route({1, 2}, {}, uecho.target(), 1), 1);
  ASSERT_TRUE(u) << u.error().detail;
  expect_datagrams_echoed(u->muxer, u->stream_id, u->inbound);
  EXPECT_EQ(f.node(2).state->counters.capsule_rejections.load(), 0u);
}

TEST_F(OnionHandlers, ADeniedOrUnreachableTargetFailsOverToTheSpareExit) {
  auto& f = make(4, {{0, 1}, {1, 2}, {2, 3}});
  meshfab::TcpEchoServer echo;
  // Node 2's policy denies the target: a blocked dial, so node 3 takes over.
  auto deny = std::make_shared<EgressPolicy>();
  deny->deny_all = true;
  setups[2].policy = deny;
  auto d = open(1, route({1, 2}, {3}, echo.target()));
  ASSERT_TRUE(d) << d.error().detail;
  auto [sent, got] = rt::block_on(echo_bulk(d->muxer, d->stream_id, std::move(d->inbound), 1 << 20));
  EXPECT_EQ(sent, got);
  EXPECT_EQ(f.node(2).state->counters.failover_attempts.load(), 1u);
  bool handed = false;
  for (const auto& o : f.opens()) handed |= o.from == f.peer(2).name && o.to == f.peer(3).name;
  EXPECT_TRUE(handed);
  close_stream(d->muxer, d->stream_id);

  // Nothing listens: both exits fail and the exhaustion reaches the origin.
  uint16_t dead_port;
  {
    CountingListener gone;
    dead_port = gone.port();
  }
  setups[2].policy = nullptr;
  auto x = open(1, route({1, 2}, {3}, "127.0.0.1:" + std::to_string(dead_port)));
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().code, codes::kMeshEgressExhausted);
  // The exit counts after its reply has left, so the origin may be first.
  EXPECT_TRUE(eventually([&] { return f.node(3).state->counters.failover_exhausted.load() == 1u; }))
      << f.node(3).state->counters.failover_exhausted.load();
}

TEST_F(OnionHandlers, RejectedCapsulesAreCountedAndRefusedWithoutDialling) {
  CountingListener target;
  auto& f = make(3, {{0, 1}, {2, 1}, {1, 2}});
  auto& counters = f.node(1).state->counters;

  // A replay, even on another session, and an expired capsule.
  Capsule once = route({1}, {}, target.target());
  const uint32_t first = send_onion(0, 1, once);
  EXPECT_TRUE(eventually([&] { return texts(0, 1, first, mesh::kMeshReadyText) == 1; }));
  EXPECT_TRUE(refused(2, 1, send_onion(2, 1, once)));
  EXPECT_TRUE(refused(0, 1, send_onion(0, 1, route({1}, {}, target.target(), 0, 0, unix_now() - 1))));
  EXPECT_EQ(counters.capsule_rejections.load(), 2u);
  EXPECT_TRUE(eventually([&] { return target.accepted() == 1; }));

  // A UDP CONNECT carrying a TCP capsule.
  EXPECT_TRUE(refused(0, 1, send_onion(0, 1, route({1}, {}, target.target()), true)));
  EXPECT_EQ(counters.protocol_rejections.load(), 1u);

  // Forward to the node itself (other letter case).
  mesh::MeshPeer self = f.peer(1);
  for (auto& c : self.name) c = static_cast<char>(std::toupper(c));
  Capsule inner = route({2}, {}, target.target());
  Capsule loop = mesh::seal_onion_capsule(f.peer(1), 0, 0, 2, unix_now() + 60, mesh::random_capsule_id(rng),
                                          mesh::OnionForward{self, inner}, rng)
                     .value();
  EXPECT_TRUE(refused(0, 1, send_onion(0, 1, loop)));
  EXPECT_EQ(counters.loop_rejections.load(), 1u);

  // Forward to a host the node does not know as a mesh peer: refused before
  // anything is opened towards it.
  mesh::MeshPeer stranger = mesh::testing::keyed_peer("stranger", "127.0.0.1", target.port()).peer;
  Capsule away = mesh::seal_onion_capsule(f.peer(1), 0, 0, 2, unix_now() + 60, mesh::random_capsule_id(rng),
                                          mesh::OnionForward{stranger, inner}, rng)
                     .value();
  EXPECT_TRUE(refused(0, 1, send_onion(0, 1, away)));
  EXPECT_EQ(counters.forward_failures.load(), 1u);
  for (const auto& o : f.opens()) EXPECT_NE(o.to, "stranger");
  // A known peer named with a different port is no known peer either.
  mesh::MeshPeer moved = f.peer(2);
  moved.port = target.port();
  Capsule aside = mesh::seal_onion_capsule(f.peer(1), 0, 0, 2, unix_now() + 60, mesh::random_capsule_id(rng),
                                           mesh::OnionForward{moved, inner}, rng)
                      .value();
  EXPECT_TRUE(refused(0, 1, send_onion(0, 1, aside)));
  EXPECT_EQ(counters.forward_failures.load(), 2u);
  EXPECT_EQ(target.accepted(), 1);
}

// Cancels the exit's stream while the policy gate looks the target up, then
// fails the lookup: the dial ends in an error at the moment the stream goes.
class CancellingResolver final : public net::Resolver {
 public:
  std::function<void()> on_lookup;
  asio::awaitable<std::expected<IpList, std::error_code>> lookup(std::string) override {
    if (on_lookup) on_lookup();
    co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  }
};

// An exit dial that failed is recorded in the stream's trace even when the
// stream was cancelled at that moment and the relay never looks at the result.
TEST_F(OnionHandlers, AnExitDialErrorIsRecordedWhenTheStreamIsCancelledToo) {
  auto& f = make(2, {{0, 1}});
  auto policy = std::make_shared<EgressPolicy>();
  policy->deny_rules.push_back({{}, {}, RuleTarget::network(asio::ip::make_address("10.0.0.0"), 8), kProtoAny});
  setups[1].policy = policy;
  auto hook = std::make_shared<CancellingResolver>();
  NodeMeshParts p = routes[1]->parts();
  p.dial.resolver = hook;
  routes[1] = std::make_shared<NodeMeshRoutes>(std::move(p));
  Muxer server = f.link_between(0, 1).pair->server;
  std::atomic<uint32_t> current{0};
  hook->on_lookup = [&] {
    if (auto e = server.streams->get(current.load())) e->token.cancel();
  };
  // The cancellation and the dial's end race: when the relay sees the
  // cancellation first the dial is abandoned (nothing to record); when the
  // dial has ended, its error is in the trace however the race went.
  size_t recorded = 0;
  for (int i = 0; i < 20; ++i) {
    current = allocate_stream_id(f.link_between(0, 1).pair->client);
    const std::string key = "tunnel stream closed\",\"session\":\"" + *server.session_id + "\",\"stream_id\":" +
                            std::to_string(current.load()) + ",";
    const size_t before = legpair::count_log_lines(key);  // earlier sessions of the same name
    send_onion(0, 1, route({1}, {}, "cancel.test:9"), false, current.load());
    ASSERT_TRUE(eventually([&] { return legpair::count_log_lines(key) > before; }));
    const std::string line = legpair::last_log_line(key);
    const bool resolve = line.find("\"dial\":\"resolve\"") != std::string::npos;
    EXPECT_TRUE(resolve || line.find("\"dial\":\"-\"") != std::string::npos) << line;
    recorded += resolve;
    // Cancelled: nothing is sent back, not even a refusal.
    EXPECT_EQ(texts(0, 1, current.load(), kConnectErrAck), 0);
  }
  EXPECT_GT(recorded, 0u) << "a dial that ended in an error while its stream went was never recorded";
  EXPECT_EQ(f.node(1).state->counters.failover_exhausted.load(), 0u);
}

TEST_F(OnionHandlers, OnlyAConfirmedMeshPeerLegGetsARelay) {
  CountingListener target;
  auto& f = make(2, {{0, 1}});
  struct Case {
    const char* name;
    bool relay_enabled;
    bool with_key;
    bool confirmed;
    bool served;
  };
  const Case cases[] = {
      {"client session", false, false, false, false},
      {"key exchange not finished", true, true, false, false},
      {"key exchange ended ok", true, true, true, true},
      {"mesh peer without a key exchange", true, false, false, true},
  };
  int served = 0;
  Muxer server = f.link_between(0, 1).pair->server;
  for (const auto& c : cases) {
    setups[1].relay_enabled = c.relay_enabled;
    setups[1].leg_key = c.with_key ? std::optional(std::array<uint8_t, 32>{1}) : std::nullopt;
    setups[1].leg_confirmed = c.confirmed;
    const uint32_t id = f.link_between(0, 1).pair->client.next_stream_id->load();
    const std::string key = "tunnel stream closed\",\"session\":\"" + *server.session_id + "\",\"stream_id\":" +
                            std::to_string(id) + ",";
    const size_t before = legpair::count_log_lines(key);
    ASSERT_EQ(send_onion(0, 1, route({1}, {}, target.target())), id);
    if (c.served) {
      ++served;
      EXPECT_TRUE(eventually([&] { return texts(0, 1, id, mesh::kMeshReadyText) == 1; })) << c.name;
    } else {
      EXPECT_TRUE(refused(0, 1, id)) << c.name;
      // The refusal is in the stream's trace: a relay stream, refused.
      ASSERT_TRUE(eventually([&] { return legpair::count_log_lines(key) > before; })) << c.name;
      const std::string line = legpair::last_log_line(key);
      EXPECT_NE(line.find("\"route\":\"relay\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"outcome\":\"rejected\""), std::string::npos) << line;
    }
    EXPECT_TRUE(eventually([&] { return target.accepted() == served; })) << c.name;
  }
  // A refused leg never reached the relay: nothing was opened or counted.
  EXPECT_EQ(f.node(1).state->capsule_counter.load(), 2u);
}

TEST_F(OnionHandlers, ARepeatedOnionConnectIsAnsweredAgainWithoutASecondRelay) {
  meshfab::TcpEchoServer echo;
  auto& f = make(2, {{0, 1}});
  Capsule c = route({1}, {}, echo.target());
  const uint32_t id = send_onion(0, 1, c);
  ASSERT_TRUE(eventually([&] { return texts(0, 1, id, mesh::kMeshReadyText) == 1; }));
  send_onion(0, 1, c, false, id);
  EXPECT_TRUE(eventually([&] { return texts(0, 1, id, mesh::kMeshReadyText) == 2; }));
  EXPECT_EQ(texts(0, 1, id, kConnectOpenAck), 2);
  EXPECT_EQ(f.node(1).state->capsule_counter.load(), 1u);

  // The same id first used by a plain CONNECT with the same payload: a
  // conflicting repeat, no answer.
  const uint32_t other = allocate_stream_id(fabric->link_between(0, 1).pair->client);
  ASSERT_EQ(register_connect(*fabric->link_between(0, 1).pair->server.close_signals, other, 0, c),
            ConnectRegistration::New);
  send_onion(0, 1, c, false, other);
  EXPECT_TRUE(eventually([] { return legpair::count_log_lines("Conflicting duplicate mesh CONNECT ignored") == 1; }));
  EXPECT_EQ(f.node(1).state->capsule_counter.load(), 1u);
}

TEST_F(OnionHandlers, ABridgeFlaggedNodeRefusesToExitAndANodeWithoutDirectoryServes) {
  CountingListener target;
  auto& f = make(3, {{0, 1}, {0, 2}}, [](size_t i, mesh::MeshNodeConfig& c) {
    if (i != 1) return;
    directory::NodeDescriptor own;
    own.flags = directory::kFlagExit | directory::kFlagBridge;
    c.directory = std::make_shared<mesh::StoreDirectoryView>(directory::DescriptorStore{}, own);
  });
  EXPECT_TRUE(refused(0, 1, send_onion(0, 1, route({1}, {}, target.target()))));
  EXPECT_EQ(f.node(1).state->counters.exit_role_rejections.load(), 1u);
  const uint32_t id = send_onion(0, 2, route({2}, {}, target.target()));
  EXPECT_TRUE(eventually([&] { return texts(0, 2, id, mesh::kMeshReadyText) == 1; }));
  EXPECT_TRUE(eventually([&] { return target.accepted() == 1; }));
}

// --- a client's CONNECT at the route's entry ---

// The entry node's services: every CONNECT goes through the product open
// with a session that asked for `hops` nodes.
class EntryNode : public meshfab::OpenConnectNode {
 public:
  EntryNode(std::shared_ptr<MeshRoutes> mesh, uint8_t hops)
      : OpenConnectNode([mesh = std::move(mesh), hops](NodeContext& node) {
          node.routing_policy = crypto::RoutingPolicy{crypto::kRouteXHop, hops};
          node.mesh_state = mesh;
        }) {}
};

struct ClientStream {
  uint32_t id = 0;
  rt::Receiver<Bytes> rx;
  rt::WatchReceiver<uint8_t> result;  // 1 opened, 3 refused
};

ClientStream client_connect(Muxer m, const std::string& target, FT type) {
  const uint32_t id = allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(64);
  auto [wtx, wrx] = rt::watch<uint8_t>(0);
  m.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(wtx)));
  (void)register_stream(m, id, std::move(tx), StreamKind::Open);
  EXPECT_TRUE(rt::block_on(send_frame(m, Bytes::copy_from(target), id, type)));
  return ClientStream{id, std::move(rx), std::move(wrx)};
}

uint8_t settled(ClientStream& c, std::chrono::milliseconds limit = 20s) {
  eventually([&] { return c.result.get() != 0; }, limit);
  return c.result.get();
}

class OnionEntry : public OnionHandlers {
 protected:
  void TearDown() override {
    client.reset();
    OnionHandlers::TearDown();
  }
  // A client with three legs to node 0; nodes 1..n-1 all know and reach
  // each other, node 0 reaches them all.
  MeshFabric& mesh_with_client(size_t n, uint8_t hops, OnionOpenTimings t = {}) {
    std::vector<std::pair<size_t, size_t>> links;
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = 1; b < n; ++b) {
        if (a != b) links.emplace_back(a, b);
      }
    }
    auto& f = make(n, links);
    NodeMeshParts p = routes[0]->parts();
    p.open = t;
    routes[0] = std::make_shared<NodeMeshRoutes>(std::move(p));
    client = std::make_unique<legpair::LegPair>(legpair::LegPairOptions{
        .legs = 3, .relayed = false, .credit_window = 0, .server_node = std::make_shared<EntryNode>(routes[0], hops)});
    return f;
  }
  size_t opens_from(size_t node) {
    size_t k = 0;
    for (const auto& o : fabric->opens()) k += o.from == fabric->peer(node).name;
    return k;
  }
  std::unique_ptr<legpair::LegPair> client;
};

TEST_F(OnionEntry, AClientConnectTakesAThreeHopRouteTcpUdpAndStrongPrivacy) {
  auto& f = mesh_with_client(4, 3);
  meshfab::TcpEchoServer echo;
  for (FT type : {FT::Connect, FT::SecureConnect}) {
    auto c = client_connect(client->client, echo.target(), type);
    ASSERT_EQ(settled(c), 1);
    const uint64_t bytes = type == FT::Connect ? kBulk : (4u << 20);
    auto [sent, got] = rt::block_on(echo_bulk(client->client, c.id, std::move(c.rx), bytes));
    EXPECT_EQ(sent, got);
    close_stream(client->client, c.id);
  }
  // Strong privacy went through the mixers of the route's nodes.
  bool mixed = false;
  for (size_t i = 1; i < 4; ++i) {
    std::lock_guard lk(f.node(i).state->mix_mu);
    mixed |= f.node(i).state->mixer != nullptr;
  }
  EXPECT_TRUE(mixed);

  meshfab::UdpEchoServer uecho;
  auto u = client_connect(client->client, uecho.target(), FT::UdpConnect);
  ASSERT_EQ(settled(u), 1);
  expect_datagrams_echoed(client->client, u.id, u.rx);
  // Three nodes after the entry: the first hop forwarded every time.
  EXPECT_EQ(opens_from(0), 3u);
  EXPECT_EQ(f.node(0).state->counters.onion_streams.load(), 3u);
  EXPECT_EQ(opens_from(1) + opens_from(2) + opens_from(3), 3u);
}

TEST_F(OnionEntry, AllExitsFailingRefusesTheClientAsEgressExhausted) {
  auto& f = mesh_with_client(4, 3);
  uint16_t dead_port;
  {
    CountingListener gone;
    dead_port = gone.port();
  }
  auto c = client_connect(client->client, "127.0.0.1:" + std::to_string(dead_port), FT::Connect);
  EXPECT_EQ(settled(c), 3);
  EXPECT_EQ(legpair::count_log_lines("mesh egress failover chain exhausted before destination CONNECT"), 1u);
  EXPECT_EQ(opens_from(0), 1u);  // exhaustion is not retried
  EXPECT_EQ(f.node(0).state->counters.onion_streams.load(), 0u);
}

TEST_F(OnionEntry, ADeadFirstHopIsRetriedWithoutIt) {
  auto& f = mesh_with_client(3, 3);
  // Node 0 also knows node 3, measured fastest, but cannot reach it.
  auto extra = mesh::testing::keyed_peer("unreachable", "unreachable.mesh", 4999);
  auto peers = rt::block_on(f.node(0).state->copy_mesh_peers());
  peers.push_back(extra.peer);
  rt::block_on(f.node(0).state->set_mesh_peers(std::move(peers)));
  f.node(0).state->record_rtt("unreachable", 1);

  meshfab::TcpEchoServer echo;
  auto c = client_connect(client->client, echo.target(), FT::Connect);
  ASSERT_EQ(settled(c), 1);
  auto [sent, got] = rt::block_on(echo_bulk(client->client, c.id, std::move(c.rx), 1 << 20));
  EXPECT_EQ(sent, got);
  const auto opens = f.opens();
  ASSERT_GE(opens.size(), 2u);
  EXPECT_EQ(opens[0].to, "unreachable");
  EXPECT_NE(opens[1].to, "unreachable");
  EXPECT_EQ(f.node(0).state->counters.onion_route_failures.load(), 1u);
}

TEST_F(OnionEntry, AFirstHopThatNeverAnswersRunsIntoTheSetupDeadline) {
  mesh_with_client(3, 3, OnionOpenTimings{.route_setup_deadline = 300ms});
  for (size_t i = 1; i < 3; ++i) setups[i].silent = true;
  meshfab::TcpEchoServer echo;
  auto c = client_connect(client->client, echo.target(), FT::Connect);
  EXPECT_EQ(settled(c, 4s), 3);  // well before the fabric's own 5 s wait
  EXPECT_EQ(legpair::count_log_lines("mesh route setup deadline expired"), 1u);
}

// --- capsule admission with a clock of the test's own ---

class Admission : public ::testing::Test {
 protected:
  Admission() {
    keyed = mesh::testing::keyed_peer("self");
    state = mesh::testing::make_state({}, 1, clock);
    state->install_onion_identity(mesh::OnionIdentity{0, {}, keyed.secret});
  }
  Capsule seal(uint64_t expiry, mesh::CapsuleId id) {
    return mesh::seal_onion_capsule(keyed.peer, 0, 0, 1, expiry, id, mesh::OnionExit{"127.0.0.1:9", 0, std::nullopt},
                                    rng)
        .value();
  }
  Capsule seal(uint64_t expiry) { return seal(expiry, mesh::random_capsule_id(rng)); }
  std::shared_ptr<mesh::testing::TestClock> clock = std::make_shared<mesh::testing::TestClock>();
  mesh::testing::KeyedPeer keyed;
  std::unique_ptr<MeshNodeState> state;
  mesh::SeededRandom rng{9};
};

TEST_F(Admission, SizeAndLifetimeBounds) {
  const uint64_t now = clock->unix_s.load();
  struct Case {
    const char* name;
    Capsule capsule;
    std::optional<mesh::OnionError> error;
  };
  const Case cases[] = {
      {"48 bytes", Capsule(48, 1), mesh::kErrCapsuleSize},
      {"12289 bytes", Capsule(12289, 1), mesh::kErrCapsuleSize},
      {"expiry now", seal(now), kErrExpired},
      {"expiry in 121 s", seal(now + 121), kErrExpired},
      {"expiry in 1 s", seal(now + 1), std::nullopt},
      {"expiry in 120 s", seal(now + 120), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = admit_onion_capsule(*state, c.capsule);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
  }
  // Only the two admitted capsules reached the replay step.
  EXPECT_EQ(state->capsule_counter.load(), 2u);

  auto nokey = mesh::testing::make_state({}, 1, clock);
  auto r = admit_onion_capsule(*nokey, seal(now + 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrNoIdentity);

  // A wall clock before 1970 admits nothing, and says why.
  mesh::MeshNodeConfig c;
  c.own_mesh_name = "self";
  c.onion_identity = mesh::OnionIdentity{0, {}, keyed.secret};
  c.unix_now_s = [] { return int64_t{-1}; };
  mesh::MeshNodeState early(std::move(c));
  auto before = admit_onion_capsule(early, seal(59));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), kErrClockBeforeEpoch);
  EXPECT_EQ(early.capsule_counter.load(), 0u);
}

TEST_F(Admission, ReplaysAreRefusedUntilTheSweepForgetsThem) {
  const uint64_t now = clock->unix_s.load();
  Capsule first = seal(now + 100, mesh::CapsuleId{1});
  ASSERT_TRUE(admit_onion_capsule(*state, first));
  auto again = admit_onion_capsule(*state, first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kErrReplay);

  // Entries exactly 121 s old survive the sweep of the 1024th capsule; older
  // ones go.
  auto& cache = state->capsule_replay_cache;
  cache.insert(mesh::CapsuleId{2}, clock->ms.load() - kReplayLifetimeMs);
  cache.insert(mesh::CapsuleId{3}, clock->ms.load() - kReplayLifetimeMs - 1);
  state->capsule_counter.store(1023);  // the next admission is the 1024th
  ASSERT_TRUE(admit_onion_capsule(*state, seal(now + 100)));
  EXPECT_TRUE(cache.first_seen(mesh::CapsuleId{2}));
  EXPECT_FALSE(cache.first_seen(mesh::CapsuleId{3}));
}

TEST_F(Admission, AFullCacheRefusesWhileNoEntryIsOldEnoughToGo) {
  const uint64_t now = clock->unix_s.load();
  for (uint32_t i = 0; i < mesh::kReplayCacheCapacity; ++i) {
    mesh::CapsuleId id{};
    std::memcpy(id.data() + 4, &i, sizeof i);
    id[0] = 0xEE;
    state->capsule_replay_cache.insert(id, clock->ms.load());
  }
  auto full = admit_onion_capsule(*state, seal(now + 100));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kErrReplayFull);
  clock->ms.fetch_add(kReplayLifetimeMs + 1);
  EXPECT_TRUE(admit_onion_capsule(*state, seal(now + 100)));
  EXPECT_EQ(state->capsule_replay_cache.size(), 1u);
}

}  // namespace
}  // namespace qv::net
