#include "core/net/connection/handler/control.h"

#include <cstring>

namespace qv::net {

bool is_text(std::span<const uint8_t> payload, std::string_view text) {
  return payload.size() == text.size() && (text.empty() || std::memcmp(payload.data(), text.data(), text.size()) == 0);
}

std::optional<Bytes> handle_peer_control(FrameDispatchContext& ctx, uint32_t stream_id,
                                         std::span<const uint8_t> text) {
  if (ctx.node) return ctx.node->peer_control(ctx, stream_id, text);
  if (is_text(text, "PING")) return Bytes::copy_from(std::string_view("PONG"));
  return std::nullopt;
}

}  // namespace qv::net
