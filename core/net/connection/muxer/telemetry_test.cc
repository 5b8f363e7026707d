/*
 * Checks the byte formatter, the text of the topology report, the lifetime of a weak Muxer handle
 * and the eviction of silent legs. The last three tests build a Muxer inside rt::block_on; two of
 * them also register legs on channels and then set the per-leg stats from the test thread. Results
 * of background work are awaited by polling with a deadline, not by fixed sleeps.
 */
#include "core/net/connection/muxer/telemetry.h"

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

// Units step by 1024, so 1023 is still plain bytes and 1536 / 1024 gives 1.50.
TEST(FormatBytesHuman, Units) {
  EXPECT_EQ(format_bytes_human(0), "0 B");
  EXPECT_EQ(format_bytes_human(1023), "1023 B");
  EXPECT_EQ(format_bytes_human(1536), "1.50 KB");
  EXPECT_EQ(format_bytes_human(1048576), "1.00 MB");
  EXPECT_EQ(format_bytes_human(1073741824), "1.00 GB");
}

TEST(TopologyReport, GoldenTreeWithLegsAndStreams) {
  Muxer m = rt::block_on([]() -> asio::awaitable<Muxer> { co_return create_muxer("sid-1", testing::fast_timings()); }());
  rt::block_on([](Muxer m) -> asio::awaitable<void> {
    for (uint32_t id : {0u, 1u}) {
      auto [c, cr] = leg_channel(4);
      auto [d, dr] = leg_channel(4);
      register_tcp_leg(m, id, c, d);
    }
    auto [tx, rx] = rt::channel<Bytes>(4);
    register_stream(m, 5, std::move(tx));
    co_return;
  }(m));
  // This one counter is expected twice in the text: in Leg 0's row and in the global total. Leg
  // 0's RTT stays unset and must read N/A.
  lookup_leg(*m.legs, 0)->stats->tx_bytes = 1536;
  lookup_leg(*m.legs, 1)->stats->rtt_ms = 42;
  const std::string r = topology_report(m);
  EXPECT_TRUE(r.starts_with("🌐 Quillvane Tunnel Topology [Session: sid-1]\n├─ 📊 Global Traffic: ⇡ 1.50 KB | ⇣ 0 B\n"
                            "├─ 🦵 Physical Connections (Active: 2)\n"))
      << r;
  EXPECT_NE(r.find("   ├─ Leg 0 (TCP+TLS) ─ ⇡ 1.50 KB   | ⇣ 0 B       [RTT: N/A]\n"), std::string::npos) << r;
  EXPECT_NE(r.find("   └─ Leg 1 (TCP+TLS) ─ ⇡ 0 B       | ⇣ 0 B       [RTT: 42ms]\n"), std::string::npos) << r;
  EXPECT_NE(r.find("└─ 🔀 Virtual Streams (TCP/UDP multiplexed: 1)\n   └─ Stream 5    ─ ⇡ 0 B       | ⇣ 0 B\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("├─ 📥 Mux dispatch: ok="), std::string::npos);
  EXPECT_NE(r.rfind("└─ 📤 Upload/legs: upload_fails="), std::string::npos);
  EXPECT_NE(r.back(), '\n');
  mark_session_over(m);
}

TEST(WeakMuxer, UpgradesWhileTheSessionLivesAndFailsAfter) {
  WeakMuxer w;
  {
    Muxer m = rt::block_on([]() -> asio::awaitable<Muxer> { co_return create_muxer("w", testing::fast_timings()); }());
    w = WeakMuxer(m);
    auto up = w.upgrade();
    ASSERT_TRUE(up);
    EXPECT_EQ(*up->session_id, "w");
  }
  // Both strong handles, m and up, ended with the block above. Polling gives the state up to 3 s
  // to go away.
  EXPECT_TRUE(testing::eventually([&] { return !w.upgrade(); })) << "the weak handle kept the session alive";
}

TEST(LegHealthCheck, MuteLegIsEvictedAnsweredAndFreshLegsStay) {
  Muxer m = rt::block_on([]() -> asio::awaitable<Muxer> { co_return create_muxer("h", testing::fast_timings()); }());
  // Declared outside the coroutine so that these receivers outlive it and the test can read what
  // was sent to each leg.
  LegReceiver mute_rx, fresh_rx;
  rt::block_on([](Muxer m, LegReceiver& a, LegReceiver& b) -> asio::awaitable<void> {
    auto [c0, r0] = leg_channel(4);
    auto [d0, dr0] = leg_channel(4);
    register_tcp_leg(m, 0, c0, d0);
    a = std::move(r0);
    auto [c1, r1] = leg_channel(4);
    auto [d1, dr1] = leg_channel(4);
    register_tcp_leg(m, 1, c1, d1);
    b = std::move(r1);
    co_return;
  }(m, mute_rx, fresh_rx));
  lookup_leg(*m.legs, 1)->stats->last_heartbeat = monotonic_ms();  // heard from just now
  // Rounds of 50 ms and a probe timeout of 150 ms fit well inside the 3 s poll. The 45 s freshness
  // limit outlasts the test, so Leg 1's single heartbeat stamp covers it throughout.
  rt::spawn_detached(leg_health_check_task(WeakMuxer(m), HealthCheckTimings{50ms, 45'000ms, 150ms}));
  ASSERT_TRUE(testing::eventually([&] { return !lookup_leg(*m.legs, 0); }));
  EXPECT_TRUE(lookup_leg(*m.legs, 1).has_value());
  auto ping = mute_rx.try_recv();
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->frame_type, quvo::FrameType::Heartbeat);
  EXPECT_EQ(testing::text(ping->payload), "PING");
  EXPECT_FALSE(fresh_rx.try_recv().has_value()) << "a fresh leg is not probed";
  mark_session_over(m);
}

}  // namespace
}  // namespace qv::net
