/*
 * Checks the PING schedule, the keep-alive range and the heartbeat datagram without sockets or
 * sleeping: elapsed times are passed in as plain numbers, and one codec opens what its counterpart
 * sealed.
 */
#include "core/net/connection/dgram_engine/timings.h"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

using namespace std::chrono_literals;

TEST(DatagramProbeSchedule, PingsAtZeroThreeHundredEightHundredAndFifteenHundred) {
  // Default-constructed on purpose: the numbers below pin the struct's defaults, so a changed
  // default fails here.
  const DatagramProbeTimings t;
  struct Case {
    rt::Millis elapsed;
    size_t sent, due;
    std::optional<rt::Millis> wait;
  };
  // At 900 ms with three sent, the wait is 1500 - 900 = 600 ms; with all four sent, only the 3000
  // ms deadline is left to wait for.
  for (const Case& c : {Case{0ms, 0, 1, 0ms}, Case{0ms, 1, 0, 300ms}, Case{299ms, 1, 0, 1ms}, Case{300ms, 1, 1, 0ms},
                        Case{900ms, 1, 2, 0ms}, Case{900ms, 3, 0, 600ms}, Case{5000ms, 0, 4, std::nullopt},
                        Case{1500ms, 4, 0, 1500ms}, Case{2999ms, 4, 0, 1ms}, Case{3000ms, 4, 0, std::nullopt}}) {
    EXPECT_EQ(probe_pings_due(t, c.elapsed, c.sent), c.due) << c.elapsed.count() << " " << c.sent;
    EXPECT_EQ(probe_next_wait(t, c.elapsed, c.sent), c.wait) << c.elapsed.count() << " " << c.sent;
  }
}

TEST(DatagramKeepAlive, FifteenToTwentyFiveSeconds) {
  const DatagramTransportTimings t;
  EXPECT_EQ(keepalive_interval(t, 0.0), 15s);
  EXPECT_EQ(keepalive_interval(t, 0.5), 20s);
  EXPECT_LT(keepalive_interval(t, 0.99999), 25s);
  double lo = 1, hi = 0;
  for (int i = 0; i < 1000; ++i) {
    const double u = random_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  // A uniform source leaves 1000 draws all above 0.05 with a chance of 0.95^1000, so this does not
  // fail by bad luck.
  EXPECT_LT(lo, 0.05);
  EXPECT_GT(hi, 0.95);
}

TEST(DatagramHeartbeat, PingOnStreamZeroOpensOnTheOtherSide) {
  crypto::SessionPrk prk;
  prk.prk = crypto::SecretArray<32>(std::array<uint8_t, 32>{7});
  auto client = quvo::build_raw_codec(prk);
  auto server = quvo::build_raw_codec(prk, quvo::DatagramRole::Server);
  auto d = wrap_heartbeat(client.sealer, kDatagramPing);
  ASSERT_TRUE(d);
  auto f = quvo::open_shaped_datagram(server.opener, *d);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, quvo::FrameType::Heartbeat);
  EXPECT_EQ(f->stream_id, 0u);
  EXPECT_EQ(f->payload.as_string_view(), "PING");
}

}  // namespace
}  // namespace qv::net
