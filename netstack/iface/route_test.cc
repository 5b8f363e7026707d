/*
 * Checks the route table through its public calls: choice by prefix length and expiry, ties,
 * replacement of the default route, and the stop on a non-unicast address. Gateways kA and kB
 * differ, so the gateway that a lookup returns shows which entry was chosen.
 */
#include "netstack/iface/route.h"

#include <gtest/gtest.h>

namespace vastrel {
namespace {

const IpAddress kA = IpAddress::parse("192.168.0.1");
const IpAddress kB = IpAddress::parse("10.0.0.1");

Route route(const char* net, std::uint8_t prefix, const IpAddress& via, std::optional<Instant> expires = {}) {
  return Route{IpCidr(IpAddress::parse(net), prefix), via, std::nullopt, expires};
}

TEST(Routes, LongestPrefixWinsAndExpiredRoutesAreIgnored) {
  Routes r;
  ASSERT_TRUE(r.add_default_ipv4_route(kA.v4()));
  // The expiry time is reused below as the lookup time, to test both sides of the limit.
  ASSERT_TRUE(r.push(route("10.0.0.0", 8, kB, Instant::from_micros(1000))));
  // Both routes contain the address, and 8 bits beat 0; time 1000 is the last at which the /8
  // counts.
  EXPECT_EQ(r.route_lookup(IpAddress::parse("10.1.2.3"), Instant::from_micros(1000)), kB);
  EXPECT_EQ(r.route_lookup(IpAddress::parse("198.51.100.7"), Instant::from_micros(1000)), kA);
  EXPECT_EQ(r.route_lookup(IpAddress::parse("10.1.2.3"), Instant::from_micros(1001)), kA);  // expired
  // An IPv4 default covers no IPv6 address, so there is no route at all.
  EXPECT_FALSE(r.route_lookup(IpAddress::parse("fd00::1"), Instant::from_micros(0)));
  EXPECT_EQ(r.debug_string(),
            "Routes { storage: [Route { cidr: 0.0.0.0/0, via_router: 192.168.0.1, preferred_until: None, "
            "expires_at: None }, Route { cidr: 10.0.0.0/8, via_router: 10.0.0.1, preferred_until: None, "
            "expires_at: Some(1000) }] }");
}

TEST(Routes, EqualPrefixesPreferTheLaterEntry) {
  Routes r;
  ASSERT_TRUE(r.push(route("10.0.0.0", 8, kA)));
  ASSERT_TRUE(r.push(route("10.0.0.0", 8, kB)));
  EXPECT_EQ(r.route_lookup(IpAddress::parse("10.9.9.9"), Instant::from_micros(0)), kB);
}

TEST(Routes, DefaultRouteReplacesOnlyADefault) {
  Routes full;
  ASSERT_TRUE(full.push(route("10.0.0.0", 8, kA)));
  ASSERT_TRUE(full.push(route("172.16.0.0", 12, kB)));
  // There is no default to remove and both slots are taken, so the call fails and must leave the
  // entries and their order alone.
  EXPECT_FALSE(full.add_default_ipv4_route(kB.v4()));
  ASSERT_EQ(full.routes().size(), 2u);
  EXPECT_EQ(full.routes()[0], route("10.0.0.0", 8, kA));
  EXPECT_EQ(full.routes()[1], route("172.16.0.0", 12, kB));

  Routes r;
  ASSERT_TRUE(r.push(route("10.0.0.0", 8, kA)));
  ASSERT_TRUE(r.add_default_ipv4_route(kA.v4()));
  // The table is full at this point, and the call succeeds only because the old default gives up
  // its slot.
  auto replaced = r.add_default_ipv4_route(kB.v4());
  ASSERT_TRUE(replaced);
  // The expected holds an optional, so the star reaches the optional and the arrow the route
  // inside it.
  EXPECT_EQ((*replaced)->via_router, kA);
  EXPECT_EQ(r.routes().size(), 2u);
  EXPECT_EQ(r.route_lookup(IpAddress::parse("8.8.8.8"), Instant::from_micros(0)), kB);
  // The IPv6 default is a route of its own family.
  EXPECT_FALSE(r.remove_default_ipv6_route());
  // Together with the failed lookup after it, this shows that the default via kA was really gone
  // and not just hidden behind the newer one.
  EXPECT_EQ(r.remove_default_ipv4_route()->via_router, kB);
  EXPECT_FALSE(r.route_lookup(IpAddress::parse("8.8.8.8"), Instant::from_micros(0)));
}

TEST(RoutesDeathTest, LookupOfANonUnicastAddress) {
  Routes r;
  // The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(r.route_lookup(IpAddress::parse("224.0.0.1"), Instant::from_micros(0)), "assertion failed: addr.is_unicast\\(\\)");
}

}  // namespace
}  // namespace vastrel
