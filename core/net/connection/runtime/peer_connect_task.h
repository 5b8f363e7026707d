#pragma once
// The mesh peer connect: one TCP leg to a peer node with the static-key
// handshake, the session's Muxer and running leg, and the probe (and, with
// an identity, the challenge exchange) that proves the far end is a mesh
// node that accepts this node's credential.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/rt/runtime.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/error/tunnel_error.h"
#include "core/net/mesh/mesh_context.h"
#include "core/net/mesh/onion.h"

namespace qv::net {

inline constexpr std::string_view kMeshReadyText = "QUVO-MESH2-READY";
inline constexpr std::string_view kMeshOnionReadyText = "QUVO-MESH-ONION1-READY";

// What a set-up gives the pool.
struct MeshPeerSetup {
  Muxer muxer;
  rt::JoinHandle<void> leg_task;
  std::string ready_text;
  uint64_t last_used_ms = 0;  // the probe's time, on the context's clock
  bool owner = true;
};

// "host:port", or "[host]:port" for an IPv6 literal not yet in brackets.
std::string mesh_peer_address(std::string_view host, uint16_t port);
// "QUVO-MESH2-READY" for "mesh2:", "mesh3:" and "mesh4:" credentials, else "PONG".
std::string_view mesh_ready_text(std::string_view credential);
// The probe's expected answer: "QUVO-MESH-ONION1-READY" for "mesh4:", else "PONG".
std::string_view mesh_probe_answer(std::string_view credential);

struct MeshConnectInputs {
  mesh::OnionPeer peer;
  std::string credential;
  std::shared_ptr<const mesh::MeshIdentity> identity;  // the challenge exchange runs only with one
  mesh::MeshPeerTimings timings{};
  std::shared_ptr<Resolver> resolver;  // the system's when empty
  std::function<uint64_t()> now_ms;    // the process clock when empty
};

// After the leg task was spawned, every failure, and the set-up being
// dropped by its caller, abort the leg task and shut the Muxer down.
asio::awaitable<std::expected<MeshPeerSetup, TunnelError>> connect_mesh_peer(MeshConnectInputs in);

}  // namespace qv::net
