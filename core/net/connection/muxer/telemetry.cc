#include "core/net/connection/muxer/telemetry.h"

#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/engine/writer.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {
constexpr std::string_view kTarget = "quillvane_core::net::connection::muxer::telemetry";

template <class T>
std::weak_ptr<T> weak(const std::shared_ptr<T>& p) {
  return p;
}
template <class T>
bool lock_into(const std::weak_ptr<T>& w, std::shared_ptr<T>& out) {
  out = w.lock();
  return out != nullptr;
}
}  // namespace

// Mirrors the Muxer's members; a member added there must be added here.
struct WeakMuxer::Parts {
  std::weak_ptr<LegTable> legs;
  std::weak_ptr<Snapshot<LegList>> active_legs;
  std::weak_ptr<ShardedMap<MonoMs>> pending_pings;
  std::weak_ptr<Snapshot<TokenHolder>> leg_generation;
  std::weak_ptr<StreamTable> streams;
  std::weak_ptr<ClosingTable> closing_streams;
  std::weak_ptr<HeldTable> held;
  std::weak_ptr<CloseSignalTable> close_signals;
  std::weak_ptr<OpenResultTable> open_results;
  std::weak_ptr<std::atomic<uint32_t>> next_stream_id;
  std::weak_ptr<CreditTable> credits;
  std::weak_ptr<StreamLegTable> stream_legs;
  std::weak_ptr<UdpFlowLegTable> udp_flow_legs;
  std::weak_ptr<std::atomic<uint32_t>> leg_cursor;
  std::weak_ptr<TraceTable> traces;
  std::weak_ptr<const std::string> session_id;
  std::weak_ptr<std::atomic<uint64_t>> closed_legs_tx_bytes;
  std::weak_ptr<std::atomic<uint64_t>> closed_legs_rx_bytes;
  std::weak_ptr<std::atomic<bool>> session_over;
  std::weak_ptr<std::atomic<uint8_t>> acks_supported;
  std::weak_ptr<Snapshot<std::optional<LegEntry>>> udp_leg;
  std::weak_ptr<DatagramSenderSlot> datagram_sender;
  std::weak_ptr<DatagramQueue> datagram_queue;
  std::weak_ptr<rt::Notify> datagram_wakeup;
  std::weak_ptr<DatagramState> datagram_state;
  std::weak_ptr<std::atomic<bool>> datagram_starting;
  std::weak_ptr<std::atomic<uint64_t>> network_reset_ms;
  std::weak_ptr<MovingStreams> moving_streams;
  std::weak_ptr<const MuxerTimings> timings;
  rt::CancellationToken session_stop;
  std::weak_ptr<std::atomic<bool>> reaper_running;
  std::weak_ptr<MuxerLife> life;
};

WeakMuxer::WeakMuxer(const Muxer& m) {
  auto p = std::make_shared<Parts>();
  p->legs = weak(m.legs);
  p->active_legs = weak(m.active_legs);
  p->pending_pings = weak(m.pending_pings);
  p->leg_generation = weak(m.leg_generation);
  p->streams = weak(m.streams);
  p->closing_streams = weak(m.closing_streams);
  p->held = weak(m.held);
  p->close_signals = weak(m.close_signals);
  p->open_results = weak(m.open_results);
  p->next_stream_id = weak(m.next_stream_id);
  p->credits = weak(m.credits);
  p->stream_legs = weak(m.stream_legs);
  p->udp_flow_legs = weak(m.udp_flow_legs);
  p->leg_cursor = weak(m.leg_cursor);
  p->traces = weak(m.traces);
  p->session_id = weak(m.session_id);
  p->closed_legs_tx_bytes = weak(m.closed_legs_tx_bytes);
  p->closed_legs_rx_bytes = weak(m.closed_legs_rx_bytes);
  p->session_over = weak(m.session_over);
  p->acks_supported = weak(m.acks_supported);
  p->udp_leg = weak(m.udp_leg);
  p->datagram_sender = weak(m.datagram_sender);
  p->datagram_queue = weak(m.datagram_queue);
  p->datagram_wakeup = weak(m.datagram_wakeup);
  p->datagram_state = weak(m.datagram_state);
  p->datagram_starting = weak(m.datagram_starting);
  p->network_reset_ms = weak(m.network_reset_ms);
  p->moving_streams = weak(m.moving_streams);
  p->timings = weak(m.timings);
  p->session_stop = m.session_stop;
  p->reaper_running = weak(m.reaper_running);
  p->life = weak(m.life);
  parts_ = std::move(p);
}

