// The mesh lab: five node programs A to E in namespaces of their own, the
// product's client legs (3 TCP legs to A) and a reverse-egress connector in
// the client namespace, kernel targets that only the exits B to E reach.
// Outcomes are read from the nodes' own logs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/net/config/network_config.h"
#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/mesh/onion.h"
#include "testing/echo/echo_servers.h"
#include "testing/node/client_rig.h"
#include "testing/node/mesh_lab.h"
#include "testing/resolver/fake_resolver.h"
#include "testing/target/pattern.h"

namespace qv::node {
namespace {

using namespace std::chrono_literals;
using namespace mesh_lab;
using FT = quvo::FrameType;
using net::testing::eventually;

constexpr int A = 0, B = 1, C = 2, D = 3, E = 4;

const std::string kEcho = std::string(kTargetAddr) + ":" + std::to_string(lab_target::kTcpEchoPort);
const std::string kUdpEcho = std::string(kTargetAddr) + ":" + std::to_string(lab_target::kUdpEchoPort);

// A listener on the client address: A reaches it, so a dial that should not
// happen would show here.
struct ConnectCounter : qv::testing::CountingListener {
  ConnectCounter() : CountingListener(kClientAddr) {}
};

const std::string kRelay = "\"route\":\"relay\"";
const std::string kAtExit = "\"family\":\"v4\"";     // an exit knows the target
const std::string kInside = "\"family\":\"name\"";   // a forwarding relay does not

// As an upstream mesh node sees a stream it hands on: the ready answer
// first ("QUVO-MESH2-READY" on the stream), then the echo of `bytes`.
asio::awaitable<std::optional<std::pair<legpair::Digest, legpair::Digest>>> mesh_echo(net::Muxer m, std::string target,
                                                                                    uint64_t bytes) {
  const uint32_t id = net::allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(64);
  net::register_stream(m, id, std::move(tx), net::StreamKind::Open);
  auto connecting = net::send_frame(m, Bytes::copy_from(target), id, FT::Connect);
  (void)co_await std::move(connecting);
  auto next = rx.recv();
  auto first = co_await rt::timeout(10s, std::move(next));
  if (!first || !*first || (*first)->as_string_view() != "QUVO-MESH2-READY") {
    net::close_stream(m, id);
    co_return std::nullopt;
  }
  auto reading = rt::spawn(legpair::read_to_end(m, id, std::move(rx), 0, bytes));
  legpair::Sha256 h;
  for (uint64_t off = 0; off < bytes; off += 60000) {
    Bytes chunk = legpair::pattern_bytes(id, off, static_cast<size_t>(std::min<uint64_t>(60000, bytes - off)));
    h.update(chunk.span());
    auto sending = net::send_frame(m, std::move(chunk), id, FT::Data);
    if (!co_await std::move(sending)) break;
  }
  auto joined = reading.join();
  auto got = co_await rt::timeout(60s, std::move(joined));
  auto closing = net::send_frame(m, Bytes(), id, FT::Close);
  (void)co_await std::move(closing);
  net::close_stream(m, id);
  if (!got || !*got) co_return std::nullopt;
  co_return std::pair{h.finish(), (*got)->second};
}

class MeshLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::lab_unavailable_reason().empty()) return;
    auto made = MeshLab::create();
    if (!made) {
      setup_error_ = new std::string(made.error());
      return;
    }
    lab_ = made->release();
    lab_->set_node_program(QV_TEST_NODE_PATH);
    lab_->set_target_program(QV_LAB_TARGET_PATH);
    if (auto e = lab_->start_target(); !e.empty()) setup_error_ = new std::string(e);
  }
  static void TearDownTestSuite() {
    rt::shutdown();
    delete lab_;
    lab_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    if (auto why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    net::init_global_from_mtu(1500);
  }
  void TearDown() override {
    lab_->stop_all();
    lab_->clear_refusals();
  }

  // Starts node i; fails the test when it does not come up.
  void start(int i, const std::vector<int>& peers, const std::string& extra = "") {
    const std::string err = lab_->start(i, lab_->config(i, peers, extra));
    ASSERT_TRUE(err.empty()) << err;
  }

  rig::ClientOptions client_options(uint8_t hops) const {
    rig::ClientOptions o;
    o.static_key = crypto::static_key_from_node_keys(lab_->keys(A).node_secret, lab_->keys(A).static_public());
    if (hops > 1) o.routing = crypto::RoutingPolicy{hops >= 3 ? crypto::kRouteXHop : crypto::kRouteTwoHop, hops};
    return o;
  }

  // The onion mesh: A knows B to E as peers but reaches only B and C (its
  // probes of D and E are refused), and B answers that it does not exit
  // IPv4. A's 3-hop routes to an IPv4 target are then A -> B -> C, with D
  // and E chained behind C as its fallback exits; only B and C are measured
  // relays, and of those only C may exit.
  void start_onion_mesh(const std::array<std::string, kNodes>& more = {}) {
    ASSERT_EQ(lab_->block_peer(A, D), "");
    ASSERT_EQ(lab_->block_peer(A, E), "");
    std::array<std::string, kNodes> extra;
    extra[A] = "log = info,quillvane_node=debug\n";
    extra[B] = "ipv4_exit = false\npeer_probe_interval_ms = 0\n";
    for (int i : {C, D, E}) extra[i] = "peer_probe_interval_ms = 0\n";
    for (int i = 0; i < kNodes; ++i) extra[i] += more[i];
    ASSERT_EQ(lab_->start_mesh(extra), "");
    for (int p : {B, C}) {
      const std::string peer = "\"peer\":\"" + mesh_name(p) + "\"";
      ASSERT_TRUE(lab_->wait_for(A, {"Mesh peer probed", peer, "\"families\":\"answered\""}, 10s))
          << lab_->dump(A);
    }
  }

  // A closed-stream trace of node i that holds every needle, within `wait`.
  std::optional<std::string> trace(int i, std::initializer_list<std::string> needles,
                                   std::chrono::milliseconds wait = 10s) {
    std::vector<std::string> all = {"tunnel stream closed"};
    all.insert(all.end(), needles.begin(), needles.end());
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (const auto& l : lab_->node(i).lines_with("tunnel stream closed")) {
        bool ok = true;
        for (const auto& n : all) ok = ok && l.find(n) != std::string::npos;
        if (ok) return l;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }
  size_t trace_count(int i) { return running(i) ? lab_->node(i).lines_with("tunnel stream closed").size() : 0; }
  bool running(int i) { return lab_->running(i); }
  std::string dumps() {
    std::string out;
    for (int i = 0; i < kNodes; ++i) out += lab_->dump(i, "stream");
    return out;
  }

  static inline MeshLab* lab_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
};

// An onion CONNECT from a client is refused and nothing is dialled, even
// with a capsule that A could open and that names a target A reaches.
TEST_F(MeshLabTest, ClientOnionConnectIsRefusedWithoutDialling) {
  start(A, {B, C});
  ConnectCounter listener;
  const mesh::MeshPeer self = lab_->peer(A);
  const uint64_t expiry = static_cast<uint64_t>(std::time(nullptr)) + 60;
  mesh::OnionExit exit{.target = listener.target(), .failover_budget = 0, .fallback = std::nullopt};
  auto capsule = mesh::seal_onion_capsule(self, 0, 0, 1, expiry, mesh::random_capsule_id(), exit);
  ASSERT_TRUE(capsule.has_value());

  rig::Client client(MeshLab::entry_address(), client_options(1));
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms)) << lab_->dump(A);
  for (FT type : {FT::MeshOnionConnect, FT::MeshOnionUdpConnect}) {
    SCOPED_TRACE(static_cast<int>(type));
    rig::Stream s = rig::open_stream(client.muxer(), std::string(capsule->begin(), capsule->end()), type);
    EXPECT_TRUE(rig::ends_within(s, 5000ms));
    EXPECT_EQ(s.result.get(), 3);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(listener.accepted(), 0);
  // The listener is reachable from A: a plain CONNECT to it gets through.
  rig::Stream plain = rig::open_stream(client.muxer(), listener.target(), FT::Connect);
  EXPECT_TRUE(eventually([&] { return listener.accepted() == 1; }, 5000ms)) << lab_->dump(A, "stream");
  rig::close(client.muxer(), plain.id);
}

