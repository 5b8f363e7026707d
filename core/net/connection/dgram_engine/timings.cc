/*
 * Turns elapsed time and the number of PINGs already sent into how many are due and how long to
 * wait, draws the keep-alive interval and builds heartbeat datagrams.
 */
#include "core/net/connection/dgram_engine/timings.h"

#include "base/random.h"

namespace qv::net {

// A late caller catches up: with PINGs at 0, 300, 800 and 1500 ms, one sent and 900 ms elapsed,
// two are due.
size_t probe_pings_due(const DatagramProbeTimings& t, rt::Millis elapsed, size_t sent) {
  size_t due = 0;
  while (sent + due < t.ping_schedule.size() && elapsed >= t.ping_schedule[sent + due]) ++due;
  return due;
}

std::optional<rt::Millis> probe_next_wait(const DatagramProbeTimings& t, rt::Millis elapsed, size_t sent) {
  if (elapsed >= t.deadline) return std::nullopt;
  rt::Millis until = t.deadline;
  if (sent < t.ping_schedule.size()) until = std::min(until, t.ping_schedule[sent]);
  // An overdue PING gives a zero wait, not a negative one.
  return until > elapsed ? until - elapsed : rt::Millis{0};
}

rt::Millis keepalive_interval(const DatagramTransportTimings& t, double u) {
  return t.keepalive_min + rt::Millis{static_cast<int64_t>(static_cast<double>(t.keepalive_spread.count()) * u)};
}

// The largest result is 1 - 2^-53, so 1.0 is never reached.
double random_unit() { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; }

std::expected<std::vector<uint8_t>, std::string> wrap_heartbeat(quvo::ShapedSealer& sealer, std::string_view text) {
  return quvo::wrap_datagram_shape(sealer, 0, quvo::FrameType::Heartbeat,
                                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace qv::net
