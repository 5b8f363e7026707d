// Client legs against the in-process test node over real loopback legs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/rt/rt.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/engine/run.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/connection/runtime/client.h"
#include "core/net/connection/runtime/peer_connect.h"
#include "core/net/connection/runtime/reconnect.h"
#include "testing/node/node.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

LegRunTimings fast_run() {
  LegRunTimings t;
  t.first_resolve = 500ms;
  t.connect = 500ms;
  t.quick_death = 500ms;
  t.backoff_unit = 100ms;
  t.backoff_cap = 500ms;
  t.handshake = HandshakeTimings{300ms, 600ms};
  return t;
}

ClientLegConfig leg_config(const node::TestNode& n, Muxer m, std::string sid, uint32_t leg = 0) {
  ClientLegConfig c;
  c.leg_id = leg;
  c.remote_address = n.address();
  c.session_id = std::move(sid);
  c.muxer = std::move(m);
  c.handshake.server_name = "cdn.example.net";
  c.handshake.token = "secret-token";
  c.timings = fast_run();
  return c;
}

size_t leg_count(const Muxer& m) { return load_leg_snapshot(*m.active_legs)->size(); }

class Session : public ::testing::Test {
 protected:
  void SetUp() override { init_global_from_mtu(1500); }
};

TEST_F(Session, LegacyPeerCarriesAStreamByteExactThroughTheRuntimeLoop) {
  node::TestNode n({});
  const std::string sid = new_session_id();
  Muxer m = rt::block_on([](std::string s) -> asio::awaitable<Muxer> { co_return create_muxer(s); }(sid));
  for (uint32_t leg = 0; leg < 2; ++leg) {
    rt::spawn_detached(leg_connect_loop(leg, leg_config(n, m, sid, leg), LegConnectTimings{50ms, 100ms}));
  }
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 2; }));
  // The client registers its leg once the auth is written; the node reads it a moment later.
  ASSERT_TRUE(eventually([&] { return n.auths().size() == 2; }));
  auto auths = n.auths();
  for (const auto& a : auths) {
    EXPECT_EQ(a.session_id, sid);
    EXPECT_EQ(a.token, "secret-token");
  }

  StreamRegistry reg;
  auto [cmd_tx, cmd_rx] = rt::channel<EngineCommand>(16);
  auto [ev_tx, ev_rx] = rt::channel<EngineCommand>(16);
  auto loop = rt::spawn(client_runtime_loop(reg, std::move(cmd_rx), m, std::move(ev_tx), false));
  auto send = [&](CommandKind k, std::string p) {
    EngineCommand c;
    c.payload = Bytes::copy_from(p);
    c.connection_id = 5;
    c.kind = k;
    c.protocol = FlowProtocol::Tcp;
    rt::block_on([](rt::Sender<EngineCommand>& tx, EngineCommand c) -> asio::awaitable<void> {
      auto op = tx.send(std::move(c));
      co_await std::move(op);
    }(cmd_tx, std::move(c)));
  };
  auto next_event = [&]() {
    return rt::block_on([](rt::Receiver<EngineCommand>& rx) -> asio::awaitable<std::optional<EngineCommand>> {
      auto op = rx.recv();
      auto r = co_await rt::timeout(3s, std::move(op));
      if (!r) co_return std::nullopt;
      co_return *r;
    }(ev_rx));
  };
  send(CommandKind::Connect, "echo");
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::ConnectOpened);
  EXPECT_EQ(m.acks_supported->load(), 2);
  std::string sent;
  for (int i = 0; i < 20; ++i) {
    std::string chunk(1000 + i, static_cast<char>('a' + i));
    sent += chunk;
    send(CommandKind::Data, chunk);
  }
  std::string got;
  while (got.size() < sent.size()) {
    e = next_event();
    ASSERT_TRUE(e) << got.size();
    ASSERT_EQ(e->kind, CommandKind::Data);
    got += testing::text(e->payload);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(n.services()->connects(), 1u);

  cmd_tx = rt::Sender<EngineCommand>();
  rt::block_on([](rt::JoinHandle<void>& h) -> asio::awaitable<void> { co_await h.join(); }(loop));
  mark_session_over(m);
}

