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

// A TCP listener on the client address that only counts the connects it
// gets: A reaches it, so a dial that should not happen would show here.
class ConnectCounter {
 public:
  ConnectCounter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kClientAddr, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          ::close(c);
        }
      }
    });
  }
  ~ConnectCounter() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string target() const { return std::string(kClientAddr) + ":" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread th_;
};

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

  // The trace line A wrote for one stream of the client's session.
  std::optional<std::string> entry_trace(const rig::Client& c, uint32_t id, std::chrono::milliseconds wait = 10s) {
    return lab_->node(A).wait_line("\"session\":\"" + c.session_id() + "\",\"stream_id\":" + std::to_string(id) + ",",
                                   wait);
  }

  static inline MeshLab* lab_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
};

bool has(const std::string& line, const std::string& key, const std::string& value) {
  return line.find("\"" + key + "\":\"" + value + "\"") != std::string::npos;
}

// An onion CONNECT from a client is refused and nothing is dialled, even
// with a capsule that A could open and that names a target A reaches.
TEST_F(MeshLabTest, ClientOnionConnectIsRefusedWithoutDialling) {
  start(A, {B, C});
  ConnectCounter listener;
  mesh::MeshPeer self{.name = mesh_name(A), .host = mesh_addr(A), .server_name = mesh_addr(A),
                      .node_secret = hex(lab_->keys(A).node_secret.array()),
                      .node_public_key = hex(lab_->keys(A).static_public()), .port = kNodePort};
  const uint64_t expiry = static_cast<uint64_t>(std::time(nullptr)) + 60;
  auto capsule = mesh::seal_onion_capsule(self, 0, 0, 1, expiry, mesh::random_capsule_id(),
                                          mesh::OnionExit{.target = listener.target(), .failover_budget = 0, .fallback = std::nullopt});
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
  auto line = entry_trace(client, 1);
  ASSERT_TRUE(line) << lab_->dump(A, "stream");
  EXPECT_TRUE(has(*line, "route", "reverse")) << *line;

  // Without the connector the name leads nowhere from A.
  connector.reset();
  rig::Stream gone = rig::open_stream(client.muxer(), target, FT::Connect);
  EXPECT_TRUE(rig::ends_within(gone, 10000ms));
  EXPECT_EQ(gone.result.get(), 3) << lab_->dump(A, "stream");
  EXPECT_EQ(private_echo.accepted(), 1);
}

}  // namespace
}  // namespace qv::node
