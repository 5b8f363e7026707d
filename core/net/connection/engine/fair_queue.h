#pragma once
// Stream data of one leg waiting to be written, served one piece per stream
// in turn.

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/quvo/frame.h"

namespace qv::net {

inline constexpr uint64_t kFairPiece = 16'360;

class FairQueue {
 public:
  explicit FairQueue(uint64_t bound) : bound_(bound == 0 ? 1 : bound) {}

  uint64_t count() const { return count_; }
  uint64_t bound() const { return bound_; }
  size_t stream_count() const { return streams_.size(); }
  bool has_stream(uint32_t stream_id) const { return streams_.contains(stream_id); }

 private:
  friend void fair_queue_push(FairQueue&, quvo::OutboundFrame);
  friend quvo::OutboundFrame fair_queue_dequeue(FairQueue&, uint32_t);
  friend std::vector<quvo::OutboundFrame> fair_queue_drain(FairQueue&);

  std::unordered_map<uint32_t, std::deque<quvo::OutboundFrame>> streams_;
  std::deque<uint32_t> new_ring_;
  std::deque<uint32_t> continuing_ring_;
  uint64_t count_ = 0;
  uint64_t bound_;
};

void fair_queue_push(FairQueue& q, quvo::OutboundFrame frame);
// The next piece; the queue must not be empty. A lone stream gets larger
// pieces on long round trips.
quvo::OutboundFrame fair_queue_dequeue(FairQueue& q, uint32_t min_rtt_ms);
// Every frame, new ring first, each stream's in order; empties the queue.
std::vector<quvo::OutboundFrame> fair_queue_drain(FairQueue& q);
uint64_t fair_dequeue_budget(size_t streams, uint32_t min_rtt_ms);

}  // namespace qv::net
