#pragma once
// One task per Muxer that keeps its datagram leg alive: PINGs a quiet leg,
// and rebuilds a silent or missing one from the registered contexts, spacing
// failed rebuilds by the back-off list.

#include <asio/awaitable.hpp>

#include "core/net/connection/muxer/datagram_timings.h"
#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

// Until a check finds the session over.
asio::awaitable<void> datagram_supervisor_task(Muxer m, DatagramSupervisorConfig config);

}  // namespace qv::net
