#pragma once
// A leg's reader: reads records, opens them, cuts frames, measures the leg's
// round-trip time from PONGs and hands every frame to the dispatch in order.

#include <cstdint>
#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/rt/cancel.h"
#include "core/net/connection/engine/leg_socket.h"
#include "core/net/connection/engine/timings.h"
#include "core/net/connection/engine/touched.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/quvo/codec.h"

namespace qv::net {

inline constexpr size_t kReadBufferLimit = 1'048'576;

// A reader's registration for the receive turns (moving.h). It ends when
// the reader and the deliveries it holds back are done and whoever else
// holds it lets go: broken unless the connection was read to the peer's
// end and no write on it met a reset first (the reader then sees a plain
// end of stream).
struct ReaderTurns;
std::shared_ptr<ReaderTurns> make_reader_turns(const Muxer& m, std::shared_ptr<const LegStats> leg);
void note_write_broke(ReaderTurns& t);
// The reader's connection gives no more frames: read to the peer's end
// unless a write broke (moving.h).
void end_reading(ReaderTurns& t);
// The reader broke before our end went out on its connection, and it never
// will (the connection is reset).
void note_our_end_unsent(ReaderTurns& t);

struct ReaderInputs {
  quvo::RxCodec rx;
  quvo::RecvBuffer read_buf;  // may hold bytes that arrived behind the handshake
  TcpSocket read_half;
  std::shared_ptr<FrameDispatchContext> ctx;
  Muxer muxer;
  rt::CancellationToken token;  // stops the reading at once
  uint32_t leg_id = 0;
  LegTimings timings{};
  // The leg's registration: once it has left the Muxer, other readers'
  // streams wait for this one to drain (moving.h).
  std::shared_ptr<const LegStats> registration;
  std::shared_ptr<TouchedStreams> touched;  // streams whose frames it read; may be none
  // The serve's hold on the registration, so it ends only once the serve
  // knows how the writer ended; none: the reader makes its own.
  std::shared_ptr<ReaderTurns> turns;
};

struct ReaderReturn {
  quvo::RxCodec rx;
  quvo::RecvBuffer leftover;
  bool peer_closed = false;  // clean end of stream; false: stopped by the token
};

asio::awaitable<std::expected<ReaderReturn, TunnelError>> leg_reader_task(ReaderInputs in);

// Decodes every complete record of `read_buf` into `out`. A Drop error ends
// the leg as "Crypto drop", any other as the codec's text.
std::expected<void, TunnelError> decode_into(quvo::RxCodec& rx, quvo::RecvBuffer& read_buf,
                                             std::vector<quvo::Frame>& out);
// New smoothed rtt from the old one (0: none yet) and a sample, in saturating
// u32 arithmetic.
uint32_t smoothed_rtt(uint32_t rtt, uint32_t sample);
// The smallest non-zero leg rtt of the Muxer, or 250.
uint32_t recompute_global_min_rtt(const Muxer& m);
// Heartbeat handling of the reader; true when the frame is finished here.
bool handle_heartbeat_in_reader(FrameDispatchContext& ctx, uint32_t leg_id, const quvo::Frame& frame);

}  // namespace qv::net
