/*
 * Queues frames per stream and serves them in turn, so one busy stream cannot hold up the rest. A
 * push enters a stream with nothing queued into the new ring, which dequeue serves before the
 * continuing one. A stream with frames left then goes to the back of the continuing ring, so its
 * id sits in exactly one ring.
 */
#include "core/net/connection/engine/fair_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qv::net {
namespace {

[[noreturn]] void invariant(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

void fair_queue_push(FairQueue& q, quvo::OutboundFrame frame) {
  auto [it, fresh] = q.streams_.try_emplace(frame.stream_id);
  if (fresh) q.new_ring_.push_back(frame.stream_id);
  it->second.push_back(std::move(frame));
  ++q.count_;
}

uint64_t fair_dequeue_budget(size_t streams, uint32_t min_rtt_ms) {
  if (streams > 1) return kFairPiece;
  // A 600 ms round trip gives 1 + 2 pieces, 49080 bytes; from 750 ms on it stays at four.
  return kFairPiece * (1 + std::min<uint64_t>(min_rtt_ms / 250, 3));
}

quvo::OutboundFrame fair_queue_dequeue(FairQueue& q, uint32_t min_rtt_ms) {
  const uint64_t budget = fair_dequeue_budget(q.streams_.size(), min_rtt_ms);
  std::deque<uint32_t>& ring = q.new_ring_.empty() ? q.continuing_ring_ : q.new_ring_;
  if (ring.empty()) invariant("fair data queue became empty during dequeue");
  const uint32_t id = ring.front();
  ring.pop_front();
  auto it = q.streams_.find(id);
  if (it == q.streams_.end() || it->second.empty()) invariant("fair queue front disappeared");
  auto& fifo = it->second;
  quvo::OutboundFrame out;
  quvo::OutboundFrame& front = fifo.front();
  if (front.frame_type == quvo::FrameType::Data && front.payload.size() > budget) {
    // The rest stays in front and still counts as one frame: at a budget of 16360, 40000 bytes
    // leave as 16360, 16360 and 7280.
    out = quvo::OutboundFrame{.stream_id = id, .frame_type = quvo::FrameType::Data,
                              .payload = front.payload.split_to(budget)};
  } else {
    out = std::move(front);
    fifo.pop_front();
    if (q.count_ > 0) --q.count_;
  }
  if (fifo.empty()) {
    // With its entry gone, the stream's next push is fresh again and rejoins the new ring.
    q.streams_.erase(it);
  } else {
    q.continuing_ring_.push_back(id);
  }
  return out;
}

std::vector<quvo::OutboundFrame> fair_queue_drain(FairQueue& q) {
  std::vector<quvo::OutboundFrame> out;
  for (auto* ring : {&q.new_ring_, &q.continuing_ring_}) {
    for (uint32_t id : *ring) {
      auto it = q.streams_.find(id);
      if (it == q.streams_.end()) continue;
      for (auto& f : it->second) out.push_back(std::move(f));
      q.streams_.erase(it);
    }
    ring->clear();
  }
  q.count_ = 0;
  return out;
}

}  // namespace qv::net
