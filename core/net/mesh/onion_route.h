#pragma once
// Onion route building: choose exits that can reach the destination's
// address family, choose relays, and seal the nested capsules.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/net/mesh/node_state.h"
#include "core/net/mesh/onion.h"

namespace qv::mesh {

enum class IpFamily : uint8_t { V4 = 0, V6 = 1, Name = 2 };
std::string_view family_label(IpFamily f);  // "v4", "v6", "name"
IpFamily target_ip_family(std::string_view target);

// The head exit with its capsule and the chain's length; length 0: no exit.
struct ExitChain {
  MeshPeer head;
  Capsule head_capsule;
  uint8_t length = 0;
};

struct OnionRoute {
  MeshPeer first_hop;
  Capsule capsule;
};

bool exit_supports_family(const MeshNodeState& s, std::string_view name, IpFamily f);
bool exit_capable_for_family(const MeshNodeState& s, std::string_view name, IpFamily f);
std::vector<MeshPeer> dedupe_peers_by_name(std::vector<MeshPeer> peers);
// True when the text was already there.
bool string_set_insert(std::set<std::string>& set, std::string text);
bool string_set_contains(const std::set<std::string>& set, std::string_view text);

std::expected<ExitChain, OnionError> build_exit_failover_chain(const std::vector<MeshPeer>& exits,
                                                               std::string_view target, uint8_t transport,
                                                               uint8_t privacy_mode, uint64_t expiry,
                                                               MeshRandom& rng);
asio::awaitable<std::optional<ExitChain>> select_onion_exits(MeshNodeState& s, const std::string& target,
                                                             uint8_t transport, uint8_t privacy_mode);
asio::awaitable<std::optional<OnionRoute>> build_onion_route(MeshNodeState& s, const std::string& target,
                                                             uint8_t transport, uint8_t privacy_mode,
                                                             uint8_t requested_hops,
                                                             const std::vector<std::string>& tried_first_hops);

}  // namespace qv::mesh
