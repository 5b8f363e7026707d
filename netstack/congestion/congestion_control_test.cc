/*
 * Checks that the holder starts with Cubic, that calls through the interface act on the object it
 * stores, and that NoControl ignores its inputs. Typed access through get_if and calls through
 * active_controller are mixed on purpose, since both must reach the same controller.
 */
#include "netstack/congestion/congestion_control.h"

#include <gtest/gtest.h>

#include <limits>

#include "netstack/congestion/test_util.h"

namespace vastrel {
namespace {

using test::kNoRtt;

TEST(CongestionControl, NewSocketsHoldCubic) {
  CongestionControl cc;
  EXPECT_TRUE(cc.holds<Cubic>());
  EXPECT_EQ(cc.active_controller().congestion_window(), 2048u);
}

TEST(CongestionControl, OperationsReachTheHeldController) {
  CongestionControl cc = Bbr{};
  CongestionController& c = cc.active_controller();
  c.set_mss(9000);
  c.after_transmit(Instant::from_micros(0), 700);
  ASSERT_NE(cc.get_if<Bbr>(), nullptr);
  EXPECT_EQ(cc.get_if<Bbr>()->in_flight(), 700u);
  // Four segments of 9000 bytes, so set_mss reached the stored Bbr and not a copy.
  EXPECT_EQ(c.congestion_window(), 36000u);
  cc.get_if<Bbr>()->set_rtt_override(80'000);
  EXPECT_NE(c.diagnostic_text().find("ovr=Some(80)ms"), std::string::npos);
  EXPECT_EQ(cc.get_if<Cubic>(), nullptr);

  // The assignment destroys the held Bbr, so the reference c must not be used after it; the
  // controller is fetched again below.
  cc = Cubic{};  // replacing the controller starts it afresh
  EXPECT_EQ(cc.active_controller().congestion_window(), 2048u);
}

TEST(CongestionControl, NoControlLimitsNothing) {
  const CongestionControl cc = NoControl{};
  CongestionControl mutable_cc = cc;
  CongestionController& c = mutable_cc.active_controller();
  c.set_mss(1000);
  c.note_remote_window(10);
  c.on_ack(Instant::from_micros(1), 5, kNoRtt);
  c.on_ack_with_sample(Instant::from_micros(1), 5, kNoRtt, AckSample{.rtt = 10, .delivery_rate = 1000});
  c.on_retransmit_timeout(Instant::from_micros(2));
  c.on_duplicate_ack(Instant::from_micros(3));
  c.before_transmit(Instant::from_micros(4));
  c.after_transmit(Instant::from_micros(5), 100);
  // The untouched original and the copy that received every event must give the same answers.
  for (const CongestionController* x :
       {&cc.active_controller(), static_cast<const CongestionController*>(&c)}) {
    EXPECT_EQ(x->congestion_window(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(x->pacing_rate(), 0u);
    EXPECT_EQ(x->bdp_estimate(), 0u);
    EXPECT_EQ(x->diagnostic_text(), "");
  }
}

}  // namespace
}  // namespace vastrel
