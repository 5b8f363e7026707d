/*
 * Runs the Windows routing set-up and reset against a fake system that records each query and
 * command as text, then compares the steps and their order with the expected ones. Taking the
 * steps also empties the fake's list, so a test can look at the set-up and the reset separately.
 * Calls carry a session number, and the owner, the saved default routes and the ledger of added
 * routes live outside the fake between calls; tests that need a fresh start clear them. The last
 * test writes out the plans for a whole matrix of settings and compares them with a stored file.
 */
#include "client/tun/routing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "client/net/test_log.h"
#include "client/tun/fake_route_system.h"
#include "platform/route/command.h"

namespace qv::client::tun {
namespace {

using client::testing::LogCapture;
using testing::FakeRouteSystem;
using Plan = std::vector<std::string>;

// A leading "? " marks a query; steps without it change something.
const std::string kQDefault = "? route print 0.0.0.0";
// The fake's answer, 42, is the "if 42" and "interface=42" of the tunnel routes in the plans
// below.
const std::string kQIndex = "? powershell -Command (Get-NetIPInterface -InterfaceAlias 'quil0' -AddressFamily IPv4).ifIndex";
// Prints one "index|next hop|metric" line per IPv6 default route, lowest route metric first.
const std::string kQV6 =
    "? powershell -NoProfile -Command Get-NetRoute -AddressFamily IPv6 -DestinationPrefix '::/0' -ErrorAction "
    "SilentlyContinue | Sort-Object RouteMetric | ForEach-Object { '{0}|{1}|{2}' -f "
    "$_.InterfaceIndex,$_.NextHop,$_.RouteMetric }";
// Finds the rules by their group, since their names contain a new GUID for each installation.
// SilentlyContinue makes it harmless to run when there are none.
const std::string kRemoveRules =
    "powershell -NoProfile -Command \"Get-NetFirewallRule -Group 'Quillvane IPv6 Kill Switch' -ErrorAction "
    "SilentlyContinue | Remove-NetFirewallRule -ErrorAction SilentlyContinue\"";

// The script collects the old rules first, adds the new ones and only then removes the old, so the
// block has no gap while it is replaced. With ErrorAction Stop, a failing New-NetFirewallRule ends
// the script before that removal. The GUID keeps new names from clashing with old ones that still
// exist. `blocked_list` goes in as is, so it must already be quoted and separated by commas.
std::string install_rules(const std::string& blocked_list) {
  return "powershell -NoProfile -Command \"$old = Get-NetFirewallRule -Group 'Quillvane IPv6 Kill Switch' "
         "-ErrorAction SilentlyContinue; $blocked = @(" +
         blocked_list +
         "); $interfaces = Get-NetIPInterface -AddressFamily IPv6 | Where-Object { $_.InterfaceAlias -ne 'quil0' } | "
         "Select-Object -ExpandProperty InterfaceAlias -Unique; if (-not $interfaces) { throw 'No IPv6 interfaces "
         "found for the kill switch' }; $prefix = 'QuillvaneIPv6KillSwitch-' + [guid]::NewGuid().ToString('N'); $i = "
         "0; foreach ($name in $interfaces) { $i++; New-NetFirewallRule -Name ($prefix + '-' + $i) -DisplayName "
         "'Quillvane IPv6 kill switch' -Group 'Quillvane IPv6 Kill Switch' -Direction Outbound -Action Block -Profile "
         "Any -InterfaceAlias $name -RemoteAddress $blocked -PolicyStore PersistentStore -ErrorAction Stop | Out-Null "
         "}; if ($old) { $old | Remove-NetFirewallRule -ErrorAction Stop }\"";
}

class RoutingPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    // This state outlives a fixture; left in place, an owner or a saved route from an earlier test
    // would change the plan.
    clear_routing_state_for_test();
    // Drops lines logged by earlier tests, so that counts start from zero.
    LogCapture::get().take();
    sys.default_answer = route::DefaultRoute{"192.168.1.1", "192.168.1.10", 25};
    // Interface 12 appears twice on purpose: the kill switch deletes default routes once per
    // interface, while the reset puts them back once per route.
    sys.ipv6_routes = {{"fe80::1", 12, 256}, {"fe80::2", 12, 300}, {"fe80::9", 15, 400}};
  }
  static EngineConfig config(std::string remote, TunnelMode mode, bool ks, bool ipv6) {
    EngineConfig c;
    c.remote_address = std::move(remote);
    c.tunnel_mode = mode;
    c.killswitch_enabled = ks;
    c.ipv6 = ipv6;
    return c;
  }
  FakeRouteSystem sys;
};

