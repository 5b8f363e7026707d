#pragma once
// Stream order across legs.
//
// The rule: a stream's bytes leave in the order the application gave them,
// whichever legs carry them, and reach the stream's consumer in that order.
// Frames carry no sequence numbers, so the order is kept by when a frame may
// be placed on a leg and when a received frame may be delivered.
//
// Sending side. A stream is pinned to one leg (`stream_legs`) while that leg
// is registered. A leg leaves the Muxer only through take_leg_out (legs.cc),
// whoever asks (health check, send path, the leg's writer as it ends, serve
// end, reset, shutdown), and it
//   1. sets the registration's `left` and marks every stream assigned to the
//      leg as moving, held by the registration (mark_leg_streams_moving),
//   2. only then drops the entry and the assignments.
// While a stream is moving, send_to_network waits before it picks a leg
// (wait_stream_placed), so nothing of the stream overtakes frames still in
// the leaving leg's queues or writer. A sender that put a frame on a leg that
// has already left marks the stream itself (note_placed): its frame is
// behind the marks. The leg's serve end (serve_phase) first reads the
// connection to the peer's end, then collects what the writer did not write
// whole (stream data piece by piece, so no piece the peer read goes twice),
// sends it again in order (send_to_network_requeue) and releases each stream
// after its last frame; settle_leg ends the registration's moves, after which
// it marks nothing more. A stream held by several leaving legs at once moves
// on when the last of them lets go. New frames wait for every holder, so a
// holder that left after another holds frames that the other's requeue
// placed on it before it left too: a requeue waits behind the holders that
// left after its own (wait_later_holders), never the other way, so these
// waits never close a circle.
//
// Receiving side. What a peer wrote on a leg before moving a stream off it
// may still be unread here when the stream's next frames arrive on another
// connection. A reader delivers a stream's Data or Close only in its turn
// (take_stream_turn), which passes from another reader only once that one
// has read its connection to the peer's end. A reader that ends any other
// way (a reset, a read error, stopped before the end), or that a stream
// waited on past the limit, may have left a hole: the stream cannot go on
// in order, so it is cut here and at the peer before any byte behind the
// hole is delivered. The readers a stream waits for:
//   - the reader that delivered the stream's earlier frames;
//   - every reader whose leg left this Muxer before the taker's own did (any
//     that left, while the taker's is still in). The stream's earlier frames
//     can only be on such a connection: the peer moves a stream only after
//     its reader of the old leg read our end of it, and the writer ends our
//     writing on a leg only once it has left our Muxer (it takes the leg out
//     itself before it shuts the sending direction).
// This holds for a stream not open here yet too: its CONNECT may be unread
// on such a connection, and frames read before it would be dropped.
// Legs that leave close together are the exception: the peer may read our
// end of a leg that left here after the taker's before it reads our end of
// the taker's, and move the stream onto the taker's connection, which it
// still takes for live. So a reader whose leg has left takes a stream's turn
// only once every reader whose leg left after its own has given all its
// frames (not its deliveries: those may wait for this reader), and cuts the
// stream when such a connection holds frames of it waiting for their turn
// or lost some: which came first cannot be told.
// The wait holds back that stream alone; the reader's other streams go on.
// A reader that breaks after our end went out on its connection also marks
// every open stream (rx_lost_since): the peer may have read the connection
// to our end and taken it for whole, and a stream whose frames on it were
// all lost unread never named the reader; its next frames may come on
// another connection once the broken reader is gone. Its next turn on a
// reader that would have waited for the broken one (by the rule above) is
// not taken: the stream is cut. A reader that breaks before our end went
// out has the connection reset instead (lifecycle.cc): the peer never reads
// it to our end, so it cuts the streams it wrote there itself, and nothing
// of them follows the hole; no stream is marked.
// A leg whose connection may have lost bytes either way cuts the streams it
// carried before its frames are requeued (lifecycle.cc), and a cut stream's
// Data is refused: nothing of it follows the hole onto another leg.
// What this cannot order: frames that a requeue placed on a leg that had
// left before its own (picked just before it left), and a stream whose
// frames sit on two connections that the two sides saw leave in different
// orders; the frames themselves do not tell which came first.

