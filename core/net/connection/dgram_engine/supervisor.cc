/*
 * Runs the health loop of a muxer's datagram leg. Each turn waits for a tick or a registry
 * wake-up, passes the leg's last heartbeat time to SupervisorPolicy and carries out the decision.
 * A rebuild tears the old leg down, runs the setup for one registered context and reports the
 * outcome back, which sets the earliest time of the next try.
 */
#include "core/net/connection/dgram_engine/supervisor.h"

#include <vector>

#include "base/clock.h"
#include "base/metrics.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/dgram_engine/client.h"
#include "core/net/connection/dgram_engine/supervisor_policy.h"
#include "core/net/connection/dgram_engine/timings.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {

std::vector<crypto::LegToken> registry_tokens(DatagramQueue& queue) {
  std::vector<crypto::LegToken> tokens;
  for (const auto& c : datagram_leg_contexts(queue)) tokens.push_back(c->leg_token);
  return tokens;
}

void send_ping(const LegEntry& leg) {
  quvo::OutboundFrame ping{.stream_id = 0, .frame_type = quvo::FrameType::Heartbeat,
                           .payload = Bytes::copy_from(kDatagramPing)};
  (void)leg.control.try_send(std::move(ping));  // full or closed: lost
}

}  // namespace

asio::awaitable<void> datagram_supervisor_task(Muxer m, DatagramSupervisorConfig config) {
  // Read before config is moved into the policy on the next line.
  const rt::Millis tick = config.tick;
  SupervisorPolicy policy(std::move(config), monotonic_ms());
  for (;;) {
    auto ev = co_await rt::select(rt::Random, rt::sleep_for(tick), m.datagram_wakeup->notified());
    // Index 1 is the wake-up. The check below runs after either branch, so a fresh token can lead
    // to a rebuild without waiting for the tick.
    if (ev.index() == 1) {
      const auto tokens = registry_tokens(*m.datagram_queue);
      policy.on_wakeup(tokens, monotonic_ms());
    }
    if (m.is_session_over()) co_return;

    const uint64_t now = monotonic_ms();
    const auto slot = m.udp_leg->load();
    std::optional<uint64_t> heartbeat;
    if (slot->has_value()) heartbeat = (*slot)->stats->last_heartbeat.load(std::memory_order_acquire);
    const SupervisorDecision d = policy.check(now, heartbeat);
    if (d.kind == SupervisorDecision::Kind::Ping) {
      // Ping is decided only when a heartbeat was passed in, so this same loaded slot is known to
      // hold a leg.
      send_ping(**slot);
      continue;
    }
    if (d.kind != SupervisorDecision::Kind::Rebuild) continue;

    const auto contexts = datagram_leg_contexts(*m.datagram_queue);
    if (contexts.empty()) continue;
    const std::shared_ptr<DatagramLegContext> ctx = contexts[policy.pick_context(contexts.size())];
    QV_WARN("quillvane_tunnel", "UDP leg is dead: building a new one", {"silent_ms", d.silent_ms},
            {"had_leg", d.had_leg}, {"previous_failures", static_cast<uint64_t>(d.previous_failures)});

    std::optional<rt::CancellationToken> old;
    {
      std::lock_guard lock(m.datagram_state->mu);
      // Taken out under the lock but cancelled after it is released, so nothing that cancel()
      // triggers runs with mu held.
      old = std::exchange(m.datagram_state->token, std::nullopt);
    }
    if (old) old->cancel();
    clear_udp_leg(m);
    clear_datagram_sender(m);
    if (set_datagram_sender(*m.datagram_sender, ctx->leg_token)) {
      auto setup = datagram_leg_setup(ctx->session_id, ctx->server, ctx->server_name, ctx->prk, m);
      co_await std::move(setup);
    }
    // The slot decides success: a refused sender or a setup that left no leg there both count as
    // failures.
    const bool restored = m.udp_leg->load()->has_value();
    metrics::counter("quillvane_datagram_leg_rebuilds_total", 1, {{"result", restored ? "restored" : "failed"}});
    policy.on_rebuild_result(restored, now);
  }
}

}  // namespace qv::net
