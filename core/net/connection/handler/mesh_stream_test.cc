// Hop-by-hop mesh streams: the credential each next peer is offered, the
// walk over candidates with its fallback, and the relay, behind the product
// CONNECT open of a mesh peer session.
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/handler/mesh.h"
#include "core/net/connection/handler/node_routes.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/mesh/test_state.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"
#include "testing/mesh_fabric/mesh_test_kit.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using mesh::RouteRequest;
using FT = quvo::FrameType;
using meshfab::eventually;

TEST(MeshCredential, FormsByWhatIsLeftOfTheRoute) {
  struct Case {
    RouteRequest next;
    const char* want;
  };
  const Case cases[] = {
      // The next peer is the exit of a two-node route.
      {{{"a", "e"}, std::nullopt, true, 1}, "mesh:a:s3cret"},
      {{{"a", "p"}, std::nullopt, false, 2}, "mesh2:a:s3cret:2:nearest:a,p"},
      {{{"a", "p"}, "e", true, 3}, "mesh3:a:s3cret:3:weighted-random:e:a,p"},
      // Further down a route the nodes already passed count.
      {{{"a", "b", "p"}, std::nullopt, true, 1}, "mesh2:a:s3cret:1:weighted-random:a,b,p"},
  };
  for (const auto& c : cases) EXPECT_EQ(mesh_credential(c.next, "a", "s3cret"), c.want);

  EXPECT_EQ(session_route_request(std::nullopt, crypto::RoutingPolicy{2, 2}, "self"),
            (RouteRequest{{"self"}, std::nullopt, true, 2}));
  RouteRequest upstream{{"x", "self"}, "e", false, 3};
  EXPECT_EQ(session_route_request(upstream, crypto::RoutingPolicy{2, 2}, "self"), upstream);
}

struct OpenCall {
  std::string peer;
  std::string credential;
  uint8_t transport = 0;
  std::string target;
};

// The peer pool as the mesh stream sees it: records each open; the opens it
// accepts are answered through a legpair whose far side echoes.
using Accept = std::function<bool(const MeshEgressOpen&)>;

class FakePool {
 public:
  explicit FakePool(Accept accept) : accept_(std::move(accept)) {}
  MeshEgressOpener opener() {
    return [this](MeshEgressOpen o) { return open(std::move(o)); };
  }
  std::vector<OpenCall> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  legpair::LegPair& downstream() { return down_; }

 private:
  asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open(MeshEgressOpen o) {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(OpenCall{o.peer.name, o.credential, o.transport, o.target});
    }
    if (!accept_(o)) co_return std::unexpected(tunnel_error(codes::kInfraTimeout, "unreachable", "test peer"));
    auto opening = legpair::open_client_stream(down_.client, "echo", 0);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    co_return mesh::DownstreamStream{nullptr, down_.client, opened->id, std::move(opened->rx)};
  }

  Accept accept_;
  legpair::LegPair down_{legpair::LegPairOptions{.legs = 1, .relayed = false, .credit_window = 0}};
  mutable std::mutex mu_;
  std::vector<OpenCall> calls_;
};

// The node's side of a mesh peer session: CONNECTs go through the product
// open with the session's route.
class PeerSessionNode : public meshfab::OpenConnectNode {
 public:
  PeerSessionNode(std::shared_ptr<MeshRoutes> mesh, crypto::RoutingPolicy policy, std::optional<RouteRequest> route)
      : OpenConnectNode([mesh = std::move(mesh), policy, route = std::move(route)](NodeContext& node) {
          node.routing_policy = policy;
          node.mesh_route = route;
          node.mesh_state = mesh;
          node.mesh_peer_stream = true;
        }) {}
};

