/*
 * Turns transport events and metric structs into single-line JSON and passes events through one
 * process-wide queue. The helpers ending in _json return Json values that nest inside each other,
 * and the to_json overloads turn the outermost one into text through dump. The queue's sending end
 * is installed once under a mutex; emitters then reach it with a single atomic load, and events
 * emitted before that are dropped. Two limiters hold output to one per second: a process-wide one
 * on an atomic timestamp, and SnapshotLimiter with a separate time for each event kind.
 */
#include "core/net/observability/diagnostics.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace qv::net {
namespace {

using Json = nlohmann::ordered_json;

// Written once and never freed: emitters read it without a lock.
std::atomic<DiagnosticsSender*> g_diag_slot{nullptr};
// Makes the empty check and the store in install_diagnostics_sender one step, so two installers
// cannot both succeed. Emitters do not take it.
std::mutex g_diag_install_mu;
// Zero means no report yet, which is why full_report_due_at never stores 0.
std::atomic<uint64_t> g_last_full_report{0};

// Json is an ordered type, so the order of the assignments is the key order in the output.
Json event_json(const DiagnosticsEvent& e) {
  Json j;
  j["kind"] = diagnostics_event_kind(e);
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        // The lambda is instantiated for each alternative, so the test must be constexpr: a plain
        // if would fail to compile where ev lacks the field. Heartbeat matches no branch and
        // prints its kind alone. A new alternative without a branch also compiles, and loses its
        // fields in the output.
        if constexpr (std::is_same_v<T, diag::UploadFailed>) {
          j["stream_id"] = ev.stream_id;
          j["reason"] = ev.reason;
        } else if constexpr (std::is_same_v<T, diag::DownloadBackpressure>) {
          j["stream_id"] = ev.stream_id;
          j["queued_tasks"] = ev.queued_tasks;
        } else if constexpr (std::is_same_v<T, diag::LegDisconnected>) {
          j["leg_id"] = ev.leg_id;
          j["rtt_ms"] = ev.rtt_ms;
          j["reason"] = ev.reason;
        } else if constexpr (std::is_same_v<T, diag::LegReconnecting>) {
          j["leg_id"] = ev.leg_id;
          j["attempt"] = ev.attempt;
        } else if constexpr (std::is_same_v<T, diag::StreamClosedWithError>) {
          j["stream_id"] = ev.stream_id;
          j["up_bytes"] = ev.up_bytes;
          j["down_bytes"] = ev.down_bytes;
          j["error"] = ev.error;
        } else if constexpr (std::is_same_v<T, diag::ControlChannelFull>) {
          j["stream_id"] = ev.stream_id;
          j["frame_type"] = ev.frame_type;
        } else if constexpr (std::is_same_v<T, diag::TunnelWriteStuck>) {
          j["leg_id"] = ev.leg_id;
          j["stream_id"] = ev.stream_id;
        }
      },
      e);
  return j;
}

Json engine_json(const EngineMetrics& m) {
  Json j;
  j["rx_total_mb"] = m.rx_total_mb;
  j["tx_total_mb"] = m.tx_total_mb;
  j["rx_speed_mb_s"] = m.rx_speed_mb_s;
  j["tx_speed_mb_s"] = m.tx_speed_mb_s;
  j["rx_packets"] = m.rx_packets;
  j["tx_packets"] = m.tx_packets;
  j["device_rx_queue_depth"] = m.device_rx_queue_depth;
  j["device_tx_queue_depth"] = m.device_tx_queue_depth;
  j["tun_tx_channel_free"] = m.tun_tx_channel_free;
  j["tun_rx_channel_free"] = m.tun_rx_channel_free;
  return j;
}

Json leg_json(const LegMetrics& m) {
  Json j;
  j["leg_id"] = m.leg_id;
  j["rtt_ms"] = m.rtt_ms;
  j["tx_mb"] = m.tx_mb;
  j["rx_mb"] = m.rx_mb;
  j["congestion_factor"] = m.congestion_factor;
  j["data_channel_free"] = m.data_channel_free;
  j["data_channel_capacity"] = m.data_channel_capacity;
  j["session_id"] = m.session_id;
  return j;
}

Json tunnel_json(const TunnelMetrics& m) {
  Json j;
  j["global_min_rtt_ms"] = m.global_min_rtt_ms;
  // An explicit array prints as [] when there are no legs; a default Json would print as null.
  Json legs = Json::array();
  for (const auto& l : m.active_legs) legs.push_back(leg_json(l));
  j["active_legs"] = std::move(legs);
  j["total_streams"] = m.total_streams;
  j["session_count"] = m.session_count;
  return j;
}

