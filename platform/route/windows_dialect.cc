/*
 * Turns route steps into Windows command lines and reads the printed answers of lookup commands
 * back into values. windows_command() yields one command line per step, which run() executes. Each
 * lookup pairs an argv builder with a parser that relies on the output the builder asks for, so
 * the two have to change together. Builders and parsers work on strings alone; the
 * WindowsRouteSystem methods at the end start the programs, and a lookup that fails gives an empty
 * result, not an error.
 */
#include "platform/route/windows_dialect.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/route/command.h"

namespace qv::route {
namespace {

// Joins the lambdas into one visitor for std::visit. A step type that no lambda accepts stops the
// build, so a new one cannot be forgotten in windows_command().
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The words are views into the line and are valid only as long as its text. Runs of blanks, such
// as the column padding of route print, give no empty words.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> w;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) w.push_back(line.substr(start, i - start));
  }
  return w;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // With <=, text ending in a newline yields a last empty line ("a\n" gives "a" and ""), and empty
  // text yields one. The readers skip such lines. A \r stays on the line and is dropped later by
  // words_of() or trim().
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  // from_chars takes no plus sign, so one is removed first. The whole rest must be digits that
  // fit: "12x", "-1", a lone "+" and 4294967296 all give nullopt.
  if (s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The script sits inside double quotes, so it must not contain any itself; the scripts here quote
// with single ones.
std::string powershell(std::string_view script) { return fmt::format("powershell -NoProfile -Command \"{}\"", script); }

// Order keeps the block from lapsing: the old rules are looked up first, the new ones are created
// for each interface but the tunnel's, and then the old ones are removed. -ErrorAction Stop ends
// the script at a failed creation, with the old rules still in place. The fresh GUID in the names
// avoids a clash while both sets exist. Doubled braces are fmt's escape for single ones.
std::string kill_switch_script(const std::vector<std::string>& blocked) {
  std::string list;
  for (size_t i = 0; i < blocked.size(); ++i) {
    if (i) list += ",";
    // Two entries a and b become 'a','b', the inside of a PowerShell array. An entry is not
    // escaped, so it must not hold a single quote.
    list += fmt::format("'{}'", blocked[i]);
  }
  return fmt::format(
      "$old = Get-NetFirewallRule -Group '{0}' -ErrorAction SilentlyContinue; $blocked = @({1}); $interfaces = "
      "Get-NetIPInterface -AddressFamily IPv6 | Where-Object {{ $_.InterfaceAlias -ne '{2}' }} | Select-Object "
      "-ExpandProperty InterfaceAlias -Unique; if (-not $interfaces) {{ throw 'No IPv6 interfaces found for the kill "
      "switch' }}; $prefix = 'QuillvaneIPv6KillSwitch-' + [guid]::NewGuid().ToString('N'); $i = 0; foreach ($name in "
      "$interfaces) {{ $i++; New-NetFirewallRule -Name ($prefix + '-' + $i) -DisplayName 'Quillvane IPv6 kill switch' "
      "-Group '{0}' -Direction Outbound -Action Block -Profile Any -InterfaceAlias $name -RemoteAddress $blocked "
      "-PolicyStore PersistentStore -ErrorAction Stop | Out-Null }}; if ($old) {{ $old | Remove-NetFirewallRule "
      "-ErrorAction Stop }}",
      kKillSwitchGroup, list, kAdapterName);
}

}  // namespace

std::string windows_command(const RouteStep& step) {
  return std::visit(
      Overloaded{
          [](const Ipv4RoutePast& s) {
            std::string t = fmt::format("route add {} mask {} {}", s.network, s.mask, s.gateway);
            if (s.metric) t += fmt::format(" metric {}", *s.metric);
            return t;
          },
          [](const Ipv4RouteIntoTunnel& s) {
            return fmt::format("route {} {} mask {} {} if {} metric {}", s.change ? "change" : "add", s.network,
                               s.mask, kTunnelGateway, s.interface_index, kTunnelMetric);
          },
          [](const Ipv4RouteDelete& s) {
            // Each optional part narrows the match; with the network alone the command asks for
            // the least specific deletion.
            std::string t = fmt::format("route delete {}", s.network);
            if (s.mask) t += fmt::format(" mask {}", *s.mask);
            if (s.gateway) t += fmt::format(" {}", *s.gateway);
            return t;
          },
          [](const Ipv6RouteDelete& s) {
            // store=active limits the change to the running configuration, so it does not outlast
            // a reboot.
            return fmt::format("netsh interface ipv6 delete route {} interface={} store=active", s.prefix,
                               s.interface_index);
          },
          [](const Ipv6RouteAdd& s) {
            return fmt::format("netsh interface ipv6 add route {} interface={} nexthop={} metric={} store=active",
                               s.prefix, s.interface_index, s.next_hop, s.metric);
          },
          [](const Ipv6RoutesOfInterfaceRemove& s) {
            // SilentlyContinue on both halves of the pipe makes an interface without IPv6 routes
            // an ordinary case, and Confirm:$false keeps the command from waiting for an answer.
            return powershell(fmt::format(
                "Get-NetRoute -AddressFamily IPv6 -InterfaceIndex {} -PolicyStore ActiveStore -ErrorAction "
                "SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue",
                s.interface_index));
          },
          [](const Ipv6PrefixRoutesRemove& s) {
            return powershell(fmt::format(
                "Get-NetRoute -AddressFamily IPv6 -DestinationPrefix '{}' -PolicyStore ActiveStore -ErrorAction "
                "SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue",
                s.prefix));
          },
          [](const Ipv6Renew&) { return std::string("netsh interface ipv6 renew"); },
          [](const Ipv4Renew&) { return std::string("ipconfig /renew"); },
          [](const Ipv4DefaultRestore& s) { return fmt::format("route add 0.0.0.0 mask 0.0.0.0 {}", s.gateway); },
          [](const AdapterDnsToDhcp&) {
            return fmt::format("netsh interface ipv4 set dnsservers name=\"{}\" source=dhcp", kAdapterName);
          },
          [](const KillSwitchRulesRemove&) {
            return powershell(fmt::format(
                "Get-NetFirewallRule -Group '{}' -ErrorAction SilentlyContinue | Remove-NetFirewallRule "
                "-ErrorAction SilentlyContinue",
                kKillSwitchGroup));
          },
          [](const KillSwitchRulesInstall& s) { return powershell(kill_switch_script(s.blocked)); },
      },
      step);
}

std::vector<std::string> windows_route_print_argv(std::string_view target) {
  return {"route", "print", std::string(target)};
}

std::vector<std::string> windows_interface_index_argv() {
  // Selecting ifIndex prints a bare number, which is what parse_interface_index() accepts.
  return {"powershell", "-Command",
          fmt::format("(Get-NetIPInterface -InterfaceAlias '{}' -AddressFamily IPv4).ifIndex", kAdapterName)};
}

std::vector<std::string> windows_ipv6_default_routes_argv() {
  // Prints one index|nexthop|metric line per route, lowest route metric first. The string does not
  // pass through fmt, so its braces stay single, unlike those in the kill switch script.
  return {"powershell", "-NoProfile", "-Command",
          "Get-NetRoute -AddressFamily IPv6 -DestinationPrefix '::/0' -ErrorAction SilentlyContinue | Sort-Object "
          "RouteMetric | ForEach-Object { '{0}|{1}|{2}' -f $_.InterfaceIndex,$_.NextHop,$_.RouteMetric }"};
}

std::optional<DefaultRoute> parse_route_print_default(std::string_view out) {
  for (std::string_view line : lines_of(out)) {
    if (line.find("0.0.0.0") == std::string_view::npos) continue;
    const auto w = words_of(line);
    // Only the default route itself: after a kill switch deleted it, the
    // tunnel's 0.0.0.0/128.0.0.0 line would otherwise pass for it.
    if (w.size() >= 2 && w[0] == "0.0.0.0" && w[1] != "0.0.0.0") continue;
    if (w.size() < 3) return std::nullopt;
    DefaultRoute r{std::string(w[2]), w.size() > 3 ? std::string(w[3]) : std::string(), std::nullopt};
    if (w.size() > 4) r.metric = parse_u32(w[4]);
    return r;
  }
  return std::nullopt;
}

std::optional<std::string> parse_route_print_toward(std::string_view out, std::string_view address) {
  for (std::string_view line : lines_of(out)) {
    const auto w = words_of(line);
    // The first column must equal the address, so just a route to that very destination counts,
    // not a wider network that covers it.
    if (w.size() < 3 || w[0] != address) continue;
    // The destination is reached directly, so there is no gateway to name; later lines are not
    // searched.
    if (w[2] == "On-link") return std::nullopt;
    return std::string(w[2]);
  }
  return std::nullopt;
}

std::optional<uint32_t> parse_interface_index(std::string_view out) {
  const std::string_view t = trim(out);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The number has to fill the whole output: "12\r\n" gives 12 after trimming, while an error text
  // or two indexes on separate lines give nullopt.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::vector<Ipv6DefaultRoute> parse_ipv6_default_routes(std::string_view out) {
  std::vector<Ipv6DefaultRoute> routes;
  for (std::string_view raw : lines_of(out)) {
    const std::string_view line = trim(raw);
    const size_t a = line.find('|');
    if (a == std::string_view::npos) continue;
    const size_t b = line.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    auto index = parse_u32(line.substr(0, a));
    auto metric = parse_u32(line.substr(b + 1));
    if (!index || !metric) continue;
    // For "4|fe80::1|256", a is 1 and b is 9, so the hop is the 7 characters from position 2.
    // Lines of another shape were skipped above, and the order of the output is kept.
    routes.push_back(Ipv6DefaultRoute{std::string(trim(line.substr(a + 1, b - a - 1))), *index, *metric});
  }
  return routes;
}

std::expected<void, std::string> WindowsRouteSystem::run(const RouteStep& step, bool ignore_exit_status) {
  return run_command_line(windows_command(step), ignore_exit_status);
}

namespace {
// Standard output of a lookup, replacing invalid UTF-8 is moot for the
// readers: they only look at ASCII words.
std::optional<std::string> lookup(const std::vector<std::string>& argv) {
  // The exit status is not looked at: whatever was printed goes to the parser, which finds nothing
  // in an error message of another shape.
  auto r = run_program(argv);
  if (!r) return std::nullopt;
  return std::move(r->out);
}
}  // namespace

std::optional<DefaultRoute> WindowsRouteSystem::default_route() {
  auto out = lookup(windows_route_print_argv("0.0.0.0"));
  return out ? parse_route_print_default(*out) : std::nullopt;
}

std::optional<std::string> WindowsRouteSystem::gateway_toward(const std::string& ipv4) {
  auto out = lookup(windows_route_print_argv(ipv4));
  return out ? parse_route_print_toward(*out, ipv4) : std::nullopt;
}

std::optional<uint32_t> WindowsRouteSystem::tun_interface_index() {
  auto r = run_program(windows_interface_index_argv());
  // Unlike lookup(), this one also demands a successful exit before it reads the number.
  if (!r || !r->success()) return std::nullopt;
  return parse_interface_index(r->out);
}

std::vector<Ipv6DefaultRoute> WindowsRouteSystem::physical_ipv6_default_routes() {
  auto out = lookup(windows_ipv6_default_routes_argv());
  // A failed lookup and a machine without IPv6 default routes look the same to the caller: an
  // empty list.
  return out ? parse_ipv6_default_routes(*out) : std::vector<Ipv6DefaultRoute>{};
}

}  // namespace qv::route
