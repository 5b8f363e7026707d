#pragma once
// The Windows tools' dialect: each routing step as the command line that
// `route`, `netsh`, `ipconfig` or `powershell` takes, the lookups' argv, and
// readers of their output. Only a Windows build runs these.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/route/route_step.h"

namespace qv::route {

std::string windows_command(const RouteStep& step);

std::vector<std::string> windows_route_print_argv(std::string_view target);  // "0.0.0.0" or the server
std::vector<std::string> windows_interface_index_argv();
std::vector<std::string> windows_ipv6_default_routes_argv();

// First line containing 0.0.0.0, skipping routes to 0.0.0.0 with another
// mask (the tunnel's half-default): gateway, interface and metric are its
// third, fourth and fifth words.
std::optional<DefaultRoute> parse_route_print_default(std::string_view out);
// First line whose first word is `address` with at least three words; its
// third word unless "On-link".
std::optional<std::string> parse_route_print_toward(std::string_view out, std::string_view address);
std::optional<uint32_t> parse_interface_index(std::string_view out);
// "index|next hop|metric" lines; others are skipped.
std::vector<Ipv6DefaultRoute> parse_ipv6_default_routes(std::string_view out);

// Runs the dialect through run_command_line and the lookups through
// run_program.
class WindowsRouteSystem : public RouteSystem {
 public:
  std::expected<void, std::string> run(const RouteStep& step, bool ignore_exit_status) override;
  std::optional<DefaultRoute> default_route() override;
  std::optional<std::string> gateway_toward(const std::string& ipv4) override;
  std::optional<uint32_t> tun_interface_index() override;
  std::vector<Ipv6DefaultRoute> physical_ipv6_default_routes() override;
};

}  // namespace qv::route
