#include "core/net/connection/muxer/moving.h"

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/muxer/legs.h"

namespace qv::net {

uint64_t new_mover(const Muxer& m) { return m.moving_streams->next_mover.fetch_add(1, std::memory_order_relaxed); }

void depart_leg(const Muxer& m, uint32_t leg_id) {
  const uint64_t mover = leg_mover(leg_id);
  for (auto& [stream_id, leg] : m.stream_legs->entries()) {
    if (leg == leg_id) mark_stream_moving(m, stream_id, mover);
  }
  force_remove_tcp_leg(m, leg_id);
}

void mark_stream_moving(const Muxer& m, uint32_t stream_id, uint64_t mover) {
  MovingStreams& ms = *m.moving_streams;
  if (ms.streams.insert(stream_id, MoveLatch{rt::CancellationToken(), mover})) {
    ms.count.fetch_add(1, std::memory_order_acq_rel);
  }
}

void release_moving_stream(const Muxer& m, uint32_t stream_id, uint64_t mover) {
  MovingStreams& ms = *m.moving_streams;
  auto removed = ms.streams.remove_if(stream_id, [&](const MoveLatch& l) { return l.mover == mover; });
  if (!removed) return;
  ms.count.fetch_sub(1, std::memory_order_acq_rel);
  removed->placed.cancel();
}

void release_mover(const Muxer& m, uint64_t mover) {
  MovingStreams& ms = *m.moving_streams;
  auto removed = ms.streams.retain([&](uint32_t, const MoveLatch& l) { return l.mover != mover; });
  ms.count.fetch_sub(removed.size(), std::memory_order_acq_rel);
  for (auto& [id, latch] : removed) latch.placed.cancel();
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

uint32_t register_reader(const Muxer& m) {
  MovingStreams& ms = *m.moving_streams;
  for (;;) {
    const uint32_t id = ms.next_reader.fetch_add(1, std::memory_order_relaxed);
    if (id != 0 && ms.live_readers.insert(id, rt::CancellationToken())) return id;
  }
}

void unregister_reader(const Muxer& m, uint32_t reader) {
  if (auto t = m.moving_streams->live_readers.remove(reader)) t->cancel();
}

bool is_reader_live(const Muxer& m, uint32_t reader) { return m.moving_streams->live_readers.contains(reader); }

asio::awaitable<void> take_stream_turn(const Muxer& m, uint32_t stream_id, uint32_t reader, rt::Millis limit) {
  auto counters = m.streams->with_shared(stream_id, [](const StreamEntry& e) { return e.counters; });
  if (!counters || !*counters) co_return;
  std::atomic<uint32_t>& owner = (*counters)->rx_reader;
  const auto until = rt::Clock::now() + limit;
  for (;;) {
    uint32_t prev = owner.load(std::memory_order_acquire);
    if (prev == reader) co_return;
    if (prev != 0) {
      if (auto ended = m.moving_streams->live_readers.get(prev)) {
        const auto now = rt::Clock::now();
        if (now < until) {
          auto waiting = ended->cancelled();
          auto left = std::chrono::duration_cast<rt::Millis>(until - now) + rt::Millis(1);
          (void)co_await rt::timeout(left, std::move(waiting));
        }
        // A connection that outlives the limit is given up on once, so the
        // streams behind it do not each wait the limit again.
        if (rt::Clock::now() >= until) unregister_reader(m, prev);
      }
    }
    // Another reader may have taken the stream meanwhile: its turn first.
    if (owner.compare_exchange_strong(prev, reader, std::memory_order_acq_rel)) co_return;
    if (rt::Clock::now() >= until) {
      owner.store(reader, std::memory_order_release);
      co_return;
    }
  }
}

}  // namespace qv::net
