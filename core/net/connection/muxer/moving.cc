#include "core/net/connection/muxer/moving.h"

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

}  // namespace qv::net
