#pragma once
// The hop-by-hop mesh stream's way to a peer over the node's pooled peer
// sessions.

#include "core/net/connection/handler/mesh.h"
#include "core/net/mesh/mesh_context.h"

namespace qv::net {

// The pooled session to the peer for the stream's credential (set up with
// the peer connect when there is none), then a Connect or UdpConnect with
// the target, confirmed by the peer's ready text.
MeshEgressOpener pooled_mesh_egress_opener(std::shared_ptr<mesh::MeshContext> context);

}  // namespace qv::net
