/*
 * Renders a text report of a session's legs, streams and counters, and health-checks its legs on a
 * timer. The health task holds only a weak handle and upgrades it at the start of each round; when
 * that fails, the task ends. In a round it probes the legs one after another, removes those found
 * dead, then logs the report. A probe is a PING sent on a leg's control queue under a short-lived
 * stream id, whose registered consumer receives the answer.
 */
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

}  // namespace

WeakMuxer::WeakMuxer(const Muxer& m) : state_(m.state) {}

// The state is locked first because the life is reached through it. The returned handle owns both,
// so the session stays upgradable while that handle exists.
std::optional<Muxer> WeakMuxer::upgrade() const {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  // A handle without its life is only a Muxer's own task's copy: a session
  // whose users are all gone cannot be upgraded.
  auto life = state->life.users.lock();
  if (!life) return std::nullopt;
  return muxer_handle(std::move(state), std::move(life));
}

// Units step by 1024 and are chosen before rounding: 1023 gives "1023 B", 1536 gives "1.50 KB",
// and 1048575 still gives "1024.00 KB".
std::string format_bytes_human(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.2f} KB", double(n) / 1024.0);
  if (n < 1073741824) return fmt::format("{:.2f} MB", double(n) / 1048576.0);
  return fmt::format("{:.2f} GB", double(n) / 1073741824.0);
}

std::string topology_report(const Muxer& m) {
  std::string out = fmt::format("🌐 Quillvane Tunnel Topology [Session: {}]\n", *m.session_id);
  // The totals start from the bytes of closed legs, and the live legs are added below.
  uint64_t up = m.closed_legs_tx_bytes->load(), down = m.closed_legs_rx_bytes->load();
  // Held in a local: a range-for over `*load_leg_snapshot(...)` would read a
  // list whose last owner, the temporary, is already gone.
  const auto snapshot = load_leg_snapshot(*m.active_legs);
  for (const auto& l : *snapshot) {
    up += l.stats->tx_bytes.load();
    down += l.stats->rx_bytes.load();
  }
  std::vector<std::string> legs;
  for (const auto& l : *snapshot) {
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
      // Turns the last leg's branch into a corner. The loop ends because the replacement does not
      // contain the searched text.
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

// Both references must outlive the suspensions here; the caller awaits the probe in place, which
// keeps them valid.
asio::awaitable<void> probe_leg(const Muxer& m, uint32_t leg_id, const HealthCheckTimings& t) {
  auto leg = lookup_leg(*m.legs, leg_id);
  if (!leg) co_return;
  const uint64_t last = leg->stats->last_heartbeat.load();
  const uint64_t now = monotonic_ms();
  // A zero stamp means no heartbeat yet, so the leg is probed. A stamp ahead of `now` counts as
  // age 0 instead of wrapping to a huge unsigned value.
  if (last != 0 && (now > last ? now - last : 0) < static_cast<uint64_t>(t.fresh_heartbeat.count())) {
    QV_TRACE(kTarget, "Health check skipped: fresh PONG already seen", {"leg_id", leg_id});
    co_return;
  }
  // This copy identifies the registration being probed, since the leg id may belong to a new
  // connection after the wait.
  LegSender control = leg->control;
  const uint32_t probe_id = allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(10);
  // Registered before the PING leaves, so that an answer finds its consumer.
  rt::CancellationToken token = register_stream(m, probe_id, std::move(tx), StreamKind::Probe);
  record_ping_sent(m, leg_id);
  auto offered = control.try_send(quvo::OutboundFrame{probe_id, quvo::FrameType::Heartbeat,
                                                      Bytes::copy_from(std::string_view("PING"))});
  // A queue that is merely full matches neither branch: the leg stays and this round gives no
  // verdict.
  if (!offered && offered.error().kind == rt::TrySendError::Closed) {
    QV_WARN(kTarget, "Health check: control channel closed, evicting dead leg", {"leg_id", leg_id});
    remove_tcp_leg(m, leg_id, control, "health_control_closed");
  } else if (offered) {
    auto answer = rx.recv();
    auto got = co_await rt::timeout(t.probe_timeout, std::move(answer));
    // The outer value is missing on a timeout, the inner one when the channel closed without an
    // answer; both count as failure.
    if (got && *got) {
      QV_TRACE(kTarget, "✅ TCP Leg Health Check OK", {"leg_id", leg_id});
    } else {
      auto again = lookup_leg(*m.legs, leg_id);
      // Evicts only if the id still has the probed channel, otherwise a leg that reconnected
      // during the wait would be removed.
      if (again && again->control.same_channel(control)) {
        QV_WARN(kTarget, "❌ TCP Leg Health Check FAIL/Timeout - Evicting", {"leg_id", leg_id});
        remove_tcp_leg(m, leg_id, control, "health_check_timeout");
      } else {
        QV_DEBUG(kTarget, "Health check probe timed out but leg already reconnected — skipping eviction",
                 {"leg_id", leg_id});
      }
    }
  }
  // Reached after every send outcome, so the probe's stream never stays registered.
  close_stream(m, probe_id);
}

}  // namespace

asio::awaitable<void> leg_health_check_task(WeakMuxer weak_m, HealthCheckTimings t) {
  for (;;) {
    std::optional<Muxer> m = weak_m.upgrade();
    if (!m) co_return;
    co_await rt::sleep_for(t.round);
    if (m->legs->size() == 0) continue;
    // Probes run in sequence, so three silent legs take up to three probe timeouts. An id whose
    // leg has gone meanwhile is skipped by the lookup in probe_leg.
    for (uint32_t id : m->legs->keys()) co_await probe_leg(*m, id, t);
    const std::string report = topology_report(*m);
    QV_INFO(kTarget, "\n" + report);
  }
}

}  // namespace qv::net
