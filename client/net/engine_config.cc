/*
 * Turns start options into the engine's configuration and renders configurations as text. Absent
 * or unknown text becomes a default value instead of an error, and numbers are capped.
 * build_engine_config applies this to tunnel mode, leg count and idle timeout, while strong
 * privacy, cipher and route arrive already decided by the caller. debug_string prints the
 * credentials as masks. The functions keep no state, and the one side effect is the warning about
 * an unknown tunnel mode.
 */
#include "client/net/engine_config.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "tools/log/log.h"

namespace qv::client {
namespace {

// The result points into the caller's text and is valid only as long as that is. Text made of
// blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal u8 with an optional leading '+'.
std::optional<uint8_t> parse_u8(std::string_view s) {
  // One sign at most: "+5" gives 5, while "+" and "++5" are refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v is at most 255 before the next one and cannot overflow,
    // however long the text. "256" stops here at 25 * 10 + 6.
    if (v > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

std::string quoted_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += quoted(v[i], QuoteStyle::Debug);
  }
  out.push_back(']');
  return out;
}

// Shows whether a value is present, but neither its content nor its length.
std::string masked(const std::optional<std::string>& v, std::string_view mask) {
  return v ? fmt::format("Some(\"{}\")", mask) : std::string("None");
}

}  // namespace

std::string_view tunnel_mode_name(TunnelMode m) {
  switch (m) {
    case TunnelMode::All: return "All";
    case TunnelMode::Resources: return "Resources";
    case TunnelMode::BypassLan: return "BypassLan";
  }
  // Reached for a value outside the enumerators, such as one made by a cast.
  return "All";
}

CipherPreference read_cipher_preference(const std::optional<std::string>& text) {
  if (!text) return CipherPreference::Auto;
  return crypto::parse_cipher_preference(*text).value_or(CipherPreference::Auto);
}

// Blanks around the text are ignored, and whatever is not recognised leaves the choice to the
// server.
MeshRoutePreference read_mesh_route_preference(const std::optional<std::string>& text) {
  if (!text) return crypto::normalize_routing_policy(crypto::kRouteNone, 0);
  const std::string_view t = trim(*text);
  if (t == "direct") return crypto::normalize_routing_policy(crypto::kRouteDirect, 0);
  if (t == "two-hop") return crypto::normalize_routing_policy(crypto::kRouteTwoHop, 0);
  constexpr std::string_view kXHop = "x-hop-";
  if (t.starts_with(kXHop)) {
    // "x-hop-5" gives up to 5 hops. "x-hop-2" and "x-hop-9" are out of range and fall through to
    // the server's default, not to the nearest limit.
    if (auto n = parse_u8(t.substr(kXHop.size())); n && *n >= 3 && *n <= 8) {
      return crypto::normalize_routing_policy(crypto::kRouteXHop, *n);
    }
  }
  return crypto::normalize_routing_policy(crypto::kRouteNone, 0);
}

TunnelMode read_tunnel_mode(const std::optional<std::string>& text) {
  if (!text) return TunnelMode::All;
  if (*text == "resources") return TunnelMode::Resources;
  if (*text == "bypass_lan") return TunnelMode::BypassLan;
  if (*text == "all") return TunnelMode::All;
  // The match is exact, without trimming, so "resources " with a trailing blank also ends here and
  // runs as All.
  QV_WARN("quillvane_client", fmt::format("Неизвестный режим туннеля {} — работаем как all", *text));
  return TunnelMode::All;
}

std::string mesh_route_name(MeshRoutePreference p) {
  switch (p.kind) {
    case crypto::kRouteDirect: return "Direct";
    case crypto::kRouteTwoHop: return "TwoHop";
    case crypto::kRouteXHop: return fmt::format("RandomUpTo({})", p.hops);
    default: return "ServerDefault";
  }
}

uint32_t bound_tunnel_legs(std::optional<uint32_t> requested) {
  // Zero counts as not given, since a session needs at least one leg.
  if (!requested || *requested == 0) return kDefaultTunnelLegs;
  return std::min(*requested, kMaxTunnelLegs);
}

std::chrono::seconds bound_tcp_flow_idle_timeout(std::optional<uint32_t> requested_secs) {
  // Unlike the leg count, a zero is kept and becomes zero seconds; only an absent value gets the
  // default.
  if (!requested_secs) return kDefaultTcpFlowIdleTimeout;
  return std::min(std::chrono::seconds(*requested_secs), kMaxTcpFlowIdleTimeout);
}

// Copies credentials and lists unchecked: a malformed node secret shows up when the engine is
// built. Fields not assigned here, such as mtu and router_mode, keep the defaults of EngineConfig.
EngineConfig build_engine_config(const ClientStartOptions& o, bool strong_privacy, CipherPreference cipher,
                                 MeshRoutePreference route) {
  EngineConfig c;
  c.remote_address = o.remote_address;
  c.cache_path = o.cache_path;
  c.killswitch_enabled = o.killswitch_enabled;
  c.excluded_apps = o.excluded_apps;
  c.excluded_domains = o.excluded_domains;
  c.tunnel_mode = read_tunnel_mode(o.tunnel_mode);
  c.routed_cidrs = o.routed_cidrs;
  c.decoy_sni = o.decoy_sni;
  c.auth_token = o.auth_token;
  c.node_secret = o.node_secret;
  c.node_public_key = o.node_public_key;
  c.strong_privacy = strong_privacy;
  c.mesh_route_preference = route;
  c.tunnel_legs = bound_tunnel_legs(o.tunnel_legs);
  c.tcp_flow_idle_timeout = bound_tcp_flow_idle_timeout(o.tcp_flow_idle_timeout_secs);
  c.cipher_preference = cipher;
  c.directory_hints = o.directory_hints;
  return c;
}

// The top byte is the first octet, so 0xC0A80101 gives 192.168.1.1. An address in network byte
// order must be converted first.
std::string ipv4_text(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// Placeholders and arguments match by position, so a new field needs both at the same place.
// Doubled braces print as single ones. A new secret has to go through masked.
std::string debug_string(const EngineConfig& c) {
  return fmt::format(
      "EngineConfig {{ remote_address: {}, cache_path: {}, mtu: {}, setup_routing: {}, any_ip: {}, "
      "transparent_mode: {}, default_gateway: {}, ipv6: {}, killswitch_enabled: {}, excluded_apps: {}, "
      "excluded_domains: {}, tunnel_mode: {}, routed_cidrs: {}, router_mode: {}, lan_interfaces: {}, decoy_sni: {}, "
      "auth_token: {}, node_secret: {}, node_public_key: {}, strong_privacy: {}, mesh_route_preference: {}, "
      "tunnel_legs: {}, tcp_flow_idle_timeout: {}s }}",
      quoted(c.remote_address, QuoteStyle::Debug), quoted(c.cache_path, QuoteStyle::Debug), c.mtu, c.setup_routing,
      c.any_ip, c.transparent_mode, ipv4_text(c.default_gateway), c.ipv6, c.killswitch_enabled,
      quoted_list(c.excluded_apps),
      quoted_list(c.excluded_domains), tunnel_mode_name(c.tunnel_mode), quoted_list(c.routed_cidrs), c.router_mode,
      quoted_list(c.lan_interfaces), quoted(c.decoy_sni, QuoteStyle::Debug), masked(c.auth_token, "[redacted]"),
      masked(c.node_secret, "[redacted]"), masked(c.node_public_key, "[configured]"), c.strong_privacy,
      mesh_route_name(c.mesh_route_preference), c.tunnel_legs, c.tcp_flow_idle_timeout.count());
}

}  // namespace qv::client