// A connector signed in at A is the only party that reaches a private target
// (a name only its own resolver knows, on its own loopback): a client's
// stream to it goes through A and the connector and comes back exact.
TEST_F(MeshLabTest, ReverseEgressReachesTheConnectorOnlyTarget) {
  start(A, {B, C}, "connectors = prefer\n");
  testing::TcpEchoServer private_echo;
  const std::string target = "private.test:" + std::to_string(private_echo.port());

  auto resolver = std::make_shared<testing::FakeResolver>();
  resolver->answer("private.test", {"127.0.0.1"});
  rig::ClientOptions co = client_options(1);
  co.token = std::string("connector:lab-connector:") + kToken;
  co.legs = 1;
  co.node_side = [resolver](const net::Muxer& m) -> std::shared_ptr<net::NodeServices> {
    auto ctx = std::make_shared<net::NodeContext>();
    ctx->session_muxer = m;
    ctx->egress_dialer = std::make_shared<net::EgressDialer>();
    ctx->egress_dialer->allow_local = true;
    ctx->mesh_peer_stream = true;
    ctx->dial.resolver = resolver;
    ctx->dial.allow_local_targets = true;
    return std::make_shared<net::NodeContextServices>(ctx);
  };
  std::optional<rig::Client> connector;
  connector.emplace(MeshLab::entry_address(), std::move(co));
  ASSERT_TRUE(eventually([&] { return connector->legs() == 1; }, 10000ms)) << lab_->dump(A);

  rig::Client client(MeshLab::entry_address(), client_options(1));
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms)) << lab_->dump(A);
  auto r = rt::block_on(rig::echo_through(client.muxer(), target, 4ull << 20));
  EXPECT_EQ(r.first, r.second);
  EXPECT_EQ(private_echo.accepted(), 1);
  EXPECT_TRUE(trace(A, {client.session_id(), "\"route\":\"reverse\""})) << lab_->dump(A, "stream");

  // Without the connector the name leads nowhere from A.
  connector.reset();
  rig::Stream gone = rig::open_stream(client.muxer(), target, FT::Connect);
  EXPECT_TRUE(rig::ends_within(gone, 10000ms));
  EXPECT_EQ(gone.result.get(), 3) << lab_->dump(A, "stream");
  EXPECT_EQ(private_echo.accepted(), 1);
}


