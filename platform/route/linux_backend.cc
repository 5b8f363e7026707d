/*
 * Carries out routing steps by running ip and the ip6tables save and restore tools, and answers
 * routing questions by parsing the JSON that ip prints. LinuxRouteSystem::run sends the
 * kill-switch steps to apply_kill_switch, which rewrites the filter table from its saved text; the
 * other steps go through linux_route_argv to one command or none. The builders and parsers work on
 * their arguments alone, while the class methods and a few helpers touch the machine. No state is
 * kept in memory: earlier kill-switch chains are found again by their name prefix.
 */
#include "platform/route/linux_backend.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/random.h"
#include "platform/route/command.h"
#include "tools/log/log.h"

namespace qv::route {
namespace {

constexpr std::string_view kBackendRoutingTarget = "quillvane_client::tun::routing";

// Merges the call operators of several lambdas, so std::visit picks one by step type. The generic
// lambda at the end of the list takes the types with no exact match.
template <class... Ts>
struct BackendOverloaded : Ts... {
  using Ts::operator()...;
};

using Argv = std::vector<std::string>;
using ArgvResult = std::expected<std::optional<Argv>, std::string>;

std::string prefix_of(const std::string& network, const std::optional<std::string>& mask) {
  if (!mask) return network + "/32";
  in_addr m{};
  if (inet_pton(AF_INET, mask->c_str(), &m) != 1) return network + "/32";
  return fmt::format("{}/{}", network, std::popcount(ntohl(m.s_addr)));
}

// For message text only: words are not quoted, so the result cannot be split back reliably.
std::string join(const Argv& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s.push_back(' ');
    s += a;
  }
  return s;
}

std::optional<std::string> system_if_name(uint32_t idx) {
  char buf[IF_NAMESIZE] = {};
  if (if_indextoname(idx, buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Output is captured so that the tool's stderr can go into the log entry. A failure to start is
// returned even when the exit status is ignored.
std::expected<void, std::string> run_argv(const Argv& argv, bool ignore_exit_status, std::string input = {}) {
  auto r = run_program(argv, ProgramInput{std::move(input), true});
  if (!r) return std::unexpected(r.error());
  if (ignore_exit_status || r->success()) return {};
  std::string text = fmt::format("Command failed: {} with status {}", join(argv), describe_status(*r));
  QV_ERROR(kBackendRoutingTarget, text, {"stderr", r->err});
  return std::unexpected(std::move(text));
}

// A missing key or a value of another type gives nullopt; asking nlohmann for the wrong type would
// throw instead.
std::optional<std::string> text_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint32_t> number_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint32_t>();
}

std::string hook_line(std::string_view chain) {
  // The comment contains spaces, so it needs the quotes to reach ip6tables-restore as one
  // argument.
  return fmt::format("-m comment --comment \"{}\" -j {}", kKillSwitchGroup, chain);
}

// Reads the current filter table, computes the edit and feeds it to a restore. With -n the rules
// not named in the input stay, and -w waits for the xtables lock instead of failing when another
// process holds it.
std::expected<void, std::string> apply_kill_switch(const std::optional<std::string>& chain,
                                                    const std::vector<std::string>& blocked, bool ignore_exit_status) {
  auto saved = run_program({"ip6tables-save", "-t", "filter"});
  if (!saved) return std::unexpected(saved.error());
  const std::string input = kill_switch_restore_input(saved->out, chain, blocked);
  if (input.empty()) return {};
  return run_argv({"ip6tables-restore", "-w", "-n"}, ignore_exit_status, input);
}

}  // namespace

// Has three outcomes: an error, a command, or an empty optional for a step with nothing to run.
// The interface lookup is passed in, so the commands can be built without the interfaces existing.
ArgvResult linux_route_argv(const RouteStep& step, const InterfaceNamer& name_of) {
  auto dev = [&](uint32_t idx) -> std::expected<std::string, std::string> {
    if (auto n = name_of(idx)) return *n;
    return std::unexpected(fmt::format("no interface with index {}", idx));
  };
  return std::visit(
      BackendOverloaded{
          [](const Ipv4RoutePast& s) -> ArgvResult {
            // Without a metric of its own a route past the tunnel still takes
            // the bypass metric here (the Windows text has none).
            return Argv{"ip",      "-4",      "route",  "replace", prefix_of(s.network, s.mask),
                        "via",     s.gateway, "metric", std::to_string(s.metric.value_or(kBypassMetric))};
          },
          [&](const Ipv4RouteIntoTunnel& s) -> ArgvResult {
            auto d = dev(s.interface_index);
            if (!d) return std::unexpected(d.error());
            // "replace" adds the route or overwrites it, so s.change makes no difference here.
            return Argv{"ip",  "-4", "route",  "replace", prefix_of(s.network, s.mask), "via", std::string(kTunnelGateway),
                        "dev", *d,   "metric", std::to_string(kTunnelMetric)};
          },
          [](const Ipv4RouteDelete& s) -> ArgvResult {
            Argv a{"ip", "-4", "route", "del", prefix_of(s.network, s.mask)};
            // A given gateway narrows the deletion to the route through it.
            if (s.gateway) {
              a.push_back("via");
              a.push_back(*s.gateway);
            }
            return a;
          },
          [&](const Ipv6RouteDelete& s) -> ArgvResult {
            auto d = dev(s.interface_index);
            if (!d) return std::unexpected(d.error());
            return Argv{"ip", "-6", "route", "del", s.prefix, "dev", *d};
          },
          [&](const Ipv6RouteAdd& s) -> ArgvResult {
            auto d = dev(s.interface_index);
            if (!d) return std::unexpected(d.error());
            Argv a{"ip", "-6", "route", "replace", s.prefix};
            // "::" stands for no next hop, the same value parse_ip6_default_routes writes for a
            // route without a gateway, so the route is added on the device alone.
            if (s.next_hop != "::") {
              a.push_back("via");
              a.push_back(s.next_hop);
            }
            a.insert(a.end(), {"dev", *d, "metric", std::to_string(s.metric)});
            return a;
          },
          [&](const Ipv6RoutesOfInterfaceRemove& s) -> ArgvResult {
            auto d = dev(s.interface_index);
            if (!d) return std::unexpected(d.error());
            // Only what was added (protocol "boot"); the kernel's own link routes stay.
            return Argv{"ip", "-6", "route", "flush", "dev", *d, "proto", "boot"};
          },
          [](const Ipv6PrefixRoutesRemove& s) -> ArgvResult { return Argv{"ip", "-6", "route", "del", s.prefix}; },
          [](const Ipv4DefaultRestore& s) -> ArgvResult {
            Argv a{"ip", "-4", "route", "replace", "default", "via", s.gateway};
            if (!s.device.empty()) {
              a.push_back("dev");
              a.push_back(s.device);
            }
            if (s.metric) {
              a.push_back("metric");
              a.push_back(std::to_string(*s.metric));
            }
            return a;
          },
          [](const auto&) -> ArgvResult { return std::optional<Argv>{}; },
      },
      step);
}

// First collects our earlier chains and the OUTPUT rules that jump to them, then writes one
// restore input that adds the new chain before it removes the old ones. The table takes effect at
// COMMIT as a whole, so there is no gap between the two sets.
std::string kill_switch_restore_input(std::string_view saved, const std::optional<std::string>& chain,
                                      const std::vector<std::string>& blocked) {
  std::vector<std::string> old_chains, old_hooks;
  size_t start = 0;
  while (start < saved.size()) {
    size_t nl = saved.find('\n', start);
    // A last line without a newline is still read.
    if (nl == std::string_view::npos) nl = saved.size();
    const std::string_view line = saved.substr(start, nl - start);
    start = nl + 1;
    const std::string decl = fmt::format(":{}", kKillSwitchChainPrefix);
    if (line.starts_with(decl)) {
      const std::string_view rest = line.substr(1);
      // ":QVKS-0000abcd - [0:0]" loses its colon and ends at the first space, leaving
      // QVKS-0000abcd.
      old_chains.emplace_back(rest.substr(0, rest.find(' ')));
    } else if (line.starts_with("-A OUTPUT ") && line.find(fmt::format("-j {}", kKillSwitchChainPrefix)) != line.npos) {
      // Dropping "-A " leaves "OUTPUT ...", which after "-D " deletes the rule by its exact
      // specification.
      old_hooks.emplace_back(line.substr(3));
    }
  }
  // Nothing to add or remove: the empty text tells apply_kill_switch to skip the restore.
  if (!chain && old_chains.empty() && old_hooks.empty()) return {};
  std::string in = "*filter\n";
  if (chain) {
    in += fmt::format(":{} - [0:0]\n", *chain);
    // With prefix 2000::/3 this gives "-A QVKS-0000abcd ! -o quil0 -d 2000::/3 -j DROP".
    for (const std::string& p : blocked) in += fmt::format("-A {} ! -o {} -d {} -j DROP\n", *chain, kAdapterName, p);
    in += fmt::format("-I OUTPUT 1 {}\n", hook_line(*chain));
  }
  // The order matters: a chain can be deleted with -X only when no rule jumps to it and it holds
  // no rules, so the hooks go first, then -F, then -X.
  for (const std::string& h : old_hooks) in += fmt::format("-D {}\n", h);
  for (const std::string& c : old_chains) in += fmt::format("-F {}\n-X {}\n", c, c);
  in += "COMMIT\n";
  return in;
}

// Takes the first listed route only. Bad JSON, an empty list or a first route without a gateway
// gives nullopt; a missing device or metric does not.
std::optional<DefaultRoute> parse_ip_default_route(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty() || !j[0].is_object()) return std::nullopt;
  auto gw = text_field(j[0], "gateway");
  if (!gw) return std::nullopt;
  return DefaultRoute{*gw, text_field(j[0], "dev").value_or(""), number_field(j[0], "metric")};
}

std::optional<std::string> parse_ip_route_get_gateway(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty() || !j[0].is_object()) return std::nullopt;
  return text_field(j[0], "gateway");
}

