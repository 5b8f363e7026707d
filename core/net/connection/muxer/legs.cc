/*
 * Keeps the table of registered TCP legs and scores them for load. Registration builds an entry,
 * inserts it and publishes a fresh snapshot; every removal goes through take_leg_out, which marks
 * the leg's streams as moving, removes the entry and lets retire_leg clear what referred to it.
 * Readers work from the published list, so each change to the table has to be followed by a
 * publish. A registration is identified by its statistics object, since an id can be reused. The
 * scoring functions only read counters, turning queue fill, waiting time, drain time and recent
 * events into one cost.
 */
#include "core/net/connection/muxer/legs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/metrics.h"
#include "base/rt/runtime.h"
#include "core/net/connection/muxer/moving.h"
#include "tools/log/log.h"

namespace qv::net {
namespace {

constexpr std::string_view kLegsTarget = "quillvane_core::net::connection::muxer::legs";

// Book-keeping shared by both removals once an entry is out of the table.
void retire_leg(const Muxer& m, const LegEntry& entry, std::string_view reason) {
  // The entry has already left the table, so the logged legs_left counts the remaining legs.
  record_leg_closed(m, entry, reason);
  // The leg's traffic is added to the session's closed totals, as its own counters go away with
  // it.
  m.closed_legs_tx_bytes->fetch_add(entry.stats->tx_bytes.load(std::memory_order_relaxed));
  m.closed_legs_rx_bytes->fetch_add(entry.stats->rx_bytes.load(std::memory_order_relaxed));
  remove_leg_assignments(*m.stream_legs, *m.udp_flow_legs, entry.leg_id);
  publish_leg_snapshot(*m.legs, *m.active_legs);
}

}  // namespace

std::pair<LegSender, LegReceiver> leg_channel(size_t capacity) {
  // A capacity of 0 is raised to 1.
  return rt::channel<quvo::OutboundFrame>(std::max<size_t>(capacity, 1));
}

std::shared_ptr<LegStats> new_leg_stats(WallMs created) { return std::make_shared<LegStats>(created); }

namespace {

std::shared_ptr<LegStats> register_leg(const Muxer& m, uint32_t leg_id, LegSender control, LegSender data,
                                       bool served) {
  // An id already present passes even at the limit, since replacing it does not make the table
  // grow.
  if (m.legs->size() >= kMaxLegs && !m.legs->contains(leg_id)) {
    QV_LOG(log::Level::Warn, kLegsTarget, "MUXER: Max legs reached", {"leg_id", leg_id});
    return nullptr;  // the senders are dropped here, ending the leg's queues
  }
  auto stats = new_leg_stats(wall_now());
  // The mover number and the served mark are set before the insert: once the entry is visible,
  // another thread may take it out and use both.
  assign_mover(m, *stats);
  if (served) serve_departure(*stats);
  // A registration replaced under the same id leaves like any other: its
  // streams wait for what its queues still hold.
  if (auto old = m.legs->get(leg_id)) mark_leg_streams_moving(m, leg_id, *old->stats);
  // Records the runtime worker that made the call, or -1 when called from outside one.
  const auto worker = rt::current_worker();
  LegEntry entry{.control = std::move(control), .data = std::move(data), .stats = stats, .tag = 0, .leg_id = leg_id,
                 .worker = worker ? static_cast<int>(*worker) : -1};
  // A replacement does not pass through retire_leg, so stream and flow assignments to this id stay
  // and now lead to the new registration.
  auto replaced = m.legs->insert_or_assign(leg_id, std::move(entry));
  replaced.reset();
  publish_leg_snapshot(*m.legs, *m.active_legs);
  ensure_reaper(m);
  // Signalled after the publish, so whoever wakes finds the new leg in the snapshot.
  m.positions->legs_changed.notify_one();
  QV_LOG(log::Level::Info, kLegsTarget, fmt::format("MUXER: Physical TCP+TLS leg registered (Total: {})", m.legs->size()),
         {"leg_id", leg_id});
  return stats;
}

}  // namespace

// Starts unserved: mark_stream_moving ignores such a registration, so its departure holds no
// streams unless serve_departure is called on it.
std::shared_ptr<LegStats> register_tcp_leg(const Muxer& m, uint32_t leg_id, LegSender control, LegSender data) {
  return register_leg(m, leg_id, std::move(control), std::move(data), false);
}

std::shared_ptr<LegStats> register_served_tcp_leg(const Muxer& m, uint32_t leg_id, LegSender control, LegSender data) {
  return register_leg(m, leg_id, std::move(control), std::move(data), true);
}

namespace {

// The one way a TCP leg leaves the Muxer, whoever asks: the registration
// that `match` accepts marks its streams as moving, then its entry and the
// leg's stream and flow assignments go (moving.h). Whether it was taken out
// here.
bool take_leg_out(const Muxer& m, uint32_t leg_id, const std::function<bool(const LegEntry&)>& match,
                  std::string_view reason) {
  auto entry = m.legs->get(leg_id);
  if (!entry || !match(*entry)) return false;
  // Has to precede the removal: marking finds the streams through their assignments, which
  // retire_leg deletes.
  mark_leg_streams_moving(m, leg_id, *entry->stats);
  // Used only for comparison. If the id is registered again between the lookup and the removal,
  // the new entry has other statistics and is left alone.
  const LegStats* own = entry->stats.get();
  // Lets go of this copy's senders, which would otherwise help keep the leg's queues open.
  entry.reset();
  auto removed = m.legs->remove_if(leg_id, [&](const LegEntry& e) { return e.stats.get() == own; });
  // Taken out meanwhile by someone else, who marked the same streams.
  if (!removed) return false;
  retire_leg(m, *removed, reason);
  removed.reset();
  return true;
}

}  // namespace

bool remove_tcp_leg(const Muxer& m, uint32_t leg_id, const LegSender& control, std::string_view reason) {
  // A reconnected leg has a new control queue under the old id, so a late call from the previous
  // connection matches nothing and changes nothing.
  if (!take_leg_out(m, leg_id, [&](const LegEntry& e) { return e.control.same_channel(control); }, reason)) {
    return false;
  }
  QV_LOG(log::Level::Info, kLegsTarget, "MUXER: TCP leg removed safely, streams will re-balance", {"leg_id", leg_id});
  return true;
}

bool force_remove_own_tcp_leg(const Muxer& m, uint32_t leg_id, const LegStats& own) {
  if (!take_leg_out(m, leg_id, [&](const LegEntry& e) { return e.stats.get() == &own; }, "engine_exit")) return false;
  QV_LOG(log::Level::Info, kLegsTarget, "MUXER: TCP leg force-removed on engine exit", {"leg_id", leg_id});
  return true;
}

bool force_remove_tcp_leg(const Muxer& m, uint32_t leg_id) {
  if (!take_leg_out(m, leg_id, [](const LegEntry&) { return true; }, "engine_exit")) return false;
  QV_LOG(log::Level::Info, kLegsTarget, "MUXER: TCP leg force-removed on engine exit", {"leg_id", leg_id});
  return true;
}

void take_out_registered_legs(const Muxer& m, std::string_view reason) {
  for (auto& [id, entry] : m.legs->entries()) {
    // Matches the listed registration rather than its id, so a leg that reconnects during the loop
    // is passed over.
    const LegStats* listed = entry.stats.get();
    take_leg_out(m, id, [&](const LegEntry& e) { return e.stats.get() == listed; }, reason);
  }
}

void record_leg_closed(const Muxer& m, const LegEntry& entry, std::string_view reason) {
  metrics::counter("quillvane_leg_closed_total", 1, {{"reason", reason}});
  const LegStats& s = *entry.stats;
  const uint64_t hb = s.last_heartbeat.load(std::memory_order_relaxed);
  // Without any heartbeat the log shows -1 instead of an age counted from zero.
  const int64_t since_pong = hb == 0 ? -1 : static_cast<int64_t>(ms_since(monotonic_ms(), hb));
  QV_LOG(log::Level::Warn, "quillvane_tunnel", "tunnel leg closed", {"session", *m.session_id},
         {"leg_id", entry.leg_id}, {"reason", reason}, {"age_ms", wall_now().ms_since(s.created)},
         {"tx_bytes", s.tx_bytes.load()}, {"rx_bytes", s.rx_bytes.load()}, {"rtt_ms", s.rtt_ms.load()},
         {"since_pong_ms", since_pong}, {"queued_bytes", s.queued_bytes.load()},
         {"tcp_unacked_bytes", s.tcp_unacked_bytes.load()}, {"tcp_retrans", s.tcp_retrans.load()},
         {"legs_left", m.legs->size()});
}

void remove_leg_assignments(StreamLegTable& stream_legs, UdpFlowLegTable& udp_flow_legs, uint32_t leg_id) {
  stream_legs.retain([&](uint32_t, uint32_t& leg) { return leg != leg_id; });
  udp_flow_legs.retain([&](uint32_t, UdpFlowLeg& f) { return f.leg_id != leg_id; });
}

void publish_leg_snapshot(const LegTable& legs, Snapshot<LegList>& active_legs) {
  // Read and store as one step: a publisher that read the table earlier can
  // never store its list over a later one.
  active_legs.publish([&] {
    LegList list;
    list.reserve(legs.size());
    // Entries are copied with their senders and shared statistics. A loaded list therefore has a
    // fixed set of legs but live counters, and while held it keeps a removed leg's senders alive.
    legs.for_each([&](uint32_t, const LegEntry& e) { list.push_back(e); });
    return list;
  });
}

std::optional<LegEntry> lookup_leg(const LegTable& legs, uint32_t leg_id) { return legs.get(leg_id); }

std::shared_ptr<const LegList> load_leg_snapshot(const Snapshot<LegList>& active_legs) { return active_legs.load(); }

// The worst of three fill levels decides: used slots, queued bytes against 65440 per slot, and the
// second queue against 32720. With 4 slots, 1 of them free, and 65440 bytes queued, these are
// 0.75, 0.25 and 0, giving 0.75. Without a data sender only the second queue counts.
double leg_congestion_factor(const LegEntry& leg) {
  double best = 0.0;
  const auto take = [&](double v) {
    if (!std::isnan(v)) best = std::max(best, v);
  };
  if (leg.data) {
    const uint64_t cap = leg.data.max_capacity();
    const uint64_t free_slots = leg.data.capacity();
    if (cap != 0) take(static_cast<double>(cap > free_slots ? cap - free_slots : 0) / static_cast<double>(cap));
    double denom;
    // The product would overflow 64 bits here, so the divisor becomes 2^64 as a double.
    if (cap != 0 && cap > std::numeric_limits<uint64_t>::max() / 65440) {
      denom = 18446744073709551616.0;
    } else {
      const uint64_t p = cap * 65440;
      // With zero capacity the divisor is 1, so a single queued byte already counts as full.
      denom = p == 0 ? 1.0 : static_cast<double>(p);
    }
    take(static_cast<double>(leg.stats->queued_bytes.load(std::memory_order_relaxed)) / denom);
  }
  take(static_cast<double>(leg.stats->second_queued.load(std::memory_order_relaxed)) / 32720.0);
  return std::min(best, 1.0);
}

// Takes the worst of congestion, queue age and drain time, the last two measured in round trips.
// Congestion ends at 1, so only age and drain can push the score up to the cap of 3.
double leg_load_score(const LegEntry& leg, uint64_t now) {
  const LegStats& s = *leg.stats;
  const double rtt = std::max<uint32_t>(s.rtt_ms.load(std::memory_order_relaxed), 1);
  const double congestion = leg_congestion_factor(leg);
  const uint64_t since = s.queued_since.load(std::memory_order_relaxed);
  // With a 40 ms round trip, a queue waiting for 100 ms gives 2.5; a zero stamp means nothing is
  // waiting.
  const double age = since != 0 ? static_cast<double>(ms_since(now, since)) / rtt : 0.0;
  double drain = 0.0;
  if (const uint64_t rate = s.rate.load(std::memory_order_relaxed); rate != 0) {
    const uint64_t a = s.queued_bytes.load(std::memory_order_relaxed);
    const uint64_t b = s.second_queued.load(std::memory_order_relaxed);
    const uint64_t q = a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
    // Bytes times 1000 over the rate gives milliseconds, then round trips: 50000 bytes at a rate
    // of 1000000 take 50 ms, which is 2.0 at 25 ms. A rate of 0 skips this term.
    drain = static_cast<double>(q) * 1000.0 / static_cast<double>(rate) / rtt;
  }
  double penalty = 0.0;
  // The event counts for four round trips but at least one second: 1000 ms at a 40 ms round trip,
  // 1600 ms at 400 ms.
  if (const uint64_t ev = s.recent_event.load(std::memory_order_relaxed);
      ev != 0 && static_cast<double>(ms_since(now, ev)) <= std::max(4.0 * rtt, 1000.0)) {
    penalty = 1.0;
  }
  double top = 0.0;
  for (double v : {congestion, age, drain}) {
    if (!std::isnan(v)) top = std::max(top, v);
  }
  // Added after the cap, so even a saturated leg ranks worse with a recent event, at 4 instead of
  // 3.
  return std::min(top, 3.0) + penalty;
}

double leg_load_score(const LegEntry& leg) { return leg_load_score(leg, monotonic_ms()); }

double leg_cost(const LegEntry& leg) {
  const double rtt = std::max<uint32_t>(leg.stats->rtt_ms.load(std::memory_order_relaxed), 1);
  // The added 1 makes an idle leg cost its round trip instead of nothing. An idle 50 ms leg costs
  // 50, while a 20 ms leg with score 1 costs 40 and still wins.
  return (leg_load_score(leg) + 1.0) * rtt;
}

}  // namespace qv::net
