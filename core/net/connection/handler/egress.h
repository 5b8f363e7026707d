#pragma once
// Egress for a node that takes part in the mesh: dial the target from this
// node when it may (exit role and the target's address family), otherwise,
// or when that dial fails, hand the stream to the mesh's onion exits.

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/rt/timings.h"
#include "core/net/connection/bridge.h"
#include "core/net/connection/dial.h"
#include "core/net/connection/handler/connect_open.h"
#include "core/net/mesh/failover.h"
#include "core/net/mesh/node_state.h"

namespace qv::net {

struct EgressTimings {
  rt::Millis dial_timeout{7'000};
  BridgeTimings bridge{};
};

// One stream for an egress task: the stream as the CONNECT handler
// registered it, the node's mesh state and the way to its peers.
struct EgressTask {
  RouteTask stream;
  std::shared_ptr<mesh::MeshNodeState> state;
  std::shared_ptr<mesh::MeshPeerStreams> peers;
  DialSettings dial;
  EgressTimings timings{};
  // The node's own answer to "may this node exit", when it has one; else
  // own_node_can_exit of the mesh state.
  std::function<bool()> can_exit{};
};

// True without a directory; with one, only when the node's own live
// descriptor has the exit role (and is no bridge).
bool own_node_can_exit(const mesh::MeshNodeState& s);

asio::awaitable<void> tcp_egress_task(EgressTask t);
asio::awaitable<void> udp_egress_task(EgressTask t);

}  // namespace qv::net
