// A client leg against the test node: its first handshake hands the
// session's datagram leg its token and context without a hook of the test's own.

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/dgram_engine/client.h"
#include "core/net/connection/engine/run.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/connection/runtime/peer_connect.h"
#include "core/net/connection/runtime/reconnect.h"
#include "testing/node/node.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A set-up may still be deriving keys when the test ends: every task ends
// before the process's static objects go.
class DatagramLegHook : public ::testing::Test {
 protected:
  void TearDown() override { rt::shutdown(); }
};

TEST_F(DatagramLegHook, FirstConnectInstallsTheTokenAndStartsASetUp) {
  init_global_from_mtu(1500);
  node::TestNode n({});
  const std::string sid = new_session_id();
  MuxerTimings t = testing::fast_timings();
  t.idle_stop = 3'600'000ms;
  t.datagram.probe.ping_schedule = {0ms, 10ms, 20ms, 30ms};
  t.datagram.probe.deadline = 60ms;
  t.datagram.supervisor.tick = 3'600'000ms;
  Muxer m = rt::block_on([](std::string s, MuxerTimings t) -> asio::awaitable<Muxer> { co_return create_muxer(s, t); }(sid, t));

  ClientLegConfig c;
  c.remote_address = n.address();
  c.session_id = sid;
  c.muxer = m;
  c.handshake.server_name = "cdn.example.net";
  c.handshake.token = "secret-token";
  c.timings.first_resolve = 500ms;
  c.timings.connect = 500ms;
  c.timings.quick_death = 500ms;
  c.timings.backoff_unit = 100ms;
  c.timings.backoff_cap = 500ms;
  c.timings.handshake = HandshakeTimings{300ms, 600ms};
  rt::spawn_detached(leg_connect_loop(0, c, LegConnectTimings{50ms, 100ms}), m.session_stop);

  // The first connect installs its token and starts a set-up towards the
  // server's address (no UDP peer there: the session stays TCP-only).
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), n.port());
  ASSERT_TRUE(eventually([&] { return datagram_leg_contexts(*m.datagram_queue).size() == 1; }, 5000ms));
  EXPECT_EQ(datagram_leg_contexts(*m.datagram_queue)[0]->server, server);
  {
    std::lock_guard lock(m.datagram_sender->mu);
    EXPECT_TRUE(m.datagram_sender->present);
    EXPECT_EQ(m.datagram_sender->token, datagram_leg_contexts(*m.datagram_queue)[0]->leg_token);
  }
  EXPECT_FALSE(m.udp_leg->load()->has_value());

  mark_session_over(m);
}

}  // namespace
}  // namespace qv::net
