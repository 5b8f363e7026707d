#pragma once
// The routing steps on Linux: `ip` for routes, an ip6tables chain for the
// IPv6 kill switch. Commands run without a shell, in the calling thread's
// network namespace. DNS and lease renewals have no counterpart and do nothing.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/route/route_step.h"

namespace qv::route {

inline constexpr std::string_view kKillSwitchChainPrefix = "QVKS-";

// Interface index to name; nullopt when there is none.
using InterfaceNamer = std::function<std::optional<std::string>(uint32_t)>;

// The one `ip` command of a route step; nullopt for steps that do nothing
// here and for the kill-switch steps (see below). An error when an interface
// index has no name.
std::expected<std::optional<std::vector<std::string>>, std::string> linux_route_argv(const RouteStep& step,
                                                                                      const InterfaceNamer& name_of);

// ip6tables-restore input (no flush) that hooks a new chain `chain` into
// OUTPUT, one DROP per prefix for traffic not leaving through the adapter,
// then unhooks and removes the earlier chains found in `saved` (ip6tables-save
// output of the filter table). Empty prefix list: only the removal.
std::string kill_switch_restore_input(std::string_view saved, const std::optional<std::string>& chain,
                                      const std::vector<std::string>& blocked);

// Readers of `ip -j` output.
std::optional<DefaultRoute> parse_ip_default_route(std::string_view json);
std::optional<std::string> parse_ip_route_get_gateway(std::string_view json);
std::vector<Ipv6DefaultRoute> parse_ip6_default_routes(std::string_view json,
                                                       const std::function<uint32_t(const std::string&)>& index_of);

// Interfaces with IPv6 enabled besides the adapter and loopback.
std::vector<std::string> ipv6_interfaces_besides_adapter();

class LinuxRouteSystem : public RouteSystem {
 public:
  std::expected<void, std::string> run(const RouteStep& step, bool ignore_exit_status) override;
  std::optional<DefaultRoute> default_route() override;
  std::optional<std::string> gateway_toward(const std::string& ipv4) override;
  std::optional<uint32_t> tun_interface_index() override;
  std::vector<Ipv6DefaultRoute> physical_ipv6_default_routes() override;
};

}  // namespace qv::route