#include <atomic>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/rt/cancel.h"
#include "base/rt/timings.h"
#include "base/sharded_map.h"
#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

// A fresh mover for a registration; set before its entry is visible.
void assign_mover(const Muxer& m, LegStats& reg);
// The serve phase that now serves the registration will place its frames
// when it leaves, and settle it. A registration nobody serves holds no
// streams when it leaves: nobody would let them go.
void serve_departure(LegStats& reg);
// Step 1 of a leg's leaving: `left`, then every stream assigned to the leg
// marked as moving, held by the registration.
void mark_leg_streams_moving(const Muxer& m, uint32_t leg_id, LegStats& reg);
// Marks the stream as held by the registration, unless it has settled.
void mark_stream_moving(const Muxer& m, uint32_t stream_id, LegStats& reg);
// After a frame of the stream went into `leg`'s queue.
void note_placed(const Muxer& m, uint32_t stream_id, const LegEntry& leg);
// The registration has placed the stream's frames.
void release_moving_stream(const Muxer& m, uint32_t stream_id, const LegStats& reg);
// The registration has placed all its frames: every stream it holds moves
// on, and it marks nothing more.
void settle_leg(const Muxer& m, LegStats& reg);
bool is_stream_moving(const Muxer& m, uint32_t stream_id);
// Waits while the stream is moving.
asio::awaitable<void> wait_stream_placed(const Muxer& m, uint32_t stream_id);
// For the requeue of the leaving registration `reg`: waits while the stream
// is held by a registration that left the Muxer after `reg` did.
asio::awaitable<void> wait_later_holders(const Muxer& m, uint32_t stream_id, const LegStats& reg);

// A serial for a leg reader, live until unregister_reader; `leg` is the
// registration it reads for (none: a reader that never drains).
uint32_t register_reader(const Muxer& m, std::shared_ptr<const LegStats> leg = nullptr);
enum class ReaderEnd {
  AtPeerEnd,  // read to the peer's end: every frame the peer wrote on it came
  Broken,     // anything else: frames the peer wrote on it may be lost
  // Broken before our end went out on it, which then never does: the peer
  // cannot read the connection to our end either, so it cuts the streams
  // it wrote there before any of their frames goes on another leg.
  BrokenBeforeOurEnd,
};
// A broken reader first cuts the streams whose turn it holds, so no other
// reader takes them over a hole.
void unregister_reader(const Muxer& m, uint32_t reader, ReaderEnd end);
bool is_reader_live(const Muxer& m, uint32_t reader);
// The reader's connection gives no more frames; `whole`: it was read to the
// peer's end and nothing was lost with it (unregister_reader tells it too).
void note_read_out(const Muxer& m, uint32_t reader, bool whole);
// Frames of the stream wait on the reader for their turn (held), or no longer.
void note_turn_held(const Muxer& m, uint32_t reader, uint32_t stream_id, bool held);
// The stream's turn on `reader` if it can be had at once; false also when
// the stream is to be cut (take_stream_turn tells).
bool try_take_stream_turn(const Muxer& m, uint32_t stream_id, uint32_t reader);
// Waits for the stream's turn on `reader`, which then owns the stream. False:
// the reader it waited for broke or outlived `limit` (and is given up on, so
// the streams behind it do not each wait the limit again); the stream's
// order is lost and the caller cuts it (cut_unordered_stream) instead of
// delivering.
asio::awaitable<bool> take_stream_turn(const Muxer& m, uint32_t stream_id, uint32_t reader, rt::Millis limit);
// Closes a stream here and resets it at the peer (a Close with
// kStreamResetText): its bytes can no longer be delivered in order.
// Its Data is refused from then on. Once per stream.
void cut_unordered_stream(const Muxer& m, uint32_t stream_id);
// Sends the reset Close of a cut stream, once a leg is there (until the
// session ends).
void reset_at_peer(const Muxer& m, uint32_t stream_id);
bool is_stream_cut(const Muxer& m, uint32_t stream_id);

}  // namespace qv::net
