#pragma once
// Stream positions: where both ends agreed on them (kCapStreamPositions,
// session_caps.h), order is the receiver's job.
//
// The rule: a positioned stream's Data carries the position of its first
// byte (PosData) and its close the stream's final length (PosClose). The
// receiver delivers bytes in position order whichever leg brought them,
// drops what it already has, holds what came early, and acknowledges
// (PosAck) the position below which it has everything. The sender keeps
// each piece until it is acknowledged (at most kResendBound bytes a stream)
// and sends it again from the acknowledged position when a leg that carried
// the stream dies, or when acknowledgements stop coming (a probe). So no
// sender waits for another leg's queue, no reader waits for another leg's
// turn, and a leg's death cuts no stream: moving.h's holds and turns apply
// only to streams without positions. A positioned stream is cut (a reset
// Close at both ends) only when its resend buffer stays full past
// PositionTimings::full_cut or the session ends.
//
// The client decides per stream: a CONNECT sent while positions are agreed
// goes out as PosConnect and makes the stream positioned at both ends.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/rt/notify.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/quvo/frame.h"

namespace qv::net {

// Payload bytes of one PosData frame: with its 8-byte position it is one
// writer piece (16,360 bytes).
inline constexpr size_t kPositionPiece = 16'352;
// Sent but unacknowledged bytes kept per stream. The peer's credit window
// (at most 16 MiB a stream, 64 MiB over all its streams once it grants)
// holds a stream below this already; the bound matters before any grant.
inline constexpr uint64_t kResendBound = 16u << 20;
// The receiver acknowledges at least every this many bytes, and within
// PositionTimings::ack_age while pieces come. Each acknowledgement wakes the
// writer of a leg going the other way: a fast stream sends one per step, a
// slow one about one per age, and a short piece (a burst's end) at once.
inline constexpr uint64_t kAckStep = 512u << 10;

struct PositionPiece {
  uint64_t pos = 0;
  Bytes bytes;
};

// The sending half of a positioned stream.
struct PositionSend {
  std::mutex mu;
  uint64_t next = 0;                   // guarded by mu: position of the next new byte
  uint64_t acked = 0;                  // guarded by mu
  std::deque<PositionPiece> unacked;   // guarded by mu: in position order
  uint64_t unacked_bytes = 0;          // guarded by mu
  std::optional<uint64_t> fin;         // guarded by mu: final length, once the close was sent
  bool resend = false;                 // guarded by mu: send everything unacknowledged again
  bool cut = false;                    // guarded by mu
  uint64_t progress_ms = 0;            // guarded by mu: monotonic ms of the last acknowledged progress
  uint32_t probes = 0;                 // guarded by mu: probes since then
  // The PosConnect that opened the stream, sent again with the stream's
  // bytes until the peer shows it has the stream.
  std::optional<Bytes> connect;        // guarded by mu
  bool peer_seen = false;              // guarded by mu
  rt::Notify room;                     // an acknowledgement freed room
};

// The receiving half of a positioned stream.
struct PositionRecv {
  std::mutex mu;
  uint64_t next = 0;                   // guarded by mu: everything below was delivered
  std::map<uint64_t, Bytes> early;     // guarded by mu: arrived ahead of `next`
  uint64_t early_bytes = 0;            // guarded by mu
  std::optional<uint64_t> fin;         // guarded by mu
  uint64_t acked_out = 0;              // guarded by mu: last position acknowledged
  uint64_t acked_ms = 0;               // guarded by mu: monotonic ms of that acknowledgement, or of the open
};

// Figures of the resend buffers, process-wide (benches read them).
struct PositionCounters {
  std::atomic<uint64_t> resent_pieces{0};
  std::atomic<uint64_t> probes{0};
  std::atomic<uint64_t> duplicates{0};
  std::atomic<uint64_t> cuts{0};
  std::atomic<uint64_t> peak_stream_unacked{0};
  std::atomic<uint64_t> session_unacked{0};   // now, all sessions
  std::atomic<uint64_t> peak_session_unacked{0};
};
PositionCounters& position_counters();

bool positions_agreed(const Muxer& m);
bool is_positioned(const Muxer& m, uint32_t stream_id);
// A frame of this stream lost with a leg costs nothing: positions are agreed
// and either half of the stream is positioned (the other may have finished),
// or the stream is already gone here. Such a stream is never cut for a lost
// leg; only plain streams are.
bool loss_is_covered(const Muxer& m, uint32_t stream_id);
// Makes the stream positioned at this end (both halves), once; the opener
// keeps its PosConnect payload.
void open_positions(const Muxer& m, uint32_t stream_id, std::optional<Bytes> connect = std::nullopt);
// The stream ended here: its receiving half goes, and its sending half
// unless a close went out that the peer has not acknowledged yet.
void forget_positions(const Muxer& m, uint32_t stream_id, bool reset);

// Sending side (send.cc). Blocks while the stream's resend buffer is full;
// a piece that could not be sent stays buffered for the resender.
using PlaceFrame = std::function<asio::awaitable<bool>(quvo::OutboundFrame)>;
asio::awaitable<std::expected<void, TunnelError>> send_positioned_data(Muxer m, uint32_t stream_id, Bytes payload,
                                                                       PlaceFrame place);
// The PosClose for the stream's end.
quvo::OutboundFrame positioned_close(const Muxer& m, uint32_t stream_id);
// After a leg that carried these streams died: each is sent again from its
// acknowledged position, on whatever legs there are or come.
void resend_positioned(const Muxer& m, const std::vector<uint32_t>& streams);

// Receiving side (dispatch).
std::optional<quvo::Frame> take_positioned_connect(const Muxer& m, quvo::Frame frame);
// The acknowledgements due over a run of received frames (a leg reader's
// read): one PosAck a stream for the run, not one per short piece.
struct PosAckBatch {
  struct Due {
    uint32_t stream_id = 0;
    uint64_t pos = 0;
    bool fin = false;
  };
  std::vector<Due> due;
};
// With `acks`, an acknowledgement that falls due is kept there for
// flush_pos_acks; without, it is sent at once.
void receive_positioned_data(const Muxer& m, uint32_t stream_id, const Bytes& payload,
                             PosAckBatch* acks = nullptr);
void flush_pos_acks(const Muxer& m, PosAckBatch& acks);
void receive_positioned_close(const Muxer& m, uint32_t stream_id, const Bytes& payload);
void receive_positions_ack(const Muxer& m, uint32_t stream_id, const Bytes& payload);
// After the stream registered: what came before it is delivered now.
void flush_positioned(const Muxer& m, uint32_t stream_id);

}  // namespace qv::net