std::optional<Muxer> WeakMuxer::upgrade() const {
  if (!parts_) return std::nullopt;
  const Parts& p = *parts_;
  Muxer m;
  // A copy without its life is only a Muxer's own task's copy: a session
  // whose users are all gone cannot be upgraded.
  if (!lock_into(p.life, m.life)) return std::nullopt;
  if (!lock_into(p.legs, m.legs) || !lock_into(p.active_legs, m.active_legs) ||
      !lock_into(p.pending_pings, m.pending_pings) || !lock_into(p.leg_generation, m.leg_generation) ||
      !lock_into(p.streams, m.streams) || !lock_into(p.closing_streams, m.closing_streams) ||
      !lock_into(p.held, m.held) || !lock_into(p.close_signals, m.close_signals) ||
      !lock_into(p.open_results, m.open_results) || !lock_into(p.next_stream_id, m.next_stream_id) ||
      !lock_into(p.credits, m.credits) || !lock_into(p.stream_legs, m.stream_legs) ||
      !lock_into(p.udp_flow_legs, m.udp_flow_legs) || !lock_into(p.leg_cursor, m.leg_cursor) ||
      !lock_into(p.traces, m.traces) || !lock_into(p.session_id, m.session_id) ||
      !lock_into(p.closed_legs_tx_bytes, m.closed_legs_tx_bytes) ||
      !lock_into(p.closed_legs_rx_bytes, m.closed_legs_rx_bytes) || !lock_into(p.session_over, m.session_over) ||
      !lock_into(p.acks_supported, m.acks_supported) || !lock_into(p.udp_leg, m.udp_leg) ||
      !lock_into(p.datagram_sender, m.datagram_sender) || !lock_into(p.datagram_queue, m.datagram_queue) ||
      !lock_into(p.datagram_wakeup, m.datagram_wakeup) || !lock_into(p.datagram_state, m.datagram_state) ||
      !lock_into(p.datagram_starting, m.datagram_starting) ||
      !lock_into(p.network_reset_ms, m.network_reset_ms) || !lock_into(p.moving_streams, m.moving_streams) || !lock_into(p.timings, m.timings) ||
      !lock_into(p.reaper_running, m.reaper_running)) {
    return std::nullopt;
  }
  m.session_stop = p.session_stop;
  return m;
}

std::string format_bytes_human(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.2f} KB", double(n) / 1024.0);
  if (n < 1073741824) return fmt::format("{:.2f} MB", double(n) / 1048576.0);
  return fmt::format("{:.2f} GB", double(n) / 1073741824.0);
}

