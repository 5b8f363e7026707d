#pragma once
// The streams whose frames one half of a leg connection (its reader or its
// writer) carried.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/quvo/frame.h"

namespace qv::net {

class TouchedStreams {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether a stream is still open on this side.
  using IsOpen = std::function<bool(uint32_t)>;
  // A closed stream is forgotten once its last frame here is this old: no
  // live connection holds bytes that long (the health check and the write
  // deadline end it well before), and a leg that lives for days must not
  // keep every stream it ever carried.
  // A stream whose only frame here was its CONNECT counts for this long too:
  // by then the CONNECT has arrived, and a flow whose data goes another way
  // (a UDP flow on the datagram leg) is not cut for a connection it no
  // longer uses.
  static constexpr std::chrono::seconds kKeepClosed{60};

  explicit TouchedStreams(IsOpen is_open = {}) : is_open_(std::move(is_open)) {}

  // A stream's CONNECT, data and Closes count; control texts and stream 0
  // do not. A CONNECT lost with the connection leaves the far end without
  // the stream while its next frames may come on another leg, and one read
  // here may have been overtaken by the opener's reset on another leg.
  static bool counts(uint32_t stream_id, quvo::FrameType type) {
    return stream_id != 0 &&
           (quvo::opens_stream(type) || type == quvo::FrameType::Data || type == quvo::FrameType::UdpData ||
            type == quvo::FrameType::Close || type == quvo::FrameType::PosData || type == quvo::FrameType::PosClose);
  }
  void note(uint32_t stream_id, quvo::FrameType type) {
    if (counts(stream_id, type)) note_at(stream_id, type, Clock::now());
  }
  void note(uint32_t stream_id, quvo::FrameType type, Clock::time_point now) {
    if (counts(stream_id, type)) note_at(stream_id, type, now);
  }
  std::vector<uint32_t> ids(Clock::time_point now = Clock::now()) const {
    std::lock_guard lock(mu_);
    std::vector<uint32_t> out;
    out.reserve(last_.size());
    for (const auto& [id, e] : last_) {
      if (!(e.opening_only && now - e.at >= kKeepClosed)) out.push_back(id);
    }
    return out;
  }

 private:
  static constexpr size_t kPruneFloor = 1024;

  struct Entry {
    Clock::time_point at;
    bool opening_only = false;  // nothing of the stream but its CONNECT
  };

  void note_at(uint32_t stream_id, quvo::FrameType type, Clock::time_point now) {
    const bool opening = quvo::opens_stream(type);
    std::lock_guard lock(mu_);
    auto [it, fresh] = last_.try_emplace(stream_id, Entry{now, opening});
    if (!fresh) it->second = Entry{now, it->second.opening_only && opening};
    if (last_.size() >= prune_at_) prune(now);
  }

  void prune(Clock::time_point now) {
    std::erase_if(last_, [&](const auto& kv) {
      return now - kv.second.at >= kKeepClosed && (kv.second.opening_only || !(is_open_ && is_open_(kv.first)));
    });
    prune_at_ = std::max(kPruneFloor, last_.size() * 2);
  }

  IsOpen is_open_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, Entry> last_;
  size_t prune_at_ = kPruneFloor;
};

}  // namespace qv::net
