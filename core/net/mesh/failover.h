#pragma once
// Egress failover: an exit that cannot reach the destination hands the
// stream to the next exit of its capsule's chain; with none left, the
// exhaustion travels back upstream to the route's origin.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/net/connection/muxer/muxer.h"
#include "core/net/error/tunnel_error.h"
#include "core/net/mesh/node_state.h"
#include "core/net/mesh/onion.h"
#include "core/net/mesh/pumps.h"

namespace qv::mesh {

inline constexpr std::string_view kMeshEgressExhausted = "QUVO-MESH-EGRESS-EXHAUSTED";
inline constexpr std::string_view kMeshReadyText = "QUVO-MESH2-READY";

// Opens an onion stream to a mesh peer over the node's pooled peer session:
// the peer's "QUVO-MESH2-READY" gives the stream; "QUVO-MESH-EGRESS-EXHAUSTED"
// fails with MESH_EGRESS_EXHAUSTED, no answer in time with INFRA_TIMEOUT.
class MeshPeerStreams {
 public:
  virtual ~MeshPeerStreams() = default;
  virtual asio::awaitable<std::expected<DownstreamStream, net::TunnelError>> open_mesh_peer_stream(
      uint32_t upstream_stream_id, MeshNodeState& s, OnionPeer next, Capsule capsule,
      rt::CancellationToken upstream_token, uint8_t transport) = 0;
};

struct FailoverInput {
  std::optional<OnionFallback> fallback;
  uint8_t failover_budget = 0;
  MeshNodeState* state = nullptr;
  std::shared_ptr<MeshPeerStreams> peers;  // absent: a fallback is refused
  UpstreamStream up;
  uint8_t transport = 0;
  uint8_t privacy_mode = 0;
  bool mesh_replies = true;  // onion relay: answer with the mesh texts
};

// A known mesh peer: a configured peer of that name (ASCII case ignored),
// host, port and key; or, with a directory, a node-id name whose live
// descriptor has that static key and an endpoint at that host and port.
asio::awaitable<bool> is_known_mesh_peer(const MeshNodeState& s, const OnionPeer& p);

asio::awaitable<void> onion_egress_failover(FailoverInput in);
asio::awaitable<void> report_mesh_egress_exhausted(net::Muxer m, rt::CancellationToken token, uint32_t stream_id,
                                                   bool mesh_replies, MeshCounters* counters = nullptr);

}  // namespace qv::mesh
