/*
 * Exercises the leg table from registration to removal, and the scores computed from a leg's
 * counters. Single-threaded cases check the limit, replacement, stale removals and the clearing of
 * assignments. Two threaded cases race readers or publishers against table changes and compare the
 * published snapshot with what must be registered. Each case gets its own muxer from the fixture,
 * and the legs are bare queues that no engine drains.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/test_util.h"

namespace qv::net {
namespace {

using namespace qv::net::testing;

// Holds both ends of the two queues. Tests usually register copies of the senders, keeping their
// own to name the same queue in a later removal.
struct Leg {
  Leg(size_t cap = 4) {
    auto c = leg_channel(cap);
    auto d = leg_channel(cap);
    control = std::move(c.first);
    control_rx = std::move(c.second);
    data = std::move(d.first);
    data_rx = std::move(d.second);
  }
  LegSender control, data;
  LegReceiver control_rx, data_rx;
};

bool in_snapshot(const Muxer& m, uint32_t id) {
  auto snap = load_leg_snapshot(*m.active_legs);
  return std::any_of(snap->begin(), snap->end(), [&](const LegEntry& e) { return e.leg_id == id; });
}

class LegsTest : public ::testing::Test {
 protected:
  Muxer m = create_muxer("sess", fast_timings());
};

TEST_F(LegsTest, TenLegsAtMostButRegisteredIdsMayReplace) {
  std::vector<Leg> legs(11);
  for (uint32_t i = 0; i < 10; ++i) register_tcp_leg(m, i, legs[i].control, legs[i].data);
  EXPECT_EQ(load_leg_snapshot(*m.active_legs)->size(), 10u);

  // Moved, not copied: a sender left in the test would keep the queue open and senders_gone could
  // not become true.
  register_tcp_leg(m, 10, std::move(legs[10].control), std::move(legs[10].data));
  EXPECT_FALSE(m.legs->contains(10));
  EXPECT_TRUE(legs[10].control_rx.senders_gone());  // refused: its queues end at once

  Leg again;
  // Id 3 is taken, so this succeeds although the table is full, and the size stays at 10.
  register_tcp_leg(m, 3, again.control, again.data);
  EXPECT_EQ(m.legs->size(), 10u);
  EXPECT_TRUE(lookup_leg(*m.legs, 3)->control.same_channel(again.control));
}

TEST_F(LegsTest, StaleSenderRemovesNothing) {
  Leg first, second;
  register_tcp_leg(m, 2, first.control, first.data);
  register_tcp_leg(m, 2, second.control, second.data);  // the leg reconnected
  m.stream_legs->insert(1, 2);
  auto before = load_leg_snapshot(*m.active_legs);

  EXPECT_FALSE(remove_tcp_leg(m, 2, first.control, "removed"));
  EXPECT_TRUE(m.legs->contains(2));
  EXPECT_EQ(m.stream_legs->get(1), 2u);
  // Compares the shared pointers, so only the very same list object passes.
  EXPECT_EQ(load_leg_snapshot(*m.active_legs), before);  // not even republished
  EXPECT_FALSE(remove_tcp_leg(m, 7, first.control, "removed"));
}

TEST_F(LegsTest, RemovalPurgesAssignmentsAndSnapshot) {
  Leg a, b;
  register_tcp_leg(m, 1, a.control, a.data);
  register_tcp_leg(m, 2, b.control, b.data);
  // The lookup returns a copy of the entry, but its statistics are shared, so the 7 reaches the
  // registered leg.
  lookup_leg(*m.legs, 1)->stats->tx_bytes = 7;
  // Streams on two different legs show that the removal clears by leg and does not empty the whole
  // table.
  m.stream_legs->insert(5, 1);
  m.stream_legs->insert(7, 2);
  m.udp_flow_legs->insert(9, UdpFlowLeg{MonoMs(1), 1});

  EXPECT_TRUE(remove_tcp_leg(m, 1, a.control, "removed"));
  EXPECT_FALSE(in_snapshot(m, 1));
  EXPECT_TRUE(in_snapshot(m, 2));
  EXPECT_FALSE(m.stream_legs->contains(5));
  EXPECT_TRUE(m.stream_legs->contains(7));
  EXPECT_FALSE(m.udp_flow_legs->contains(9));
  EXPECT_EQ(m.closed_legs_tx_bytes->load(), 7u);

  EXPECT_TRUE(force_remove_tcp_leg(m, 2));  // whatever connection holds the id
  EXPECT_FALSE(m.stream_legs->contains(7));
  EXPECT_TRUE(load_leg_snapshot(*m.active_legs)->empty());
  EXPECT_FALSE(force_remove_tcp_leg(m, 2));
}

// Readers racing with removals never find a leg in a snapshot loaded after
// its removal returned.
TEST_F(LegsTest, SnapshotNeverShowsARemovedLeg) {
  constexpr uint32_t kRounds = 300;
  std::atomic<uint32_t> removed_upto{0};  // legs [100, 100 + n) are gone for good
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Read before the snapshot: every leg counted here was removed before the load below. In the
      // opposite order, a leg removed between the two reads would look like a violation.
      const uint32_t gone = removed_upto.load(std::memory_order_acquire);
      auto snap = load_leg_snapshot(*m.active_legs);
      for (const auto& e : *snap) {
        if (e.leg_id >= 100 && e.leg_id < 100 + gone) violations.fetch_add(1);
      }
    }
  });
  Leg keep;
  // Stays registered throughout, below the ids being counted, and has to be in the list at the
  // end.
  register_tcp_leg(m, 0, keep.control, keep.data);
  for (uint32_t i = 0; i < kRounds; ++i) {
    Leg l;
    register_tcp_leg(m, 100 + i, l.control, l.data);
    ASSERT_TRUE(remove_tcp_leg(m, 100 + i, l.control, "removed"));
    // Raised only once the removal has returned; the release pairs with the reader's acquire.
    removed_upto.store(i + 1, std::memory_order_release);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_TRUE(in_snapshot(m, 0));
}

// Publishers racing each other: after every round the snapshot lists exactly
// the registered legs (an older read never overwrites a newer one).
TEST_F(LegsTest, ConcurrentPublishersNeverLeaveAStaleSnapshot) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 2000;
  // Slot w is changed only by worker w between the two barriers and read by the main thread only
  // after the second, so the slots need no lock.
  std::vector<std::optional<Leg>> legs(kWorkers);
  // The extra party is the main thread, which opens and closes each round.
  std::barrier sync(kWorkers + 1);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const uint32_t id = 10 + static_cast<uint32_t>(w);
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        // Every worker toggles its leg: even rounds register all four and odd rounds remove them,
        // so the racing publishes always carry different lists.
        if (legs[w]) {
          remove_tcp_leg(m, id, legs[w]->control, "removed");
          legs[w].reset();
        } else {
          legs[w].emplace();
          register_tcp_leg(m, id, legs[w]->control, legs[w]->data);
        }
        sync.arrive_and_wait();
      }
    });
  }
  int stale = 0;
  for (int r = 0; r < kRounds; ++r) {
    sync.arrive_and_wait();
    // Once past this, the workers block at the next round's first barrier until the main thread
    // arrives there, so the table stands still during the comparison.
    sync.arrive_and_wait();
    auto snap = load_leg_snapshot(*m.active_legs);
    std::vector<uint32_t> listed;
    for (const auto& e : *snap) listed.push_back(e.leg_id);
    // The snapshot follows the table's own order, while the expected list is built in ascending
    // order.
    std::sort(listed.begin(), listed.end());
    std::vector<uint32_t> registered;
    for (int w = 0; w < kWorkers; ++w) {
      if (legs[w]) registered.push_back(10 + static_cast<uint32_t>(w));
    }
    if (listed != registered) ++stale;
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(stale, 0) << "rounds whose snapshot listed a removed leg or missed a registered one";
}

TEST_F(LegsTest, CongestionFactorAndCost) {
  Leg l(4);
  register_tcp_leg(m, 1, l.control, l.data);
  // A copy whose sender and statistics are shared with the registered leg; the frames sent through
  // it land in the queue read below.
  auto e = *lookup_leg(*m.legs, 1);
  EXPECT_EQ(leg_congestion_factor(e), 0.0);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(e.data.try_send(quvo::OutboundFrame{}));
  // Two of four slots are used; the frames went in directly, so queued_bytes adds nothing.
  EXPECT_DOUBLE_EQ(leg_congestion_factor(e), 0.5);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(e.data.try_send(quvo::OutboundFrame{}));
  EXPECT_DOUBLE_EQ(leg_congestion_factor(e), 1.0);
  // Emptying the queue brings the slot share to 0, leaving the byte share to be seen alone.
  while (l.data_rx.try_recv()) {
  }
  e.stats->queued_bytes = 4 * 65440 / 4;  // a quarter of capacity x 65440
  EXPECT_DOUBLE_EQ(leg_congestion_factor(e), 0.25);
  e.stats->second_queued = 10 * 32720;    // capped at 1
  EXPECT_DOUBLE_EQ(leg_congestion_factor(e), 1.0);
  e.stats->second_queued = 0;

  e.stats->rtt_ms = 40;
  // Neither age nor drain contributes, so the score is the congestion of 0.25 and the cost is 1.25
  // x 40 = 50.
  EXPECT_DOUBLE_EQ(leg_cost(e), (0.25 + 1.0) * 40);
  e.stats->queued_bytes = 0;
  e.stats->rtt_ms = 0;  // unmeasured counts as 1 ms
  EXPECT_DOUBLE_EQ(leg_cost(e), 1.0);
  // A queue that has waited ten round trips scores the cap of 3.
  const uint64_t now = monotonic_ms() + 1000;
  e.stats->rtt_ms = 10;
  // Queued for 100 ms at a 10 ms round trip gives an age of 10, well above the cap.
  e.stats->queued_since = now - 100;
  EXPECT_DOUBLE_EQ(leg_load_score(e, now), 3.0);
}

TEST_F(LegsTest, CarrierLegIsTheLargestIdFromThreeLegs) {
  Leg a, b, c;
  register_tcp_leg(m, 4, a.control, a.data);
  register_tcp_leg(m, 9, b.control, b.data);
  EXPECT_FALSE(carrier_leg_id(*load_leg_snapshot(*m.active_legs)));
  // The middle id registers last, so the result of 9 can come only from the largest id, not from
  // the latest registration.
  register_tcp_leg(m, 7, c.control, c.data);
  EXPECT_EQ(carrier_leg_id(*load_leg_snapshot(*m.active_legs)), 9u);
  // Tries the odd stream ids from 1 to 19: none may be placed on the carrier leg.
  for (uint32_t s = 1; s < 20; s += 2) EXPECT_NE(pick_stream_leg(m, s)->leg_id, 9u);
}

}  // namespace
}  // namespace qv::net
