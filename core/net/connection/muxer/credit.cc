/*
 * Paces a stream's sender against the window its peer grants. A sender awaits credit_gate before
 * queuing data and is suspended while the bytes sent have reached the window; apply_credit_grant
 * raises that window and wakes it. The two meet only in the atomics and the notifier of a shared
 * CreditRecord, without a lock. The gate returns no verdict, so the caller sends after every exit,
 * whether room appeared or waiting was given up.
 */
#include "core/net/connection/muxer/credit.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/metrics.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "tools/log/log.h"

namespace qv::net {
namespace {

constexpr std::string_view kCreditTarget = "quillvane_core::net::connection::muxer::credit";
constexpr std::string_view kTunnelTarget = "quillvane_tunnel";

// Stops at zero, so a stamp stored just after `now` was read counts as no time passed, not as a
// huge unsigned span that would open the escape at once.
uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A window of -1 means no limit has been set, and nothing is held. The window is full at equality:
// with a window of 1000, 999 sent passes and 1000 holds.
bool held(const CreditRecord& c) {
  const int64_t window = c.window.load(std::memory_order_acquire);
  if (window == -1 || c.closed.load(std::memory_order_acquire)) return false;
  return c.sent.load(std::memory_order_acquire) >= static_cast<uint64_t>(window);
}

uint64_t elapsed_ms(rt::Clock::time_point since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - since).count());
}

}  // namespace

asio::awaitable<void> credit_gate(const Muxer& m, uint32_t stream_id) {
  auto found = m.credits->get(stream_id);
  if (!found) co_return;
  std::shared_ptr<CreditRecord> rec = std::move(*found);
  const SendTimings& t = m.timings->send;
  std::optional<rt::Clock::time_point> stall_start;
  bool warned = false;
  for (;;) {
    // Subscribed before the check, so a grant between check and wait is not missed.
    auto granted = rec->grant.notified();
    if (!held(*rec)) break;
    const uint64_t now = wall_ms();
    const uint64_t since_grant = floor_sub(now, rec->last_grant_ms.load(std::memory_order_acquire));
    // Measured from the last grant, not from this call's start: a sender arriving after a long
    // silence passes at once and records no stall.
    if (since_grant >= static_cast<uint64_t>(t.credit_escape.count())) {
      QV_WARN(kCreditTarget,
              fmt::format("credit gate: no grant for {} — sending unrestricted",
                          std::chrono::duration_cast<std::chrono::seconds>(t.credit_escape)),
              {"stream_id", stream_id});
      // The frame goes out regardless; a stall this call already waited
      // through is recorded like any other.
      break;
    }
    if (!stall_start) stall_start = rt::Clock::now();
    const uint64_t stalled = elapsed_ms(*stall_start);
    // The probe stamp is in the shared record, so a probe by one sender of the stream also puts
    // off the next one by another.
    if (stalled >= static_cast<uint64_t>(t.credit_probe.count()) &&
        floor_sub(now, rec->last_probe_ms.load(std::memory_order_acquire)) >=
            static_cast<uint64_t>(t.credit_probe.count())) {
      rec->last_probe_ms.store(now, std::memory_order_release);
      metrics::counter("quillvane_credit_probe_total");
      QV_WARN(kTunnelTarget, "credit window closed: probing with one chunk", {"session", *m.session_id},
              {"stream_id", stream_id}, {"stalled_ms", stalled}, {"sent", rec->sent.load()},
              {"limit", rec->window.load()});
      break;
    }
    if (!warned && stalled >= static_cast<uint64_t>(t.credit_warn.count())) {
      warned = true;
      QV_WARN(kTunnelTarget, "credit stall: peer is not granting window", {"session", *m.session_id},
              {"stream_id", stream_id}, {"stalled_ms", stalled}, {"sent", rec->sent.load()},
              {"limit", rec->window.load()});
    }
    // The timer lets the escape, probe and warning spans be noticed when no grant ever comes. A
    // wake-up proves nothing by itself, so the loop tests the window again.
    co_await rt::select(rt::Biased, std::move(granted), rt::sleep_for(t.credit_recheck));
  }
  if (stall_start) {
    const uint64_t stall = elapsed_ms(*stall_start);
    rec->stall_ms_total.fetch_add(stall, std::memory_order_relaxed);
    rec->stalls.fetch_add(1, std::memory_order_relaxed);
    metrics::histogram("quillvane_credit_stall_seconds", static_cast<double>(stall) / 1000.0);
  }
}

bool apply_credit_grant(CreditRecord& record, uint32_t offset, uint64_t now_wall_ms) {
  int64_t limit = record.window.load(std::memory_order_acquire);
  for (;;) {
    int64_t next;
    if (limit == -1) {
      next = offset;
    } else {
      // The difference modulo 2^32, read as signed, tells forward from backward across the wrap:
      // limit 4294967290 and offset 10 give +16, so the limit becomes 4294967306. A repeated or
      // older offset gives zero or less and is refused.
      const auto diff = static_cast<int32_t>(offset - static_cast<uint32_t>(limit));
      if (diff <= 0) return false;
      next = limit + diff;
    }
    // A failed exchange reloads `limit`, so the step is worked out again and a grant overtaken by
    // a larger one returns false.
    if (record.window.compare_exchange_weak(limit, next, std::memory_order_acq_rel)) break;
  }
  record.last_grant_ms.store(now_wall_ms == 0 ? 1 : now_wall_ms, std::memory_order_release);
  // Comes after the window is raised, because woken senders check it straight away.
  record.grant.notify_waiters();
  return true;
}

}  // namespace qv::net
