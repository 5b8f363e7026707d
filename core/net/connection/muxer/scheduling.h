#pragma once
// Leg choice for a UDP flow's datagram: natively on the datagram leg when it
// is fresh and the datagram fits, else the carrier TCP leg unless it is
// overloaded, else the flow's recent TCP leg (flowlet affinity), else the
// least loaded TCP leg.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

inline constexpr uint64_t kDatagramMaxPayload = 1290;  // the datagram leg entry's tag

// A heartbeat seen less than 45 s ago.
bool udp_leg_is_fresh(const LegEntry& leg, uint64_t now_ms);
bool udp_leg_is_fresh(const LegEntry& leg);

struct UdpPathVerdict {
  bool native = false;
  std::string_view reason;           // "no_leg", "stale", "ok", "oversize"
  std::string_view oversize_bucket;  // set for "oversize"
};

// "1201-1252" below 1253 bytes, "1253-1350" below 1351, else "over-1350".
std::string_view udp_oversize_bucket(uint64_t payload_len);
// What the path metric records for this datagram and datagram-leg slot.
UdpPathVerdict udp_path_verdict(const std::optional<LegEntry>& udp_leg, uint64_t payload_len, uint64_t now_ms);
// Half the fastest leg's round-trip time, within 10..100 ms.
uint64_t udp_flowlet_window_ms(uint32_t global_min_rtt_ms);

// The datagram leg's entry or a TCP leg's; none when neither will do.
std::optional<LegEntry> schedule_udp_datagram(const Muxer& m, uint32_t stream_id, uint64_t payload_len);

}  // namespace qv::net
