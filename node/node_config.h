#pragma once
// The node lab program's config file: one "key = value" per line, '#' starts
// a comment, blank lines are skipped. Keys (see sample.conf):
//   listen = ADDR:PORT          address the legs connect to (PORT 0: any free port)
//   static_secret = HEX64       the node's own static X25519 secret  } both or neither:
//   node_secret = HEX64         the secret shared with its clients   } static-key clients
//   token = TEXT                the auth token clients must present (unset: any)
//   allow_local_targets = BOOL  loopback, private and link-local targets may be dialled
//   egress_dialer = BOOL        the node dials through an egress dialler (refuses UDP)
//   flow_limit = N              at most N TCP target flows at once (implies egress_dialer)
//   exit = BOOL                 the node may exit itself (false: local egress is refused)
//   acks = BOOL                 announce CONNECT acknowledgements (default true)
//   deny = PATTERN|CIDR         a deny rule of the egress policy (repeatable)
//   host = NAME ADDR [ADDR...]  the resolver table (repeatable)
//   resolver = table|system     table (default): only names of the table resolve
//   log = DIRECTIVES            the log filter (default "info")
//   script = SWITCHES           the scripted test node instead (parse_node_script)
//   directory_seed = HEX64      the Ed25519 seed of the node's own descriptor } both or neither:
//   swarm_secret = HEX64        the network's gossip secret                  } answers hints
//   directory_endpoint = H:P    an endpoint of the own descriptor (repeatable; default: listen)
//   mesh_name = NAME            the node's name in the mesh (turns the mesh on)
//   mesh_secret = TEXT          checked in "mesh:", "mesh2:" and "mesh3:" credentials
//   node_id = HEX32             the node's own node id ("mesh4:" credentials need it and swarm_secret;
//                               default: the directory's node id)
//   onion_secret = HEX64        the X25519 secret that opens capsules sealed to this node
//                               (default: static_secret, which peers hold as STATIC_PUBLIC)
//   mesh_peer = NAME HOST:PORT NODE_SECRET STATIC_PUBLIC   a mesh peer (repeatable)
//   ipv4_exit = BOOL, ipv6_exit = BOOL   address families the node dials itself (default true)
//   max_onion_hops = N          the longest onion route (default 3)
//   connectors = off|prefer|require      serve reverse-egress connectors ("connector:NAME:TOKEN")
//   peer_probe_interval_ms = N  "PING" and "CAPS?" to every mesh peer this often (default 30000, 0: never)
//   handshake_timeout_ms = N    a connection's handshake and authentication, whole (default 10000)
//   pre_auth_per_source = N     unauthenticated connections from one address (default 64)
//   pre_auth_total = N          unauthenticated connections in all (default 1024); over a limit
//                               the oldest one competing is shed
//   open_files_limit = N        the process's descriptor limit (default: as started)
//   session_stream_limit = N    streams a client's session may have open at once (default 1024, 0: none)
//   session_linger_ms = N       a session whose legs are all gone is kept this long for legs
//                               that reconnect, then ends (default 60000)
//   memory_return_interval_ms = N   freed memory (over 32 MiB) goes back to the system this
//                               often (default 10000, 0: never)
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
  bool system_resolver = false;
  std::string log = "info";
  std::optional<std::string> script;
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

}  // namespace qv::node