TEST_F(RoutingPlan, AllModeWithKillSwitchAndItsReset) {
  auto r = apply_windows_routing(sys, config("198.51.100.7:443", TunnelMode::All, true, true), 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->physical_gateway, "192.168.1.1");
  EXPECT_EQ(sys.take(), (Plan{
                            kQDefault,
                            kQIndex,
                            "route add 198.51.100.7 mask 255.255.255.255 192.168.1.1 metric 1",
                            "route add 1.1.1.1 mask 255.255.255.255 192.168.1.1 metric 1",
                            "route change 0.0.0.0 mask 128.0.0.0 10.0.0.2 if 42 metric 5",
                            "route change 128.0.0.0 mask 128.0.0.0 10.0.0.2 if 42 metric 5",
                            kQV6,
                            "netsh interface ipv6 delete route ::/1 interface=42 store=active",
                            "netsh interface ipv6 add route ::/1 interface=42 nexthop=:: metric=5 store=active",
                            "netsh interface ipv6 delete route 8000::/1 interface=42 store=active",
                            "netsh interface ipv6 add route 8000::/1 interface=42 nexthop=:: metric=5 store=active",
                            install_rules("'2000::/3'"),
                            "netsh interface ipv6 delete route ::/0 interface=12 store=active",
                            "netsh interface ipv6 delete route ::/0 interface=15 store=active",
                            "route delete 0.0.0.0 mask 0.0.0.0 192.168.1.1",
                        }));
  const auto view = routing_state_view();
  EXPECT_EQ(view.owner, 1u);
  EXPECT_EQ(view.saved_ipv4_default, (route::DefaultRoute{"192.168.1.1", "192.168.1.10", 25}));
  ASSERT_TRUE(view.saved_ipv6_default_routes);
  // All three routes are saved, although only two deletions ran, one for each interface.
  EXPECT_EQ(view.saved_ipv6_default_routes->size(), 3u);

  // The tunnel routes go first, then the saved default routes come back, then the firewall rules
  // are removed. The ledger closes the plan; its deletions name mask and gateway, so they match
  // just the routes that were added.
  reset_windows_routing(sys, "198.51.100.7:443", true, 1);
  EXPECT_EQ(sys.take(), (Plan{
                            "route delete 0.0.0.0 mask 128.0.0.0",
                            "route delete 128.0.0.0 mask 128.0.0.0",
                            kQIndex,
                            "powershell -NoProfile -Command \"Get-NetRoute -AddressFamily IPv6 -InterfaceIndex 42 "
                            "-PolicyStore ActiveStore -ErrorAction SilentlyContinue | Remove-NetRoute -Confirm:$false "
                            "-ErrorAction SilentlyContinue\"",
                            "route delete 198.51.100.7",
                            "route delete 1.1.1.1",
                            "netsh interface ipv4 set dnsservers name=\"quil0\" source=dhcp",
                            "ipconfig /renew",
                            "route add 0.0.0.0 mask 0.0.0.0 192.168.1.1",
                            "netsh interface ipv6 delete route ::/0 interface=12 store=active",
                            "netsh interface ipv6 add route ::/0 interface=12 nexthop=fe80::1 metric=256 store=active",
                            "netsh interface ipv6 delete route ::/0 interface=12 store=active",
                            "netsh interface ipv6 add route ::/0 interface=12 nexthop=fe80::2 metric=300 store=active",
                            "netsh interface ipv6 delete route ::/0 interface=15 store=active",
                            "netsh interface ipv6 add route ::/0 interface=15 nexthop=fe80::9 metric=400 store=active",
                            "netsh interface ipv6 renew",
                            kRemoveRules,
                            // Every route the session added, again.
                            "route delete 198.51.100.7 mask 255.255.255.255 192.168.1.1",
                            "route delete 1.1.1.1 mask 255.255.255.255 192.168.1.1",
                            "route delete 0.0.0.0 mask 128.0.0.0 10.0.0.2",
                            "route delete 128.0.0.0 mask 128.0.0.0 10.0.0.2",
                            "netsh interface ipv6 delete route ::/1 interface=42 store=active",
                            "netsh interface ipv6 delete route 8000::/1 interface=42 store=active",
                        }));
  // The second reset of the same stop finds nothing saved to put back.
  reset_windows_routing(sys, "198.51.100.7:443", true, 1);
  const Plan again = sys.take();
  // The first reset used up the saved routes. Were they kept, a repeated reset would add default
  // routes again that the network may no longer have.
  EXPECT_EQ(std::count(again.begin(), again.end(), "route add 0.0.0.0 mask 0.0.0.0 192.168.1.1"), 0);
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const std::string& s) { return s.find("add route ::/0") != s.npos; }), 0);
  // Nothing follows the removal of the rules this time, since the ledger is empty too.
  EXPECT_EQ(again.back(), kRemoveRules);
}

