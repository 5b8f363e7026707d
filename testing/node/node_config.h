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
// Secrets are read from the file only and never printed.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/primitives.h"
#include "core/net/connection/policy_gate.h"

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
};

// The error names the line and key, never a value.
std::expected<NodeConfig, std::string> parse_node_config(const std::string& text);
std::expected<NodeConfig, std::string> load_node_config(const std::string& path);

}  // namespace qv::node
