#pragma once
// The CONNECT registry of a session: every CONNECT a node side receives is
// registered by stream id with its fingerprint, so that a repeat is answered
// as the first one was (again acknowledged, again refused) instead of being
// opened twice.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

inline constexpr std::string_view kConnectLogTarget = "quillvane_core::net::connection::handler::dispatch";

enum class ConnectRegistration : uint8_t { New, Pending, Acknowledged, Refused, Conflicting };

// The fingerprint is SHA-256(kind byte || payload); settled entries older than
// `settled_expiry` are swept first.
ConnectRegistration register_connect(CloseSignalTable& table, uint32_t stream_id, uint8_t kind,
                                     std::span<const uint8_t> payload,
                                     std::chrono::milliseconds settled_expiry = std::chrono::seconds(90));

// Answers a CONNECT whose registration is not New: a pending one is left
// alone, an acknowledged one is acknowledged again (and followed by a
// `ready_text` heartbeat when there is one), a refused one is refused again,
// a conflicting one is logged as `conflict_log`. True for a New one, which
// the caller opens. The answers go out from a task of their own: the leg's
// reader calls this and must never wait for room on a queue.
bool answer_repeated_connect(Muxer m, uint32_t stream_id, ConnectRegistration registration,
                             std::string_view conflict_log, std::string_view ready_text = {});

// The first step of every onion CONNECT (transport 0 TCP, 1 UDP), whatever
// serves the leg: register it and answer a repeat (from a task). True for a
// new one.
bool register_mesh_connect(Muxer m, uint32_t stream_id, std::span<const uint8_t> payload, uint8_t transport,
                           std::chrono::milliseconds settled_expiry = std::chrono::seconds(90));

// An onion CONNECT on a leg that serves none (a client's): registered, so
// that the refusal carries the error acknowledgement and a repeat is refused
// again, then refused from a task of its own while the leg reads on.
asio::awaitable<void> refuse_unserved_mesh_connect(Muxer m, uint32_t stream_id, Bytes payload, uint8_t transport);

}  // namespace qv::net
