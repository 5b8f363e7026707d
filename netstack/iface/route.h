#pragma once
// The interface's route table: at most two routes, longest prefix wins.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "netstack/socket/context.h"
#include "netstack/wire/ip.h"

namespace vastrel {

struct Route {
  IpCidr cidr;
  IpAddress via_router;
  std::optional<Instant> preferred_until;
  std::optional<Instant> expires_at;

  static Route new_ipv4_gateway(Ipv4Address gateway);
  static Route new_ipv6_gateway(Ipv6Address gateway);
  friend bool operator==(const Route&, const Route&) = default;
};

struct RouteTableFull {};

class Routes {
 public:
  static constexpr std::size_t kCapacity = 2;

  // Replaces any default IPv4 route by one via `gateway`; the replaced route,
  // if any. Full when two other routes remain.
  std::expected<std::optional<Route>, RouteTableFull> add_default_ipv4_route(Ipv4Address gateway);
  std::expected<std::optional<Route>, RouteTableFull> add_default_ipv6_route(Ipv6Address gateway);
  std::optional<Route> remove_default_ipv4_route();
  std::optional<Route> remove_default_ipv6_route();
  std::expected<void, RouteTableFull> push(const Route& r);
  void clear() { count_ = 0; }

  // The gateway for `addr` (unicast) at `now`.
  std::optional<IpAddress> route_lookup(const IpAddress& addr, Instant now) const;

  std::span<const Route> routes() const { return {storage_.data(), count_}; }
  // "Routes { storage: [...] }"
  std::string debug_string() const;

 private:
  std::optional<Route> remove_equal(const IpCidr& cidr);

  std::array<Route, kCapacity> storage_{};
  std::size_t count_ = 0;
};

}  // namespace vastrel
