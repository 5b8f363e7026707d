// The config-built node in process, over real loopback legs from the
// product's client legs: static-key handshake, token check, the session's
// route request, and streams through the product open path to kernel
// targets on loopback.
#include "testing/node/real_node.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/directory/client.h"
#include "core/net/directory/test_util.h"
#include "testing/echo/echo_servers.h"
#include "testing/node/client_rig.h"

namespace qv::node {
namespace {

using namespace std::chrono_literals;
using net::testing::eventually;

using TcpEcho = qv::testing::TcpEchoServer;

// A fresh pair of secrets for each test's fixture. The node is given both; client() combines
// node_secret with only the public half derived from static_secret, so the two ends match as long
// as both come from the same Keys object.
struct Keys {
  crypto::SecretArray<32> static_secret = crypto::x25519_generate().secret;
  crypto::SecretArray<32> node_secret = crypto::x25519_generate().secret;
  crypto::StaticKeyMaterial client() const {
    const auto pub = crypto::x25519_public(static_secret);
    return crypto::static_key_from_node_keys(node_secret, pub);
  }
};

class RealNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { net::init_global_from_mtu(1500); }
  // Drops the node while the runtime still runs, since the runtime is shut down only once the
  // whole suite has finished. Clients are locals of the test bodies, so they are already gone by
  // now.
  void TearDown() override { node_.reset(); }
  // Tasks of the node may outlive a test: the runtime ends with the suite.
  static void TearDownTestSuite() { rt::shutdown(); }
  // Overwrites the secrets and the token in the caller's config and leaves its other fields as
  // they are. node_ is null until this has run, so each test calls it before asking for an
  // address.
  void start(NodeConfig c) {
    c.static_secret = keys_.static_secret;
    c.node_secret = keys_.node_secret;
    c.token = "lab-token";
    node_ = std::make_unique<RealNode>(c);
  }
  // Sets only the key. The token stays at the rig's default, which has to equal the one given in
  // start() for legs to come up.
  rig::ClientOptions options() {
    rig::ClientOptions o;
    o.static_key = keys_.client();
    return o;
  }
  Keys keys_;
  std::unique_ptr<RealNode> node_;
};

TEST_F(RealNodeTest, StreamsReachLoopbackTargetsThroughTheProductOpen) {
  NodeConfig c;
  c.allow_local_targets = true;
  c.hosts["echo.test"] = {"127.0.0.1"};
  start(c);
  TcpEcho echo;
  rig::Client client(node_->address(), options());
  // Waits for both ends to count three legs, as either side may finish its part first.
  ASSERT_TRUE(eventually([&] { return client.legs() == 3 && node_->live_legs() == 3; }, 5000ms));

  auto one = rt::block_on(rig::echo_through(client.muxer(), echo.target(), 4u << 20));
  EXPECT_EQ(one.first, one.second);
  // A name from the resolver table.
  const std::string by_name = "echo.test:" + echo.target().substr(echo.target().find(':') + 1);
  auto named = rt::block_on(rig::echo_through(client.muxer(), by_name, 100000));
  EXPECT_EQ(named.first, named.second);

  // Port 0 lets the kernel choose a free port, read back below through local_endpoint(). Binding
  // before the thread starts means an early datagram waits in the socket.
  asio::ip::udp::socket udp(rt::io_context(), {asio::ip::make_address("127.0.0.1"), 0});
  // Answers a single datagram and then ends; the receive blocks until one arrives.
  std::thread answer([&] {
    char buf[256];
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const size_t n = udp.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) udp.send_to(asio::buffer(buf, n), from, 0, ec);
  });
  auto back = rig::udp_round_trip(client.muxer(), "127.0.0.1:" + std::to_string(udp.local_endpoint().port()), "ping");
  if (!back) udp.close();  // frees the answering thread
  // The thread uses udp by reference, so it has to be joined before the socket goes out of scope.
  answer.join();
  EXPECT_EQ(back, "ping");
}

TEST_F(RealNodeTest, LocalTargetsAreRefusedUnlessAllowed) {
  start(NodeConfig{});
  TcpEcho echo;
  rig::Client client(node_->address(), options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 5000ms));
  auto s = rig::open_stream(client.muxer(), echo.target(), quvo::FrameType::Connect);
  EXPECT_TRUE(rig::ends_within(s, 5000ms));
  // Any result but 1 counts as a refusal here. The end of the stream is awaited first.
  EXPECT_NE(s.result.get(), 1);
}