// A -> B -> C: 64 MiB both ways and datagrams arrive exact. B forwards
// without learning the target; C exits; the spare exits stay idle.
TEST_F(MeshLabTest, OnionThreeHopsCarriesTcpAndUdpExact) {
  start_onion_mesh();
  rig::Client client(MeshLab::entry_address(), client_options(3));
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms)) << lab_->dump(A);

  auto tcp = rt::block_on(rig::echo_through(client.muxer(), kEcho, 64ull << 20));
  EXPECT_EQ(tcp.first, tcp.second);
  for (const std::string& text : {std::string("d"), std::string(1200, 'u')}) {
    EXPECT_EQ(rig::udp_round_trip(client.muxer(), kUdpEcho, text), text) << dumps();
  }
  EXPECT_TRUE(trace(A, {client.session_id(), "\"route\":\"onion\"", "\"proto\":\"tcp\""})) << dumps();
  EXPECT_TRUE(trace(A, {client.session_id(), "\"route\":\"onion\"", "\"proto\":\"udp\""})) << dumps();
  EXPECT_TRUE(trace(B, {kRelay, kInside, "\"proto\":\"tcp\""})) << dumps();
  EXPECT_TRUE(trace(B, {kRelay, kInside, "\"proto\":\"udp\""})) << dumps();
  EXPECT_TRUE(trace(C, {kRelay, kAtExit, "\"proto\":\"tcp\""})) << dumps();
  EXPECT_TRUE(trace(C, {kRelay, kAtExit, "\"proto\":\"udp\""})) << dumps();
  EXPECT_FALSE(trace(B, {kAtExit}, 0ms)) << "B cannot exit IPv4";
  EXPECT_EQ(trace_count(D) + trace_count(E), 0u) << dumps();
}

