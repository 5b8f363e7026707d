#pragma once
// Mesh streams hop by hop: a node that does not open a destination itself
// hands the CONNECT to a mesh peer over a pooled peer session, with the rest
// of the route in its mesh credential, tries the candidates in order and
// relays once one accepts.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/handler/open.h"
#include "core/net/error/tunnel_error.h"
#include "core/net/mesh/failover.h"
#include "core/net/mesh/node_state.h"
#include "core/net/mesh/pumps.h"
#include "core/net/mesh/routing.h"

namespace qv::net {

inline constexpr std::string_view kMeshLogTarget = "quillvane_core::net::connection::handler::mesh";

// One stream to a mesh peer: the pooled session to `peer`, opened or reused
// with `credential`, and a Connect (TCP) or UdpConnect (UDP) carrying
// `target` on it, answered with the peer's ready text.
struct MeshEgressOpen {
  mesh::MeshPeer peer;
  std::string credential;
  uint8_t transport = kTransportTcp;
  std::string target;
  uint32_t upstream_stream_id = 0;
  rt::CancellationToken token;
};
using MeshEgressOpener =
    std::function<asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>>(MeshEgressOpen)>;

// The text this node presents to the next peer for the rest of route `next`.
std::string mesh_credential(const mesh::RouteRequest& next, std::string_view own_name, std::string_view mesh_secret);

// The route a stream of the session follows: the one its mesh credential
// asked for, failing that a fresh weighted-random one of the policy's
// length that excludes this node.
mesh::RouteRequest session_route_request(const std::optional<mesh::RouteRequest>& from_credential,
                                         const RoutingPolicy& policy, std::string_view own_name);

struct MeshStreamInput {
  mesh::RouteRequest request;
  Muxer muxer;
  uint32_t stream_id = 0;
  rt::Receiver<Bytes> inbound;
  rt::CancellationToken token;
  std::shared_ptr<mesh::MeshNodeState> state;
  MeshEgressOpener open;
  std::string target;
  uint8_t transport = kTransportTcp;
  bool mesh_peer_stream = false;
};

asio::awaitable<void> mesh_stream_task(MeshStreamInput in);

// The relay phase once the downstream stream is open. `state` gives the
// send-retry timings; without one the defaults hold.
asio::awaitable<void> relay_mesh_stream(std::shared_ptr<mesh::MeshNodeState> state, mesh::UpstreamStream up,
                                        mesh::DownstreamStream down, uint8_t transport, bool mesh_peer_stream);

// What the local open runs for a session's streams of two or more hops:
// mesh_stream_task over `open`, with the session's route request.
MeshHandover mesh_handover(std::shared_ptr<mesh::MeshNodeState> state, MeshEgressOpener open);

}  // namespace qv::net
