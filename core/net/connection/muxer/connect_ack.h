#pragma once
// How the side that handles a CONNECT tells the opener how the open ended.

#include <cstdint>
#include <expected>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/rt/cancel.h"

#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

inline constexpr std::string_view kConnectAckAnnounce = "QUVO-CONNECT-ACK-V1";
inline constexpr std::string_view kConnectOpenAck = "QUVO-CONNECT-OPEN-V1";
inline constexpr std::string_view kConnectErrAck = "QUVO-CONNECT-ERR-V1";

// Sent, refused by the send path (its error), or timed out (abandoned).
struct SendTimedOut {};
using TimedSendOutcome = std::variant<std::monostate, TunnelError, SendTimedOut>;

// send_frame under the acknowledgement deadline (5 s).
asio::awaitable<TimedSendOutcome> send_frame_with_timeout(Muxer m, Bytes payload, uint32_t stream_id,
                                                          quvo::FrameType type);
// Only while the peer announced acknowledgements.
asio::awaitable<void> send_connect_open_ack(Muxer m, uint32_t stream_id);
asio::awaitable<void> send_connect_error_ack(Muxer m, uint32_t stream_id);
// Settles the stream's latch as refused, acknowledges the error when the
// stream was not opened, and closes the stream with an empty Close.
asio::awaitable<void> refuse_connect(Muxer m, uint32_t stream_id);
// Refuses the stream unless its token is already cancelled (torn down), and
// closes it in every case.
asio::awaitable<void> refuse_and_close_stream(Muxer m, uint32_t stream_id, rt::CancellationToken token);
// Moves the latch from pending to opened; only then acknowledges the open.
asio::awaitable<void> acknowledge_connect_open(Muxer m, uint32_t stream_id);

}  // namespace qv::net