Json socket_json(const SocketMetrics& m) {
  Json j;
  j["stream_id"] = m.stream_id;
  j["state"] = m.state;
  j["send_queue_bytes"] = m.send_queue_bytes;
  j["send_capacity_bytes"] = m.send_capacity_bytes;
  j["recv_queue_bytes"] = m.recv_queue_bytes;
  j["recv_capacity_bytes"] = m.recv_capacity_bytes;
  j["pending_chunk_bytes"] = m.pending_chunk_bytes;
  j["tx_congested"] = m.tx_congested;
  j["total_up_bytes"] = m.total_up_bytes;
  j["total_down_bytes"] = m.total_down_bytes;
  return j;
}

Json totals_json(const ErrorTotals& t) {
  Json j;
  j["upload_fails"] = t.upload_fails;
  j["download_backpressure_events"] = t.download_backpressure_events;
  j["leg_disconnects"] = t.leg_disconnects;
  j["control_channel_full_drops"] = t.control_channel_full_drops;
  j["tunnel_write_stalls"] = t.tunnel_write_stalls;
  j["stream_errors"] = t.stream_errors;
  j["leg_death_requeued"] = t.leg_death_requeued;
  j["leg_death_lost"] = t.leg_death_lost;
  return j;
}

// An indent of -1 keeps the text on one line. With the replace handler, invalid UTF-8 in a free
// text such as a reason becomes U+FFFD, where the default handler would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// The table follows the order of the DiagnosticsEvent alternatives and is indexed by position, so
// index 3 gives "leg_reconnecting". Change both together.
std::string_view diagnostics_event_kind(const DiagnosticsEvent& e) {
  static constexpr std::string_view kKinds[] = {"upload_failed",          "download_backpressure", "leg_disconnected",
                                                "leg_reconnecting",       "stream_closed_with_error",
                                                "control_channel_full",   "tunnel_write_stuck",    "heartbeat"};
  return kKinds[e.index()];
}

bool install_diagnostics_sender(DiagnosticsSender tx) {
  std::lock_guard lock(g_diag_install_mu);
  if (g_diag_slot.load(std::memory_order_acquire) != nullptr) return false;
  // The release store pairs with the acquire load in emit_diagnostics_event: a thread that sees
  // the pointer also sees a fully built sender.
  g_diag_slot.store(new DiagnosticsSender(std::move(tx)), std::memory_order_release);
  return true;
}

bool diagnostics_channel_installed() { return g_diag_slot.load(std::memory_order_acquire) != nullptr; }

void emit_diagnostics_event(DiagnosticsEvent event) {
  const DiagnosticsSender* tx = g_diag_slot.load(std::memory_order_acquire);
  if (tx == nullptr) return;
  // A closed queue hands the event back; it is released here.
  (void)tx->send(std::move(event));
}

bool full_report_due_at(uint64_t now_ms, std::atomic<uint64_t>& last_report_ms) {
  // A clock reading of 0 is stored as 1, because a stored 0 would read as never reported.
  if (now_ms == 0) now_ms = 1;
  uint64_t last = last_report_ms.load(std::memory_order_relaxed);
  if (last != 0 && now_ms - last < 1000) return false;
  // When several threads read the same old time, the exchange succeeds for one and the others get
  // false, so one report is made per interval. Relaxed order is enough because the timestamp
  // guards no other data.
  return last_report_ms.compare_exchange_strong(last, now_ms, std::memory_order_relaxed);
}

bool full_report_due() { return full_report_due_at(monotonic_ms_stored(), g_last_full_report); }

std::string to_json(const DiagnosticsEvent& e) { return dump(event_json(e)); }
std::string to_json(const EngineMetrics& m) { return dump(engine_json(m)); }
std::string to_json(const LegMetrics& m) { return dump(leg_json(m)); }
std::string to_json(const TunnelMetrics& m) { return dump(tunnel_json(m)); }
std::string to_json(const SocketMetrics& m) { return dump(socket_json(m)); }
std::string to_json(const ErrorTotals& t) { return dump(totals_json(t)); }

// The parts are nested as Json values; calling their to_json overloads here would embed them as
// quoted, escaped strings.
std::string to_json(const DiagnosticsSnapshot& s) {
  Json j;
  j["timestamp_ms"] = s.timestamp_ms;
  j["trigger"] = event_json(s.trigger);
  j["engine"] = engine_json(s.engine);
  j["tunnel"] = tunnel_json(s.tunnel);
  Json socks = Json::array();
  for (const auto& m : s.sockets) socks.push_back(socket_json(m));
  j["sockets"] = std::move(socks);
  j["error_totals"] = totals_json(s.error_totals);
  return dump(j);
}

// A refused call leaves the stored time alone, so a steady run of events still gets through once a
// second. The times are plain data, so calls on one limiter must not overlap.
bool SnapshotLimiter::allow(const DiagnosticsEvent& e, uint64_t now_ms) {
  auto& last = last_[e.index()];
  // An empty optional marks a kind not yet seen, so a time of 0 needs no special treatment here.
  if (last && now_ms - *last < 1000) return false;
  last = now_ms;
  return true;
}

}  // namespace qv::net