std::string topology_report(const Muxer& m) {
  std::string out = fmt::format("🌐 Quillvane Tunnel Topology [Session: {}]\n", *m.session_id);
  uint64_t up = m.closed_legs_tx_bytes->load(), down = m.closed_legs_rx_bytes->load();
  for (const auto& l : *load_leg_snapshot(*m.active_legs)) {
    up += l.stats->tx_bytes.load();
    down += l.stats->rx_bytes.load();
  }
  std::vector<std::string> legs;
  for (const auto& l : *load_leg_snapshot(*m.active_legs)) {
    const uint32_t rtt = l.stats->rtt_ms.load();
    legs.push_back(fmt::format("   ├─ Leg {} (TCP+TLS) ─ ⇡ {:<9} | ⇣ {:<9} [RTT: {}]", l.leg_id,
                               format_bytes_human(l.stats->tx_bytes.load()),
                               format_bytes_human(l.stats->rx_bytes.load()),
                               rtt == 0 ? std::string("N/A") : fmt::format("{}ms", rtt)));
  }
  out += fmt::format("├─ 📊 Global Traffic: ⇡ {} | ⇣ {}\n├─ 🦵 Physical Connections (Active: {})\n",
                     format_bytes_human(up), format_bytes_human(down), legs.size());
  for (size_t i = 0; i < legs.size(); ++i) {
    std::string line = legs[i];
    if (i + 1 == legs.size()) {
      for (size_t pos; (pos = line.find("├─")) != std::string::npos;) line.replace(pos, std::string("├─").size(), "└─");
    }
    out += line + "\n";
  }
  struct S {
    uint32_t id;
    uint64_t sent, delivered;
  };
  std::vector<S> streams;
  m.streams->for_each([&](uint32_t id, const StreamEntry& e) {
    streams.push_back({id, e.counters ? e.counters->sent_bytes.load() : 0,
                       e.counters ? e.counters->delivered_bytes.load() : 0});
  });
  out += fmt::format("└─ 🔀 Virtual Streams (TCP/UDP multiplexed: {})\n", streams.size());
  const size_t count_now = m.streams->size();
  for (size_t i = 0; i < streams.size(); ++i) {
    out += fmt::format("   {} Stream {:<4} ─ ⇡ {:<9} | ⇣ {}\n", i + 1 == count_now ? "└─" : "├─", streams[i].id,
                       format_bytes_human(streams[i].sent), format_bytes_human(streams[i].delivered));
  }
  const auto& d = mux_dispatch_counters();
  out += fmt::format("├─ 📥 Mux dispatch: ok={} no_stream={} full_closed={} recv_closed={}\n", d.ok.load(),
                     d.no_stream.load(), d.full_closed.load(), d.recv_closed.load());
  const auto& e = error_counters();
  out += fmt::format("└─ 📤 Upload/legs: upload_fails={} ctrl_full_drops={} write_stalls={} leg_disconnects={}",
                     e.upload_fails.load(), e.control_channel_full_drops.load(), e.tunnel_write_stalls.load(),
                     e.leg_disconnects.load());
  return out;
}

namespace {

asio::awaitable<void> probe_leg(const Muxer& m, uint32_t leg_id, const HealthCheckTimings& t) {
  auto leg = lookup_leg(*m.legs, leg_id);
  if (!leg) co_return;
  const uint64_t last = leg->stats->last_heartbeat.load();
  const uint64_t now = monotonic_ms();
  if (last != 0 && (now > last ? now - last : 0) < static_cast<uint64_t>(t.fresh_heartbeat.count())) {
    QV_TRACE(kTarget, "Health check skipped: fresh PONG already seen", {"leg_id", leg_id});
    co_return;
  }
  LegSender control = leg->control;
  const uint32_t probe_id = allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(10);
  rt::CancellationToken token = register_stream(m, probe_id, std::move(tx));
  record_ping_sent(m, leg_id);
  auto offered = control.try_send(quvo::OutboundFrame{probe_id, quvo::FrameType::Heartbeat,
                                                      Bytes::copy_from(std::string_view("PING"))});
  if (!offered && offered.error().kind == rt::TrySendError::Closed) {
    QV_WARN(kTarget, "Health check: control channel closed, evicting dead leg", {"leg_id", leg_id});
    remove_tcp_leg(m, leg_id, control, "health_control_closed");
  } else if (offered) {
    auto answer = rx.recv();
    auto got = co_await rt::timeout(t.probe_timeout, std::move(answer));
    if (got && *got) {
      QV_TRACE(kTarget, "✅ TCP Leg Health Check OK", {"leg_id", leg_id});
    } else {
      auto again = lookup_leg(*m.legs, leg_id);
      if (again && again->control.same_channel(control)) {
        QV_WARN(kTarget, "❌ TCP Leg Health Check FAIL/Timeout - Evicting", {"leg_id", leg_id});
        remove_tcp_leg(m, leg_id, control, "health_check_timeout");
      } else {
        QV_DEBUG(kTarget, "Health check probe timed out but leg already reconnected — skipping eviction",
                 {"leg_id", leg_id});
      }
    }
  }
  close_stream(m, probe_id);
}

}  // namespace

asio::awaitable<void> leg_health_check_task(WeakMuxer weak_m, HealthCheckTimings t) {
  for (;;) {
    std::optional<Muxer> m = weak_m.upgrade();
    if (!m) co_return;
    co_await rt::sleep_for(t.round);
    if (m->legs->size() == 0) continue;
    for (uint32_t id : m->legs->keys()) co_await probe_leg(*m, id, t);
    const std::string report = topology_report(*m);
    QV_INFO(kTarget, "\n" + report);
  }
}

}  // namespace qv::net
