/*
 * Keeps one leg of a client session running. The coroutine holds back legs other than 0 by a
 * random stagger, then alternates between run_leg and a pause until the muxer's session flag is
 * set. The legs share that flag: a rejected auth sets it, so one leg's refusal also stops its
 * siblings' loops at their next check.
 */
#include "core/net/connection/runtime/reconnect.h"

#include <fmt/format.h>

#include "base/random.h"
#include "base/rt/runtime.h"
#include "core/net/config/network_config.h"
#include "core/net/observability/diagnostics.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {
constexpr std::string_view kReconnectTarget = "quillvane_core::net::connection::runtime::client";
}

// Dropping 12 of 64 bits leaves 52, which a double holds exactly, so r stays below 1. Input 1 <<
// 63 gives r = 0.5 and a factor of about 1.0.
double stagger_factor(uint64_t random_bits) {
  const double r = static_cast<double>(random_bits >> 12) / static_cast<double>(uint64_t{1} << 52);
  return 0.6 + 0.7999999999999999 * r;
}

asio::awaitable<void> leg_connect_loop(uint32_t leg_id, ClientLegConfig cfg, LegConnectTimings t) {
  if (leg_id != 0) {
    const double f = stagger_factor(random_u64());
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(static_cast<double>(t.stagger_unit.count()) * leg_id * f));
    co_await rt::sleep_for(wait);
  }
  cfg.leg_id = leg_id;
  uint32_t attempt = 0;
  for (;;) {
    if (cfg.muxer.is_session_over()) {
      QV_INFO(kReconnectTarget, fmt::format("Leg {} stopping: session marked fatal", leg_id), {"leg_id", leg_id});
      co_return;
    }
    auto running = run_leg(cfg);
    TunnelError err = co_await std::move(running);
    if (err.is(codes::kAuthFailed)) {
      QV_ERROR(kReconnectTarget, fmt::format("Leg {} auth rejected by server, giving up: {}", leg_id, err.display()),
               {"leg_id", leg_id});
      cfg.muxer.session_over->store(true, std::memory_order_release);
      co_return;
    }
    ++attempt;
    // A stop ends every leg on purpose; only a leg lost while running is an error.
    QV_LOG(cfg.muxer.is_session_over() ? log::Level::Info : log::Level::Error, kReconnectTarget,
           fmt::format("Leg {} disconnected: {}. Reconnecting in 2s...", leg_id, err.display()), {"leg_id", leg_id});
    error_counters().leg_disconnects.fetch_add(1, std::memory_order_relaxed);
    emit_diagnostics_event(diag::LegDisconnected{leg_id, global_min_rtt(), err.display()});
    co_await rt::sleep_for(t.pause);
    // attempt counts ended runs and is not reset by a good one; a stop during the pause is noticed
    // at the loop's top.
    emit_diagnostics_event(diag::LegReconnecting{leg_id, attempt});
  }
}

}  // namespace qv::net