// Records what the upstream side receives, in order.
class Recorder : public PeerSessionNode {
 public:
  Recorder() : PeerSessionNode(nullptr, {}, std::nullopt) {}
  void observe_frame(const quvo::Frame& f) override {
    std::lock_guard lk(mu_);
    seen_.emplace_back(f.stream_id, f.frame_type, std::string(f.payload.as_string_view()));
  }
  std::vector<std::string> heartbeats(uint32_t id) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [sid, type, text] : seen_) {
      if (sid == id && type == FT::Heartbeat) out.push_back(text);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::tuple<uint32_t, FT, std::string>> seen_;
};

const Accept anyone = [](const MeshEgressOpen&) { return true; };

class MeshStream : public ::testing::Test {
 protected:
  void TearDown() override {
    up.reset();
    pool.reset();
  }
  // Peers b, e1, e2, e3 measured at 10, 20, 30, 40 ms.
  void make(Accept accept, crypto::RoutingPolicy policy,
            std::optional<RouteRequest> route = std::nullopt) {
    (void)legpair::captured_log();
    std::vector<mesh::MeshPeer> peers;
    const char* names[] = {"b", "e1", "e2", "e3"};
    for (uint16_t i = 0; i < 4; ++i) {
      peers.push_back(mesh::testing::keyed_peer(names[i], std::string(names[i]) + ".mesh", 5000 + i).peer);
    }
    mesh::MeshNodeConfig c;
    c.own_mesh_name = "self";
    c.mesh_secret = "s3cret";
    c.mesh_peers = std::move(peers);
    c.rng = std::make_shared<mesh::SeededRandom>(3);
    state = std::make_shared<mesh::MeshNodeState>(std::move(c));
    for (uint32_t i = 0; i < 4; ++i) state->record_rtt(names[i], 10 * (i + 1));
    pool = std::make_unique<FakePool>(std::move(accept));
    NodeMeshParts parts;
    parts.state = state;
    parts.open_egress = pool->opener();
    auto routes = std::make_shared<NodeMeshRoutes>(std::move(parts));
    recorder = std::make_shared<Recorder>();
    up = std::make_unique<legpair::LegPair>(legpair::LegPairOptions{
        .legs = 1,
        .relayed = false,
        .credit_window = 0,
        .server_node = std::make_shared<PeerSessionNode>(routes, policy, std::move(route)),
        .client_node = recorder});
  }
  // The upstream node's CONNECT; its open result (1 opened, 3 refused).
  std::pair<uint8_t, legpair::ClientStream> connect(FT type) {
    Muxer m = up->client;
    const uint32_t id = allocate_stream_id(m);
    auto [tx, rx] = rt::channel<Bytes>(64);
    auto [wtx, wrx] = rt::watch<uint8_t>(0);
    m.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(wtx)));
    (void)register_stream(m, id, std::move(tx), StreamKind::Open);  // an opener: its ready answer comes here
    EXPECT_TRUE(rt::block_on(send_frame(m, Bytes::copy_from(std::string_view("10.9.8.7:80")), id, type)));
    legpair::ClientStream out{.id = id, .rx = std::move(rx), .open_result = std::move(wrx)};
    eventually([&] { return out.open_result.get() != 0; });
    const uint8_t r = out.open_result.get();
    return {r, std::move(out)};
  }
  size_t calls_with(std::string_view prefix) {
    size_t n = 0;
    for (const auto& c : pool->calls()) n += c.credential.starts_with(prefix);
    return n;
  }

  std::shared_ptr<mesh::MeshNodeState> state;
  std::unique_ptr<FakePool> pool;
  std::shared_ptr<Recorder> recorder;
  std::unique_ptr<legpair::LegPair> up;
};

