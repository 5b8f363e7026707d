#pragma once
// Registered TCP legs and the published active-leg list.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

inline constexpr size_t kMaxLegs = 10;

std::pair<LegSender, LegReceiver> leg_channel(size_t capacity);
std::shared_ptr<LegStats> new_leg_stats(WallMs created);

// The registered entry's statistics, which also tell this registration
// apart from a later one under the same id; none when refused.
std::shared_ptr<LegStats> register_tcp_leg(const Muxer& m, uint32_t leg_id, LegSender control, LegSender data);
// As register_tcp_leg, for a leg whose serve phase follows: it is served
// before it is visible, so a leg taken out before that phase begins still
// holds the streams placed on it until the phase places their frames.
std::shared_ptr<LegStats> register_served_tcp_leg(const Muxer& m, uint32_t leg_id, LegSender control, LegSender data);
// Removes the leg only while it still holds `control` (the same queue).
// Returns whether it did.
bool remove_tcp_leg(const Muxer& m, uint32_t leg_id, const LegSender& control, std::string_view reason);
// Removes whatever entry holds the id.
bool force_remove_tcp_leg(const Muxer& m, uint32_t leg_id);
// As force_remove_tcp_leg, but only the registration whose statistics these
// are: a leg registered again under the id stays.
bool force_remove_own_tcp_leg(const Muxer& m, uint32_t leg_id, const LegStats& own);
// Takes out each leg registered now, as the removals above do; a leg that
// registers meanwhile stays, and so do its streams' assignments.
void take_out_registered_legs(const Muxer& m, std::string_view reason);
void record_leg_closed(const Muxer& m, const LegEntry& entry, std::string_view reason);
void remove_leg_assignments(StreamLegTable& stream_legs, UdpFlowLegTable& udp_flow_legs, uint32_t leg_id);
void publish_leg_snapshot(const LegTable& legs, Snapshot<LegList>& active_legs);
std::optional<LegEntry> lookup_leg(const LegTable& legs, uint32_t leg_id);
std::shared_ptr<const LegList> load_leg_snapshot(const Snapshot<LegList>& active_legs);

// In [0, 1].
double leg_congestion_factor(const LegEntry& leg);
// In [0, 3] plus a recent-event penalty of 1.
double leg_load_score(const LegEntry& leg, uint64_t now_monotonic_ms);
double leg_load_score(const LegEntry& leg);
// (load score + 1) x max(rtt, 1).
double leg_cost(const LegEntry& leg);

}  // namespace qv::net
