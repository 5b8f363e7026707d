/*
 * Checks the verdict function on hand-built entries, then the scheduler and the send path on a
 * real Muxer whose legs are bare queues with no writer behind them. Tests steer the choice by
 * writing leg statistics directly: queue age sets the load score and a heartbeat sets freshness.
 * Each test gets its own Muxer, but the minimum round-trip time is global, so the fixture sets it
 * again before each one.
 */
#include "core/net/connection/muxer/scheduling.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "core/net/config/network_config.h"
#include "base/rt/runtime.h"
#include "core/net/connection/dgram_engine/client.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/test_util.h"

namespace qv::net {
namespace {

// Both ends of a leg's two channels, four frames each. Holding the receivers keeps the channels
// open, and destroying the object closes them, which is how a test makes a leg's tasks disappear.
struct Queues {
  Queues() {
    auto c = leg_channel(4);
    auto d = leg_channel(4);
    control = std::move(c.first);
    control_rx = std::move(c.second);
    data = std::move(d.first);
    data_rx = std::move(d.second);
  }
  LegSender control, data;
  LegReceiver control_rx, data_rx;
};

LegEntry datagram_leg(uint64_t last_heartbeat) {
  LegEntry e;
  e.stats = new_leg_stats(WallMs(1));
  e.stats->last_heartbeat = last_heartbeat;
  e.tag = kDatagramMaxPayload;
  e.leg_id = kDatagramLegId;
  return e;
}

TEST(UdpPath, VerdictsAndBuckets) {
  // Large enough that subtracting the heartbeat ages below cannot wrap.
  const uint64_t now = 1'000'000;
  struct Case {
    const char* name;
    std::optional<LegEntry> leg;
    uint64_t len;
    bool native;
    std::string_view reason, bucket;
  };
  // The cases sit on both sides of each limit: 1290 equals the tag and fits while 1291 does not,
  // and an age of 44,999 ms is fresh while 45,000 ms is stale.
  const Case cases[] = {
      {"no leg", std::nullopt, 100, false, "no_leg", ""},
      {"fresh, 1290", datagram_leg(now - 10), 1290, true, "ok", ""},
      {"fresh, 1291", datagram_leg(now - 10), 1291, false, "oversize", "1253-1350"},
      {"fresh, 1400", datagram_leg(now - 10), 1400, false, "oversize", "over-1350"},
      {"44999 ms quiet", datagram_leg(now - 44'999), 10, true, "ok", ""},
      {"45000 ms quiet", datagram_leg(now - 45'000), 10, false, "stale", ""},
      {"never heard", datagram_leg(0), 10, false, "stale", ""},
  };
  for (const Case& c : cases) {
    const UdpPathVerdict v = udp_path_verdict(c.leg, c.len, now);
    EXPECT_EQ(v.native, c.native) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.oversize_bucket, c.bucket) << c.name;
  }
  EXPECT_EQ(udp_oversize_bucket(1252), "1201-1252");
  EXPECT_EQ(udp_oversize_bucket(1253), "1253-1350");
  EXPECT_EQ(udp_oversize_bucket(1350), "1253-1350");
  EXPECT_EQ(udp_oversize_bucket(1351), "over-1350");
}

TEST(UdpPath, FlowletWindowFollowsTheFastestLeg) {
  // Half of 250 is 125, capped at 100; half of 12 is 6, raised to 10.
  EXPECT_EQ(udp_flowlet_window_ms(250), 100u);
  EXPECT_EQ(udp_flowlet_window_ms(30), 15u);
  EXPECT_EQ(udp_flowlet_window_ms(12), 10u);
  EXPECT_EQ(udp_flowlet_window_ms(0), 10u);
  EXPECT_EQ(udp_flowlet_window_ms(1000), 100u);
}

class UdpSchedulingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Load scores below are built from queue ages, which need a clock past them.
    while (monotonic_ms() < 400) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives a 100 ms flowlet window, so back-to-back calls in a test count as one burst.
    set_global_min_rtt(250);
  }
  void add_leg(uint32_t id) {
    queues_.emplace_back(std::make_unique<Queues>());
    register_tcp_leg(m, id, queues_.back()->control, queues_.back()->data);
  }
  // Score = queued age / rtt.
  void set_score(uint32_t id, double score) {
    auto stats = m.legs->get(id)->stats;
    stats->rtt_ms = 100;
    // With a 100 ms round trip, a score of 1.2 puts the queue's start 120 ms in the past. The age
    // keeps growing afterwards, so a threshold reached here stays reached for the rest of the
    // test.
    stats->queued_since = score == 0 ? 0 : monotonic_ms() - static_cast<uint64_t>(score * 100);
  }

  Muxer m = create_muxer("udp-sched", testing::fast_timings());
  std::vector<std::unique_ptr<Queues>> queues_;
};

TEST_F(UdpSchedulingTest, NothingToCarryOn) { EXPECT_FALSE(schedule_udp_datagram(m, 1, 100)); }

TEST_F(UdpSchedulingTest, FreshDatagramLegTakesWhatFits) {
  add_leg(0);
  Queues udp;
  register_udp_leg(*m.udp_leg, udp.control, udp.data);
  EXPECT_EQ(schedule_udp_datagram(m, 1, 1290)->leg_id, 0u);  // never heard from: stale
  touch_udp_leg(*m.udp_leg);
  EXPECT_EQ(schedule_udp_datagram(m, 1, 1290)->leg_id, kDatagramLegId);
  EXPECT_EQ(schedule_udp_datagram(m, 1, 1291)->leg_id, 0u);
}

TEST_F(UdpSchedulingTest, CarrierLegTakesTcpCarriedDatagramsUntilOverloaded) {
  for (uint32_t id : {1, 2, 3}) add_leg(id);
  for (uint32_t stream : {1, 3, 5, 7}) EXPECT_EQ(schedule_udp_datagram(m, stream, 100)->leg_id, 3u);
  EXPECT_FALSE(m.udp_flow_legs->get(1));  // the carrier path keeps no affinity
  // Exactly the overload limit, so the carrier step is passed over and the general pick decides.
  set_score(3, 3.0);
  const auto leg = schedule_udp_datagram(m, 1, 100);
  ASSERT_TRUE(leg);
  EXPECT_NE(leg->leg_id, 3u);  // least loaded, carrier not avoided but costlier
}

TEST_F(UdpSchedulingTest, FlowletStaysOnItsLegUntilTheLegGetsBusy) {
  add_leg(1);
  add_leg(2);
  const auto first = schedule_udp_datagram(m, 9, 100);
  ASSERT_TRUE(first);
  // Each call finds the record left by the one before it, still inside the window and with an
  // unloaded leg.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(schedule_udp_datagram(m, 9, 100)->leg_id, first->leg_id);
  const uint32_t other = first->leg_id == 1 ? 2 : 1;

  // Above the busy limit of 1.0, so the flow leaves at once although its window has not run out.
  set_score(first->leg_id, 1.2);
  EXPECT_EQ(schedule_udp_datagram(m, 9, 100)->leg_id, other);
  EXPECT_EQ(m.udp_flow_legs->get(9)->leg_id, other);

  // Alone, the busy leg is still the choice.
  set_score(first->leg_id, 0);
  set_score(other, 1.2);
  ASSERT_TRUE(force_remove_tcp_leg(m, first->leg_id));
  // The flow's record names this leg and its score excludes it, yet the pick still returns it:
  // exclusion is a preference, not a ban.
  EXPECT_EQ(schedule_udp_datagram(m, 9, 100)->leg_id, other);
}

TEST_F(UdpSchedulingTest, PauseOfAWindowPlacesTheFlowAnew) {
  set_global_min_rtt(30);  // window 15 ms
  add_leg(1);
  add_leg(2);
  const uint32_t first = schedule_udp_datagram(m, 11, 100)->leg_id;
  // Make the other leg clearly cheaper, then pause for longer than the window.
  set_score(first, 0.5);
  // Backdating the last use by 16 ms, one more than the window, stands in for a real sleep.
  m.udp_flow_legs->insert_or_assign(11, UdpFlowLeg{MonoMs(monotonic_ms_stored() - 16), first});
  EXPECT_NE(schedule_udp_datagram(m, 11, 100)->leg_id, first);
}


// The send path hands UdpData to the scheduler's choice: the datagram leg
// without waiting (a full queue drops), else a TCP leg; a closed datagram
// queue empties the slot and the datagram goes over TCP.
TEST_F(UdpSchedulingTest, SendPathPutsUdpDataWhereTheSchedulerSays) {
  add_leg(0);
  auto udp = std::make_unique<Queues>();
  register_udp_leg(*m.udp_leg, udp->control, udp->data);
  touch_udp_leg(*m.udp_leg);
  auto send = [&](size_t len) {
    quvo::OutboundFrame f{.stream_id = 7, .frame_type = quvo::FrameType::UdpData, .payload = Bytes(std::vector<uint8_t>(len, 1))};
    return rt::block_on(send_to_network(m, std::move(f)));
  };
  // A datagram dropped at a full queue still reports success to the sender.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(send(100));  // queue of 4: two dropped, none waited for
  int native = 0;
  while (udp->data_rx.try_recv()) ++native;
  EXPECT_EQ(native, 4);
  // The two dropped datagrams did not spill over to the TCP leg.
  EXPECT_FALSE(queues_[0]->data_rx.try_recv());

  // One byte over the datagram leg's limit, so it goes over TCP although that leg is fresh and its
  // queue has been drained.
  ASSERT_TRUE(send(1291));
  EXPECT_TRUE(queues_[0]->data_rx.try_recv());
  EXPECT_FALSE(udp->data_rx.try_recv());

  udp.reset();  // the leg's tasks are gone
  // The slot still holds a fresh entry, so the scheduler picks the datagram leg again, and the
  // closed queue is discovered only when sending.
  ASSERT_TRUE(send(100));
  EXPECT_FALSE(m.udp_leg->load()->has_value());
  EXPECT_TRUE(queues_[0]->data_rx.try_recv());
}

}  // namespace
}  // namespace qv::net
