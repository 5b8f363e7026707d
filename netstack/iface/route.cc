/*
 * Keeps routes packed at the front of a fixed array and answers lookups with a linear scan. A
 * default route is an ordinary entry of prefix length 0, so replacing it means removing the entry
 * with that CIDR and pushing the new one at the end. Order has a meaning: it settles ties between
 * equal prefixes, so removal has to preserve it.
 */
#include "netstack/iface/route.h"

#include <fmt/format.h>

namespace vastrel {
namespace {
// Prefix length 0 contains every IPv4 address and loses to any longer prefix.
const IpCidr kDefaultV4{Ipv4Cidr(Ipv4Address{}, 0)};
const IpCidr kDefaultV6{Ipv6Cidr(Ipv6Address{}, 0)};

std::string opt_instant(const std::optional<Instant>& t) { return t ? fmt::format("Some({})", t->total_micros()) : "None"; }
}  // namespace

Route Route::new_ipv4_gateway(Ipv4Address gateway) { return Route{kDefaultV4, gateway, std::nullopt, std::nullopt}; }
Route Route::new_ipv6_gateway(Ipv6Address gateway) { return Route{kDefaultV6, gateway, std::nullopt, std::nullopt}; }

std::optional<Route> Routes::remove_equal(const IpCidr& cidr) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (!(storage_[i].cidr == cidr)) continue;
    Route r = storage_[i];
    // Closing the gap by shifting, rather than moving the last entry in, keeps the order that
    // route_lookup relies on for ties.
    for (std::size_t j = i + 1; j < count_; ++j) storage_[j - 1] = storage_[j];
    --count_;
    return r;
  }
  return std::nullopt;
}

std::optional<Route> Routes::remove_default_ipv4_route() { return remove_equal(kDefaultV4); }
std::optional<Route> Routes::remove_default_ipv6_route() { return remove_equal(kDefaultV6); }

std::expected<void, RouteTableFull> Routes::push(const Route& r) {
  if (count_ == kCapacity) return std::unexpected(RouteTableFull{});
  storage_[count_++] = r;
  return {};
}

std::expected<std::optional<Route>, RouteTableFull> Routes::add_default_ipv4_route(Ipv4Address gateway) {
  // Removing first lets a full table take a new default: with two entries, one of them the
  // default, count_ goes from 2 to 1 and the push brings it back to 2.
  std::optional<Route> old = remove_default_ipv4_route();
  if (auto r = push(Route::new_ipv4_gateway(gateway)); !r) {
    if (old) push(*old);  // the removal freed no room, so put it back as it was
    return std::unexpected(r.error());
  }
  return old;
}

std::expected<std::optional<Route>, RouteTableFull> Routes::add_default_ipv6_route(Ipv6Address gateway) {
  std::optional<Route> old = remove_default_ipv6_route();
  if (auto r = push(Route::new_ipv6_gateway(gateway)); !r) {
    if (old) push(*old);
    return std::unexpected(r.error());
  }
  return old;
}

std::optional<IpAddress> Routes::route_lookup(const IpAddress& addr, Instant now) const {
  QV_ASSERT(addr.is_unicast());
  const Route* best = nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    const Route& r = storage_[i];
    // A route still serves at its exact expiry time: one that expires at 1000 is used at 1000 and
    // passed over at 1001. Expired entries keep their slot, and preferred_until plays no part.
    if (r.expires_at && *r.expires_at < now) continue;
    if (!r.cidr.contains_addr(addr)) continue;
    // With >= a later entry replaces an earlier one of equal length.
    if (!best || r.cidr.prefix_len() >= best->cidr.prefix_len()) best = &r;
  }
  if (!best) return std::nullopt;
  return best->via_router;
}

std::string Routes::debug_string() const {
  std::string out = "Routes { storage: [";
  for (std::size_t i = 0; i < count_; ++i) {
    const Route& r = storage_[i];
    if (i) out += ", ";
    out += fmt::format("Route {{ cidr: {}, via_router: {}, preferred_until: {}, expires_at: {} }}",
                       r.cidr.to_string(), r.via_router.to_string(), opt_instant(r.preferred_until),
                       opt_instant(r.expires_at));
  }
  return out + "] }";
}

}  // namespace vastrel