// Strong privacy: the stream is mixed, and the nodes that relay it send
// cover frames to their neighbours while it lasts; a plain stream on the
// same route gets none.
TEST_F(MeshLabTest, StrongPrivacyGoesThroughTheMixer) {
  std::array<std::string, kNodes> more;
  more[B] = "log = info,quillvane_core::net::connection::handler::dispatch=trace\n";
  start_onion_mesh(more);
  rig::Client client(MeshLab::entry_address(), client_options(3));
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms)) << lab_->dump(A);
  const std::string kCover = "Cover frame discarded";

  rig::Stream plain = rig::open_stream(client.muxer(), kEcho, FT::Connect);
  ASSERT_TRUE(eventually([&] { return plain.result.get() == 1; }, 10000ms)) << dumps();
  std::this_thread::sleep_for(3000ms);
  EXPECT_TRUE(lab_->node(B).lines_with(kCover).empty());
  rig::close(client.muxer(), plain.id);

  rig::Stream strong = rig::open_stream(client.muxer(), kEcho, FT::SecureConnect);
  ASSERT_TRUE(eventually([&] { return strong.result.get() == 1; }, 10000ms)) << dumps();
  EXPECT_TRUE(lab_->node(B).wait_line(kCover, 6000ms)) << lab_->dump(B, "Cover");
  rig::close(client.muxer(), strong.id);

  auto mixed = rt::block_on(rig::echo_through(client.muxer(), kEcho, 4ull << 20, FT::SecureConnect));
  EXPECT_EQ(mixed.first, mixed.second);
  EXPECT_TRUE(trace(A, {client.session_id(), "\"route\":\"onion\"", "\"strong_privacy\":true"})) << dumps();
}

// C cannot serve the target, because the target refuses it or because its
// own egress policy denies it: C hands the stream to its fallback exit (D or
// E), which reaches the target; the client sees one working stream.
TEST_F(MeshLabTest, ExitThatCannotServeFailsOverToTheNextExit) {
  struct Row {
    const char* why;
    bool refuse;        // the target resets C's connects
    std::string c_conf;  // extra config of C
    const char* dial;   // C's recorded dial failure
  } rows[] = {
      {"target refuses", true, "", "refused"},
      {"policy denies", false, std::string("deny = ") + kTargetAddr + "\n", "blocked"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    std::array<std::string, kNodes> more;
    more[C] = row.c_conf;
    start_onion_mesh(more);
    if (row.refuse) {
      ASSERT_EQ(lab_->refuse_target_tcp(C, lab_target::kTcpEchoPort), "");
    }
    {
      rig::Client client(MeshLab::entry_address(), client_options(3));
      ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms)) << lab_->dump(A);
      auto r = rt::block_on(rig::echo_through(client.muxer(), kEcho, 4ull << 20));
      EXPECT_EQ(r.first, r.second);
      EXPECT_TRUE(trace(C, {std::string("\"dial\":\"") + row.dial + "\""})) << dumps();
      auto spare_exits = [&] {
        return int(trace(D, {kRelay, kAtExit}, 0ms).has_value()) + int(trace(E, {kRelay, kAtExit}, 0ms).has_value());
      };
      EXPECT_TRUE(eventually([&] { return spare_exits() > 0; }, 10000ms)) << dumps();
      EXPECT_EQ(spare_exits(), 1) << "exactly one spare exit takes over\n" << dumps();
      EXPECT_TRUE(trace(A, {client.session_id(), "\"route\":\"onion\"", "\"outcome\":\"closed\""})) << dumps();
    }
    lab_->stop_all();
    lab_->clear_refusals();
  }
}

// Every exit refused: the exhaustion travels back hop by hop, A records
// "egress_exhausted" and refuses the client.
TEST_F(MeshLabTest, AllExitsRefusedIsEgressExhaustedAtTheOrigin) {
  start_onion_mesh();
  for (int i : {B, C, D, E}) ASSERT_EQ(lab_->refuse_target_tcp(i, lab_target::kTcpEchoPort), "");
  rig::Client client(MeshLab::entry_address(), client_options(3));
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms)) << lab_->dump(A);

  rig::Stream s = rig::open_stream(client.muxer(), kEcho, FT::Connect);
  EXPECT_TRUE(rig::ends_within(s, 30000ms));
  EXPECT_EQ(s.result.get(), 3);
  EXPECT_TRUE(trace(A, {client.session_id(), "\"outcome\":\"egress_exhausted\""})) << dumps();
  for (int i : {C, D, E}) EXPECT_TRUE(trace(i, {"\"dial\":\"refused\""})) << mesh_name(i) << "\n" << dumps();
}

