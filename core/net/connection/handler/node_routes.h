#pragma once
// The node's mesh routes as its CONNECT handler sees them: onion open and
// relay over the pooled peer sessions, the hop-by-hop mesh stream, and
// egress with failover to the onion exits.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/handler/egress.h"
#include "core/net/connection/handler/mesh.h"
#include "core/net/connection/handler/onion_open.h"
#include "core/net/connection/handler/onion_relay.h"

namespace qv::net {

// What the node's mesh is made of.
struct NodeMeshParts {
  std::shared_ptr<mesh::MeshNodeState> state{};
  std::shared_ptr<mesh::MeshPeerStreams> peers{};  // onion streams over the pooled peer sessions; absent: refused
  MeshEgressOpener open_egress{};                  // hop-by-hop streams; absent: the local open keeps the stream
  DialSettings dial{};                             // egress and onion exit dials
  EgressTimings egress{};
  OnionRelayTimings relay{};
  OnionOpenTimings open{};
  std::function<bool()> can_exit{};  // the node's own exit answer, if it has one
};

class NodeMeshRoutes : public MeshRoutes {
 public:
  explicit NodeMeshRoutes(NodeMeshParts parts) : p_(std::move(parts)) {}
  uint8_t max_onion_hops() const override;
  void spawn_onion_open(RouteTask task, uint8_t transport, bool strong_privacy, uint8_t hops) override;
  void spawn_tcp_egress(RouteTask task) override;
  void spawn_udp_egress(RouteTask task) override;
  MeshHandover mesh_stream() override;
  void spawn_onion_relay(RouteTask task, Bytes capsule, uint8_t transport, bool onion_relay_enabled) override;
  std::shared_ptr<mesh::MeshNodeState> node_state() const override { return p_.state; }
  const NodeMeshParts& parts() const { return p_; }

 private:
  EgressTask egress(RouteTask task) const;
  NodeMeshParts p_;
};

}  // namespace qv::net
