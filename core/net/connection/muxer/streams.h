#pragma once
// Stream registration, closing, received-data delivery with its backlog, and
// the session's backlog reaper.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

inline constexpr uint64_t kClientBacklogBudget = 0x400000;   // register_stream
inline constexpr uint64_t kNodeBacklogBudget = 0x1000000;    // node-side, directory and mesh streams
// A backlog this many times over its budget is closed at once: a peer that
// ignores credit must not be able to grow it without end.
inline constexpr uint64_t kBacklogHardLimitFactor = 4;

// Registers the stream (replacing and cancelling an older registration under
// the same id), spawns its drainer and flushes held early data. Returns the
// stream token. `kind` says which heartbeat texts reach the consumer.
rt::CancellationToken open_stream(const Muxer& m, uint32_t stream_id, rt::Sender<Bytes> consumer, uint64_t budget,
                                  StreamKind kind = StreamKind::Data);
rt::CancellationToken register_stream(const Muxer& m, uint32_t stream_id, rt::Sender<Bytes> consumer,
                                      StreamKind kind = StreamKind::Data);

// The stream ends here, both directions (its owner's end, or a cut): its
// state is released, and a watcher of a stream whose peer had finished
// sending (FarAbortWatch) hears of it. Idempotent.
void close_stream(const Muxer& m, uint32_t stream_id);
// The payload of a Close that cuts the stream at the peer instead of
// finishing it: bytes of it may be lost. Peers that do not know it finish
// the stream as after any Close.
inline constexpr std::string_view kStreamResetText = "QUVO-STREAM-RESET-V1";
void unregister_stream(StreamTable& streams, ClosingTable& closing_streams, uint32_t stream_id);
std::shared_ptr<CloseSignal> lookup_stream_close_signal(const CloseSignalTable& signals, uint32_t stream_id);

// Node-side CONNECT latch: drops settled entries closed `max_age` or more
// ago, then registers a pending latch. Result: 0 new; for an existing entry 4
// when its digest differs, else 2 (opened), 3 (closed) or 1 (pending).
uint8_t register_close_signal(CloseSignalTable& signals, uint32_t stream_id, uint32_t value,
                              std::span<const uint8_t> target,
                              std::chrono::milliseconds max_age = std::chrono::seconds(90));
// Stores 1 opened, 2 closed or 3 rejected when the stream's cell is still 0.
void record_open_result(const OpenResultTable& results, uint32_t stream_id, uint8_t result);
bool has_control_stream(const StreamTable& streams);

// Node-side streams only: needs both a stream entry and a credit record.
void start_stream_trace(const Muxer& m, uint32_t stream_id, bool is_udp, uint8_t family, bool strong_privacy);
// The stream is released (close_stream): reports and removes the trace (if
// any) and drops the stream's credit record, leg assignment and held data.
// A peer's finished end alone keeps them: the other direction goes on.
void end_stream_trace(const Muxer& m, uint32_t stream_id);

// 8 x min_rtt_ms clamped to [floor, cap].
std::chrono::milliseconds stream_stall_budget(std::chrono::milliseconds floor, std::chrono::milliseconds cap,
                                              uint32_t min_rtt_ms);
// "5s", "9.872s".
std::string format_seconds(std::chrono::milliseconds d);

// Never waits.
void deliver_stream_data(const Muxer& m, uint32_t stream_id, Bytes chunk);
// Returns the backlog's bytes before this chunk.
uint64_t push_backlog(BacklogRecord& backlog, Bytes chunk, uint64_t len);
void flush_held_data(const Muxer& m, uint32_t stream_id);

// A reset of a stream not open here: its CONNECT may still come, on a
// connection slower than the reset's, and would open a stream that nobody
// ends. Remembered for as long as a connection can hold bytes, within a
// bound.
void note_reset_before_open(const Muxer& m, uint32_t stream_id);
// Whether the stream was reset before this CONNECT of it came; forgets it.
bool take_reset_before_open(const Muxer& m, uint32_t stream_id);

// One pass of the reaper's checks; true while the Muxer is busy (legs or
// streams present).
bool reap_backlogs_once(const Muxer& m);
// Whether a pass can find anything to do: early data is held (it ages out)
// or a stream's backlog is over its budget (it may stall). Without either
// the reaper waits for a kick (Muxer::reaper_kick) instead of ticking.
bool reaper_has_work(const Muxer& m);
asio::awaitable<void> backlog_reaper(Muxer m);

}  // namespace qv::net
