#pragma once
// The door through which frames reach a leg's queues.

#include <cstdint>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

asio::awaitable<std::expected<void, TunnelError>> send_to_network(Muxer m, quvo::OutboundFrame frame);
// The same for a dead leg's frames sent again: does not wait at the credit
// gate, which their Data passed (and were counted by) when first queued, nor
// for the moving streams, whose frames these are, except behind the legs that
// left after `from` (the dead leg's registration, if known) and hold the
// stream: they hold frames that this requeue placed on them before they left
// too.
asio::awaitable<std::expected<void, TunnelError>> send_to_network_requeue(Muxer m, quvo::OutboundFrame frame,
                                                                          const LegStats* from = nullptr);

using quvo::opens_stream;

// The stream's assigned leg while it is registered, else the least loaded
// leg (recorded as the new assignment).
std::optional<LegEntry> pick_stream_leg(const Muxer& m, uint32_t stream_id);
// The assigned leg, else the carrier leg (recorded), else pick_stream_leg.
std::optional<LegEntry> pick_udp_connect_leg(const Muxer& m, uint32_t stream_id);
std::optional<LegEntry> pick_least_loaded_leg(const Muxer& m, std::optional<uint32_t> exclude, bool avoid_carrier);
// With 3 or more legs: the largest TCP leg id.
std::optional<uint32_t> carrier_leg_id(const LegList& legs);

// Queued bytes of a leg's data queue: grown before a frame is queued (and
// shrunk again when it does not go in), shrunk by the writer after the frame
// is written.
void add_queued_bytes(LegStats& stats, uint64_t len);
void sub_queued_bytes(LegStats& stats, uint64_t len);

// Queues a stream's Credit or PosAck on its leg's control queue at once,
// when that needs no wait: the queue has room and no move holds the stream.
// False leaves the frame with the caller, to send with send_to_network.
bool try_send_control_now(const Muxer& m, quvo::OutboundFrame& frame);
// try_send_control_now, else send_to_network from a task of its own.
void send_control_soon(const Muxer& m, quvo::OutboundFrame frame);

// Sends a control reply as a Heartbeat on the leg it came from (any leg when
// that one is gone), from a task of its own.
void send_control_reply(Muxer m, uint32_t leg_id, uint32_t stream_id, Bytes reply);

}  // namespace qv::net
