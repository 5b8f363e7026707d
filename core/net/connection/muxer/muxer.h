#pragma once
// The shared state of one tunnel session (MuxerState) and the handle its
// users pass around (Muxer).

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

// Waits of positioned streams (positions.h).
struct PositionTimings {
  rt::Millis tick{100};          // the resender's pass
  rt::Millis probe{1'000};       // no acknowledgement this long: the first unacknowledged piece again,
  rt::Millis probe_cap{30'000};  // doubling up to this
  rt::Millis full_cut{60'000};   // a resend buffer full this long without progress cuts its stream
  rt::Millis ack_age{20};        // a receiver's acknowledgement this old goes again with the next piece
};

// Long waits of a Muxer's own tasks; tests pass milliseconds.
struct MuxerTimings {
  rt::Millis reaper_tick{500};          // pause between backlog reaper passes
  rt::Millis idle_stop{120'000};        // reaper ends after this long without legs and streams
  rt::Millis held_max_age{2'000};       // early data older than this is pruned
  rt::Millis closing_grace{30'000};     // a finished stream's token outlives it this long
  rt::Millis stall_floor{5'000};        // lower bound of the stream stall budget
  rt::Millis stall_cap{60'000};         // upper bound of the stream stall budget
  SendTimings send{};                   // waits of the send path
  PositionTimings positions{};          // the resender's (positions.h)
  DatagramTimings datagram{};           // the datagram leg's probe, keep-alive and supervisor
};

// Writer of a stream's open-result cell: 0 none, 1 opened, 2 closed, 3 rejected.
using OpenResultWriter = std::shared_ptr<rt::WatchSender<uint8_t>>;

// Set up and owned by the datagram leg code.
struct DatagramLegContext;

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

// Stream positions (positions.h): each positioned stream's two halves, and
// the session's resender.
struct PositionSend;
struct PositionRecv;
struct MuxerPositions {
  ShardedMap<std::shared_ptr<PositionSend>> send;
  ShardedMap<std::shared_ptr<PositionRecv>> recv;
  rt::Notify kick;          // the resender has work
  rt::Notify legs_changed;  // a leg registered
  std::atomic<bool> resender_running{false};
};

// The session capability exchange's record (session_caps.h).
struct SessionCapsState {
  std::atomic<uint32_t> offered{0};      // client: bits offered on each leg; 0 offers nothing
  std::atomic<bool> answering{false};    // node: answers offers (else treats them as unknown texts)
  std::atomic<uint32_t> supported{0};    // node: bits it accepts of an offer
  std::atomic<uint32_t> agreed{0};       // the bits in force for the session
  std::atomic<bool> answered{false};     // client: a node answered on some leg
  std::atomic<bool> fresh{false};        // node: the next answer says the session is new
  std::atomic<uint64_t> fresh_answers{0};  // client: answers that said the session is new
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

// Everything one session shares, allocated once and grouped by concern.
// Every Muxer handle points into one of these; WeakMuxer is a weak_ptr to it.
//
// Guards: each table, snapshot and slot below has its own guard (the shards
// of a ShardedMap, a Snapshot's mutex, a slot's mu). No code holds two of
// them at once: take what is needed from one, let go, then touch the next.
// Three places must nest, always in this order:
//   - publish_leg_snapshot: the active-leg list's publish guard, then the
//     leg table's shards (so an older read never overwrites a newer list);
//   - register_close_signal: a close-signal shard, then that signal's own mu;
//   - mark_stream_moving: a leg registration's LegDeparture::mu, then a
//     moving-stream shard (so no mark lands after the registration settled).
// The other per-record mutexes (CloseSignal::mu, BacklogRecord::mu) are
// leaves: nothing is taken under them.
struct MuxerState {
  MuxerState(std::string session_id, MuxerTimings timings) : settings(std::move(session_id), timings) {}
  MuxerState(const MuxerState&) = delete;
  MuxerState& operator=(const MuxerState&) = delete;

  // The TCP legs and which leg carries which stream or UDP flow.
  struct Legs {
    LegTable table;
    Snapshot<LegList> active;                           // the table's entries, republished on every change
    ShardedMap<MonoMs> pending_pings;                   // leg id -> when the probe went
    Snapshot<TokenHolder> generation{TokenHolder(rt::CancellationToken())};
    StreamLegTable stream_legs;                         // stream id -> leg id
    UdpFlowLegTable udp_flow_legs;                      // flow -> leg id
    std::atomic<uint32_t> cursor{0};                    // round-robin start
    // Keeps a stream's frames in order across legs (moving.h).
    MovingStreams moving;
    // Monotonic ms of the last leg reset after a network change; 0 until one.
    std::atomic<uint64_t> network_reset_ms{0};
  } legs;

  // The streams: their consumers, flow control, early data and outcomes.
  struct Streams {
    StreamTable table;
    ClosingTable closing;          // finished streams' tokens for the closing grace
    HeldTable held;                // data that came before its stream
    ShardedMap<MonoMs> resets_before_open;  // resets of streams not open here
    CloseSignalTable close_signals;
    OpenResultTable open_results;
    CreditTable credits;
    TraceTable traces;
    MuxerPositions positions;
    std::atomic<uint32_t> next_id{1};
  } streams;

  // The physical UDP leg and the contexts to rebuild it from.
  struct Datagram {
    Snapshot<std::optional<LegEntry>> udp_leg;
    DatagramSenderSlot sender;
    DatagramQueue queue;
    rt::Notify wakeup;
    DatagramState state;
    std::atomic<bool> starting{false};
  } datagram;

  // Bytes of legs that are gone, so session totals survive leg churn.
  struct Totals {
    std::atomic<uint64_t> closed_legs_tx_bytes{0};
    std::atomic<uint64_t> closed_legs_rx_bytes{0};
  } totals;

  // Fixed at creation or set by the session's negotiation and policy.
  struct Settings {
    Settings(std::string id, MuxerTimings t) : session_id(std::move(id)), timings(t) {}
    const std::string session_id;
    const MuxerTimings timings;  // not session state: the waits of this Muxer's own tasks
    std::atomic<uint8_t> acks_supported{0};
    SessionCapsState caps;
    EgressPolicySlot egress_policy;
    ConnectorHintSlot connector_hint;
  } settings;

  // When the session ends. session_stop ends the Muxer's own tasks (reaper,
  // drainers): cancelled by mark_session_over and when the last user handle
  // is released (MuxerLife). `users` is that MuxerLife, held weakly so the
  // state never keeps its users alive.
  struct Life {
    rt::CancellationToken session_stop;
    std::atomic<bool> session_over{false};
    std::atomic<bool> reaper_running{false};
    rt::Notify reaper_kick;  // held data or a backlog over budget: the reaper has work
    std::weak_ptr<MuxerLife> users;
  } life;
};

// A handle on one MuxerState: copies are cheap and every copy sees the same
// tables. The named members point into `state`, which the handle keeps alive.
struct Muxer {
  std::shared_ptr<MuxerState> state;
  // legs
  LegTable* legs = nullptr;
  Snapshot<LegList>* active_legs = nullptr;
  ShardedMap<MonoMs>* pending_pings = nullptr;  // leg id -> when the probe went
  Snapshot<TokenHolder>* leg_generation = nullptr;
  StreamLegTable* stream_legs = nullptr;
  UdpFlowLegTable* udp_flow_legs = nullptr;
  std::atomic<uint32_t>* leg_cursor = nullptr;
  MovingStreams* moving_streams = nullptr;
  std::atomic<uint64_t>* network_reset_ms = nullptr;
  // streams
  StreamTable* streams = nullptr;
  ClosingTable* closing_streams = nullptr;
  HeldTable* held = nullptr;
  ShardedMap<MonoMs>* resets_before_open = nullptr;
  CloseSignalTable* close_signals = nullptr;
  OpenResultTable* open_results = nullptr;
  CreditTable* credits = nullptr;
  TraceTable* traces = nullptr;
  MuxerPositions* positions = nullptr;
  std::atomic<uint32_t>* next_stream_id = nullptr;
  // datagram
  Snapshot<std::optional<LegEntry>>* udp_leg = nullptr;
  DatagramSenderSlot* datagram_sender = nullptr;
  DatagramQueue* datagram_queue = nullptr;
  rt::Notify* datagram_wakeup = nullptr;
  DatagramState* datagram_state = nullptr;
  std::atomic<bool>* datagram_starting = nullptr;
  // totals
  std::atomic<uint64_t>* closed_legs_tx_bytes = nullptr;
  std::atomic<uint64_t>* closed_legs_rx_bytes = nullptr;
  // settings
  const std::string* session_id = nullptr;
  const MuxerTimings* timings = nullptr;
  std::atomic<uint8_t>* acks_supported = nullptr;
  SessionCapsState* caps = nullptr;
  EgressPolicySlot* egress_policy = nullptr;
  ConnectorHintSlot* connector_hint = nullptr;
  // life
  rt::CancellationToken session_stop;
  std::atomic<bool>* session_over = nullptr;
  std::atomic<bool>* reaper_running = nullptr;
  rt::Notify* reaper_kick = nullptr;
  // Empty in the copies held by the Muxer's own tasks (see MuxerLife).
  std::shared_ptr<MuxerLife> life;

  // The current leg-generation token.
  rt::CancellationToken current_leg_generation() const { return leg_generation->load()->token; }
  bool is_session_over() const { return session_over->load(std::memory_order_acquire); }
};

// A handle on `state`; `life` is empty for a Muxer's own tasks.
Muxer muxer_handle(std::shared_ptr<MuxerState> state, std::shared_ptr<MuxerLife> life);

// Allocates the state and spawns the backlog reaper. Runs on the runtime.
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
