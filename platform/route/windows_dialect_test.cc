/*
 * Checks both directions of the Windows dialect on fixed text, with no Windows tool run. Routing
 * steps are rendered to one command line and split again by split_command_line, so quoting is
 * judged by the arguments that come out. The readers get captured-style output with CRLF line
 * ends, and each rejected input differs from a good one in a single respect.
 */
#include "platform/route/windows_dialect.h"

#include <gtest/gtest.h>

#include "platform/route/command.h"

namespace qv::route {
namespace {

using Words = std::vector<std::string>;

TEST(WindowsDialect, CommandLinesSplitIntoTheToolsArguments) {
  const std::vector<std::pair<RouteStep, Words>> cases{
      {AdapterDnsToDhcp{}, {"netsh", "interface", "ipv4", "set", "dnsservers", "name=quil0", "source=dhcp"}},
      {Ipv6RouteAdd{"::/1", 42, "::", 5},
       {"netsh", "interface", "ipv6", "add", "route", "::/1", "interface=42", "nexthop=::", "metric=5", "store=active"}},
      {Ipv4RouteIntoTunnel{false, "10.1.0.0", "255.255.0.0", 42},
       {"route", "add", "10.1.0.0", "mask", "255.255.0.0", "10.0.0.2", "if", "42", "metric", "5"}},
      {Ipv4DefaultRestore{"192.168.1.1", "192.168.1.10", 25}, {"route", "add", "0.0.0.0", "mask", "0.0.0.0", "192.168.1.1"}},
      {Ipv4Renew{}, {"ipconfig", "/renew"}},
      {KillSwitchRulesRemove{},
       {"powershell", "-NoProfile", "-Command",
        "Get-NetFirewallRule -Group 'Quillvane IPv6 Kill Switch' -ErrorAction SilentlyContinue | "
        "Remove-NetFirewallRule -ErrorAction SilentlyContinue"}},
      {Ipv6RoutesOfInterfaceRemove{42},
       {"powershell", "-NoProfile", "-Command",
        "Get-NetRoute -AddressFamily IPv6 -InterfaceIndex 42 -PolicyStore ActiveStore -ErrorAction SilentlyContinue | "
        "Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue"}},
  };
  for (const auto& [step, want] : cases) {
    auto words = split_command_line(windows_command(step));
    // Stops before the dereference below when a line cannot be split, and prints the raw command
    // line that failed.
    ASSERT_TRUE(words) << windows_command(step);
    EXPECT_EQ(*words, want);
  }
  // The kill-switch script stays one argument, its $ and quotes untouched.
  auto ks = split_command_line(windows_command(KillSwitchRulesInstall{{"2000::/3", "fd00::/8"}}));
  ASSERT_TRUE(ks);
  // The program, two switches and the script make four words; a script broken up by its own spaces
  // or quotes would give more, and index 3 would not be the whole of it.
  ASSERT_EQ(ks->size(), 4u);
  EXPECT_NE((*ks)[3].find("$blocked = @('2000::/3','fd00::/8');"), std::string::npos);
  // Pins the removal of the rules in $old as the script's last statement.
  EXPECT_TRUE((*ks)[3].ends_with("if ($old) { $old | Remove-NetFirewallRule -ErrorAction Stop }"));
}

TEST(WindowsDialect, ReadsRoutePrintOutput) {
  const std::string print =
      "===========================================================================\r\n"
      "Interface List\r\n"
      " 12...00 15 5d 01 02 03 ......Ethernet\r\n"
      "IPv4 Route Table\r\n"
      "Active Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\r\n"
      "          0.0.0.0        128.0.0.0         10.0.0.2        10.0.0.1      5\r\n";
  EXPECT_EQ(parse_route_print_default(print), (DefaultRoute{"192.168.1.1", "192.168.1.10", 25}));
  EXPECT_FALSE(parse_route_print_default("Active Routes:\r\nNone\r\n"));
  // A restart after the kill switch deleted the default route: the tunnel's
  // half-default is not the physical gateway.
  EXPECT_FALSE(parse_route_print_default(
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
      "          0.0.0.0        128.0.0.0         10.0.0.2        10.0.0.1      5\r\n"));
  EXPECT_FALSE(parse_route_print_default("  0.0.0.0  0.0.0.0\r\n"));

  const std::string toward =
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
      "     198.51.100.0    255.255.255.0         On-link    198.51.100.20    281\r\n"
      "     198.51.100.7  255.255.255.255      192.168.1.254  192.168.1.10     26\r\n";
  EXPECT_EQ(parse_route_print_toward(toward, "198.51.100.7"), "192.168.1.254");
  EXPECT_FALSE(parse_route_print_toward(toward, "198.51.100.0"));  // On-link
  EXPECT_FALSE(parse_route_print_toward(toward, "198.51.100.9"));
}

TEST(WindowsDialect, ReadsPowershellOutput) {
  EXPECT_EQ(parse_interface_index(" 42\r\n"), 42u);
  // 4294967296 is 2^32, one more than a uint32_t holds; two numbers are refused rather than cut to
  // the first.
  for (const char* bad : {"", "x", "-1", "4294967296", "42 43"}) EXPECT_FALSE(parse_interface_index(bad)) << bad;
  const auto routes = parse_ipv6_default_routes(
      "12|fe80::1|256\r\n"
      "  15| fe80::9 |300  \r\n"
      "18 |fe80::4|1\r\n"  // only the next hop is trimmed
      "garbage\r\n"
      "x|fe80::2|1\r\n"
      "16|fe80::3|\r\n"
      "17|::|1024\r\n");
  // The fields change order: 12|fe80::1|256 becomes next hop, index, metric. Blanks at the ends of
  // the 15 line do no harm, while the one after 18 drops that line, as does the empty metric after
  // 16.
  EXPECT_EQ(routes, (std::vector<Ipv6DefaultRoute>{{"fe80::1", 12, 256}, {"fe80::9", 15, 300}, {"::", 17, 1024}}));
}

}  // namespace
}  // namespace qv::route
