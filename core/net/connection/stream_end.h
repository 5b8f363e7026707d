#pragma once
// How a stream's end is told. A stream ends finished (its sender sent all it
// meant to: a plain Close, the target's FIN) or aborted (bytes may be missing:
// a reset Close, a reset from the target, a stream cut here). A finished end
// is carried on as a FIN, an aborted one as a reset, never the other way.
//
// Once a stream's inbound direction has finished, the stream is out of the
// Muxer's stream table, and its token also goes when the closing grace runs
// out; a far end that drops the rest afterwards (a reset Close, or a second
// Close), or a cut here (close_stream), is told to the stream's watcher here
// instead.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/rt/cancel.h"
#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

enum class StreamEnd : uint8_t { Finished, Aborted };

namespace detail {

struct FarAbortTable {
  std::mutex mu;
  std::map<std::pair<const void*, uint32_t>, rt::CancellationToken> watched;
};

// Never destroyed: a watch can end in a task frame that the runtime's
// shutdown destroys after the program's statics are gone.
inline FarAbortTable& far_abort_table() {
  static FarAbortTable* t = new FarAbortTable;
  return *t;
}

}  // namespace detail

// Held by a bridge for as long as it serves the stream; `aborted()` is
// cancelled when the far end drops the stream or it is closed here.
class FarAbortWatch {
 public:
  FarAbortWatch(const Muxer& m, uint32_t stream_id) : key_(m.state.get(), stream_id) {
    auto& t = detail::far_abort_table();
    std::lock_guard lk(t.mu);
    t.watched.insert_or_assign(key_, token_);
  }
  ~FarAbortWatch() {
    auto& t = detail::far_abort_table();
    std::lock_guard lk(t.mu);
    auto it = t.watched.find(key_);
    if (it != t.watched.end() && it->second == token_) t.watched.erase(it);
  }
  FarAbortWatch(const FarAbortWatch&) = delete;
  FarAbortWatch& operator=(const FarAbortWatch&) = delete;

  const rt::CancellationToken& aborted() const { return token_; }

 private:
  std::pair<const void*, uint32_t> key_;
  rt::CancellationToken token_;
};

// The peer's Close was taken and every byte before it reached the stream's
// queue.
inline bool inbound_finished(const BacklogRecord& b) {
  return b.peer_closed.load(std::memory_order_acquire) != 0 && b.backlog_bytes.load(std::memory_order_acquire) == 0;
}

// Taken when a stream's consumer starts; once the stream's inbound queue has
// ended, tells whether it ended finished: the peer's Close was taken and
// every byte before it reached the queue. A stream cut in the Muxer (a reset
// Close, a cut leg, an overflowing backlog, an eviction) ends its queue
// without that.
class InboundEnd {
 public:
  InboundEnd(const Muxer& m, uint32_t stream_id) : m_(m), id_(stream_id) {
    auto b = m.streams->with_shared(stream_id, [](const StreamEntry& e) { return e.backlog; });
    if (b) backlog_ = *b;
  }
  bool finished() const {
    if (backlog_) return inbound_finished(*backlog_);
    // Finished before its consumer began: it waits out its closing grace.
    return m_.closing_streams->contains(id_);
  }

 private:
  Muxer m_;
  uint32_t id_;
  std::shared_ptr<BacklogRecord> backlog_;
};

// The far end dropped the stream, or it was closed here: its watcher, if
// any, hears of it.
inline void tell_far_abort(const Muxer& m, uint32_t stream_id) {
  auto& t = detail::far_abort_table();
  rt::CancellationToken token;
  {
    std::lock_guard lk(t.mu);
    auto it = t.watched.find({m.state.get(), stream_id});
    if (it == t.watched.end()) return;
    token = it->second;
  }
  token.cancel();
}

// The far end lost the whole session: every watcher of its streams hears of
// it (streams whose inbound direction finished are out of the Muxer's tables).
inline void tell_far_abort_all(const Muxer& m) {
  auto& t = detail::far_abort_table();
  std::vector<rt::CancellationToken> tokens;
  {
    std::lock_guard lk(t.mu);
    const void* key = m.state.get();
    for (auto it = t.watched.lower_bound({key, 0}); it != t.watched.end() && it->first.first == key; ++it) {
      tokens.push_back(it->second);
    }
  }
  for (auto& token : tokens) token.cancel();
}

}  // namespace qv::net
