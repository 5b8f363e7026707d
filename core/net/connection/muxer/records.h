#pragma once
// The per-stream and per-leg records kept in a Muxer's tables.
//
// Times: plain fields hold WallMs / MonoMs (base/clock.h). Times that tasks
// update concurrently are atomic milliseconds, each commented with its clock
// ("wall ms" or "monotonic ms"; 0 = unset).

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/notify.h"
#include "base/rt/runtime.h"
#include "base/sharded_map.h"
#include "core/quvo/frame.h"

namespace qv::net {

// Byte counters of one stream.
struct StreamCounters {
  std::atomic<uint64_t> sent_bytes{0};
  std::atomic<uint64_t> delivered_bytes{0};
  // The leg reader that delivered the stream's last Data or Close (0: none).
  std::atomic<uint32_t> rx_reader{0};
  // Set when a leg reader broke while the stream was open: the departure of
  // that reader's leg (LegDeparture::left_seq, or the next one when it had
  // not left). Frames of the stream may have been lost unread there, so its
  // next turn on another reader is not taken (moving.h); 0: none.
  std::atomic<uint64_t> rx_lost_since{0};
};

// Received chunks waiting for room in the stream's consumer queue.
struct BacklogRecord {
  BacklogRecord(uint64_t budget_bytes, WallMs now) : budget(budget_bytes), last_progress(now.ms()) {}

  rt::Notify notifier;
  std::mutex mu;
  std::deque<Bytes> chunks;  // guarded by mu
  std::atomic<uint64_t> backlog_bytes{0};
  const uint64_t budget;
  std::atomic<uint64_t> last_progress;  // wall ms
  std::atomic<uint8_t> peer_closed{0};
};

// Flow-control state of one stream's outgoing Data.
struct CreditRecord {
  rt::Notify grant;  // notify_waiters() wakes every waiting sender
  std::atomic<int64_t> window{-1};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> last_grant_ms{0};      // wall ms
  std::atomic<uint64_t> created_ms{0};         // wall ms
  std::atomic<uint64_t> first_send_ms{0};      // wall ms
  std::atomic<uint64_t> first_delivery_ms{0};  // wall ms
  std::atomic<uint64_t> udp_sent{0};
  std::atomic<uint64_t> stall_ms_total{0};     // a span, not a time
  std::atomic<uint64_t> last_probe_ms{0};      // wall ms
  std::atomic<uint32_t> stalls{0};
  std::atomic<bool> closed{false};
};

// Outcome latch of a node-side CONNECT.
struct CloseSignal {
  enum : uint8_t { kPending = 0, kOpened = 1, kClosed = 2 };

  std::array<uint8_t, 32> target_digest{};
  uint32_t value = 0;
  std::mutex mu;
  std::optional<MonoMs> closed_at;  // guarded by mu
  std::atomic<uint8_t> state{kPending};

