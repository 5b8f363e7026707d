#pragma once
// Where a mesh route starts: the route request a stream carries, the order
// of candidate peers ("weighted-random" or "nearest", from measured round
// trips), the node-wide exit rotation and the choice of a route's length and
// exit at the node where the route begins.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/net/mesh/node_state.h"
#include "core/net/mesh/onion.h"

namespace qv::mesh {

inline constexpr std::string_view kOrderNearest = "nearest";
inline constexpr std::string_view kOrderWeightedRandom = "weighted-random";
inline constexpr uint32_t kUnmeasuredRtt = 4294967295u;

struct RouteRequest {
  std::vector<std::string> excluded_names;
  std::optional<std::string> required_name;
  bool weighted_random = true;
  uint8_t hops = 2;
  friend bool operator==(const RouteRequest&, const RouteRequest&) = default;
};

struct RouteCandidate {
  MeshPeer peer;
  bool has_rtt = false;
  uint32_t rtt_ms = 0;
};

// Host trimmed and lower-cased; the rotation key adds port, name, key and
// server name.
std::string host_key(const MeshPeer& p);
std::string rotation_key(const MeshPeer& p);
// round(sqrt(w / max(rtt, 1)) * 1000), clamped to 250..=1000.
uint32_t rtt_weight(uint32_t w, uint32_t rtt_ms);

// A 32-hex-digit name (blanks around it allowed) as a node id.
std::optional<directory::NodeId> node_id_from_name(std::string_view name);
std::optional<uint32_t> lookup_fresh_rtt(const MeshNodeState& s, std::string_view name);
bool peer_can_exit(const MeshNodeState& s, std::string_view name);

// The filter and RTTs of the candidates, in the request's order.
asio::awaitable<std::vector<RouteCandidate>> order_route_candidates_with_rtt(const MeshNodeState& s,
                                                                             const RouteRequest& req);
asio::awaitable<std::vector<MeshPeer>> order_route_candidates(const MeshNodeState& s, const RouteRequest& req);
asio::awaitable<std::optional<MeshPeer>> next_exit_from_rotation(MeshNodeState& s,
                                                                 const std::vector<MeshPeer>& candidates,
                                                                 const std::vector<std::string>& excluded,
                                                                 bool allow_unmeasured);
asio::awaitable<std::optional<RouteRequest>> choose_two_hop_route(MeshNodeState& s, const RouteRequest& req,
                                                                  const std::vector<MeshPeer>& pool);
asio::awaitable<std::optional<RouteRequest>> select_mesh_route(MeshNodeState& s, const RouteRequest& req);
void record_selected_route_hops(MeshNodeState& s, const RouteRequest& req);

}  // namespace qv::mesh
