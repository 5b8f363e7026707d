#pragma once
// Waits of a datagram leg's probe and transport, and the decisions made from
// them: which probe PINGs are due, how long the probe waits next, when the
// transport sends its keep-alive. Tests pass milliseconds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/rt/timings.h"
#include "core/net/connection/muxer/datagram_timings.h"
#include "core/quvo/datagram.h"

namespace qv::net {

inline constexpr std::string_view kDatagramPing = "PING";
inline constexpr std::string_view kDatagramPong = "PONG";

// PINGs to send now: those whose time has come, after `sent` already went.
size_t probe_pings_due(const DatagramProbeTimings& t, rt::Millis elapsed, size_t sent);
// How long to wait for an answer: until the next PING or the deadline,
// whichever comes first; none once the deadline has passed.
std::optional<rt::Millis> probe_next_wait(const DatagramProbeTimings& t, rt::Millis elapsed, size_t sent);

// keepalive_min + keepalive_spread x u, u in [0, 1).
rt::Millis keepalive_interval(const DatagramTransportTimings& t, double u);
// A uniform number in [0, 1) from 53 random bits.
double random_unit();

// A Heartbeat on stream 0 with the given text, shaped.
std::expected<std::vector<uint8_t>, std::string> wrap_heartbeat(quvo::ShapedSealer& sealer, std::string_view text);

}  // namespace qv::net
