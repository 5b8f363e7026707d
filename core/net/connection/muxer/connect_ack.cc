/*
 * Tells the opener of a stream how its CONNECT ended. The stream's close signal holds an atomic
 * latch that goes from pending to opened or to closed; acknowledge_connect_open and refuse_connect
 * compete for it, so between them a stream gets an open or an error acknowledgement, not both. The
 * acknowledgements are texts in Heartbeat frames sent under a time limit, and one that cannot be
 * queued is logged without the caller being told.
 */
#include "core/net/connection/muxer/connect_ack.h"

#include "base/rt/select.h"
#include "core/net/connection/muxer/streams.h"
#include "tools/log/log.h"

namespace qv::net {
namespace {

constexpr std::string_view kConnectAckTarget = "quillvane_core::net::connection::muxer::streams";

bool acks_on(const Muxer& m) { return m.acks_supported->load(std::memory_order_acquire) == 1; }

Bytes text_bytes(std::string_view s) { return Bytes::copy_from(s); }

}  // namespace

asio::awaitable<TimedSendOutcome> send_frame_with_timeout(Muxer m, Bytes payload, uint32_t stream_id,
                                                          quvo::FrameType type) {
  const auto limit = m.timings->send.ack_queue;
  auto sending = send_frame(std::move(m), std::move(payload), stream_id, type);
  auto r = co_await rt::timeout(limit, std::move(sending));
  // The outer result is empty on a timeout and the inner one holds send_frame's error. Success
  // leaves the variant at index 0, which the callers test.
  if (!r) co_return TimedSendOutcome{SendTimedOut{}};
  if (!*r) co_return TimedSendOutcome{std::move(r->error())};
  co_return TimedSendOutcome{};
}

asio::awaitable<void> send_connect_open_ack(Muxer m, uint32_t stream_id) {
  if (!acks_on(m)) co_return;
  auto r = co_await send_frame_with_timeout(std::move(m), text_bytes(kConnectOpenAck), stream_id,
                                            quvo::FrameType::Heartbeat);
  if (r.index() == 0) {
    QV_TRACE(kConnectAckTarget, "CONNECT OPEN_ACK accepted by muxer", {"stream_id", stream_id});
  } else {
    QV_WARN(kConnectAckTarget, "CONNECT acknowledgement could not be queued", {"stream_id", stream_id});
  }
}

asio::awaitable<void> send_connect_error_ack(Muxer m, uint32_t stream_id) {
  if (!acks_on(m)) co_return;
  auto r = co_await send_frame_with_timeout(std::move(m), text_bytes(kConnectErrAck), stream_id,
                                            quvo::FrameType::Heartbeat);
  if (r.index() == 0) {
    QV_TRACE(kConnectAckTarget, "CONNECT OPEN_ERR accepted by muxer", {"stream_id", stream_id});
  } else {
    QV_WARN(kConnectAckTarget, "CONNECT failure acknowledgement could not be queued", {"stream_id", stream_id});
  }
}

asio::awaitable<void> refuse_connect(Muxer m, uint32_t stream_id) {
  bool error_ack = false;
  if (auto signal = lookup_stream_close_signal(*m.close_signals, stream_id)) {
    uint8_t state = signal->state.load(std::memory_order_acquire);
    // A failed exchange reloads state, and the weak form may fail spuriously, hence the loop.
    // Opened ends it without an error acknowledgement; a latch that is already closed still gets
    // one but keeps its closed_at.
    for (;;) {
      if (state == CloseSignal::kOpened) break;
      if (state == CloseSignal::kClosed) {
        error_ack = true;
        break;
      }
      if (signal->state.compare_exchange_weak(state, CloseSignal::kClosed, std::memory_order_acq_rel)) {
        std::lock_guard lock(signal->mu);
        signal->closed_at = monotonic_now();
        error_ack = true;
        break;
      }
    }
  }
  // The error goes ahead of the Close, so that it is sent while the stream still stands. A stream
  // without a signal gets the Close alone.
  if (error_ack) co_await send_connect_error_ack(m, stream_id);
  (void)co_await send_frame_with_timeout(std::move(m), Bytes(), stream_id, quvo::FrameType::Close);
}

asio::awaitable<void> refuse_and_close_stream(Muxer m, uint32_t stream_id, rt::CancellationToken token) {
  if (!token.is_cancelled()) co_await refuse_connect(m, stream_id);
  close_stream(m, stream_id);
}

asio::awaitable<void> acknowledge_connect_open(Muxer m, uint32_t stream_id) {
  auto signal = lookup_stream_close_signal(*m.close_signals, stream_id);
  if (!signal) co_return;
  uint8_t expected = CloseSignal::kPending;
  // One strong exchange is enough: if it fails, the stream was already opened or refused, and no
  // acknowledgement may go out from here.
  if (!signal->state.compare_exchange_strong(expected, CloseSignal::kOpened, std::memory_order_acq_rel)) co_return;
  signal.reset();
  co_await send_connect_open_ack(std::move(m), stream_id);
}

}  // namespace qv::net
