// The entry of an onion route against first hops whose answers the test
// scripts: how many attempts, with which first hops, and how the stream ends.
#include "core/net/connection/handler/onion_open.h"

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/dial.h"
#include "core/net/connection/handler/connect_registry.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/mesh/test_state.h"
#include "core/net/observability/trace.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using FT = quvo::FrameType;
using Opened = std::expected<mesh::DownstreamStream, TunnelError>;

// First hops that all answer as `answer` says, each open recorded.
class ScriptedPeers final : public mesh::MeshPeerStreams {
 public:
  std::function<asio::awaitable<Opened>(rt::CancellationToken)> answer;

  asio::awaitable<Opened> open_mesh_peer_stream(uint32_t, mesh::MeshNodeState&, mesh::OnionPeer next, mesh::Capsule,
                                                rt::CancellationToken token, uint8_t) override {
    {
      std::lock_guard lk(mu_);
      asked_.push_back(next.name);
    }
    auto answering = answer(std::move(token));
    co_return co_await std::move(answering);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

std::function<asio::awaitable<Opened>(rt::CancellationToken)> fails_with(std::string_view code) {
  return [code](rt::CancellationToken) -> asio::awaitable<Opened> {
    co_return std::unexpected(tunnel_error(code, "test", "scripted"));
  };
}

// Answers only once the attempt is given up.
asio::awaitable<Opened> never_answers(rt::CancellationToken token) {
  co_await token.cancelled();
  co_return std::unexpected(tunnel_error(codes::kInfraTimeout, "test", "cancelled"));
}

class OnionOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    init_global_from_mtu(1380);
    (void)legpair::captured_log();
    legpair::LegPairOptions o{.legs = 1, .relayed = false, .credit_window = 0};
    o.server_muxer.closing_grace = 40ms;  // a client's Close cancels the stream soon
    o.server_session_id = "onion-open-" + std::to_string(++sessions_);
    pair_ = std::make_unique<legpair::LegPair>(o);
    pair_->server.acks_supported->store(1);
  }
  void TearDown() override { pair_.reset(); }

  std::shared_ptr<mesh::MeshNodeState> node_with_peers(size_t n) {
    std::vector<mesh::MeshPeer> peers;
    for (size_t i = 0; i < n; ++i) peers.push_back(mesh::testing::keyed_peer("peer" + std::to_string(i)).peer);
    return mesh::testing::make_state(std::move(peers), 11, clock_);
  }

  // A CONNECT the node accepted and handed to the onion open; the client
  // side waits on the stream's result (1 opened, 2 closed, 3 refused).
  struct Stream {
    uint32_t id = 0;
    rt::WatchReceiver<uint8_t> result;
    rt::Receiver<Bytes> client_rx;
  };
  Stream open(std::shared_ptr<mesh::MeshNodeState> state, std::shared_ptr<ScriptedPeers> peers,
              OnionOpenTimings timings = {}) {
    const std::string target = "example.com:443";
    const uint32_t id = allocate_stream_id(pair_->client);
    auto [wtx, wrx] = rt::watch<uint8_t>(0);
    pair_->client.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(wtx)));
    auto [ctx, crx] = rt::channel<Bytes>(8);
    register_stream(pair_->client, id, std::move(ctx));
    Stream s{id, std::move(wrx), std::move(crx)};

    Muxer m = pair_->server;
    EXPECT_EQ(register_connect(*m.close_signals, s.id, 0, Bytes::copy_from(target).span()), ConnectRegistration::New);
    auto [tx, rx] = rt::channel<Bytes>(16);
    rt::CancellationToken token = open_stream(m, s.id, std::move(tx), kNodeBacklogBudget);
    start_stream_trace(m, s.id, false, kFamilyName, false);
    task_ = rt::spawn(onion_open_task(OnionOpenInput{.muxer = m,
                                                     .stream_id = s.id,
                                                     .inbound = std::move(rx),
                                                     .token = token,
                                                     .state = std::move(state),
                                                     .peers = std::move(peers),
                                                     .target = target,
                                                     .transport = 0,
                                                     .privacy_mode = 0,
                                                     .hops = 3,
                                                     .timings = timings}));
    return s;
  }
  bool task_ends() { return rt::block_on(rt::timeout(20s, task_.join())).has_value(); }
  // The node's summary line of the stream.
  std::string summary(uint32_t id) {
    const std::string key = "tunnel stream closed\",\"session\":\"" + *pair_->server.session_id +
                            "\",\"stream_id\":" + std::to_string(id) + ",";
    testing::eventually([&] { return legpair::count_log_lines(key) > 0; }, 5s);
    return legpair::last_log_line(key);
  }
  static bool has(const std::string& line, const std::string& field, const std::string& value) {
    return line.find("\"" + field + "\":" + value) != std::string::npos;
  }

  std::shared_ptr<mesh::testing::TestClock> clock_ = std::make_shared<mesh::testing::TestClock>();
  std::unique_ptr<legpair::LegPair> pair_;
  rt::JoinHandle<void> task_;
  static inline int sessions_ = 0;
};

