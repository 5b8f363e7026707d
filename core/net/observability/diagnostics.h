#pragma once
// Diagnostics events of a session's transport, the process-wide channel they
// go into, and the compact JSON snapshot the engine loop writes for each.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/rt/channel.h"
#include "core/net/config/network_config.h"

namespace qv::net {

namespace diag {
struct UploadFailed {
  uint32_t stream_id = 0;
  std::string reason;
};
struct DownloadBackpressure {
  uint32_t stream_id = 0;
  uint64_t queued_tasks = 0;
};
struct LegDisconnected {
  uint32_t leg_id = 0;
  uint32_t rtt_ms = 0;
  std::string reason;
};
struct LegReconnecting {
  uint32_t leg_id = 0;
  uint32_t attempt = 0;
};
struct StreamClosedWithError {
  uint32_t stream_id = 0;
  uint64_t up_bytes = 0;
  uint64_t down_bytes = 0;
  std::string error;
};
struct ControlChannelFull {
  uint32_t stream_id = 0;
  std::string frame_type;
};
struct TunnelWriteStuck {
  uint32_t leg_id = 0;
  uint32_t stream_id = 0;
};
struct Heartbeat {};
}  // namespace diag

using DiagnosticsEvent =
    std::variant<diag::UploadFailed, diag::DownloadBackpressure, diag::LegDisconnected, diag::LegReconnecting,
                 diag::StreamClosedWithError, diag::ControlChannelFull, diag::TunnelWriteStuck, diag::Heartbeat>;

// "upload_failed", "download_backpressure", ...
std::string_view diagnostics_event_kind(const DiagnosticsEvent& e);

using DiagnosticsSender = rt::UnboundedSender<DiagnosticsEvent>;
using DiagnosticsReceiver = rt::UnboundedReceiver<DiagnosticsEvent>;

// Puts the sending end into the process-wide slot when it is empty; returns
// whether it did (a later sender is dropped by the caller).
bool install_diagnostics_sender(DiagnosticsSender tx);
bool diagnostics_channel_installed();

// Never waits; dropped when no channel is installed or its receiver is gone.
void emit_diagnostics_event(DiagnosticsEvent event);

// Once-per-second limiter shared by the whole process.
bool full_report_due();
// The limiter's rule with the clock and the stored time given.
bool full_report_due_at(uint64_t now_ms, std::atomic<uint64_t>& last_report_ms);

struct EngineMetrics {
  double rx_total_mb = 0, tx_total_mb = 0, rx_speed_mb_s = 0, tx_speed_mb_s = 0;
  uint64_t rx_packets = 0, tx_packets = 0, device_rx_queue_depth = 0, device_tx_queue_depth = 0,
           tun_tx_channel_free = 0, tun_rx_channel_free = 0;
};

struct LegMetrics {
  uint32_t leg_id = 0;
  uint32_t rtt_ms = 0;
  double tx_mb = 0, rx_mb = 0, congestion_factor = 0;
  uint64_t data_channel_free = 0, data_channel_capacity = 0;
  std::string session_id;
};

struct TunnelMetrics {
  uint32_t global_min_rtt_ms = 0;
  std::vector<LegMetrics> active_legs;
  uint64_t total_streams = 0;
  uint64_t session_count = 0;
};

struct SocketMetrics {
  uint32_t stream_id = 0;
  std::string state;
  uint64_t send_queue_bytes = 0, send_capacity_bytes = 0, recv_queue_bytes = 0, recv_capacity_bytes = 0,
           pending_chunk_bytes = 0;
  bool tx_congested = false;
  uint64_t total_up_bytes = 0, total_down_bytes = 0;
};

struct DiagnosticsSnapshot {
  uint64_t timestamp_ms = 0;
  DiagnosticsEvent trigger = diag::Heartbeat{};
  EngineMetrics engine;
  TunnelMetrics tunnel;
  std::vector<SocketMetrics> sockets;
  ErrorTotals error_totals;
};

// Compact JSON, keys in declaration order.
std::string to_json(const DiagnosticsEvent& e);
std::string to_json(const EngineMetrics& m);
std::string to_json(const LegMetrics& m);
std::string to_json(const TunnelMetrics& m);
std::string to_json(const SocketMetrics& m);
std::string to_json(const ErrorTotals& t);
std::string to_json(const DiagnosticsSnapshot& s);

// Per event kind at most one snapshot per whole second; the engine loop asks
// before it builds one.
class SnapshotLimiter {
 public:
  bool allow(const DiagnosticsEvent& e, uint64_t now_ms);

 private:
  std::array<std::optional<uint64_t>, std::variant_size_v<DiagnosticsEvent>> last_{};
};

}  // namespace qv::net
