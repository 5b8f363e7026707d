#pragma once
// The entry of an onion route: build the route, hand its outermost capsule
// to the first hop, retry without a first hop that could not be reached, and
// relay the stream once the route is up.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/timings.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/error/tunnel_error.h"
#include "core/net/mesh/failover.h"
#include "core/net/mesh/node_state.h"
#include "core/net/mesh/pumps.h"

namespace qv::net {

inline constexpr std::string_view kOnionOpenLogTarget = "quillvane_core::net::connection::handler::onion_open";
inline constexpr size_t kMaxFirstHopAttempts = 8;

struct OnionOpenTimings {
  rt::Millis route_setup_deadline{65'000};
};

struct OnionOpenInput {
  Muxer muxer;
  uint32_t stream_id = 0;
  rt::Receiver<Bytes> inbound;
  rt::CancellationToken token;
  std::shared_ptr<mesh::MeshNodeState> state;
  std::shared_ptr<mesh::MeshPeerStreams> peers;
  std::string target;
  uint8_t transport = 0;
  uint8_t privacy_mode = 0;
  uint8_t hops = 3;
  OnionOpenTimings timings{};
};

asio::awaitable<void> onion_open_task(OnionOpenInput in);

// One attempt: the capsule to the first hop as an onion CONNECT.
asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open_first_hop(
    std::shared_ptr<mesh::MeshPeerStreams> peers, std::shared_ptr<mesh::MeshNodeState> state, uint32_t stream_id,
    mesh::MeshPeer first_hop, mesh::Capsule capsule, rt::CancellationToken token, uint8_t transport);

}  // namespace qv::net
