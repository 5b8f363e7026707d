#include "core/net/connection/muxer/moving.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/positions.h"
#include "core/net/connection/muxer/streams.h"

namespace qv::net {

void assign_mover(const Muxer& m, LegStats& reg) {
  reg.departure.mover = m.moving_streams->next_mover.fetch_add(1, std::memory_order_relaxed);
}

void serve_departure(LegStats& reg) { reg.departure.served.store(true, std::memory_order_seq_cst); }

void mark_leg_streams_moving(const Muxer& m, uint32_t leg_id, LegStats& reg) {
  uint64_t unset = 0;
  reg.departure.left_seq.compare_exchange_strong(
      unset, m.moving_streams->next_departure.fetch_add(1, std::memory_order_relaxed), std::memory_order_seq_cst);
  reg.departure.left.store(true, std::memory_order_seq_cst);
  for (auto& [stream_id, leg] : m.stream_legs->entries()) {
    if (leg == leg_id) mark_stream_moving(m, stream_id, reg);
  }
}

void mark_stream_moving(const Muxer& m, uint32_t stream_id, LegStats& reg) {
  MovingStreams& ms = *m.moving_streams;
  // Stream 0 carries the session's control texts, which keep no order.
  if (stream_id == 0) return;
  LegDeparture& d = reg.departure;
  // Under the registration's lock, so a mark never lands after its settling.
  if (!d.served.load(std::memory_order_seq_cst)) return;
  std::lock_guard lock(d.mu);
  if (d.settled) return;
  ms.streams.upsert(
      stream_id,
      [&] {
        // Counted before the latch is visible: a zero count skips the lookups.
        ms.count.fetch_add(1, std::memory_order_acq_rel);
        return MoveLatch{rt::CancellationToken(), {}, rt::CancellationToken()};
      },
      [&](MoveLatch& l) {
        if (!l.holds(d.mover)) l.movers.push_back(MoveHolder{d.mover, d.left_seq.load(std::memory_order_seq_cst)});
      });
}

void note_placed(const Muxer& m, uint32_t stream_id, const LegEntry& leg) {
  if (!leg.stats) return;
  if (leg.stats->departure.left.load(std::memory_order_seq_cst)) mark_stream_moving(m, stream_id, *leg.stats);
}

namespace {

// Drops `mover` from the stream's holders; the stream moves on with the last.
void drop_holder(MovingStreams& ms, uint32_t stream_id, uint64_t mover) {
  bool last = false;
  std::optional<rt::CancellationToken> dropped;
  ms.streams.with(stream_id, [&](MoveLatch& l) {
    auto it = std::find_if(l.movers.begin(), l.movers.end(), [&](const MoveHolder& h) { return h.mover == mover; });
    if (it == l.movers.end()) return;
    l.movers.erase(it);
    last = l.movers.empty();
    dropped = std::exchange(l.dropped, rt::CancellationToken());
  });
  if (dropped) dropped->cancel();
  if (!last) return;
  // A mover that marked the stream meanwhile keeps it.
  auto removed = ms.streams.remove_if(stream_id, [](const MoveLatch& l) { return l.movers.empty(); });
  if (!removed) return;
  ms.count.fetch_sub(1, std::memory_order_acq_rel);
  removed->placed.cancel();
}

}  // namespace

void release_moving_stream(const Muxer& m, uint32_t stream_id, const LegStats& reg) {
  drop_holder(*m.moving_streams, stream_id, reg.departure.mover);
}

void settle_leg(const Muxer& m, LegStats& reg) {
  LegDeparture& d = reg.departure;
  {
    std::lock_guard lock(d.mu);
    if (d.settled) return;
    d.settled = true;
  }
  MovingStreams& ms = *m.moving_streams;
  std::vector<uint32_t> held;
  ms.streams.for_each([&](uint32_t id, const MoveLatch& l) {
    if (l.holds(d.mover)) held.push_back(id);
  });
  for (uint32_t id : held) drop_holder(ms, id, d.mover);
}

bool is_stream_moving(const Muxer& m, uint32_t stream_id) {
  const MovingStreams& ms = *m.moving_streams;
  if (ms.count.load(std::memory_order_acquire) == 0) return false;
  return ms.streams.contains(stream_id);
}

asio::awaitable<void> wait_stream_placed(const Muxer& m, uint32_t stream_id) {
  for (;;) {
    const MovingStreams& ms = *m.moving_streams;
    if (ms.count.load(std::memory_order_acquire) == 0) co_return;
    auto latch = ms.streams.get(stream_id);
    if (!latch) co_return;
    co_await latch->placed.cancelled();
  }
}

asio::awaitable<void> wait_later_holders(const Muxer& m, uint32_t stream_id, const LegStats& reg) {
  const uint64_t mine = reg.departure.left_seq.load(std::memory_order_seq_cst);
  if (mine == 0) co_return;
  for (;;) {
    const MovingStreams& ms = *m.moving_streams;
    if (ms.count.load(std::memory_order_acquire) == 0) co_return;
    std::optional<rt::CancellationToken> wake;
    ms.streams.with_shared(stream_id, [&](const MoveLatch& l) {
      for (const auto& h : l.movers) {
        if (h.departure > mine) wake = l.dropped;
      }
    });
    if (!wake) co_return;
    co_await wake->cancelled();
  }
}

namespace {

uint64_t draining_since(const LiveReader& r) {
  return r.leg ? r.leg->departure.left_seq.load(std::memory_order_seq_cst) : 0;
}

// The reader's draining_since; 0 while its leg is in, or once it has ended.
uint64_t own_draining_since(const Muxer& m, uint32_t reader) {
  auto me = m.moving_streams->live_readers.get(reader);
  return me ? draining_since(*me) : 0;
}

}  // namespace

uint32_t register_reader(const Muxer& m, std::shared_ptr<const LegStats> leg) {
  MovingStreams& ms = *m.moving_streams;
  for (;;) {
    const uint32_t id = ms.next_reader.fetch_add(1, std::memory_order_relaxed);
    rt::CancellationToken broken;
    if (id != 0 && ms.live_readers.insert(id, LiveReader{broken.child(), leg, broken,
                                                         std::make_shared<ReaderReadOut>()})) {
      return id;
    }
  }
}

bool is_stream_cut(const Muxer& m, uint32_t stream_id) { return m.moving_streams->cut.contains(stream_id); }

void cut_unordered_stream(const Muxer& m, uint32_t stream_id) {
  if (stream_id == 0 || !m.moving_streams->cut.insert(stream_id, 1)) return;
  close_stream(m, stream_id);
  reset_at_peer(m, stream_id);
}

void reset_at_peer(const Muxer& m, uint32_t stream_id) {
  // A reader's registration is released from its frame's destructor too,
  // which the runtime's shutdown runs: nothing may be started then.
  if (m.session_stop.is_cancelled() || rt::detail::runtime_stopping()) return;
  // The peer's end would wait for ever; when no leg is left (a reset) the
  // reset goes once one is there, and the session's end drops it.
  rt::spawn_detached(
      [](Muxer m, uint32_t id) -> asio::awaitable<void> {
        for (;;) {
          if (!load_leg_snapshot(*m.active_legs)->empty()) {
            auto sending = send_frame(m, Bytes::copy_from(kStreamResetText), id, quvo::FrameType::Close);
            if (co_await std::move(sending)) co_return;
          }
          co_await rt::sleep_for(m.timings->reaper_tick / 10);
        }
      }(internal_copy(m), stream_id),
      m.session_stop);
}

void unregister_reader(const Muxer& m, uint32_t reader, ReaderEnd end) {
  MovingStreams& ms = *m.moving_streams;
  if (end != ReaderEnd::AtPeerEnd) {
    if (auto r = ms.live_readers.get(reader)) {
      // Still live, so no other reader takes its streams meanwhile; those
      // waiting for it wake and cut their own.
      r->broken.cancel();
      // Every open stream is marked too: one whose frames on the connection
      // were all lost unread never named this reader, and its next frames,
      // on another connection, may come when this reader is long gone. Not
      // when our end never went out: the peer then cuts what it wrote here.
      const bool mark = end == ReaderEnd::Broken;
      uint64_t since = draining_since(*r);
      if (since == 0) since = ms.next_departure.load(std::memory_order_seq_cst);
      std::vector<uint32_t> held;
      for (auto& [id, e] : m.streams->entries()) {
        if (!e.counters) continue;
        if (e.counters->rx_reader.load(std::memory_order_acquire) == reader) held.push_back(id);
        if (!mark) continue;
        uint64_t cur = e.counters->rx_lost_since.load(std::memory_order_acquire);
        while ((cur == 0 || since < cur) &&
               !e.counters->rx_lost_since.compare_exchange_weak(cur, since, std::memory_order_acq_rel)) {
        }
      }
      std::erase_if(held, [&](uint32_t id) { return loss_is_covered(m, id); });
      for (uint32_t id : held) cut_unordered_stream(m, id);
    }
  }
  note_read_out(m, reader, end == ReaderEnd::AtPeerEnd);
  if (auto r = ms.live_readers.remove(reader)) r->ended.cancel();
}

bool is_reader_live(const Muxer& m, uint32_t reader) { return m.moving_streams->live_readers.contains(reader); }

void note_read_out(const Muxer& m, uint32_t reader, bool whole) {
  auto r = m.moving_streams->live_readers.get(reader);
  if (!r) return;
  {
    std::lock_guard lock(r->read_out->mu);
    if (r->read_out->done.is_cancelled()) return;
    r->read_out->whole = whole;
  }
  r->read_out->done.cancel();
}

void note_turn_held(const Muxer& m, uint32_t reader, uint32_t stream_id, bool held) {
  auto r = m.moving_streams->live_readers.get(reader);
  if (!r) return;
  std::lock_guard lock(r->read_out->mu);
  auto& v = r->read_out->held;
  if (held) {
    v.push_back(stream_id);
  } else if (auto it = std::find(v.begin(), v.end(), stream_id); it != v.end()) {
    *it = v.back();
    v.pop_back();
  }
}

namespace {

struct Blocker {
  uint32_t id;
  rt::CancellationToken ended;
  rt::CancellationToken broken;
};

// A live reader that `reader` must let finish before it takes a stream whose
// owner is `owner`: the owner itself, else a reader whose leg left the Muxer
// before this reader's own (any that left, while this one's leg is still
// in). None when the turn is free. `own_since`: the reader's own
// draining_since (own_draining_since), 0 while its leg is in.
std::optional<Blocker> turn_blocker(const Muxer& m, uint32_t owner, uint32_t reader, uint64_t own_since) {
  const MovingStreams& ms = *m.moving_streams;
  if (owner != 0 && owner != reader) {
    if (auto o = ms.live_readers.get(owner)) return Blocker{owner, o->ended, o->broken};
  }
  const uint64_t own = own_since != 0 ? own_since : UINT64_MAX;
  std::optional<Blocker> out;
  ms.live_readers.for_each([&](uint32_t id, const LiveReader& r) {
    if (out || id == reader) return;
    const uint64_t s = draining_since(r);
    if (s != 0 && s < own) out = Blocker{id, r.ended, r.broken};
  });
  return out;
}

// Whether a reader that broke while the stream was open lies between the
// stream's earlier frames and the reader whose draining_since is
// `own_since`: a reader whose leg left this Muxer before that reader's own
// did (any that left, while its own is still in).
bool lost_behind(const StreamCounters& c, uint64_t own_since) {
  const uint64_t lost = c.rx_lost_since.load(std::memory_order_acquire);
  if (lost == 0) return false;
  return lost < (own_since != 0 ? own_since : UINT64_MAX);
}

enum class LaterLeavers { Clear, Wait, Cut };

// For a reader whose leg has left: the readers whose legs left after its
// own (moving.h). Wait: one still gives frames (`wait` names it). Cut: one
// holds frames of the stream back for their turn, or lost some. The stream's
// owner is the turn's blocker, not one of these.
LaterLeavers later_leavers(const Muxer& m, uint32_t stream_id, uint32_t reader, uint32_t owner, uint64_t own_since,
                           std::shared_ptr<ReaderReadOut>* wait) {
  const MovingStreams& ms = *m.moving_streams;
  if (own_since == 0) return LaterLeavers::Clear;
  LaterLeavers out = LaterLeavers::Clear;
  ms.live_readers.for_each([&](uint32_t id, const LiveReader& r) {
    if (out == LaterLeavers::Cut || id == reader || id == owner) return;
    if (draining_since(r) <= own_since) return;
    if (!r.read_out->done.is_cancelled()) {
      if (out == LaterLeavers::Clear) {
        out = LaterLeavers::Wait;
        *wait = r.read_out;
      }
      return;
    }
    std::lock_guard lock(r.read_out->mu);
    if (!r.read_out->whole ||
        std::find(r.read_out->held.begin(), r.read_out->held.end(), stream_id) != r.read_out->held.end()) {
      out = LaterLeavers::Cut;
    }
  });
  return out;
}

}  // namespace

bool try_take_stream_turn(const Muxer& m, uint32_t stream_id, uint32_t reader) {
  auto counters = m.streams->with_shared(stream_id, [](const StreamEntry& e) { return e.counters; });
  // Looked up once: the checks below run for every frame that finds its
  // stream's turn elsewhere.
  const uint64_t own_since = own_draining_since(m, reader);
  // Not open here (yet): its CONNECT may still be unread on a connection
  // that left before this reader's own, and it waits for those as an open
  // stream's frames do.
  if (!counters || !*counters) {
    if (is_stream_cut(m, stream_id)) return true;
    std::shared_ptr<ReaderReadOut> unused;
    return !turn_blocker(m, 0, reader, own_since) &&
           later_leavers(m, stream_id, reader, 0, own_since, &unused) == LaterLeavers::Clear;
  }
  std::atomic<uint32_t>& owner = (*counters)->rx_reader;
  uint32_t prev = owner.load(std::memory_order_acquire);
  for (;;) {
    if (prev == reader) return true;
    if (turn_blocker(m, prev, reader, own_since)) return false;
    // take_stream_turn tells the stream is to be cut.
    if (lost_behind(**counters, own_since)) return false;
    std::shared_ptr<ReaderReadOut> unused;
    if (later_leavers(m, stream_id, reader, prev, own_since, &unused) != LaterLeavers::Clear) return false;
    if (owner.compare_exchange_weak(prev, reader, std::memory_order_acq_rel)) return true;
  }
}

asio::awaitable<bool> take_stream_turn(const Muxer& m, uint32_t stream_id, uint32_t reader, rt::Millis limit) {
  const auto until = rt::Clock::now() + limit;
  for (;;) {
    // Cut meanwhile (by a reader it waited for): its frames are dropped.
    if (is_stream_cut(m, stream_id)) co_return false;
    // Looked up again after every wait: a stream not open yet may have been
    // opened by the reader it waited for.
    auto counters = m.streams->with_shared(stream_id, [](const StreamEntry& e) { return e.counters; });
    const bool open = counters && *counters;
    uint32_t prev = open ? (*counters)->rx_reader.load(std::memory_order_acquire) : 0;
    if (open && prev == reader) co_return true;
    const uint64_t own_since = own_draining_since(m, reader);
    if (auto blocker = turn_blocker(m, prev, reader, own_since)) {
      // What it did not read may hold the stream's next bytes.
      if (blocker->broken.is_cancelled()) co_return false;
      const auto now = rt::Clock::now();
      if (now < until) {
        auto waiting = blocker->ended.cancelled();
        auto left = std::chrono::duration_cast<rt::Millis>(until - now) + rt::Millis(1);
        (void)co_await rt::timeout(left, std::move(waiting));
      }
      if (blocker->broken.is_cancelled()) co_return false;
      if (!blocker->ended.is_cancelled() && rt::Clock::now() >= until) {
        // A connection that outlives the limit is given up on once: the
        // streams behind it are cut at once rather than each after the limit.
        blocker->broken.cancel();
        co_return false;
      }
      continue;
    }
    std::shared_ptr<ReaderReadOut> later;
    switch (later_leavers(m, stream_id, reader, prev, own_since, &later)) {
      case LaterLeavers::Cut: co_return false;
      case LaterLeavers::Wait: {
        // Only its reading is waited for: its deliveries may wait for this
        // reader's end.
        const auto now = rt::Clock::now();
        if (now >= until) co_return false;
        auto left = std::chrono::duration_cast<rt::Millis>(until - now) + rt::Millis(1);
        (void)co_await rt::timeout(left, later->done.cancelled());
        continue;
      }
      case LaterLeavers::Clear: break;
    }
    // Still not open: nothing of it is left to wait for (what comes is
    // dropped as for any stream gone here).
    if (!open) co_return true;
    // What a broken connection took with it may lie before this reader's
    // frames of the stream.
    if (lost_behind(**counters, own_since)) co_return false;
    // Another reader may have taken the stream meanwhile: its turn first.
    if ((*counters)->rx_reader.compare_exchange_strong(prev, reader, std::memory_order_acq_rel)) co_return true;
  }
}

}  // namespace qv::net