TEST_F(RoutingPlan, ResourcesModeRoutesOnlyTheSubnets) {
  EngineConfig c = config("198.51.100.7:443", TunnelMode::Resources, false, true);
  c.routed_cidrs = {"10.1.0.0/16", "fd00:1::/64"};
  ASSERT_TRUE(apply_windows_routing(sys, c, 1));
  EXPECT_EQ(sys.take(), (Plan{
                            kQDefault,
                            kQIndex,
                            "route add 198.51.100.7 mask 255.255.255.255 192.168.1.1 metric 1",
                            "route add 1.1.1.1 mask 255.255.255.255 192.168.1.1 metric 1",
                            "route change 10.1.0.0 mask 255.255.0.0 10.0.0.2 if 42 metric 5",
                            kQV6,
                            kRemoveRules,
                            "netsh interface ipv6 delete route fd00:1::/64 interface=42 store=active",
                            "netsh interface ipv6 add route fd00:1::/64 interface=42 nexthop=:: metric=5 store=active",
                            kRemoveRules,
                        }));
  auto& log = LogCapture::get();
  // Both subnet parsers see the whole list. The IPv4 one warns about the IPv6 entry ("dropped a
  // malformed resource subnet"), while the IPv6 one passes over the IPv4 entry without a word.
  EXPECT_EQ(log.count("Отброшена некорректная подсеть ресурса: fd00:1::/64"), 1u);
  EXPECT_EQ(log.count("IPv6-подсеть"), 0u);
  // The reset removes the resource route too (the ledger).
  reset_windows_routing(sys, "198.51.100.7:443", false, 1);
  const Plan reset = sys.take();
  EXPECT_NE(std::find(reset.begin(), reset.end(), "route delete 10.1.0.0 mask 255.255.0.0 10.0.0.2"), reset.end());
  // No default route was taken away here, so the lease is not renewed, unlike in the kill-switch
  // reset above.
  EXPECT_EQ(std::find(reset.begin(), reset.end(), "ipconfig /renew"), reset.end());
}

TEST_F(RoutingPlan, ResourcesWithKillSwitchBlocksTheSubnetsAndFailsWithoutInterfaces) {
  EngineConfig c = config("[fd00:1::9]:443", TunnelMode::Resources, true, true);
  c.routed_cidrs = {"fd00:1::/64", "fd00:2::/64"};
  ASSERT_TRUE(apply_windows_routing(sys, c, 1));
  const Plan plan = sys.take();
  // The server's own address is cut out of the subnet it sits in.
  const std::string install = plan[plan.size() - 1];
  EXPECT_TRUE(install.starts_with("powershell -NoProfile -Command \"$old")) << install;
  // fd00:1::9 shares its first 64 bits with the subnet, so the cut leaves 64 pieces, /65 to /128.
  // The first is the upper half, fd00:1:0:0:8000::/65; the last is the neighbour that differs in
  // the final bit, fd00:1::8/128. fd00:2::/64 does not hold the server and stays whole.
  EXPECT_NE(install.find("$blocked = @('fd00:1:0:0:8000::/65','fd00:1:0:0:4000::/66',"), std::string::npos) << install;
  EXPECT_NE(install.find("'fd00:1::8/128','fd00:2::/64')"), std::string::npos) << install;
  // The server's own route leaves through physical interface 12, not adapter 42, or the resource
  // route for fd00:1::/64 would draw it into the tunnel.
  EXPECT_NE(std::find(plan.begin(), plan.end(),
                      "netsh interface ipv6 add route fd00:1::9/128 interface=12 nexthop=fe80::1 metric=1 store=active"),
            plan.end());
  // No kill-switch deletions in Resources mode.
  EXPECT_EQ(std::count_if(plan.begin(), plan.end(), [](const std::string& s) { return s.find("route ::/0") != s.npos; }), 0);

  // Without an IPv6 interface besides the adapter the script throws: fatal here.
  clear_routing_state_for_test();
  // Matched by the start of the command, so the test need not spell out the whole script and its
  // list of prefixes.
  sys.exit_failures = {"powershell -NoProfile -Command \"$old"};
  auto r = apply_windows_routing(sys, c, 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Command failed: powershell -NoProfile -Command \"$old")) << r.error();
}