// The first hop dies: the next attempt leaves it out (A -> C, C exits) and
// the client's stream still works.
TEST_F(MeshLabTest, DeadFirstHopIsRetriedWithoutIt) {
  start_onion_mesh();
  rig::Client client(MeshLab::entry_address(), client_options(3));
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms)) << lab_->dump(A);
  auto before = rt::block_on(rig::echo_through(client.muxer(), kEcho, 1u << 20));
  ASSERT_EQ(before.first, before.second);
  ASSERT_TRUE(trace(B, {kRelay, kInside})) << dumps();

  const auto peer_gone = [&] { return lab_->lines(A, {"tunnel leg closed", "\"legs_left\":0"}).size(); };
  const size_t gone_before = peer_gone();
  lab_->stop(B);
  // The retry starts from a session A knows to be dead. A CONNECT that A
  // writes into B's connection before it sees the connection end is lost
  // with it, and its stream waits for B's leg to give up reconnecting, which
  // takes longer than the route's setup deadline.
  ASSERT_TRUE(eventually([&] { return peer_gone() > gone_before; }, 10000ms)) << lab_->dump(A);
  auto after = rt::block_on(rig::echo_through(client.muxer(), kEcho, 1u << 20));
  EXPECT_EQ(after.first, after.second) << dumps();
  EXPECT_TRUE(trace(A, {client.session_id(), "\"route\":\"onion\"", "\"attempts\":2", "\"outcome\":\"closed\""}))
      << dumps();
  EXPECT_TRUE(trace(C, {kRelay, kAtExit})) << dumps();
}

// Hop by hop, a fresh two-node request from an upstream node: A picks one
// of its measured peers as the exit and hands it the stream with the
// two-node credential "mesh:"; that peer exits (A itself cannot reach the
// target).
TEST_F(MeshLabTest, HopByHopTwoNodeRouteGivesTheExitTheTwoNodeCredential) {
  start_onion_mesh();
  rig::ClientOptions o = client_options(1);
  o.token = std::string("mesh2:lab-origin:") + kMeshSecret + ":2:weighted-random:lab-origin";
  rig::Client upstream(MeshLab::entry_address(), std::move(o));
  ASSERT_TRUE(eventually([&] { return upstream.legs() == 3; }, 10000ms)) << lab_->dump(A);

  auto r = rt::block_on(mesh_echo(upstream.muxer(), kEcho, 4ull << 20));
  ASSERT_TRUE(r) << "no ready answer\n" << dumps();
  EXPECT_EQ(r->first, r->second);
  EXPECT_TRUE(
      lab_->wait_for(A, {"Leg joined", upstream.session_id(), "\"credential\":\"mesh2\"", "\"route_hops\":2"}, 0ms))
      << lab_->dump(A, "Leg joined");
  std::vector<int> exits;
  for (int i : {B, C}) {
    if (lab_->wait_for(i, {"Leg joined", "\"credential\":\"mesh\"", "\"route_hops\":1"}, 0ms)) exits.push_back(i);
  }
  ASSERT_EQ(exits.size(), 1u) << dumps();
  EXPECT_TRUE(trace(exits[0], {"\"route\":\"local\"", kAtExit})) << dumps();
  EXPECT_EQ(trace_count(D) + trace_count(E), 0u) << dumps();
}