TEST_F(RealNodeTest, SessionRouteRequestReachesTheContextAndAWrongTokenIsRejected) {
  start(NodeConfig{});
  rig::ClientOptions plain = options();
  plain.legs = 1;
  rig::ClientOptions routed = plain;
  routed.routing = crypto::RoutingPolicy{crypto::kRouteTwoHop, 2};
  rig::ClientOptions wrong = plain;
  wrong.token = "not-the-token";
  rig::Client a(node_->address(), plain);
  rig::Client b(node_->address(), routed);
  rig::Client bad(node_->address(), wrong);
  // Both accepted sessions must have a context before the pointers are dereferenced below.
  ASSERT_TRUE(eventually([&] { return node_->context(a.session_id()) && node_->context(b.session_id()); }, 5000ms));
  EXPECT_FALSE(node_->context(a.session_id())->routing_policy.has_value());
  EXPECT_EQ(node_->context(b.session_id())->routing_policy, (crypto::RoutingPolicy{crypto::kRouteTwoHop, 2}));
  // An absence can't be polled for. With the two good sessions already in place, this gives the
  // third one extra time to show up if its token were accepted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(node_->context(bad.session_id()), nullptr);
  EXPECT_EQ(bad.legs(), 0u);
}

TEST_F(RealNodeTest, DirectoryAnswersHintsWithItsOwnAndLearnedDescriptors) {
  NodeConfig c;
  c.allow_local_targets = true;
  c.directory_seed = crypto::SecretArray<32>(directory::testing::seed_of(900));
  c.swarm_secret = crypto::SecretArray<32>(directory::testing::seed_of(901));
  start(c);
  auto ex = node_->directory();
  ASSERT_NE(ex, nullptr);
  const uint64_t now = directory::unix_now_secs();
  std::vector<directory::NodeDescriptor> held;
  for (uint32_t n = 1; n <= 3; ++n) held.push_back(directory::testing::signed_descriptor(n, now, "10.9.0." + std::to_string(n)));
  {
    std::lock_guard lk(ex->state->mu);
    // The descriptors carry 10.9.0.x addresses, which are private, so the store must allow them
    // before the merge.
    ex->state->store.allow_private = true;
    ASSERT_EQ(directory::merge_descriptor_batch(ex->state->store, held, now).inserted, 3u);
  }

  rig::Client client(node_->address(), options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 5000ms));
  directory::HintTaskConfig cfg;
  cfg.store = std::make_shared<directory::SharedDescriptorStore>();
  // The client's store starts empty and needs the same permission, for the private addresses and
  // for the node's loopback one.
  cfg.store->store.allow_private = true;
  auto answer = rt::block_on(directory::hint_exchange(client.muxer(), cfg, false));
  ASSERT_TRUE(answer) << answer.error().display();
  // Three merged descriptors plus the node's own.
  EXPECT_EQ(answer->learned, 4u);
  std::lock_guard lk(cfg.store->mu);
  for (const auto& d : held) EXPECT_TRUE(cfg.store->store.descriptors.contains(d.node_id));
  // The node's own descriptor carries its listen address.
  ASSERT_TRUE(cfg.store->store.descriptors.contains(ex->own_node_id));
  const auto& own = cfg.store->store.descriptors.at(ex->own_node_id);
  ASSERT_EQ(own.endpoints.size(), 1u);
  EXPECT_EQ(own.endpoints[0].host, "127.0.0.1");
  EXPECT_EQ(own.endpoints[0].port, node_->port());
}

TEST_F(RealNodeTest, WithoutADirectoryHintRequestsGoUnanswered) {
  start(NodeConfig{});
  EXPECT_EQ(node_->directory(), nullptr);
  rig::Client client(node_->address(), options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 5000ms));
  directory::HintTaskConfig cfg;
  cfg.store = std::make_shared<directory::SharedDescriptorStore>();
  // The exchange is expected to run into this limit, so a short one keeps the test quick.
  cfg.timings.reply_wait = 500ms;
  auto answer = rt::block_on(directory::hint_exchange(client.muxer(), cfg, false));
  ASSERT_FALSE(answer);
  // Checking the title tells silence from the node apart from other failures of the exchange.
  EXPECT_EQ(answer.error().title, "PeerHint timeout");
}

}  // namespace
}  // namespace qv::node
