#pragma once
// The door through which frames reach a leg's queues.

#include <cstdint>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

asio::awaitable<std::expected<void, TunnelError>> send_to_network(Muxer m, quvo::OutboundFrame frame);

// The stream's assigned leg while it is registered, else the least loaded
// leg (recorded as the new assignment).
std::optional<LegEntry> pick_stream_leg(const Muxer& m, uint32_t stream_id);
std::optional<LegEntry> pick_least_loaded_leg(const Muxer& m, std::optional<uint32_t> exclude, bool avoid_carrier);
// With 3 or more legs: the largest TCP leg id.
std::optional<uint32_t> carrier_leg_id(const LegList& legs);

}  // namespace qv::net
