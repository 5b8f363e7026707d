#pragma once
// The shared state of one tunnel session. A Muxer is a bundle of shared
// references: copies are cheap and every copy sees the same tables.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/rt/cancel.h"
#include "base/rt/notify.h"
#include "base/rt/timings.h"
#include "base/rt/watch.h"
#include "base/sharded_map.h"
#include "base/snapshot.h"
#include "core/net/connection/muxer/datagram_timings.h"
#include "core/net/connection/muxer/records.h"
#include "core/net/connection/muxer/send_timings.h"
#include "core/net/error/tunnel_error.h"
#include "core/net/observability/trace.h"
#include "core/quvo/frame.h"

namespace qv::net {

// Long waits of a Muxer's own tasks; tests pass milliseconds.
struct MuxerTimings {
  rt::Millis reaper_tick{500};          // pause between backlog reaper passes
  rt::Millis idle_stop{120'000};        // reaper ends after this long without legs and streams
  rt::Millis held_max_age{2'000};       // early data older than this is pruned
  rt::Millis closing_grace{30'000};     // a finished stream's token outlives it this long
  rt::Millis stall_floor{5'000};        // lower bound of the stream stall budget
  rt::Millis stall_cap{60'000};         // upper bound of the stream stall budget
  SendTimings send{};                   // waits of the send path
  DatagramTimings datagram{};           // the datagram leg's probe, keep-alive and supervisor
};

// Writer of a stream's open-result cell: 0 none, 1 opened, 2 closed, 3 rejected.
using OpenResultWriter = std::shared_ptr<rt::WatchSender<uint8_t>>;

// Set up and owned by the datagram leg code.
struct DatagramLegContext;
// Streams whose frames a dead leg is handing to other legs (moving.h).
struct MovingStreams;

struct DatagramSenderSlot {
  std::mutex mu;
  bool present = false;
  std::array<uint8_t, 16> token{};
};

struct DatagramQueue {
  std::mutex mu;
  std::deque<std::shared_ptr<DatagramLegContext>> contexts;  // newest first, at most 4
};

// The node's egress policy (policy_gate.h); empty when none is in force.
struct EgressPolicy;
struct EgressPolicySlot {
  std::shared_mutex mu;
  std::shared_ptr<const EgressPolicy> policy;
};

// A text naming the reverse-egress connector a node should prefer.
struct ConnectorHintSlot {
  std::mutex mu;
  std::optional<std::string> hint;
};

struct DatagramState {
  std::mutex mu;
  std::optional<rt::CancellationToken> token;
};

// Held only by the copies of a Muxer that its users keep (never by the
// Muxer's own reaper and drainers): when the last of them lets go, the
// session stop is cancelled and the Muxer's own tasks end and free it.
struct MuxerLife {
  explicit MuxerLife(rt::CancellationToken t) : session_stop(std::move(t)) {}
  MuxerLife(const MuxerLife&) = delete;
  MuxerLife& operator=(const MuxerLife&) = delete;
  ~MuxerLife() { session_stop.cancel(); }
  rt::CancellationToken session_stop;
};

// The leg-generation token, replaced as a whole by a reset.
struct TokenHolder {
  explicit TokenHolder(rt::CancellationToken t) : token(std::move(t)) {}
  rt::CancellationToken token;
};

using LegTable = ShardedMap<LegEntry>;
using LegList = std::vector<LegEntry>;
using StreamTable = ShardedMap<StreamEntry>;
using ClosingTable = ShardedMap<rt::CancellationToken>;
using HeldTable = ShardedMap<HeldEntry>;
using CloseSignalTable = ShardedMap<std::shared_ptr<CloseSignal>>;
using OpenResultTable = ShardedMap<OpenResultWriter>;
using CreditTable = ShardedMap<std::shared_ptr<CreditRecord>>;
using StreamLegTable = ShardedMap<uint32_t>;
struct UdpFlowLeg {
  MonoMs last_use;
  uint32_t leg_id = 0;
};
using UdpFlowLegTable = ShardedMap<UdpFlowLeg>;

struct Muxer {
  std::shared_ptr<LegTable> legs;
  std::shared_ptr<Snapshot<LegList>> active_legs;
  std::shared_ptr<ShardedMap<MonoMs>> pending_pings;  // leg id -> when the probe went
  std::shared_ptr<Snapshot<TokenHolder>> leg_generation;
  std::shared_ptr<StreamTable> streams;
  std::shared_ptr<ClosingTable> closing_streams;
  std::shared_ptr<HeldTable> held;
  std::shared_ptr<CloseSignalTable> close_signals;
  std::shared_ptr<OpenResultTable> open_results;
  std::shared_ptr<std::atomic<uint32_t>> next_stream_id;
  std::shared_ptr<CreditTable> credits;
  std::shared_ptr<StreamLegTable> stream_legs;
  std::shared_ptr<UdpFlowLegTable> udp_flow_legs;
  std::shared_ptr<std::atomic<uint32_t>> leg_cursor;
  std::shared_ptr<TraceTable> traces;
  std::shared_ptr<const std::string> session_id;
  std::shared_ptr<std::atomic<uint64_t>> closed_legs_tx_bytes;
  std::shared_ptr<std::atomic<uint64_t>> closed_legs_rx_bytes;
  std::shared_ptr<std::atomic<bool>> session_over;
  std::shared_ptr<std::atomic<uint8_t>> acks_supported;
  std::shared_ptr<Snapshot<std::optional<LegEntry>>> udp_leg;
  std::shared_ptr<DatagramSenderSlot> datagram_sender;
  std::shared_ptr<DatagramQueue> datagram_queue;
  std::shared_ptr<rt::Notify> datagram_wakeup;
  std::shared_ptr<DatagramState> datagram_state;
  std::shared_ptr<std::atomic<bool>> datagram_starting;
  // Monotonic ms of the last leg reset after a network change; 0 until one.
  std::shared_ptr<std::atomic<uint64_t>> network_reset_ms;
  // Not in the table of parts: keeps a stream's frames in order while a dead
  // leg's frames are sent again.
  std::shared_ptr<MovingStreams> moving_streams;
  std::shared_ptr<EgressPolicySlot> egress_policy;
  std::shared_ptr<ConnectorHintSlot> connector_hint;
  // Not session state: the waits of this Muxer's own tasks.
  std::shared_ptr<const MuxerTimings> timings;
  // Ends the Muxer's own tasks (reaper, drainers): cancelled by
  // mark_session_over and when the last user copy is released.
  rt::CancellationToken session_stop;
  std::shared_ptr<std::atomic<bool>> reaper_running;
  // Empty in the copies held by the Muxer's own tasks (see MuxerLife).
  std::shared_ptr<MuxerLife> life;

  // The current leg-generation token.
  rt::CancellationToken current_leg_generation() const { return leg_generation->load()->token; }
  bool is_session_over() const { return session_over->load(std::memory_order_acquire); }
};

// Builds every part and spawns the backlog reaper. Runs on the runtime.
Muxer create_muxer(std::string session_id, MuxerTimings timings = {});

// The copy a Muxer's own task keeps: it does not keep the session alive.
Muxer internal_copy(const Muxer& m);
// Starts the backlog reaper unless it is running (it stops itself on an idle
// Muxer; a new leg or stream brings it back).
void ensure_reaper(const Muxer& m);

// 1, 3, 5, ... wrapping at 2^32.
uint32_t allocate_stream_id(const Muxer& m);

// Sends one frame through the send path.
asio::awaitable<std::expected<void, TunnelError>> send_frame(Muxer m, Bytes payload, uint32_t stream_id,
                                                             quvo::FrameType type);

// Drops every leg and leg assignment and replaces the leg-generation token;
// streams survive.
void reset_muxer(const Muxer& m);
void mark_session_over(const Muxer& m);
void close_all_streams(const Muxer& m);
void clear_datagram_sender(const Muxer& m);
// Empties the physical UDP leg slot.
void clear_udp_leg(const Muxer& m);

}  // namespace qv::net