// Skips entries without a device or metric and those whose device index_of maps to 0.
std::vector<Ipv6DefaultRoute> parse_ip6_default_routes(std::string_view json,
                                                       const std::function<uint32_t(const std::string&)>& index_of) {
  std::vector<Ipv6DefaultRoute> out;
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& r : j) {
    if (!r.is_object()) continue;
    auto d = text_field(r, "dev");
    auto metric = number_field(r, "metric");
    if (!d || !metric) continue;
    const uint32_t idx = index_of(*d);
    if (idx == 0) continue;
    out.push_back(Ipv6DefaultRoute{text_field(r, "gateway").value_or("::"), idx, *metric});
  }
  // Stable, so routes of equal metric keep the order in which ip listed them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.metric < b.metric; });
  return out;
}

std::vector<std::string> ipv6_interfaces_besides_adapter() {
  std::vector<std::string> out;
  std::error_code ec;
  // If the directory cannot be opened, ec takes the error and the loop sees no entries.
  for (const auto& e : std::filesystem::directory_iterator("/proc/sys/net/ipv6/conf", ec)) {
    const std::string name = e.path().filename().string();
    if (name == "all" || name == "default" || name == "lo" || name == kAdapterName) continue;
    std::ifstream f(e.path() / "disable_ipv6");
    // Interfaces count as disabled unless the file reads as 0, so one that cannot be read is left
    // out.
    int disabled = 1;
    if (f >> disabled && disabled == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> LinuxRouteSystem::run(const RouteStep& step, bool ignore_exit_status) {
  if (auto* ks = std::get_if<KillSwitchRulesInstall>(&step)) {
    // This error is returned even with ignore_exit_status set, before any tool is started.
    if (ipv6_interfaces_besides_adapter().empty()) {
      return std::unexpected(std::string("No IPv6 interfaces found for the kill switch"));
    }
    // A random suffix of eight hex digits gives the new chain a name of its own, since it has to
    // exist beside the old one within the same restore.
    const std::string chain = fmt::format("{}{:08x}", kKillSwitchChainPrefix, random_u32());
    return apply_kill_switch(chain, ks->blocked, ignore_exit_status);
  }
  // No chain name means removal only.
  if (std::holds_alternative<KillSwitchRulesRemove>(step)) return apply_kill_switch(std::nullopt, {}, ignore_exit_status);
  auto argv = linux_route_argv(step, system_if_name);
  if (!argv) return std::unexpected(argv.error());
  // A step without a Linux command counts as done.
  if (!*argv) return {};
  return run_argv(**argv, ignore_exit_status);
}

// A failed start, a bad exit and unusable output all end as nullopt, so the caller cannot tell
// them apart.
std::optional<DefaultRoute> LinuxRouteSystem::default_route() {
  auto r = run_program({"ip", "-j", "-4", "route", "show", "default"});
  if (!r || !r->success()) return std::nullopt;
  return parse_ip_default_route(r->out);
}

std::optional<std::string> LinuxRouteSystem::gateway_toward(const std::string& ipv4) {
  auto r = run_program({"ip", "-j", "-4", "route", "get", ipv4});
  if (!r || !r->success()) return std::nullopt;
  return parse_ip_route_get_gateway(r->out);
}

std::optional<uint32_t> LinuxRouteSystem::tun_interface_index() {
  // if_nametoindex needs a terminated string, which a string_view does not promise.
  const std::string name(kAdapterName);
  const unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return std::nullopt;
  return idx;
}

std::vector<Ipv6DefaultRoute> LinuxRouteSystem::physical_ipv6_default_routes() {
  auto r = run_program({"ip", "-j", "-6", "route", "show", "default"});
  if (!r || !r->success()) return {};
  // if_nametoindex returns 0 for an unknown name, and the parser drops such a route.
  return parse_ip6_default_routes(r->out, [](const std::string& d) { return if_nametoindex(d.c_str()); });
}

}  // namespace qv::route
