#pragma once
// The node's configuration file: one "key = value" per line, '#' starts a
// comment, blank lines are skipped. Every key, its default and unit:
// docs/node.md. Errors name the line and the key, never a value.
// Secrets are read from the file only and never printed.

#include <cstdint>
#include <array>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/primitives.h"
#include "base/rt/timings.h"
#include "core/net/mesh/mesh_context.h"
#include "core/net/mesh/onion.h"
#include "core/net/mesh/routing.h"
#include "core/net/connection/policy_gate.h"
#include "node/pre_auth.h"

namespace qv::node {

struct NodeConfig {
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 0;
  std::optional<crypto::SecretArray<32>> static_secret;
  std::optional<crypto::SecretArray<32>> node_secret;
  std::optional<std::string> token;
  bool allow_local_targets = false;
  bool egress_dialer = false;
  std::optional<size_t> flow_limit;
  bool exit = true;
  bool acks = true;
  std::vector<net::EgressRule> deny;
  std::map<std::string, std::vector<std::string>> hosts;
  bool system_resolver = true;
  std::string log = "info";
  // The static secret's own file (read by load_node_config into static_secret).
  std::optional<std::string> static_key_file;
  int static_key_file_line = 0;
  std::optional<crypto::SecretArray<32>> directory_seed;
  std::optional<crypto::SecretArray<32>> swarm_secret;
  std::vector<std::pair<std::string, uint16_t>> directory_endpoints;
  std::optional<std::string> mesh_name;
  std::optional<std::string> mesh_secret;
  std::optional<std::array<uint8_t, 16>> node_id;
  std::optional<crypto::SecretArray<32>> onion_secret;
  std::vector<mesh::MeshPeer> mesh_peers;
  bool ipv4_exit = true;
  bool ipv6_exit = true;
  uint8_t max_onion_hops = 3;
  std::optional<uint8_t> connector_mode;  // set: connectors are served
  rt::Millis peer_probe_interval{30'000};
  // Waits of the links to mesh peers (not in the file: tests shorten them).
  mesh::MeshPeerTimings peer_timings{};
  // Connections before their authentication: deadline and how many.
  PreAuthLimits pre_auth{};
  std::optional<uint64_t> open_files_limit;  // set: the process's descriptor limit
  size_t session_stream_limit = 1024;        // streams open at once per client session (0: none)
  rt::Millis session_linger{60'000};         // a session without legs is kept this long
  rt::Millis memory_return_interval{10'000}; // how often freed memory goes back to the system (0: never)
  rt::Millis drain_timeout{30'000};          // on a stop, streams may finish this long
  std::optional<std::string> metrics_listen; // ADDR:PORT of the metrics page (unset: none)
  // Each key's values as the file gave them, to tell what a reload changes.
  std::map<std::string, std::vector<std::string>> entries;
};

// What a session's auth token makes of it.
struct SessionRole {
  enum class Kind : uint8_t { Client, MeshPeer, Connector };
  Kind kind = Kind::Client;
  std::optional<mesh::RouteRequest> route;  // "mesh:", "mesh2:", "mesh3:"
  bool two_node_egress = false;             // "mesh:": the upstream waits for "PONG"
  bool onion_relay = false;                 // "mesh4:"
  std::array<uint8_t, 16> peer_node_id{};   // "mesh4:": the node id it names
  std::string connector_name;
};

// Facts a "mesh4:" check needs beyond the config: the static public key of a
// node by id (from the directory), and whether this node's own descriptor
// carries the exit role (then the pairwise tag is required).
struct Mesh4Facts {
  std::function<std::optional<std::array<uint8_t, 32>>(const std::array<uint8_t, 16>&)> static_key_of;
  bool own_exit_role = false;
};

// Checks the token against the config: mesh secrets in constant time, the
// "mesh4:" node secret and admission tag re-derived; a connector's token
// against `token`. Empty: the session is refused.
std::optional<SessionRole> session_role(const NodeConfig& c, const std::string& token, const Mesh4Facts& facts = {});

// The error names the line and key, never a value.
std::expected<NodeConfig, std::string> parse_node_config(const std::string& text);
std::expected<NodeConfig, std::string> load_node_config(const std::string& path);

// Keys a reload applies; every other key needs a restart.
bool reloadable_key(const std::string& key);
// The keys whose values differ between two files that a reload cannot apply.
std::vector<std::string> restart_only_changes(const NodeConfig& running, const NodeConfig& fresh);

}  // namespace qv::node
