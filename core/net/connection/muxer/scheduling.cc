/*
 * Chooses the leg for each UDP datagram by stepping through fallbacks, where the first step that
 * yields a leg returns. The path verdict is computed separately and feeds the metrics; the choice
 * itself rests on a second read of the datagram slot. Only the last steps, past the carrier leg,
 * read or write the per-stream record in `udp_flow_legs`.
 */
#include "core/net/connection/muxer/scheduling.h"

#include <algorithm>

#include "base/clock.h"
#include "base/metrics.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/send.h"

namespace qv::net {

namespace {
constexpr double kCarrierOverloaded = 3.0;
constexpr double kFlowletLegBusy = 1.0;
constexpr uint64_t kFreshWithinMs = 45'000;
}  // namespace

bool udp_leg_is_fresh(const LegEntry& leg, uint64_t now_ms) {
  // Zero means no heartbeat was ever heard. A heartbeat stamped after `now_ms` by a concurrent
  // update counts as age 0 rather than wrapping.
  const uint64_t hb = leg.stats ? leg.stats->last_heartbeat.load(std::memory_order_acquire) : 0;
  if (hb == 0) return false;
  return (now_ms > hb ? now_ms - hb : 0) < kFreshWithinMs;
}

bool udp_leg_is_fresh(const LegEntry& leg) { return udp_leg_is_fresh(leg, monotonic_ms()); }

std::string_view udp_oversize_bucket(uint64_t len) {
  if (len < 1253) return "1201-1252";
  if (len < 1351) return "1253-1350";
  return "over-1350";
}

UdpPathVerdict udp_path_verdict(const std::optional<LegEntry>& udp_leg, uint64_t len, uint64_t now_ms) {
  if (!udp_leg) return {false, "no_leg", {}};
  // Size is tested before freshness, so a datagram too long for a stale leg is reported as
  // "oversize", not "stale".
  if (len > udp_leg->tag) return {false, "oversize", udp_oversize_bucket(len)};
  if (udp_leg_is_fresh(*udp_leg, now_ms)) return {true, "ok", {}};
  return {false, "stale", {}};
}

uint64_t udp_flowlet_window_ms(uint32_t global_min_rtt_ms) {
  return std::clamp<uint64_t>(global_min_rtt_ms / 2, 10, 100);
}

std::optional<LegEntry> schedule_udp_datagram(const Muxer& m, uint32_t stream_id, uint64_t len) {
  const UdpPathVerdict verdict = udp_path_verdict(*m.udp_leg->load(), len, monotonic_ms());
  if (verdict.reason == "oversize") metrics::counter("quillvane_udp_oversize_total", 1, {{"size", verdict.oversize_bucket}});
  metrics::counter("quillvane_udp_path_total", 1,
                   {{"path", verdict.native ? "native" : "tcp"}, {"reason", verdict.reason}});

  // The slot is read again: this read decides.
  if (auto slot = m.udp_leg->load(); slot->has_value() && len <= (*slot)->tag && udp_leg_is_fresh(**slot)) {
    return **slot;
  }

  const auto snapshot = load_leg_snapshot(*m.active_legs);
  if (const auto carrier = carrier_leg_id(*snapshot)) {
    const auto it = std::find_if(snapshot->begin(), snapshot->end(), [&](const LegEntry& l) { return l.leg_id == *carrier; });
    if (it != snapshot->end()) {
      // A score of exactly 3.0 already counts as overloaded.
      if (leg_load_score(*it) < kCarrierOverloaded) {
        metrics::counter("quillvane_udp_carrier_total", 1, {{"result", "carrier"}});
        return *it;
      }
      metrics::counter("quillvane_udp_carrier_total", 1, {{"result", "overloaded"}});
    }
  }

  const MonoMs now = monotonic_now().stored();
  const uint64_t window = udp_flowlet_window_ms(global_min_rtt());
  std::optional<uint32_t> exclude;
  // The affinity is only a hint: when its leg has left the table, the flow is placed anew below.
  if (const auto recent = m.udp_flow_legs->get(stream_id)) {
    if (const auto leg = m.legs->get(recent->leg_id)) {
      const double score = leg_load_score(*leg);
      const uint64_t idle = now.ms_since(recent->last_use);
      if (idle < window && score < kFlowletLegBusy) {
        // Restamping the use measures idleness from the latest datagram, so a steady flow can
        // outstay the window on one leg.
        m.udp_flow_legs->insert_or_assign(stream_id, UdpFlowLeg{now, leg->leg_id});
        return leg;
      }
      // Only a busy leg is excluded; after a mere pause the same leg may win again.
      if (score >= kFlowletLegBusy) exclude = leg->leg_id;
    }
  }

  auto leg = pick_least_loaded_leg(m, exclude, false);
  if (leg) m.udp_flow_legs->insert_or_assign(stream_id, UdpFlowLeg{now, leg->leg_id});
  return leg;
}

}  // namespace qv::net
