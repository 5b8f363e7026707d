#pragma once
// The node's mesh routes behind its CONNECT handler: egress with failover
// to the onion exits, and the onion open and mesh stream that the mesh
// handlers provide.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/handler/egress.h"

namespace qv::net {

using OnionOpenSpawner = std::function<void(RouteTask task, uint8_t transport, bool strong_privacy, uint8_t hops)>;

struct NodeMeshParts {
  std::shared_ptr<mesh::MeshNodeState> state{};
  std::shared_ptr<mesh::MeshPeerStreams> peers{};
  DialSettings dial{};
  EgressTimings egress{};
  OnionOpenSpawner onion_open{};  // absent: onion streams are refused
  MeshHandover mesh_stream{};     // absent: the local open keeps the stream
  std::function<bool()> can_exit{};  // the node's own exit answer, if it has one
};

class NodeMeshRoutes : public MeshRoutes {
 public:
  explicit NodeMeshRoutes(NodeMeshParts parts) : p_(std::move(parts)) {}
  uint8_t max_onion_hops() const override { return p_.state->max_onion_hops; }
  void spawn_onion_open(RouteTask task, uint8_t transport, bool strong_privacy, uint8_t hops) override;
  void spawn_tcp_egress(RouteTask task) override;
  void spawn_udp_egress(RouteTask task) override;
  MeshHandover mesh_stream() override { return p_.mesh_stream; }
  std::shared_ptr<mesh::MeshNodeState> node_state() const override { return p_.state; }

 private:
  EgressTask egress(RouteTask task) const;
  NodeMeshParts p_;
};

}  // namespace qv::net