TEST_F(MeshStream, AFreshTwoHopRouteOffersTheExitThePlainCredentialAndRelays) {
  make(anyone, crypto::RoutingPolicy{2, 2});
  auto [s_result, s] = connect(FT::Connect);
  ASSERT_EQ(s_result, 1);
  const auto calls = pool->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].credential, "mesh:self:s3cret");
  EXPECT_EQ(calls[0].target, "10.9.8.7:80");
  EXPECT_EQ(calls[0].transport, 0);
  // The ready text reaches the upstream node only after the open
  // acknowledgement.
  ASSERT_TRUE(eventually([&] { return recorder->heartbeats(s.id).size() >= 2; }));
  const auto hb = recorder->heartbeats(s.id);
  EXPECT_EQ(hb[0], kConnectOpenAck);
  EXPECT_EQ(hb[1], mesh::kMeshReadyText);

  // The ready text also reaches the stream's own queue.
  auto first = rt::block_on(rt::timeout(5s, s.rx.recv()));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->as_string_view(), mesh::kMeshReadyText);
  Bytes data = legpair::pattern_bytes(1, 0, 300'000);
  ASSERT_TRUE(rt::block_on(send_frame(up->client, data, s.id, FT::Data)));
  auto [n, digest] = rt::block_on(legpair::read_to_end(up->client, s.id, std::move(s.rx), 0, 300'000));
  EXPECT_EQ(n, 300'000u);
  EXPECT_EQ(digest, legpair::pattern_digest(1, 300'000));

  // A UDP CONNECT is handed on as one.
  auto [u_result, u] = connect(FT::UdpConnect);
  ASSERT_EQ(u_result, 1);
  ASSERT_EQ(pool->calls().size(), 2u);
  EXPECT_EQ(pool->calls()[1].transport, 1);
}

TEST_F(MeshStream, ARequiredExitFurtherAwayIsNamedToTheFirstHop) {
  make(anyone, crypto::RoutingPolicy{3, 4}, RouteRequest{{"self"}, "e2", false, 4});
  auto [s_result, s] = connect(FT::Connect);
  ASSERT_EQ(s_result, 1);
  const auto calls = pool->calls();
  ASSERT_EQ(calls.size(), 1u);
  // Nearest first, the required exit skipped as a first hop.
  EXPECT_EQ(calls[0].peer, "b");
  EXPECT_EQ(calls[0].credential, "mesh3:self:s3cret:3:nearest:e2:self,b");
}

TEST_F(MeshStream, AFullPathIsNeverTried) {
  make(anyone, crypto::RoutingPolicy{2, 2},
       RouteRequest{{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "self"}, std::nullopt, false, 2});
  auto [s_result, s] = connect(FT::Connect);
  EXPECT_EQ(s_result, 3);
  EXPECT_TRUE(pool->calls().empty());
}

TEST_F(MeshStream, WhenEveryCandidateFailsTheFallbackTriesOtherExitsThenAShorterRoute) {
  make([](const MeshEgressOpen&) { return false; }, crypto::RoutingPolicy{2, 2});
  auto [s_result, s] = connect(FT::Connect);
  EXPECT_EQ(s_result, 3);
  // Every peer was offered the exit's credential once.
  const auto calls = pool->calls();
  std::vector<std::string> peers;
  for (const auto& c : calls) {
    EXPECT_EQ(c.credential, "mesh:self:s3cret");
    peers.push_back(c.peer);
  }
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"b", "e1", "e2", "e3"}));

  // Three nodes, but e3 answers only as the exit of a two-node route: every
  // exit is tried behind every first hop, then the route is shortened.
  TearDown();
  make([](const MeshEgressOpen& o) { return o.peer.name == "e3" && o.credential == "mesh:self:s3cret"; },
       crypto::RoutingPolicy{3, 3}, RouteRequest{{"self"}, "e1", true, 3});
  auto [t_result, t] = connect(FT::Connect);
  EXPECT_EQ(t_result, 1);
  std::set<std::string> required;
  for (const auto& c : pool->calls()) {
    if (c.credential.starts_with("mesh3:self:s3cret:2:weighted-random:")) required.insert(c.credential.substr(36, 2));
  }
  EXPECT_EQ(required, (std::set<std::string>{"e1", "e2", "e3", "b:"}));
  EXPECT_EQ(pool->calls().back().peer, "e3");
  EXPECT_EQ(pool->calls().back().credential, "mesh:self:s3cret");
}

}  // namespace
}  // namespace qv::net
