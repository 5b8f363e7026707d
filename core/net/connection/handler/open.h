#pragma once
// The node serving a stream itself: connect to the CONNECT's target (TCP or
// UDP), answer the CONNECT, and bridge until the stream ends. Also the
// node's flow cap and the address rules of a node with egress dialler
// settings.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/timings.h"
#include "core/crypto/session/session_crypto.h"
#include "core/net/connection/bridge.h"
#include "core/net/connection/dial.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/resolver.h"
#include "core/net/mesh/routing.h"

namespace qv::net {

using crypto::RoutingPolicy;

inline constexpr std::string_view kOpenLogTarget = "quillvane_core::net::connection::handler::open";
inline constexpr std::string_view kMeshReady = "QUVO-MESH2-READY";
inline constexpr std::string_view kPong = "PONG";

// A node's egress dialler settings, shared by every stream of the node.
struct EgressDialer {
  std::optional<size_t> max_flows;  // TCP target flows open at once; none: no cap
  bool allow_local = false;         // local, private and link-local targets may be dialled
  std::atomic<size_t> active_flows{0};
};

inline constexpr uint8_t kTransportTcp = 0;
inline constexpr uint8_t kTransportUdp = 1;

// What the open hands to the mesh when the session asked for two or more
// hops; the mesh owns the stream from then on.
struct MeshHandoverRequest {
  Muxer muxer;
  uint32_t stream_id = 0;
  std::string target;
  rt::Receiver<Bytes> inbound;
  rt::CancellationToken token;
  uint8_t transport = kTransportTcp;
  bool mesh_peer_stream = false;
  RoutingPolicy policy;
  // What an upstream node's mesh credential asked for; followed in place of
  // the one made from `policy`.
  std::optional<mesh::RouteRequest> route_request;
};
using MeshHandover = std::function<asio::awaitable<void>(MeshHandoverRequest)>;

struct TargetOpenTimings {
  rt::Millis dial_timeout{7'000};   // dial_tcp's own, without a dialler
  rt::Millis connect_bound{8'000};  // the whole connect
  BridgeTimings bridge{};
};

// One stream's open task inputs.
struct TargetOpen {
  Muxer muxer;
  uint32_t stream_id = 0;
  std::string target;  // host:port
  rt::Receiver<Bytes> inbound;
  rt::CancellationToken token;
  std::optional<RoutingPolicy> routing_policy;
  std::optional<mesh::RouteRequest> route_request;  // from the session's mesh credential
  MeshHandover mesh_handover;             // set when the node has mesh state
  std::shared_ptr<EgressDialer> dialer;   // TCP only
  DialSettings dial;                      // resolver and address filter of every dial
  std::optional<IpList> vetted;           // the gate's lookup: dialled as it stands
  bool local_exit_allowed = true;
  bool mesh_peer_stream = false;
  bool routing_policy_present = false;
  bool onion_relay_enabled = false;
  TargetOpenTimings timings{};
};

asio::awaitable<void> open_tcp_target(TargetOpen o);
asio::awaitable<void> open_udp_target(TargetOpen o);

// Connects to the first resolved address the dialler permits; all skipped:
// permission denied ("target is not allowed by the egress policy").
asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> connect_permitted(
    const DialSettings& s, std::string_view target, const EgressDialer& dialer,
    const std::optional<IpList>& vetted = std::nullopt);

// The answer on a mesh peer stream once the target is connected.
std::string_view ready_heartbeat_text(bool routing_policy_present, bool onion_relay_enabled);

}  // namespace qv::net
