#pragma once
// The routing vocabulary: every change the routing decisions make to the
// machine, and the questions they ask it. A backend turns each into the
// commands of one platform (Windows tools, or Linux ip and ip6tables).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv::route {

inline constexpr std::string_view kAdapterName = "quil0";
inline constexpr std::string_view kTunnelGateway = "10.0.0.2";
inline constexpr uint32_t kTunnelMetric = 5;
inline constexpr uint32_t kBypassMetric = 1;
inline constexpr std::string_view kKillSwitchGroup = "Quillvane IPv6 Kill Switch";

// "route add NET mask MASK GW [metric M]": a route past the tunnel.
struct Ipv4RoutePast {
  std::string network, mask, gateway;
  std::optional<uint32_t> metric;
  bool operator==(const Ipv4RoutePast&) const = default;
};
// "route change|add NET mask MASK 10.0.0.2 if IDX metric 5": into the tunnel.
struct Ipv4RouteIntoTunnel {
  bool change = false;
  std::string network, mask;
  uint32_t interface_index = 0;
  bool operator==(const Ipv4RouteIntoTunnel&) const = default;
};
// "route delete NET [mask MASK] [GW]".
struct Ipv4RouteDelete {
  std::string network;
  std::optional<std::string> mask, gateway;
  bool operator==(const Ipv4RouteDelete&) const = default;
};
// "netsh interface ipv6 delete route P interface=IDX store=active".
struct Ipv6RouteDelete {
  std::string prefix;
  uint32_t interface_index = 0;
  bool operator==(const Ipv6RouteDelete&) const = default;
};
// "netsh interface ipv6 add route P interface=IDX nexthop=NH metric=M store=active".
struct Ipv6RouteAdd {
  std::string prefix;
  uint32_t interface_index = 0;
  std::string next_hop;
  uint32_t metric = 0;
  bool operator==(const Ipv6RouteAdd&) const = default;
};
// Every IPv6 route of the adapter (reset).
struct Ipv6RoutesOfInterfaceRemove {
  uint32_t interface_index = 0;
  bool operator==(const Ipv6RoutesOfInterfaceRemove&) const = default;
};
// Every IPv6 route to one prefix (reset of the server's host route).
struct Ipv6PrefixRoutesRemove {
  std::string prefix;
  bool operator==(const Ipv6PrefixRoutesRemove&) const = default;
};
struct Ipv6Renew {
  bool operator==(const Ipv6Renew&) const = default;
};
// ipconfig /renew
struct Ipv4Renew {
  bool operator==(const Ipv4Renew&) const = default;
};
// The saved physical IPv4 default route put back after the renewal.
struct Ipv4DefaultRestore {
  std::string gateway;
  std::string device;  // empty when unknown
  std::optional<uint32_t> metric;
  bool operator==(const Ipv4DefaultRestore&) const = default;
};
struct AdapterDnsToDhcp {
  bool operator==(const AdapterDnsToDhcp&) const = default;
};
struct KillSwitchRulesRemove {
  bool operator==(const KillSwitchRulesRemove&) const = default;
};
// One outbound block of the prefixes on every IPv6 interface but the
// adapter; an earlier group goes only after the new one stands.
struct KillSwitchRulesInstall {
  std::vector<std::string> blocked;
  bool operator==(const KillSwitchRulesInstall&) const = default;
};

using RouteStep = std::variant<Ipv4RoutePast, Ipv4RouteIntoTunnel, Ipv4RouteDelete, Ipv6RouteDelete, Ipv6RouteAdd,
                               Ipv6RoutesOfInterfaceRemove, Ipv6PrefixRoutesRemove, Ipv6Renew, Ipv4Renew,
                               Ipv4DefaultRestore, AdapterDnsToDhcp, KillSwitchRulesRemove, KillSwitchRulesInstall>;

// The physical IPv4 default route as found by the first gateway lookup.
struct DefaultRoute {
  std::string gateway;
  std::string device;  // Windows: the interface address; Linux: the device
  std::optional<uint32_t> metric;
  bool operator==(const DefaultRoute&) const = default;
};

struct Ipv6DefaultRoute {
  std::string next_hop;
  uint32_t interface_index = 0;
  uint32_t metric = 0;
  bool operator==(const Ipv6DefaultRoute&) const = default;
};

// The machine as the routing decisions see it.
class RouteSystem {
 public:
  virtual ~RouteSystem() = default;
  // Runs one step. ignore_exit_status: only a failure to start or wait is an
  // error; otherwise a non-zero exit is one too ("Command failed: ...").
  virtual std::expected<void, std::string> run(const RouteStep& step, bool ignore_exit_status) = 0;
  // First gateway attempt: the first default route's gateway.
  virtual std::optional<DefaultRoute> default_route() = 0;
  // Second attempt: the gateway toward a dotted IPv4 address (none when on-link).
  virtual std::optional<std::string> gateway_toward(const std::string& ipv4) = 0;
  virtual std::optional<uint32_t> tun_interface_index() = 0;
  // Lowest metric first; empty on any failure.
  virtual std::vector<Ipv6DefaultRoute> physical_ipv6_default_routes() = 0;
};

}  // namespace qv::route
