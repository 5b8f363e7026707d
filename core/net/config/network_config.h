#pragma once
// Process-wide sizing and error counters shared by every session of the
// process. NetworkConfig is set once by the first session start; the error
// counters only ever grow.

#include <atomic>
#include <cstdint>

namespace qv::net {

// Fifteen sizing words derived from one MTU. With m = max(MTU, 576) - 40 (the
// TCP MSS), "m x N" sizes are rounded up to a multiple of 4096.
struct NetworkConfig {
  uint64_t mtu = 576;
  uint64_t handshake_buffer_size = 0;   // m x 128
  uint64_t large_buffer_size = 0;       // m x 128
  uint64_t udp_bridge_buffer_size = 0;  // m x 32
  uint64_t upload_chunk_size = 65536;
  uint64_t stream_queue_capacity = 16;
  uint64_t leg_queue_capacity = 16;
  uint64_t tcp_bulk_rx_buffer = 0;      // m x 128
  uint64_t tcp_bulk_tx_buffer = 0;      // m x 128
  uint64_t tcp_small_rx_buffer = 0;     // m x 32
  uint64_t tcp_small_tx_buffer = 0;     // m x 32
  uint64_t udp_bulk_payload_bytes = 0;  // m x 128
  uint64_t udp_bulk_packet_slots = 512;
  uint64_t udp_dns_payload_bytes = 16384;
  uint64_t udp_dns_packet_slots = 32;

  bool operator==(const NetworkConfig&) const = default;
};

inline constexpr uint64_t kMinNetworkMtu = 576;

// The record for an MTU (values below 576 count as 576).
NetworkConfig network_config_for_mtu(uint64_t mtu);

// (mtu - 40) * 128 rounded up to a multiple of 4096.
uint64_t socket_buffer_size_for_mtu(uint64_t mtu);

// Stores the config when none is stored yet; returns whether it did.
bool init_global(const NetworkConfig& config);
// Stores the record for `mtu` once per process; a later call logs the warning
// "Global network config was already initialized!" and keeps the first values.
void init_global_from_mtu(uint64_t mtu);
// The stored config; stops the program when init_global never ran.
const NetworkConfig& global_network_config();
// The handshake buffer size read directly: 0 before the first session start.
uint64_t global_socket_buffer_size();

struct ErrorCounters {
  std::atomic<uint64_t> upload_fails{0};
  std::atomic<uint64_t> download_backpressure_events{0};
  std::atomic<uint64_t> leg_disconnects{0};
  std::atomic<uint64_t> control_channel_full_drops{0};
  std::atomic<uint64_t> tunnel_write_stalls{0};
  std::atomic<uint64_t> stream_errors{0};
  std::atomic<uint64_t> leg_death_requeued{0};
  std::atomic<uint64_t> leg_death_lost{0};
};

// Plain copy of the counters at one moment (for reports).
struct ErrorTotals {
  uint64_t upload_fails = 0;
  uint64_t download_backpressure_events = 0;
  uint64_t leg_disconnects = 0;
  uint64_t control_channel_full_drops = 0;
  uint64_t tunnel_write_stalls = 0;
  uint64_t stream_errors = 0;
  uint64_t leg_death_requeued = 0;
  uint64_t leg_death_lost = 0;
};

ErrorCounters& error_counters();
ErrorTotals load_error_totals(const ErrorCounters& c = error_counters());

// Process-wide minimum leg round-trip time in ms; 250 until measured.
inline constexpr uint32_t kUnknownMinRttMs = 250;
std::atomic<uint32_t>& global_min_rtt_cell();
inline uint32_t global_min_rtt() { return global_min_rtt_cell().load(std::memory_order_relaxed); }
inline void set_global_min_rtt(uint32_t ms) { global_min_rtt_cell().store(ms, std::memory_order_relaxed); }

}  // namespace qv::net