// Hop by hop with three hops: A chooses the exit P and hands the stream to
// another peer Q with "mesh3:" (2 hops left, P required); Q hands it on to
// P, again with "mesh3:" (1 hop left), and P exits.
TEST_F(MeshLabTest, HopByHopThreeHopsCarryTheRequiredExit) {
  start_onion_mesh();
  rig::ClientOptions o = client_options(1);
  o.token = std::string("mesh2:lab-origin:") + kMeshSecret + ":3:weighted-random:lab-origin";
  rig::Client upstream(MeshLab::entry_address(), std::move(o));
  ASSERT_TRUE(eventually([&] { return upstream.legs() == 3; }, 10000ms)) << lab_->dump(A);

  auto r = rt::block_on(mesh_echo(upstream.muxer(), kEcho, 4ull << 20));
  ASSERT_TRUE(r) << "no ready answer\n" << dumps();
  EXPECT_EQ(r->first, r->second);
  // B and C are A's only measured peers: one is the exit, the other the hop
  // before it.
  std::optional<int> q, p;
  for (int i : {B, C}) {
    const int other = i == B ? C : B;
    if (lab_->wait_for(i, {"Leg joined", "\"credential\":\"mesh3\"", "\"route_hops\":2",
                           "\"required\":\"" + mesh_name(other) + "\""},
                       0ms)) {
      q = i;
      p = other;
    }
  }
  ASSERT_TRUE(q && p) << lab_->dump(B, "Leg joined") << lab_->dump(C, "Leg joined");
  EXPECT_TRUE(lab_->wait_for(*p, {"Leg joined", "\"credential\":\"mesh3\"", "\"route_hops\":1",
                                  "\"required\":\"" + mesh_name(*p) + "\""},
                             0ms))
      << lab_->dump(*p, "Leg joined");
  EXPECT_TRUE(trace(*p, {"\"route\":\"local\"", kAtExit})) << dumps();
  EXPECT_EQ(trace_count(D) + trace_count(E), 0u) << dumps();
}

// Capsules on a mesh peer leg ("mesh4:"): a Forward to a known peer is
// served, while a Forward to a host that is no mesh peer (its listener sees
// no connect), a Forward back to A itself, an expired capsule and a replay
// of a served one are all refused.
TEST_F(MeshLabTest, MeshPeerLegRefusesBadCapsulesAndServesAGoodOne) {
  ASSERT_EQ(lab_->block_peer(A, D), "");
  ASSERT_EQ(lab_->block_peer(A, E), "");
  std::array<std::string, kNodes> extra;
  for (int i = 0; i < kNodes; ++i) extra[i] = "peer_probe_interval_ms = 0\n";
  ASSERT_EQ(lab_->start_mesh(extra), "");
  ConnectCounter listener;
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  auto exit_at = [&](int node, uint64_t expiry) {
    mesh::OnionExit exit{.target = kEcho, .failover_budget = 0, .fallback = std::nullopt};
    auto c = mesh::seal_onion_capsule(lab_->peer(node), 0, 0, 1, expiry, mesh::random_capsule_id(), exit);
    return c.value_or(mesh::Capsule{});
  };
  auto forward_from_a = [&](mesh::MeshPeer next, uint64_t expiry) {
    mesh::OnionForward fwd{.next = std::move(next), .capsule = exit_at(B, now + 60)};
    auto c = mesh::seal_onion_capsule(lab_->peer(A), 0, 0, 2, expiry, mesh::random_capsule_id(), fwd);
    return c.value_or(mesh::Capsule{});
  };
  mesh::MeshPeer stranger = lab_->peer(C);
  stranger.name = "node-x";
  stranger.host = kClientAddr;
  stranger.server_name = kClientAddr;
  stranger.port = listener.port();
  const mesh::Capsule good = forward_from_a(lab_->peer(B), now + 60);

  rig::ClientOptions o = client_options(1);
  std::array<uint8_t, 16> id{};
  id.fill(0x5e);
  o.token = lab_->mesh4_credential(id);
  rig::Client peer(MeshLab::entry_address(), std::move(o));
  ASSERT_TRUE(eventually([&] { return peer.legs() == 3; }, 10000ms)) << lab_->dump(A);
  auto as_text = [](const mesh::Capsule& c) { return std::string(c.begin(), c.end()); };

  rig::Stream served = rig::open_stream(peer.muxer(), as_text(good), FT::MeshOnionConnect);
  EXPECT_TRUE(eventually([&] { return served.result.get() == 1; }, 10000ms)) << dumps();
  rig::close(peer.muxer(), served.id);

  struct Row {
    const char* what;
    mesh::Capsule capsule;
  } rows[] = {
      {"unknown forward host", forward_from_a(stranger, now + 60)},
      {"loop back to A", forward_from_a(lab_->peer(A), now + 60)},
      {"expired", forward_from_a(lab_->peer(B), now)},
      {"replayed", good},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_FALSE(row.capsule.empty());
    rig::Stream s = rig::open_stream(peer.muxer(), as_text(row.capsule), FT::MeshOnionConnect);
    EXPECT_TRUE(rig::ends_within(s, 10000ms));
    EXPECT_EQ(s.result.get(), 3);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(listener.accepted(), 0);
}

}  // namespace
}  // namespace qv::node
