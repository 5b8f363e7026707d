#pragma once
// A leg's fair-queue writer: takes frames from the leg's two queues, seals
// them and writes them under a deadline, sends PINGs, and hands back what it
// did not write.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/rt/cancel.h"
#include "core/net/connection/engine/leg_socket.h"
#include "core/net/connection/engine/timings.h"
#include "core/net/connection/engine/touched.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/quvo/codec.h"

namespace qv::net {

// How a connection's sending direction ends, decided once by whoever comes
// first: the writer shuts it down as it ends (the peer reads our end), or
// the serve phase, whose reader broke first, has it reset (the peer never
// reads our end, so it cannot take the connection for whole either).
enum class SendEnd : uint8_t { Open, Shut, Reset };

struct WriterInputs {
  quvo::TxCodec tx;
  TcpSocket write_half;
  LegReceiver control_rx;
  LegReceiver data_rx;
  Muxer muxer;
  uint32_t leg_id = 0;
  rt::CancellationToken token;
  LegTimings timings{};
  std::shared_ptr<TouchedStreams> touched{};  // streams whose frames it wrote; may be none
  // The leg's registration, taken out of the Muxer before the writer shuts
  // the connection's sending direction; none: nothing is taken out.
  std::shared_ptr<LegStats> registration{};
  std::shared_ptr<std::atomic<SendEnd>> send_end{};  // none: always shut down
};

struct WriterOutcome {
  quvo::TxCodec tx;
  std::expected<void, TunnelError> result;
  // A write met a socket error: the connection was reset or aborted, so what
  // it held in the kernels' buffers is gone, and the reader may have seen
  // the reset as a plain end (a socket reports it once).
  bool socket_failed = false;
  std::vector<quvo::OutboundFrame> in_flight;  // taken, not written, in order
  LegReceiver control_rx;
  LegReceiver data_rx;
};

asio::awaitable<WriterOutcome> fair_queue_writer_task(WriterInputs in);

// Seals the frame (Data cut into 16,360-byte pieces) and writes it within the
// leg's write deadline. Returns the bytes written.
asio::awaitable<std::expected<size_t, TunnelError>> write_leg_batch(quvo::TxCodec& tx, TcpSocket& sock,
                                                                    const Muxer& m, const quvo::OutboundFrame& frame,
                                                                    uint32_t leg_id, const LegTimings& timings);

// k = min(n + 1, 8); uniform in [0.7 k unit, 1.3 k unit], whole ms.
std::chrono::milliseconds heartbeat_delay(uint32_t idle_count, const LegTimings& timings = {});
// 8 x rtt clamped to the write deadline bounds.
std::chrono::milliseconds write_deadline(uint32_t rtt_ms, const LegTimings& timings = {});
// The PING's send time for the leg's rtt sample: set when absent or more
// than 20 s old.
void record_ping_sent(const Muxer& m, uint32_t leg_id);

}  // namespace qv::net
