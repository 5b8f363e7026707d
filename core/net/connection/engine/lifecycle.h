#pragma once
// The serve phase of a carrier leg: a reader and a writer over one
// connection, and what happens to the leg's unsent frames when it ends.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/rt/runtime.h"
#include "core/net/connection/engine/reader.h"
#include "core/net/connection/engine/timings.h"
#include "core/net/connection/engine/writer.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/quvo/codec.h"

namespace qv::net {

// What one leg keeps between serve phases; the parts taken while serving are
// given back by the reader and the writer.
struct LegServeState {
  std::optional<quvo::RxCodec> rx;
  std::optional<quvo::TxCodec> tx;
  std::optional<TcpSocket> read_half;
  std::optional<TcpSocket> write_half;
  quvo::RecvBuffer leftover{0};
  std::shared_ptr<FrameDispatchContext> ctx;
  Muxer muxer;
  LegReceiver control_rx;
  LegReceiver data_rx;
  uint32_t leg_id = 0;
  LegTimings timings{};
  // The Muxer entry registered for this connection; unset: the entry found
  // when the serve starts. Only that entry leaves with the connection, so a
  // leg registered again under the same id meanwhile stays.
  std::shared_ptr<LegStats> registered;
};

// How a serve ended: the peer closed the connection (reconnect at once,
// silently), done (cancelled or the leg was removed), or an error that ends
// the leg's run.
struct ServePeerClosed {};
struct ServeDone {};
using ServeOutcome = std::variant<ServePeerClosed, ServeDone, TunnelError>;

using ReaderHandle = rt::JoinHandle<std::expected<ReaderReturn, TunnelError>>;
using WriterHandle = rt::JoinHandle<WriterOutcome>;

ReaderHandle spawn_leg_reader(ReaderInputs in);
WriterHandle spawn_leg_writer(WriterInputs in);

// Which of the two finished first (the other is still running).
enum class FirstDone : uint8_t { Reader, Writer };
struct Select2 {
  FirstDone first;
  std::optional<std::expected<std::expected<ReaderReturn, TunnelError>, rt::JoinError>> reader;
  std::optional<std::expected<WriterOutcome, rt::JoinError>> writer;
};
asio::awaitable<Select2> poll_select2(const ReaderHandle& reader, const WriterHandle& writer);

// Serves the connection in `st` until reader or writer ends, then moves the
// leg's unsent frames to other legs. The connection's parts must be present.
asio::awaitable<ServeOutcome> serve_phase(LegServeState& st);

// A connection that ended before its reader read the peer's end (a reset,
// a read error, a peer that never ended) may have lost bytes either way in
// the kernels' buffers: frames carry no offsets, so the streams it carried
// are cut here and at the peer (a Close with kStreamResetText), never
// carried on over a hole. One cut already is reset at the peer again: its
// reset may have been lost with the connection.
void cut_touched_streams(const Muxer& m, uint32_t leg_id, const std::vector<uint32_t>& streams);

// "quillvane_leg_engine_failure_total" += 1; once per serve that ends with an
// error.
void count_leg_engine_failure();

// Frames still in a queue, oldest first.
std::vector<quvo::OutboundFrame> collect_in_flight_frames(LegReceiver* rx);

// The in-flight list: the CONNECTs from the control queue, the writer's
// part, then the rest of the control queue's, then the data queue's; a Close
// (stream not 0) from the control queue goes behind its stream's data from
// the data queue.
std::vector<quvo::OutboundFrame> order_in_flight(std::vector<quvo::OutboundFrame> writer_part,
                                                 std::vector<quvo::OutboundFrame> control,
                                                 std::vector<quvo::OutboundFrame> data);

// Sends the dead leg's frames again in order (Heartbeats dropped); frames
// that cannot be placed are lost and their streams closed. With `own`, only
// that registration of the leg is removed first, each stream it holds moves
// on once its frames are placed, and the registration settles at the end.
asio::awaitable<void> leg_death_requeue(std::vector<quvo::OutboundFrame> in_flight, Muxer m, uint32_t leg_id,
                                        std::shared_ptr<LegStats> own = nullptr);

}  // namespace qv::net