TEST_F(Session, AuthRejectedEndsTheSessionAndEveryLoop) {
  node::NodeScript script;
  script.reject_auth = true;
  node::TestNode n(script);
  const std::string sid = new_session_id();
  Muxer m = rt::block_on([](std::string s) -> asio::awaitable<Muxer> { co_return create_muxer(s); }(sid));
  std::vector<rt::JoinHandle<void>> loops;
  for (uint32_t leg = 0; leg < 3; ++leg) {
    loops.push_back(rt::spawn(leg_connect_loop(leg, leg_config(n, m, sid, leg), LegConnectTimings{100ms, 100ms})));
  }
  ASSERT_TRUE(eventually([&] { return m.is_session_over(); }));
  for (auto& l : loops) {
    rt::block_on([](rt::JoinHandle<void>& h) -> asio::awaitable<void> {
      auto j = h.join();
      auto r = co_await rt::timeout(3s, std::move(j));
      EXPECT_TRUE(r.has_value()) << "loop still running";
    }(l));
  }
  const uint64_t seen = n.connections();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(n.connections(), seen) << "no connection after the session ended";
}

TEST_F(Session, RunLegReportsHandshakeFailureAndCleanEnd) {
  {
    node::NodeScript script;
    script.handshake.mode = node::HandshakeMode::Silent;
    node::TestNode n(script);
    Muxer m = rt::block_on([]() -> asio::awaitable<Muxer> { co_return create_muxer("s"); }());
    TunnelError e = rt::block_on(run_leg(leg_config(n, m, "s", 2)));
    EXPECT_EQ(e.detail, "Timeout waiting for ChangeCipherSpec");
    EXPECT_EQ(leg_count(m), 0u);
    mark_session_over(m);
  }
  {
    node::TestNode n({});
    Muxer m = rt::block_on([]() -> asio::awaitable<Muxer> { co_return create_muxer("s2"); }());
    auto task = rt::spawn(run_leg(leg_config(n, m, "s2", 3)));
    ASSERT_TRUE(eventually([&] { return leg_count(m) == 1; }));
    mark_session_over(m);
    auto r = rt::block_on([](rt::JoinHandle<TunnelError>& h) -> asio::awaitable<std::optional<TunnelError>> {
      auto j = h.join();
      auto r = co_await rt::timeout(3s, std::move(j));
      if (!r || !*r) co_return std::nullopt;
      co_return **r;
    }(task));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, "Движок остановлен");
    EXPECT_EQ(r->detail, "TCP-Leg-3 Engine stopped");
    EXPECT_EQ(leg_count(m), 0u);
  }
}

TEST_F(Session, LegsComeBackAfterTheNodeRestarts) {
  node::TestNode n({});
  const std::string sid = new_session_id();
  Muxer m = rt::block_on([](std::string s) -> asio::awaitable<Muxer> { co_return create_muxer(s); }(sid));
  for (uint32_t leg = 0; leg < 2; ++leg) {
    rt::spawn_detached(leg_connect_loop(leg, leg_config(n, m, sid, leg), LegConnectTimings{50ms, 100ms}));
  }
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 2; }));
  n.stop();
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 0; }));
  std::this_thread::sleep_for(300ms);  // a few failed reconnects
  n.restart();
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 2; }, 5000ms));
  mark_session_over(m);
}

TEST(LegBackoff, QuickDeathAndFailedReconnectTables) {
  const LegRunTimings t;  // production values
  struct Row {
    uint32_t n;
    uint64_t lo_q, hi_q, lo_r, hi_r;
  } rows[] = {{1, 2000, 2999, 2000, 2999}, {2, 4000, 4999, 4000, 5999}, {3, 8000, 8999, 8000, 10000},
              {4, 10000, 10000, 10000, 10000}, {9, 10000, 10000, 10000, 10000}};
  for (const auto& r : rows) {
    for (uint64_t rnd : {uint64_t{0}, uint64_t{999}, uint64_t{1} << 63, ~uint64_t{0}}) {
      const auto q = quick_death_delay(r.n, rnd, t).count();
      const auto c = reconnect_delay(r.n, rnd, t).count();
      EXPECT_GE(q, int64_t(r.lo_q)) << r.n;
      EXPECT_LE(q, int64_t(r.hi_q)) << r.n;
      EXPECT_GE(c, int64_t(r.lo_r)) << r.n;
      EXPECT_LE(c, int64_t(r.hi_r)) << r.n;
    }
  }
  EXPECT_EQ(quick_death_delay(2, 999, t).count(), 4999);
  EXPECT_EQ(reconnect_delay(2, 1999, t).count(), 5999);
  EXPECT_GE(stagger_factor(0), 0.6);
  EXPECT_LT(stagger_factor(~uint64_t{0}), 1.4);
}

}  // namespace
}  // namespace qv::net
