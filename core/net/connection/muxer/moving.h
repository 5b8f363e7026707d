#pragma once
// Streams whose frames a dead leg is sending again. While a stream is moving,
// new frames of the stream wait until the dead leg's frames of that stream
// are placed, so no stream's bytes reorder across legs.

#include <atomic>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/rt/cancel.h"
#include "base/rt/timings.h"
#include "base/sharded_map.h"
#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

// The table these work on is MovingStreams (records.h).
uint64_t new_mover(const Muxer& m);
// The mover of a leg's own serve end.
inline uint64_t leg_mover(uint32_t leg_id) { return (uint64_t{1} << 63) | leg_id; }
// Takes a serving leg out of the Muxer while keeping its streams in order:
// they move with the leg's serve end, which releases them.
void depart_leg(const Muxer& m, uint32_t leg_id);
// Marks the stream as moved by `mover`; a stream another mover holds stays
// with that one.
void mark_stream_moving(const Muxer& m, uint32_t stream_id, uint64_t mover);
// Ends the move of the stream when `mover` holds it and wakes its waiters.
void release_moving_stream(const Muxer& m, uint32_t stream_id, uint64_t mover);
// Ends every move `mover` still holds.
void release_mover(const Muxer& m, uint64_t mover);
bool is_stream_moving(const Muxer& m, uint32_t stream_id);
// Waits while the stream is moving.
asio::awaitable<void> wait_stream_placed(const Muxer& m, uint32_t stream_id);

// The receiving side of the same order. Frames carry no sequence numbers,
// and a peer moves a stream only off a leg it has closed: bytes it wrote
// there before may still be unread here when the stream's next frames come
// in on another connection. So a stream's Data or Close from a new reader
// waits until the reader that delivered the stream's earlier frames has
// ended (read its connection to the end), or `limit` has passed.
//
// A serial for a leg reader, live until unregister_reader.
uint32_t register_reader(const Muxer& m);
void unregister_reader(const Muxer& m, uint32_t reader);
bool is_reader_live(const Muxer& m, uint32_t reader);
// Waits for the stream's turn on `reader`, which then owns the stream.
asio::awaitable<void> take_stream_turn(const Muxer& m, uint32_t stream_id, uint32_t reader, rt::Millis limit);

}  // namespace qv::net
