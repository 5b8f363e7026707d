#pragma once
// The credit gate: holds a stream's Data while the peer grants no window,
// without ever blocking a stream for good.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

// Returns once the Data frame of `stream_id` may be queued: the window has
// room, the record is closed, a probe is due, or no grant came for the escape
// span. Records the stall on the way out.
asio::awaitable<void> credit_gate(const Muxer& m, uint32_t stream_id);

// Raises the grant limit from a Credit offset (wrapping at 2^32); wakes the
// held senders. Returns whether the limit grew.
bool apply_credit_grant(CreditRecord& record, uint32_t offset, uint64_t now_wall_ms);

}  // namespace qv::net