// The same script failure that ends the set-up in Resources mode is only logged here: the call
// succeeds and the default routes are still deleted after it.
TEST_F(RoutingPlan, FirewallFailureOnlyWarnsInAllMode) {
  sys.exit_failures = {"powershell -NoProfile -Command \"$old"};
  auto r = apply_windows_routing(sys, config("198.51.100.7:443", TunnelMode::All, true, false), 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(LogCapture::get().count("IPv6 firewall guard install failed: Command failed: powershell"), 1u);
  const Plan plan = sys.take();
  // IPv6 not tunnelled: no IPv6 routes, the whole 2000::/3 blocked, deletions still run.
  EXPECT_EQ(std::count_if(plan.begin(), plan.end(), [](const std::string& s) { return s.find("add route") != s.npos; }), 0);
  EXPECT_NE(std::find(plan.begin(), plan.end(), install_rules("'2000::/3'")), plan.end());
  EXPECT_EQ(plan.back(), "route delete 0.0.0.0 mask 0.0.0.0 192.168.1.1");
}

// The server lies inside 2000::/3, so the blocked range must leave out its address. One sibling
// prefix per bit after the third gives 128 - 3 = 125.
TEST_F(RoutingPlan, Ipv6ServerInGlobalSpaceGets125BlockedPrefixes) {
  ASSERT_TRUE(apply_windows_routing(sys, config("[2001:db8::7]:443", TunnelMode::All, true, true), 1));
  const Plan plan = sys.take();
  auto it = std::find_if(plan.begin(), plan.end(), [](const std::string& s) { return s.find("$blocked") != s.npos; });
  ASSERT_NE(it, plan.end());
  const std::vector<std::string> blocked = prefix_without_address("2000::/3", "2001:db8::7");
  ASSERT_EQ(blocked.size(), 125u);
  // Same form as the script's list: each prefix in single quotes, commas without blanks.
  std::string list;
  for (const auto& p : blocked) list += (list.empty() ? "'" : ",'") + p + "'";
  EXPECT_EQ(*it, install_rules(list));
  // The server's host route leaves through the first physical IPv6 route; no IPv4 server route.
  EXPECT_NE(std::find(plan.begin(), plan.end(),
                      "netsh interface ipv6 add route 2001:db8::7/128 interface=12 nexthop=fe80::1 metric=1 store=active"),
            plan.end());
  EXPECT_EQ(plan[2], "route add 1.1.1.1 mask 255.255.255.255 192.168.1.1 metric 1");

  reset_windows_routing(sys, "[2001:db8::7]:443", true, 1);
  const Plan reset = sys.take();
  // Looked up by destination prefix, so the reset needs neither the interface nor the next hop
  // that the set-up chose.
  EXPECT_NE(std::find(reset.begin(), reset.end(),
                      "powershell -NoProfile -Command \"Get-NetRoute -AddressFamily IPv6 -DestinationPrefix "
                      "'2001:db8::7/128' -PolicyStore ActiveStore -ErrorAction SilentlyContinue | Remove-NetRoute "
                      "-Confirm:$false -ErrorAction SilentlyContinue\""),
            reset.end());
}

// For each bit after the prefix, the piece keeps the address's bits so far and flips that one.
// 2001: begins 0010 0000 in binary: flipping the fourth bit gives 0011, or 3000::/4, and flipping
// the fifth gives 0010 1000, or 2800::/5. The last bit turns ::7 into ::6/128.
TEST(PrefixWithoutAddress, CutsOneAddressOut) {
  const auto p = prefix_without_address("2000::/3", "2001:db8::7");
  ASSERT_EQ(p.size(), 125u);
  EXPECT_EQ(p.front(), "3000::/4");
  EXPECT_EQ(p[1], "2800::/5");
  EXPECT_EQ(p.back(), "2001:db8::6/128");
  for (const auto& q : p) {
    // Every piece lies outside the address and inside the prefix.
    EXPECT_EQ(prefix_without_address(q, "2001:db8::7"), std::vector<std::string>{q}) << q;
    // Cutting out an address that lies outside returns the prefix alone, a list of one. Any other
    // size therefore shows that the piece's first address is inside 2000::/3.
    EXPECT_NE(prefix_without_address("2000::/3", q.substr(0, q.find('/'))).size(), 1u) << q;
  }
  // The edges: length 0 gives a piece for all 128 bits, a prefix without the address comes back
  // unchanged, and a /128 equal to the address leaves nothing.
  EXPECT_EQ(prefix_without_address("::/0", "::1").size(), 128u);
  EXPECT_EQ(prefix_without_address("fd00:1::/64", "2001:db8::7"), std::vector<std::string>{"fd00:1::/64"});
  EXPECT_EQ(prefix_without_address("2001:db8::7/128", "2001:db8::7"), std::vector<std::string>{});
  // A malformed prefix gives an empty list as well, so the result alone does not tell it from a
  // prefix that was cut away entirely.
  for (const char* bad : {"2000::", "2000::/129", "zz::/3", "2000::/x"}) {
    EXPECT_TRUE(prefix_without_address(bad, "2001:db8::7").empty()) << bad;
  }
}

// Four of the ten entries are valid and keep their order. The others lack a length, have an octet
// above 255, a length above 32, three octets only, an IPv6 address, or an octet of four digits.
TEST(ResourceSubnets, ValidEntriesAndWarnings) {
  auto& log = LogCapture::get();
  log.take();
  const auto v4 = ipv4_resource_subnets(
      {"10.1.0.0/16", "10.1.0.0", "300.1.0.0/16", "10.1.0.0/33", "1.2.3/8", "0.0.0.0/0", "192.168.7.0/24", "fd00::/8",
       "1.2.3.4/32", "1.2.3.0004/8"});
  ASSERT_EQ(v4.size(), 4u);
  EXPECT_EQ(v4[0].network, "10.1.0.0");
  EXPECT_EQ(v4[0].mask, "255.255.0.0");
  // Length 0 is valid and means a mask of all zeros. It is an edge case for a mask made by
  // shifting, as C++ leaves a 32-bit shift by 32 undefined.
  EXPECT_EQ(v4[1].mask, "0.0.0.0");
  EXPECT_EQ(v4[2].mask, "255.255.255.0");
  EXPECT_EQ(v4[3].mask, "255.255.255.255");
  // Dotted addresses are redacted in the log; six entries were dropped.
  EXPECT_EQ(log.count("Отброшена некорректная подсеть ресурса: "), 6u);
  EXPECT_EQ(log.count("Отброшена некорректная подсеть ресурса: fd00::/8"), 1u);
  log.take();
  const auto v6 = ipv6_resource_subnets({"fd00:1::/64", "10.1.0.0/16", "fd00:1::/129", "fd00::1", "gg::/8", "::/0"});
  EXPECT_EQ(v6, (std::vector<std::string>{"fd00:1::/64", "::/0"}));
  // The three are /129, the address without a length and gg::/8. The IPv4 entry is dropped too,
  // but without a warning, since the IPv4 parser handles it.
  EXPECT_EQ(log.count("Отброшена некорректная IPv6-подсеть ресурса"), 3u);
  EXPECT_EQ(log.count("10.1.0.0/16"), 0u);
}

// When no default route is found, the route toward the server is asked for instead, and the
// gateway in that answer is used for the host routes.
TEST_F(RoutingPlan, SecondGatewayAttemptAndNoIpv4DefaultDeletion) {
  sys.default_answer.reset();
  sys.toward_answer = "192.168.1.254";
  auto r = apply_windows_routing(sys, config("198.51.100.7:443", TunnelMode::All, true, false), 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->physical_gateway, "192.168.1.254");
  const Plan plan = sys.take();
  EXPECT_EQ(plan[2], "? route print 198.51.100.7");
  EXPECT_EQ(plan[3], "route add 198.51.100.7 mask 255.255.255.255 192.168.1.254 metric 1");
  // The IPv4 kill switch acts on the first attempt only.
  EXPECT_EQ(plan.back(), "netsh interface ipv6 delete route ::/0 interface=15 store=active");
  // No IPv4 default route was found or deleted, so a later reset has none to put back.
  EXPECT_FALSE(routing_state_view().saved_ipv4_default);
}

TEST_F(RoutingPlan, NoGatewaySkipsRoutesPastTheTunnel) {
  sys.default_answer.reset();
  EngineConfig c = config("[2001:db8::7]:443", TunnelMode::BypassLan, false, false);
  auto r = apply_windows_routing(sys, c, 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->physical_gateway);
  EXPECT_EQ(sys.take(), (Plan{kQDefault, kQIndex, "route change 0.0.0.0 mask 128.0.0.0 10.0.0.2 if 42 metric 5",
                              "route change 128.0.0.0 mask 128.0.0.0 10.0.0.2 if 42 metric 5", kQV6, kRemoveRules,
                              kRemoveRules}));
}

TEST_F(RoutingPlan, BypassLanRoutesLansPastTheTunnel) {
  sys.ipv6_routes.clear();
  // The first IPv6 query finds nothing, which leads to a renew and a second query; this is the
  // answer to that second one.
  sys.ipv6_routes_after_renew = {{"fe80::1", 12, 256}};
  sys.exit_failures = {"route change"};  // not there yet: added instead
  ASSERT_TRUE(apply_windows_routing(sys, config("198.51.100.7:443", TunnelMode::BypassLan, false, true), 1));
  // A failed "route change" is followed by "route add" with the same arguments. The LAN routes are
  // longer than the /1 halves (/8, /12 and /16), so they win and keep private ranges on the
  // physical gateway; fc00::/7 through interface 12 does the same for IPv6.
  EXPECT_EQ(sys.take(), (Plan{
                            kQDefault,
                            kQIndex,
                            "route add 198.51.100.7 mask 255.255.255.255 192.168.1.1 metric 1",
                            "route add 1.1.1.1 mask 255.255.255.255 192.168.1.1 metric 1",
                            "route change 0.0.0.0 mask 128.0.0.0 10.0.0.2 if 42 metric 5",
                            "route add 0.0.0.0 mask 128.0.0.0 10.0.0.2 if 42 metric 5",
                            "route change 128.0.0.0 mask 128.0.0.0 10.0.0.2 if 42 metric 5",
                            "route add 128.0.0.0 mask 128.0.0.0 10.0.0.2 if 42 metric 5",
                            "route add 10.0.0.0 mask 255.0.0.0 192.168.1.1 metric 1",
                            "route add 172.16.0.0 mask 255.240.0.0 192.168.1.1 metric 1",
                            "route add 192.168.0.0 mask 255.255.0.0 192.168.1.1 metric 1",
                            kQV6,
                            "netsh interface ipv6 renew",
                            kQV6,
                            kRemoveRules,
                            "netsh interface ipv6 delete route fc00::/7 interface=12 store=active",
                            "netsh interface ipv6 add route fc00::/7 interface=12 nexthop=fe80::1 metric=1 store=active",
                            "netsh interface ipv6 delete route ::/1 interface=42 store=active",
                            "netsh interface ipv6 add route ::/1 interface=42 nexthop=:: metric=5 store=active",
                            "netsh interface ipv6 delete route 8000::/1 interface=42 store=active",
                            "netsh interface ipv6 add route 8000::/1 interface=42 nexthop=:: metric=5 store=active",
                            kRemoveRules,
                        }));
  // The LAN routes and fc00::/7 go at the reset.
  reset_windows_routing(sys, "198.51.100.7:443", false, 1);
  const Plan reset = sys.take();
  // The undo repeats network, mask and gateway but drops the metric; the IPv6 one needs only
  // prefix and interface.
  for (const char* undo : {"route delete 10.0.0.0 mask 255.0.0.0 192.168.1.1",
                           "route delete 172.16.0.0 mask 255.240.0.0 192.168.1.1",
                           "route delete 192.168.0.0 mask 255.255.0.0 192.168.1.1",
                           "netsh interface ipv6 delete route fc00::/7 interface=12 store=active"}) {
    EXPECT_NE(std::find(reset.begin(), reset.end(), undo), reset.end()) << undo;
  }
}

TEST_F(RoutingPlan, FatalStepsEndTheSetUp) {
  // exit_failures are commands that run and return exit code 1, start_failures ones that cannot be
  // started at all; the two give different error texts. last_step is the final step recorded,
  // which shows that nothing ran after the failure.
  struct Case {
    std::vector<std::string> exit_failures, start_failures;
    std::optional<uint32_t> tun_index = 42;
    std::string error;
    std::string last_step;
  };
  // In the second case both the change and the add must fail, as a failed change alone falls back
  // to the add. In the fifth, the deletion on interface 12 cannot start, yet interface 15 is still
  // tried before the error is returned, and the IPv4 default route is never reached.
  const std::vector<Case> cases{
      {{}, {}, std::nullopt, "Interface quil0 not found", kQIndex},
      {{"route change 128.0.0.0", "route add 128.0.0.0"}, {}, 42,
       "Command failed: route add 128.0.0.0 mask 128.0.0.0 10.0.0.2 if 42 metric 5 with status exit code: 1",
       "route add 128.0.0.0 mask 128.0.0.0 10.0.0.2 if 42 metric 5"},
      {{}, {"route add 1.1.1.1"}, 42, "cannot start route",
       "route add 1.1.1.1 mask 255.255.255.255 192.168.1.1 metric 1"},
      {{"netsh interface ipv6 add route 8000::/1"}, {}, 42,
       "Command failed: netsh interface ipv6 add route 8000::/1 interface=42 nexthop=:: metric=5 store=active with "
       "status exit code: 1",
       "netsh interface ipv6 add route 8000::/1 interface=42 nexthop=:: metric=5 store=active"},
      {{}, {"netsh interface ipv6 delete route ::/0 interface=12"}, 42, "cannot start netsh",
       "netsh interface ipv6 delete route ::/0 interface=15 store=active"},
      {{"route delete 0.0.0.0 mask 0.0.0.0"}, {}, 42,
       "Command failed: route delete 0.0.0.0 mask 0.0.0.0 192.168.1.1 with status exit code: 1",
       "route delete 0.0.0.0 mask 0.0.0.0 192.168.1.1"},
  };
  uint64_t gen = 1;
  for (const Case& c : cases) {
    // Each case starts without whatever the set-up that broke off before it left behind.
    clear_routing_state_for_test();
    sys.exit_failures = c.exit_failures;
    sys.start_failures = c.start_failures;
    sys.tun_index = c.tun_index;
    auto r = apply_windows_routing(sys, config("198.51.100.7:443", TunnelMode::All, true, true), gen++);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // Taking the steps also empties the list for the next case, since all cases share one fake.
    EXPECT_EQ(sys.take().back(), c.last_step);
  }
}

// Session 7 never applied anything and no session owns the routing, yet the fixed clean-up steps
// still run. Only the deletion of the server's route is missing; with nothing in the ledger, the
// plan ends at the firewall rules.
TEST_F(RoutingPlan, ResetWithEmptyRemoteSkipsOnlyTheServerSteps) {
  reset_windows_routing(sys, "", false, 7);
  EXPECT_EQ(sys.take(), (Plan{
                            "route delete 0.0.0.0 mask 128.0.0.0",
                            "route delete 128.0.0.0 mask 128.0.0.0",
                            kQIndex,
                            "powershell -NoProfile -Command \"Get-NetRoute -AddressFamily IPv6 -InterfaceIndex 42 "
                            "-PolicyStore ActiveStore -ErrorAction SilentlyContinue | Remove-NetRoute -Confirm:$false "
                            "-ErrorAction SilentlyContinue\"",
                            "route delete 1.1.1.1",
                            "netsh interface ipv4 set dnsservers name=\"quil0\" source=dhcp",
                            kRemoveRules,
                        }));
}

TEST_F(RoutingPlan, StoppedSessionCannotApplyAndANewerOwnerIsLeftAlone) {
  const EngineConfig c = config("198.51.100.7:443", TunnelMode::All, false, false);
  ASSERT_TRUE(apply_windows_routing(sys, c, 1));
  reset_windows_routing(sys, "198.51.100.7:443", false, 1);
  sys.take();
  // A build that finishes after its stop changes nothing.
  auto late = apply_windows_routing(sys, c, 1);
  // The reset above marked session 1 as stopped, so its number is refused before even a query is
  // made.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the session was stopped");
  EXPECT_TRUE(sys.take().empty());
  // Adding a host route makes the same check, so a name resolved after the stop cannot leave a
  // route behind.
  EXPECT_FALSE(add_bypass_host_route(sys, "192.0.2.10", "192.168.1.1", 1));
  EXPECT_TRUE(sys.take().empty());

  // Session 3 owns the routing now; a reset by superseded session 2 does nothing.
  ASSERT_TRUE(apply_windows_routing(sys, c, 3));
  ASSERT_TRUE(add_bypass_host_route(sys, "192.0.2.10", "192.168.1.1", 3));
  sys.take();
  // Session 3 is the owner, so the reset of session 2 must not run even the fixed steps, which
  // would take down the newer session's tunnel routes.
  reset_windows_routing(sys, "198.51.100.7:443", false, 2);
  EXPECT_TRUE(sys.take().empty());
  EXPECT_EQ(routing_state_view().owner, 3u);
  reset_windows_routing(sys, "198.51.100.7:443", false, 3);
  const Plan reset = sys.take();
  // add_bypass_host_route puts its route into the ledger too, which is how the reset knows to
  // delete it.
  EXPECT_NE(std::find(reset.begin(), reset.end(), "route delete 192.0.2.10 mask 255.255.255.255 192.168.1.1"),
            reset.end());
  EXPECT_FALSE(routing_state_view().owner);
  EXPECT_TRUE(routing_state_view().ledger.empty());
}

TEST_F(RoutingPlan, ExcludedDomainHostRouteUsesThePartsText) {
  ASSERT_TRUE(apply_windows_routing(sys, config("198.51.100.7:443", TunnelMode::All, false, false), 1));
  sys.take();
  ASSERT_TRUE(add_bypass_host_route(sys, "192.0.2.10", "192.168.1.1", 1));
  // This command carries no metric, unlike the host routes of the set-up, which end in "metric 1".
  EXPECT_EQ(sys.take(), Plan{"route add 192.0.2.10 mask 255.255.255.255 192.168.1.1"});
}

TEST_F(RoutingPlan, ResetDuringApplyWaitsThenUndoes) {
  // `entered` tells the test that the set-up is halfway through its steps; `release` lets it go
  // on.
  std::latch entered(1), release(1);
  // Holds the set-up up once only. A second count_down on a latch already at zero would break its
  // precondition.
  bool blocked_once = false;
  sys.before_step = [&](const std::string& text) {
    if (!blocked_once && text.starts_with("route change 128.0.0.0")) {
      blocked_once = true;
      entered.count_down();
      release.wait();
    }
  };
  const EngineConfig c = config("198.51.100.7:443", TunnelMode::All, true, false);
  std::thread build([&] { ASSERT_TRUE(apply_windows_routing(sys, c, 5)); });
  entered.wait();
  std::thread stop([&] { reset_windows_routing(sys, "198.51.100.7:443", true, 5); });
  // Gives the reset time to arrive while the set-up is held. If it comes later, the test still
  // passes but has not shown any waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.count_down();
  build.join();
  stop.join();
  // Read only after both joins, when no thread can still add steps.
  const Plan plan = sys.take();
  // The whole set-up ran before the reset's first step, and the reset undid it.
  auto last_apply = std::find(plan.begin(), plan.end(), "route delete 0.0.0.0 mask 0.0.0.0 192.168.1.1");
  // This text without a gateway belongs to the reset's fixed steps; the ledger's deletion of the
  // same route comes later and names 10.0.0.2.
  auto first_reset = std::find(plan.begin(), plan.end(), "route delete 0.0.0.0 mask 128.0.0.0");
  ASSERT_NE(last_apply, plan.end());
  ASSERT_NE(first_reset, plan.end());
  EXPECT_LT(last_apply, first_reset);
  // The search starts at the reset's first step, so the default route must have come back after
  // the set-up deleted it.
  EXPECT_NE(std::find(first_reset, plan.end(), "route add 0.0.0.0 mask 0.0.0.0 192.168.1.1"), plan.end());
  EXPECT_FALSE(apply_windows_routing(sys, c, 5));
}

// Every combination of mode, kill switch, IPv6, server family and gateway,
// against reviewed plans in testdata/windows_plans.golden.
TEST_F(RoutingPlan, MatrixMatchesGoldenPlans) {
  std::ostringstream out;
  // The set-up and the reset of one combination share a number; the increment at the reset moves
  // on to the next, as a stopped session could not apply again.
  uint64_t gen = 100;
  for (TunnelMode mode : {TunnelMode::All, TunnelMode::Resources, TunnelMode::BypassLan}) {
    for (bool ks : {false, true}) {
      for (bool ipv6 : {false, true}) {
        for (const char* remote : {"198.51.100.7:443", "[2001:db8::7]:443"}) {
          for (bool gw : {true, false}) {
            clear_routing_state_for_test();
            // A new fake for each of the 3 * 2 * 2 * 2 * 2 = 48 combinations, so no answer or step
            // carries over from the one before.
            FakeRouteSystem f;
            if (gw) f.default_answer = route::DefaultRoute{"192.168.1.1", "192.168.1.10", 25};
            f.ipv6_routes = {{"fe80::1", 12, 256}};
            EngineConfig c = config(remote, mode, ks, ipv6);
            c.routed_cidrs = {"10.1.0.0/16", "fd00:1::/64"};
            out << "== mode=" << tunnel_mode_name(mode) << " killswitch=" << ks << " ipv6=" << ipv6
                << " remote=" << remote << " gateway=" << (gw ? "found" : "none") << "\n";
            auto r = apply_windows_routing(f, c, gen);
            for (const auto& line : f.take()) {
              // The 125-prefix list is checked on its own above.
              const size_t at = line.find("$blocked = @(");
              // 13 is the length of "$blocked = @(", so the text is kept up to the bracket and
              // taken up again at the closing ");". Only the long list takes a script past 1500
              // characters; short lists such as '2000::/3' are written out in full.
              out << (at != std::string::npos && line.size() > 1500
                          ? line.substr(0, at + 13) + "<125 prefixes of 2000::/3 without the server>" +
                                line.substr(line.find(");", at))
                          : line)
                  << "\n";
            }
            // The outcome is part of the stored text, so a combination that starts or stops
            // failing shows up even when its steps stay the same.
            out << (r ? "-> ok\n" : "-> error: " + r.error() + "\n");
            reset_windows_routing(f, remote, ks, gen++);
            for (const auto& line : f.take()) out << line << "\n";
          }
        }
      }
    }
  }
  const std::filesystem::path golden = std::filesystem::path(QV_SOURCE_DIR) / "client/tun/testdata/windows_plans.golden";
  // Any value of the variable, even an empty one, rewrites the stored plans in the source tree and
  // skips the comparison, so such a run checks nothing; the new text has to be read through by
  // hand.
  if (std::getenv("QV_UPDATE_GOLDEN")) {
    std::ofstream(golden) << out.str();
    GTEST_SKIP() << "golden file rewritten";
  }
  std::ifstream in(golden);
  // A file that cannot be opened fails here with its path, rather than as a long difference
  // against empty text.
  ASSERT_TRUE(in) << golden;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(out.str(), want.str());
}

}  // namespace
}  // namespace qv::client::tun
