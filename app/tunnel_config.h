#pragma once
// The page's connection request and its strict reader.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::app {

struct TunnelConfig {
  std::string address;
  int32_t prefix = 0;
  std::string dns;
  int32_t mtu = 0;
  bool killswitch_enabled = false;
  std::vector<std::string> excluded_apps;
  std::vector<std::string> excluded_domains;
  std::vector<std::string> allowed_apps;
  std::optional<std::string> auth_token;
  std::optional<std::string> node_secret;
  std::optional<std::string> node_public_key;
  std::optional<std::string> tunnel_mode;
  std::vector<std::string> routed_cidrs;
  bool strong_privacy = false;
  std::optional<std::string> cipher_preference;
  std::optional<std::string> client_profile;
  std::optional<std::string> browser_profile_json;
  std::optional<std::string> mesh_route_preference;
  std::optional<uint32_t> tunnel_legs;
  std::optional<uint32_t> tcp_flow_idle_timeout_secs;
};

// Reads an object (unknown keys ignored) or an array of the values in key
// order (7 required, at most 20). The error is the reader's text, such as
// "missing field `mtu`". Duplicate keys are found by the message parser.
std::expected<TunnelConfig, std::string> read_tunnel_config(const nlohmann::json& v);

// The built-in profile text a client profile name selects: nullopt inside
// for "default" (or none given); an error for a name not in the table.
std::expected<std::optional<std::string>, std::string> resolve_client_profile(
    const std::optional<std::string>& name);

}  // namespace qv::app
