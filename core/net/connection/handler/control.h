#pragma once
// Answers to control texts carried by Heartbeat frames.

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "core/net/connection/handler/dispatch.h"

namespace qv::net {

// A node answers by its own rules; a client answers "PING" with "PONG" and
// nothing else.
std::optional<Bytes> handle_peer_control(FrameDispatchContext& ctx, uint32_t stream_id,
                                         std::span<const uint8_t> text);

bool is_text(std::span<const uint8_t> payload, std::string_view text);

}  // namespace qv::net