  // Moves the latch to closed and stamps the time.
  void close_now() {
    state.store(kClosed, std::memory_order_release);
    std::lock_guard lock(mu);
    closed_at = monotonic_now();
  }
};

// Which of the peer's heartbeat texts a stream takes as its own payloads.
// Heartbeats are control: on a stream that carries an application's or a
// target's bytes none of them is data.
enum class StreamKind : uint8_t {
  Data,   // client flows and the streams a node serves: none
  Open,   // opened to a peer that answers once: "QUVO-MESH2-READY", "PONG" or
          // "QUVO-MESH-EGRESS-EXHAUSTED", the first of them only; data after
  Probe,  // a probe's own stream: "PONG", "QUVO-MESH-ONION1-READY", "CAPS:..."
  Control,    // stream 0 of the peer's own set-up: every text left over
  Directory,  // a directory exchange's own stream: gossip replies, no texts
};

// The table entry of a registered stream.
struct StreamEntry {
  rt::Sender<Bytes> consumer;
  std::shared_ptr<StreamCounters> counters;
  rt::CancellationToken token;
  std::shared_ptr<BacklogRecord> backlog;
  StreamKind kind = StreamKind::Data;
};

// Data received for a stream that is not registered yet.
struct HeldEntry {
  std::deque<Bytes> chunks;
  uint64_t bytes = 0;
  MonoMs created{1};  // at least 1
};

// How one registration of a leg hands its streams on when it leaves the
// Muxer (moving.h).
struct LegDeparture {
  uint64_t mover = 0;              // set at registration, before the entry is visible
  std::atomic<bool> served{false}; // a serve phase will place its frames when it leaves
  std::atomic<bool> left{false};   // out of the Muxer, or on its way out
  std::atomic<uint64_t> left_seq{0};  // order of leaving among the Muxer's legs; 0 while registered
  std::mutex mu;
  bool settled = false;            // guarded by mu: its frames are placed, it moves nothing more
};

// Statistics of one leg, shared by its reader, writer, the send path and the
// diagnostics. Each registration has its own, so they also tell a
// registration apart from a later one under the same id.
struct LegStats {
  explicit LegStats(WallMs created_at) : created(created_at) {}

  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<uint64_t> rx_bytes{0};
  const WallMs created;
  std::atomic<uint64_t> queued_bytes{0};
  std::atomic<uint64_t> queued_since{0};  // monotonic ms
  std::atomic<uint64_t> second_queued{0};
  std::atomic<uint64_t> tcp_unacked_bytes{0};
  std::atomic<uint64_t> rate{0};
  std::atomic<uint64_t> recent_event{0};    // monotonic ms
  std::atomic<uint64_t> last_heartbeat{0};  // monotonic ms
  std::atomic<uint32_t> rtt_ms{0};
  std::atomic<uint32_t> tcp_retrans{0};
  LegDeparture departure;
};

using LegSender = rt::Sender<quvo::OutboundFrame>;
using LegReceiver = rt::Receiver<quvo::OutboundFrame>;

inline constexpr uint32_t kDatagramLegId = 0xFFFFFFFF;

// A registered leg: copying it copies both senders (each copy keeps its queue
// open) and shares the statistics.
struct LegEntry {
  LegSender control;
  LegSender data;
  std::shared_ptr<LegStats> stats;
  uint64_t tag = 0;
  uint32_t leg_id = 0;
  // The runtime worker that registered the leg, where its writer runs; -1
  // when registered off the runtime.
  int worker = -1;
};

// A leaving registration that holds frames of a stream.
struct MoveHolder {
  uint64_t mover = 0;      // LegDeparture::mover
  uint64_t departure = 0;  // LegDeparture::left_seq when it took the stream
};

// A stream whose frames leaving legs still hold (moving.h).
struct MoveLatch {
  rt::CancellationToken placed;     // cancelled once the last mover has placed the stream's frames
  std::vector<MoveHolder> movers;   // the leaving registrations that hold some of its frames
  rt::CancellationToken dropped;    // cancelled, and replaced, whenever one of them lets go
  bool holds(uint64_t mover) const {
    for (const auto& h : movers) {
      if (h.mover == mover) return true;
    }
    return false;
  }
};

// How far a leg reader's connection has been read (moving.h).
struct ReaderReadOut {
  rt::CancellationToken done;  // cancelled once the connection gives no more frames
  std::mutex mu;
  bool whole = false;          // guarded by mu, set before `done`: read to the peer's end, nothing lost
  std::vector<uint32_t> held;  // guarded by mu: streams whose frames wait here for their turn
};

// A leg reader that has not ended yet (moving.h).
struct LiveReader {
  rt::CancellationToken ended;             // cancelled when it ends (a child of `broken`)
  std::shared_ptr<const LegStats> leg;     // the registration it reads for; may be none
  // Cancelled when the connection will not be read to its end, or was given
  // up on: what it did not deliver may be lost.
  rt::CancellationToken broken;
  std::shared_ptr<ReaderReadOut> read_out;
};

struct MovingStreams {
  ShardedMap<MoveLatch> streams;
  std::atomic<uint64_t> count{0};  // entries of `streams`; 0 skips every lookup
  std::atomic<uint64_t> next_mover{1};
  std::atomic<uint64_t> next_departure{1};
  ShardedMap<LiveReader> live_readers;
  std::atomic<uint32_t> next_reader{1};
  // Streams cut because their order was lost; their Data is never sent
  // again, so no byte behind the hole reaches the peer before the reset.
  ShardedMap<uint8_t> cut;
};

// How deliveries to streams ended, process-wide.
struct MuxDispatchCounters {
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> no_stream{0};
  std::atomic<uint64_t> full_closed{0};
  std::atomic<uint64_t> recv_closed{0};
  // Heartbeat texts that no stream takes (see StreamKind).
  std::atomic<uint64_t> heartbeat_dropped{0};
};

MuxDispatchCounters& mux_dispatch_counters();

}  // namespace qv::net
