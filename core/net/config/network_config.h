#pragma once
// Process-wide sizing and error counters shared by every session of the
// process. NetworkConfig is set once by the first session start; the error
// counters only ever grow.

#include <atomic>
#include <cstdint>

namespace qv::net {

struct NetworkConfig {
  uint64_t stream_queue_capacity = 16;
  uint64_t leg_queue_capacity = 16;
  uint64_t socket_buffer_size = 0;  // (MTU - 40) * 128, rounded up to 4096
};

// (mtu - 40) * 128 rounded up to a multiple of 4096.
uint64_t socket_buffer_size_for_mtu(uint64_t mtu);

// Stores the config when none is stored yet; returns whether it did.
bool init_global(const NetworkConfig& config);
// The stored config; stops the program when init_global never ran.
const NetworkConfig& global_network_config();
// The socket buffer size read directly: 0 before the first session start.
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
