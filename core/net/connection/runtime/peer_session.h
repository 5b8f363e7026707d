#pragma once
// Streams to mesh peers over pooled peer sessions: the admission credential
// this node presents, the stream open that waits for the far end's ready
// text, and the onion relay's entry point (MeshPeerStreams).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/rt/cancel.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/error/tunnel_error.h"
#include "core/net/mesh/failover.h"
#include "core/net/mesh/mesh_context.h"
#include "core/net/mesh/onion.h"
#include "core/net/mesh/pumps.h"
#include "core/net/mesh/sessions.h"
#include "core/quvo/frame.h"

namespace qv::net {

inline constexpr uint64_t kMeshStreamBacklogBudget = 0x1000000;

// "mesh4:" + node id part + ":" + secret part. Derived from the swarm secret
// (with the pairwise tag when the peer's descriptor asks for it) when
// derivation is on, the peer's name is a node id and the directory holds a
// live descriptor for it; else built from the configured texts.
std::string mesh_admission_credential(const mesh::MeshSettings& settings, const mesh::OnionPeer& peer);

// Opens a stream on the session and waits for the far end's ready text
// (65 s for the onion CONNECT types, 8 s for the others, or the session's
// timings). Every failure closes the stream.
asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open_stream_on_peer_session(
    std::shared_ptr<mesh::MeshPeerSession> session, Bytes payload, quvo::FrameType type, bool is_udp,
    std::optional<uint32_t> avoid_stream_id = {}, std::optional<rt::CancellationToken> cancel = {});

// Credential, pooled session, stream: MeshOnionConnect, or MeshOnionUdpConnect
// for UDP, with the payload.
asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open_mesh_peer_stream(
    const mesh::MeshSettings& settings, mesh::OnionPeer peer, Bytes payload, bool is_udp,
    std::optional<uint32_t> avoid_stream_id = {}, std::optional<rt::CancellationToken> cancel = {});

// The close step of a failed open: an empty Close on the stream, then the
// stream leaves the Muxer.
asio::awaitable<void> close_peer_stream(Muxer m, uint32_t stream_id);

// The onion relay's and failover's way to a peer: open_mesh_peer_stream with
// the node's mesh settings; the upstream stream id is the id to avoid.
class PooledMeshPeerStreams final : public mesh::MeshPeerStreams {
 public:
  explicit PooledMeshPeerStreams(mesh::MeshSettings settings) : settings_(std::move(settings)) {}
  asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open_mesh_peer_stream(
      uint32_t upstream_stream_id, mesh::MeshNodeState& s, mesh::OnionPeer next, mesh::Capsule capsule,
      rt::CancellationToken upstream_token, uint8_t transport) override;

 private:
  mesh::MeshSettings settings_;
};

}  // namespace qv::net
