#pragma once
// The session's two descriptions: the options the VPN plugin fills from the
// page's request, and the engine's own configuration built from them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/aead/suite.h"
#include "core/crypto/session/session_crypto.h"

namespace qv::directory {
struct HintTaskConfig;
}

namespace qv::client {

// The directory hint settings of a session: bridge token, cache file path,
// interval and the client's descriptor store. Null: no hint task runs. The
// engine copies them and sets the session's Muxer.
using DirectoryHintSettings = std::shared_ptr<const directory::HintTaskConfig>;

struct ClientStartOptions {
  std::string remote_address;
  std::string decoy_sni;
  std::string cache_path = ".";
  std::vector<std::string> excluded_apps;
  std::vector<std::string> excluded_domains;
  std::vector<std::string> routed_cidrs;
  std::optional<std::string> auth_token;
  std::optional<std::string> node_secret;
  std::optional<std::string> node_public_key;
  std::optional<std::string> tunnel_mode;
  std::optional<std::string> cipher_preference;
  std::optional<std::string> mesh_route_preference;
  std::optional<std::string> browser_profile_json;
  std::optional<uint32_t> tunnel_legs;
  std::optional<uint32_t> tcp_flow_idle_timeout_secs;
  bool killswitch_enabled = false;
  DirectoryHintSettings directory_hints;
};

enum class TunnelMode : uint8_t { All = 0, Resources = 1, BypassLan = 2 };

// "All", "Resources", "BypassLan".
std::string_view tunnel_mode_name(TunnelMode m);

// The relay route carried into the handshake: tag 0 ServerDefault, 1 Direct,
// 2 TwoHop, 3 RandomUpTo(3..8).
using MeshRoutePreference = crypto::RoutingPolicy;
using CipherPreference = crypto::CipherPreference;

inline constexpr uint32_t kDefaultTunnelLegs = 4;
inline constexpr uint32_t kMaxTunnelLegs = 10;
// 0: established flows have no idle limit; a quiet connection is not a dead one.
inline constexpr std::chrono::seconds kDefaultTcpFlowIdleTimeout{0};
inline constexpr std::chrono::seconds kMaxTcpFlowIdleTimeout{300};
inline constexpr uint64_t kDefaultEngineMtu = 1380;
inline constexpr uint32_t kDefaultGateway = 0x0A000002;  // 10.0.0.2
// Replaced by the request's server name at every session start.
inline constexpr std::string_view kDefaultDecoySni = "www.example.com";

struct EngineConfig {
  std::string remote_address;
  std::string cache_path = ".";
  uint64_t mtu = kDefaultEngineMtu;
  bool setup_routing = true;
  bool any_ip = true;
  bool transparent_mode = true;
  uint32_t default_gateway = kDefaultGateway;  // host order
  bool ipv6 = true;
  bool killswitch_enabled = true;
  std::vector<std::string> excluded_apps;
  std::vector<std::string> excluded_domains;
  TunnelMode tunnel_mode = TunnelMode::All;
  std::vector<std::string> routed_cidrs;
  bool router_mode = false;
  std::vector<std::string> lan_interfaces;
  std::string decoy_sni{kDefaultDecoySni};
  std::optional<std::string> auth_token;
  std::optional<std::string> node_secret;
  std::optional<std::string> node_public_key;
  bool strong_privacy = false;
  MeshRoutePreference mesh_route_preference{};
  uint32_t tunnel_legs = kDefaultTunnelLegs;
  std::chrono::seconds tcp_flow_idle_timeout = kDefaultTcpFlowIdleTimeout;
  CipherPreference cipher_preference = CipherPreference::Auto;
  DirectoryHintSettings directory_hints;
};

// Exact, case-sensitive names; anything else (or absent) is auto.
CipherPreference read_cipher_preference(const std::optional<std::string>& text);
// Trimmed; "direct", "two-hop", "x-hop-N" (N 3..8); anything else ServerDefault.
MeshRoutePreference read_mesh_route_preference(const std::optional<std::string>& text);
// "all", "resources", "bypass_lan"; absent gives All silently, anything else
// gives All with the warning "Неизвестный режим туннеля {} — работаем как all".
TunnelMode read_tunnel_mode(const std::optional<std::string>& text);
// "ServerDefault", "Direct", "TwoHop", "RandomUpTo(n)".
std::string mesh_route_name(MeshRoutePreference p);

uint32_t bound_tunnel_legs(std::optional<uint32_t> requested);
std::chrono::seconds bound_tcp_flow_idle_timeout(std::optional<uint32_t> requested_secs);

// Defaults overwritten from the options; the tunnel mode is read here.
EngineConfig build_engine_config(const ClientStartOptions& options, bool strong_privacy, CipherPreference cipher,
                                 MeshRoutePreference route);

// The structure form used in the log: secrets print as Some("[redacted]") or
// Some("[configured]"), never their text; the cipher is not printed.
std::string debug_string(const EngineConfig& c);

// Dotted form of a host-order IPv4 address.
std::string ipv4_text(uint32_t addr);

}  // namespace qv::client