// How a set-up that gets no stream ends: the close reason, the attempts it
// made, and a refusal the client sees.
TEST_F(OnionOpen, CloseReasons) {
  struct Case {
    const char* name;
    size_t peers;
    std::function<asio::awaitable<Opened>(rt::CancellationToken)> answer;
    OnionOpenTimings timings;
    const char* reason;
    size_t asked;
  };
  const Case cases[] = {
      // No peers still makes its one attempt, which finds no route.
      {"no peers", 0, fails_with(codes::kInfraTimeout), {}, "no_egress_candidate", 0},
      {"egress exhausted", 5, fails_with(codes::kMeshEgressExhausted), {}, "egress_exhausted", 1},
      {"other refusal", 5, fails_with(codes::kNetTlsTamper), {}, "route_rejected", 1},
      {"deadline", 5, never_answers, OnionOpenTimings{.route_setup_deadline = 200ms}, "route_setup_deadline", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peers = std::make_shared<ScriptedPeers>();
    peers->answer = c.answer;
    auto state = node_with_peers(c.peers);
    Stream s = open(state, peers, c.timings);
    ASSERT_TRUE(task_ends());
    EXPECT_EQ(peers->asked().size(), c.asked);
    EXPECT_TRUE(testing::eventually([&] { return s.result.get() == 3; }, 5s)) << "refused with the error ack";
    const std::string line = summary(s.id);
    EXPECT_TRUE(has(line, "outcome", "\"" + std::string(c.reason) + "\"")) << line;
    EXPECT_TRUE(has(line, "attempts", std::to_string(c.asked))) << line;
    EXPECT_EQ(state->counters.failover_exhausted.load(), c.peers == 0 ? 1u : 0u);
  }
}

// Every first hop out of time: at most 8 attempts, each with a first hop
// not tried before, then a refusal.
TEST_F(OnionOpen, TwentyPeersGiveAtMostEightAttemptsEachWithANewFirstHop) {
  auto peers = std::make_shared<ScriptedPeers>();
  peers->answer = fails_with(codes::kInfraTimeout);
  auto state = node_with_peers(20);
  Stream s = open(state, peers);
  ASSERT_TRUE(task_ends());
  const auto asked = peers->asked();
  EXPECT_EQ(asked.size(), kMaxFirstHopAttempts);
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size());
  EXPECT_EQ(state->counters.onion_route_failures.load(), kMaxFirstHopAttempts);
  EXPECT_TRUE(testing::eventually([&] { return s.result.get() == 3; }, 5s));
  EXPECT_TRUE(has(summary(s.id), "attempts", "8"));
}

// The client closes its stream while the first hop is being opened: the
// attempt is given up, and neither a refusal nor a close reason comes from
// the open.
TEST_F(OnionOpen, AClientCancelDuringSetupSendsNoRefusal) {
  auto peers = std::make_shared<ScriptedPeers>();
  peers->answer = never_answers;
  auto state = node_with_peers(5);
  Stream s = open(state, peers);
  ASSERT_TRUE(testing::eventually([&] { return peers->asked().size() == 1; }, 5s));
  ASSERT_TRUE(rt::block_on(send_frame(pair_->client, Bytes(), s.id, FT::Close)));
  ASSERT_TRUE(task_ends());
  const std::string line = summary(s.id);
  for (const char* reason : {"no_egress_candidate", "egress_exhausted", "route_rejected", "route_setup_deadline"}) {
    EXPECT_FALSE(has(line, "outcome", "\"" + std::string(reason) + "\"")) << line;
  }
  // The open has ended: a frame the node sends now, on its one leg, arrives
  // after anything the open sent.
  auto [btx, brx] = rt::channel<Bytes>(1);
  const uint32_t after = allocate_stream_id(pair_->client);
  register_stream(pair_->client, after, std::move(btx));
  ASSERT_TRUE(rt::block_on(send_frame(pair_->server, Bytes::copy_from("after"), after, FT::Data)));
  auto got = rt::block_on(rt::timeout(10s, brx.recv()));
  ASSERT_TRUE(got && *got) << "the frame after the open never arrived";
  EXPECT_EQ(s.result.get(), 0) << "the node answered a stream its client had closed";
  EXPECT_EQ(peers->asked().size(), 1u);
}

}  // namespace
}  // namespace qv::net
