#include "core/net/connection/muxer/streams.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/crypto/primitives.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/positions.h"
#include "core/net/connection/stream_end.h"
#include "tools/log/log.h"

namespace qv::net {
namespace {

constexpr std::string_view kTarget = "quillvane_core::net::connection::muxer::streams";

// Holds the closing table weakly: the grace never keeps a session's state
// alive, and a table that is gone has nothing left to remove.
asio::awaitable<void> stream_cleanup_task(rt::CancellationToken token, std::weak_ptr<ClosingTable> closing,
                                          uint32_t stream_id, rt::Millis grace) {
  co_await rt::select(rt::Biased, token.cancelled(), rt::sleep_for(grace));
  token.cancel();
  if (auto table = closing.lock()) table->remove(stream_id);
}

asio::awaitable<void> backlog_drainer_task(rt::CancellationToken token, std::shared_ptr<BacklogRecord> backlog,
                                           rt::Sender<Bytes> consumer, std::shared_ptr<StreamCounters> counters,
                                           Muxer m, uint32_t stream_id) {
  auto& dispatch = mux_dispatch_counters();
  for (;;) {
    auto woke = co_await rt::select(rt::Biased, token.cancelled(), backlog->notifier.notified());
    if (woke.index() == 0) co_return;
    if (m.session_stop.is_cancelled()) co_return;
    for (;;) {
      std::optional<Bytes> chunk;
      {
        std::lock_guard lock(backlog->mu);
        if (!backlog->chunks.empty()) {
          chunk.emplace(std::move(backlog->chunks.front()));
          backlog->chunks.pop_front();
        }
      }
      if (!chunk) break;
      const uint64_t len = chunk->size();
      auto sent = co_await consumer.send(std::move(*chunk));
      if (!sent) {
        QV_LOG(log::Level::Trace, kTarget, "backlog drainer: consumer channel closed, stopping",
               {"stream_id", stream_id});
        co_return;
      }
      // Subtracted only after the chunk reached the queue, so deliveries
      // racing with this one keep going behind it.
      backlog->backlog_bytes.fetch_sub(len, std::memory_order_acq_rel);
      backlog->last_progress.store(wall_ms(), std::memory_order_relaxed);
      counters->delivered_bytes.fetch_add(len, std::memory_order_relaxed);
      dispatch.ok.fetch_add(1, std::memory_order_relaxed);
    }
    if (backlog->peer_closed.load(std::memory_order_acquire) == 0 ||
        backlog->backlog_bytes.load(std::memory_order_acquire) != 0) {
      continue;
    }
    auto removed = m.streams->remove_if(stream_id, [&](const StreamEntry& e) { return e.backlog == backlog; });
    if (removed) {
      rt::CancellationToken stream_token = removed->token;
      m.closing_streams->insert_or_assign(stream_id, stream_token);
      removed.reset();
      // Only the peer's direction has ended: the other may still send, under
      // the stream's credit and on its leg, and its trace is not complete.
      // They all stay until the stream is released (close_stream).
      m.held->remove(stream_id);
      std::weak_ptr<ClosingTable> closing(std::shared_ptr<ClosingTable>(m.state, m.closing_streams));
      rt::spawn_detached(stream_cleanup_task(stream_token, std::move(closing), stream_id, m.timings->closing_grace));
    }
    co_return;
  }
}

// The backlog went past its hard limit: drop what it holds and close the
// stream the ordinary way.
void close_overflowing_stream(const Muxer& m, uint32_t stream_id, BacklogRecord& backlog) {
  std::deque<Bytes> dropped;
  {
    std::lock_guard lock(backlog.mu);
    dropped.swap(backlog.chunks);
  }
  uint64_t bytes = 0;
  for (const Bytes& b : dropped) bytes += b.size();
  backlog.backlog_bytes.fetch_sub(bytes, std::memory_order_acq_rel);
  mux_dispatch_counters().full_closed.fetch_add(1, std::memory_order_relaxed);
  QV_LOG(log::Level::Warn, kTarget, "Backlog over its hard limit — closing stream", {"stream_id", stream_id},
         {"budget", backlog.budget});
  close_stream(m, stream_id);
}

}  // namespace

rt::CancellationToken open_stream(const Muxer& m, uint32_t stream_id, rt::Sender<Bytes> consumer, uint64_t budget,
                                  StreamKind kind) {
  // An id opened again is a new stream, whatever became of the old one.
  m.moving_streams->cut.remove(stream_id);
  rt::CancellationToken token;
  auto counters = std::make_shared<StreamCounters>();
  const WallMs now = wall_now();
  auto backlog = std::make_shared<BacklogRecord>(budget, now);
  // Spawned under the session stop: the drainer ends with the session even
  // while it waits for a consumer that stopped reading.
  rt::spawn_detached(backlog_drainer_task(token, backlog, consumer, counters, internal_copy(m), stream_id),
                     m.session_stop);
  ensure_reaper(m);

  auto credit = std::make_shared<CreditRecord>();
  credit->last_grant_ms.store(now.ms(), std::memory_order_relaxed);
  credit->created_ms.store(now.ms(), std::memory_order_relaxed);
  auto old_credit = m.credits->insert_or_assign(stream_id, std::move(credit));
  old_credit.reset();

  auto replaced = m.streams->insert_or_assign(
      stream_id, StreamEntry{.consumer = std::move(consumer), .counters = counters, .token = token, .backlog = backlog, .kind = kind});
  // The replaced stream's drainer and tasks watch its token; left uncancelled
  // they would wait for ever.
  if (replaced) replaced->token.cancel();
  replaced.reset();

  flush_held_data(m, stream_id);
  flush_positioned(m, stream_id);
  return token;
}

rt::CancellationToken register_stream(const Muxer& m, uint32_t stream_id, rt::Sender<Bytes> consumer,
                                      StreamKind kind) {
  return open_stream(m, stream_id, std::move(consumer), kClientBacklogBudget, kind);
}

void close_stream(const Muxer& m, uint32_t stream_id) {
  if (auto sig = lookup_stream_close_signal(*m.close_signals, stream_id)) sig->close_now();
  auto writer = m.open_results->remove(stream_id);
  writer.reset();
  unregister_stream(*m.streams, *m.closing_streams, stream_id);
  end_stream_trace(m, stream_id);
  forget_positions(m, stream_id, false);
  // A stream whose peer had finished sending is out of the table: whoever
  // serves its other direction hears here that the stream is gone.
  tell_far_abort(m, stream_id);
}

void unregister_stream(StreamTable& streams, ClosingTable& closing_streams, uint32_t stream_id) {
  if (auto e = streams.remove(stream_id)) e->token.cancel();
  if (auto t = closing_streams.remove(stream_id)) t->cancel();
}

std::shared_ptr<CloseSignal> lookup_stream_close_signal(const CloseSignalTable& signals, uint32_t stream_id) {
  auto s = signals.get(stream_id);
  return s ? *s : nullptr;
}

uint8_t register_close_signal(CloseSignalTable& signals, uint32_t stream_id, uint32_t value,
                              std::span<const uint8_t> target, std::chrono::milliseconds max_age) {
  const MonoMs now = monotonic_now();
  const auto max_age_ms = static_cast<uint64_t>(max_age.count());
  auto stale = signals.retain([&](uint32_t, std::shared_ptr<CloseSignal>& sig) {
    std::lock_guard lock(sig->mu);
    return !(sig->closed_at && now.ms_since(*sig->closed_at) >= max_age_ms);
  });
  stale.clear();
  const uint8_t be[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                         static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  auto fresh = std::make_shared<CloseSignal>();
  fresh->target_digest = crypto::sha256({crypto::ByteView(be, 4), target});
  fresh->value = value;
  const auto digest = fresh->target_digest;
  return signals.upsert(
      stream_id, [&] { return fresh; },
      [&](std::shared_ptr<CloseSignal>& sig) -> uint8_t {
        if (sig == fresh) return 0;
        if (sig->target_digest != digest) return 4;
        switch (sig->state.load(std::memory_order_acquire)) {
          case CloseSignal::kOpened: return 2;
          case CloseSignal::kClosed: return 3;
          default: return 1;
        }
      });
}

void record_open_result(const OpenResultTable& results, uint32_t stream_id, uint8_t result) {
  auto writer = results.get(stream_id);
  if (!writer || !*writer) return;
  (*writer)->send_if_modified([&](uint8_t& v) {
    if (v != 0) return false;
    v = result;
    return true;
  });
}

bool has_control_stream(const StreamTable& streams) { return streams.contains(0); }

void start_stream_trace(const Muxer& m, uint32_t stream_id, bool is_udp, uint8_t family, bool strong_privacy) {
  auto counters = m.streams->with_shared(stream_id, [](const StreamEntry& e) { return e.counters; });
  auto credit = m.credits->get(stream_id);
  if (!counters || !credit) return;
  TraceRecord r;
  r.started = std::chrono::steady_clock::now();
  r.is_udp = is_udp;
  r.strong_privacy = strong_privacy;
  r.family = family;
  r.counters = *counters;
  r.credit = *credit;
  auto old = m.traces->insert_or_assign(stream_id, std::move(r));
  old.reset();
}

void end_stream_trace(const Muxer& m, uint32_t stream_id) {
  if (auto rec = m.traces->remove(stream_id)) {
    report_stream_trace(*m.session_id, stream_id, *rec, m.stream_legs->get(stream_id));
  }
  if (auto credit = m.credits->remove(stream_id)) {
    (*credit)->closed.store(true, std::memory_order_release);
    (*credit)->grant.notify_waiters();
  }
  m.stream_legs->remove(stream_id);
  m.udp_flow_legs->remove(stream_id);
  m.held->remove(stream_id);
}

std::chrono::milliseconds stream_stall_budget(std::chrono::milliseconds floor, std::chrono::milliseconds cap,
                                              uint32_t min_rtt_ms) {
  const std::chrono::milliseconds raw(8 * static_cast<int64_t>(min_rtt_ms));
  return std::min(std::max(raw, floor), cap);
}

std::string format_seconds(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

uint64_t push_backlog(BacklogRecord& backlog, Bytes chunk, uint64_t len) {
  const uint64_t before = backlog.backlog_bytes.fetch_add(len, std::memory_order_acq_rel);
  {
    std::lock_guard lock(backlog.mu);
    backlog.chunks.push_back(std::move(chunk));
  }
  backlog.notifier.notify_one();
  return before;
}

void deliver_stream_data(const Muxer& m, uint32_t stream_id, Bytes chunk) {
  auto& dispatch = mux_dispatch_counters();
  if (auto credit = m.traces->with_shared(stream_id, [](const TraceRecord& r) { return r.credit; }); credit && *credit) {
    uint64_t expected = 0;
    (*credit)->first_delivery_ms.compare_exchange_strong(expected, wall_ms_stored(), std::memory_order_relaxed);
  }
  const uint64_t len = chunk.size();
  enum class Outcome { Sent, Backlog, Closed };
  // The hot path works on the entry in place under its shard's read lock: a
  // copy would copy the consumer sender too, two more channel-lock round
  // trips per chunk. Nothing here waits or touches another table.
  std::shared_ptr<BacklogRecord> backlog;
  auto outcome = m.streams->with_shared(stream_id, [&](const StreamEntry& e) {
    if (e.backlog->backlog_bytes.load(std::memory_order_acquire) == 0) {
      auto r = e.consumer.try_send(std::move(chunk));
      if (r) {
        e.counters->delivered_bytes.fetch_add(len, std::memory_order_relaxed);
        e.backlog->last_progress.store(wall_ms(), std::memory_order_relaxed);
        return Outcome::Sent;
      }
      if (r.error().kind != rt::TrySendError::Full) return Outcome::Closed;
      chunk = std::move(r.error().value);
    }
    backlog = e.backlog;
    return Outcome::Backlog;
  });
  if (!outcome) {
    dispatch.no_stream.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (*outcome) {
    case Outcome::Sent:
      dispatch.ok.fetch_add(1, std::memory_order_relaxed);
      return;
    case Outcome::Closed:
      dispatch.recv_closed.fetch_add(1, std::memory_order_relaxed);
      return;
    case Outcome::Backlog:
      break;
  }
  // Behind the backlog (order is kept), or the queue was full.
  if (backlog->backlog_bytes.load(std::memory_order_acquire) + len > kBacklogHardLimitFactor * backlog->budget) {
    close_overflowing_stream(m, stream_id, *backlog);
    return;
  }
  const uint64_t before = push_backlog(*backlog, std::move(chunk), len);
  // Over its budget the backlog can stall: the reaper watches it from now.
  if (before <= backlog->budget && before + len > backlog->budget) m.reaper_kick->notify_one();
}

void flush_held_data(const Muxer& m, uint32_t stream_id) {
  auto held = m.held->remove(stream_id);
  if (!held) return;
  for (Bytes& c : held->chunks) deliver_stream_data(m, stream_id, std::move(c));
}

namespace {
constexpr uint64_t kResetBeforeOpenMs = 60'000;
constexpr size_t kResetsBeforeOpen = 4096;
}  // namespace

void note_reset_before_open(const Muxer& m, uint32_t stream_id) {
  auto& resets = *m.resets_before_open;
  const MonoMs now = monotonic_now();
  if (resets.size() >= kResetsBeforeOpen) {
    resets.retain([&](uint32_t, MonoMs& at) { return now.ms_since(at) < kResetBeforeOpenMs; });
    if (resets.size() >= kResetsBeforeOpen) return;
  }
  resets.insert_or_assign(stream_id, now);
}

bool take_reset_before_open(const Muxer& m, uint32_t stream_id) {
  if (m.resets_before_open->empty()) return false;
  auto at = m.resets_before_open->remove(stream_id);
  return at && monotonic_now().ms_since(*at) < kResetBeforeOpenMs;
}

bool reap_backlogs_once(const Muxer& m) {
  const MuxerTimings& t = *m.timings;
  const MonoMs mono = monotonic_now();
  const auto max_age = static_cast<uint64_t>(t.held_max_age.count());
  m.held->retain([&](uint32_t, HeldEntry& h) { return mono.ms_since(h.created) < max_age; });

  if (m.legs->empty() && m.streams->empty()) return false;
  const uint64_t now = wall_ms();
  const auto budget = stream_stall_budget(t.stall_floor, t.stall_cap, global_min_rtt());
  const auto budget_ms = static_cast<uint64_t>(budget.count());
  std::vector<uint32_t> stalled;
  m.streams->for_each([&](uint32_t id, const StreamEntry& e) {
    const BacklogRecord& b = *e.backlog;
    if (b.backlog_bytes.load(std::memory_order_acquire) > b.budget &&
        ms_since(now, b.last_progress.load(std::memory_order_relaxed)) >= budget_ms) {
      stalled.push_back(id);
    }
  });
  for (uint32_t id : stalled) {
    mux_dispatch_counters().full_closed.fetch_add(1, std::memory_order_relaxed);
    QV_LOG(log::Level::Warn, kTarget,
           fmt::format("Backlog reaper: over budget with no progress for {} — closing stream", format_seconds(budget)),
           {"stream_id", id});
    close_stream(m, id);
  }
  return true;
}

bool reaper_has_work(const Muxer& m) {
  if (!m.held->empty()) return true;
  bool over = false;
  m.streams->for_each([&](uint32_t, const StreamEntry& e) {
    over = over || e.backlog->backlog_bytes.load(std::memory_order_acquire) > e.backlog->budget;
  });
  return over;
}

asio::awaitable<void> backlog_reaper(Muxer m) {
  // Spawned under the session stop, so it also ends when the session does.
  std::optional<rt::Clock::time_point> idle_since;
  const rt::Millis tick = m.timings->reaper_tick;
  const rt::Millis idle_stop = m.timings->idle_stop;
  for (;;) {
    if (reaper_has_work(m)) {
      co_await rt::sleep_for(tick);
      if (reap_backlogs_once(m)) idle_since.reset();
      continue;
    }
    // Nothing can expire: no timer runs until data is held or a backlog
    // goes over its budget (both kick the reaper). The wait is still bounded
    // by the idle stop, so a Muxer left without legs and streams lets its
    // reaper go within two of them.
    const bool busy = !m.legs->empty() || !m.streams->empty();
    const auto now = rt::Clock::now();
    if (busy) {
      idle_since.reset();
    } else if (!idle_since) {
      idle_since = now;
    }
    if (!busy && now - *idle_since >= idle_stop) {
      m.reaper_running->store(false, std::memory_order_release);
      // A leg or stream that arrived meanwhile saw the reaper running and
      // did not start another: keep going for it.
      if ((!m.legs->empty() || !m.streams->empty()) &&
          !m.reaper_running->exchange(true, std::memory_order_acq_rel)) {
        idle_since.reset();
        continue;
      }
      QV_LOG(log::Level::Trace, kTarget, "Backlog reaper: muxer idle, stopping");
      co_return;
    }
    const auto wake_at = busy ? now + idle_stop : *idle_since + idle_stop;
    co_await rt::select(rt::Biased, m.reaper_kick->notified(), rt::sleep_until(wake_at));
  }
}

}  // namespace qv::net
