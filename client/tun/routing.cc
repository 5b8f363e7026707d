/*
 * Sends a session's traffic into the tunnel through a RouteSystem and later takes the changes
 * back. One process-wide RoutingState, under one mutex, holds the owning session, the undo ledger
 * and the saved defaults. Set-up first deals with what an ended process left, then adds its routes
 * through Applier, which persists a route's undo before adding the route, so that after a crash
 * the next start can replay the state file. Reset marks its generation stopped, undoes the changes
 * and drops the file last. The address and prefix helpers turn configuration text into route
 * arguments.
 */
#include "client/tun/routing.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "client/tun/routing_state_file.h"
#include "platform/route/linux_backend.h"
#include "platform/route/windows_dialect.h"
#include "tools/log/log.h"

namespace qv::client::tun {
namespace {

using namespace qv::route;

constexpr std::string_view kBuilderTarget = "quillvane_client::net::engine::builder";
constexpr std::string_view kHostMask = "255.255.255.255";
constexpr std::string_view kPublicResolver = "1.1.1.1";
constexpr std::string_view kHalfMask = "128.0.0.0";
constexpr std::string_view kGlobalUnicast = "2000::/3";

struct RoutingState {
  // Held for a whole set-up or reset: a reset racing a set-up waits for it.
  std::mutex mu;
  std::optional<uint64_t> owner;
  // Generations already reset. A set-up or bypass route arriving late for one of them is refused.
  std::set<uint64_t> stopped;
  std::vector<std::pair<std::string, RouteStep>> ledger;  // keyed by the deletion's text
  std::optional<DefaultRoute> saved_ipv4_default;
  std::optional<std::vector<Ipv6DefaultRoute>> saved_ipv6_default_routes;
  // The resolver as it was before it was pointed into the tunnel.
  std::optional<DnsChange> dns;
  RoutingPersistence persistence;
  bool file_written = false;  // this process's state file stands
};

RoutingState& state() {
  static RoutingState s;
  return s;
}

std::mutex g_system_mu;
std::shared_ptr<RouteSystem>& system_slot() {
  static std::shared_ptr<RouteSystem> sys = std::make_shared<LinuxRouteSystem>();
  return sys;
}

// Reads one to three digits with an optional leading '+', so v stays at or below 999 and cannot
// overflow. "+24" with max 32 gives 24; "300" with max 255 gives none. max must fit in a uint8_t.
std::optional<uint8_t> parse_small(std::string_view s, unsigned max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint8_t>(v);
}

std::optional<std::array<uint8_t, 16>> parse_v6(std::string_view s) {
  std::array<uint8_t, 16> b{};
  const std::string t(s);
  if (inet_pton(AF_INET6, t.c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

std::string v6_text(const std::array<uint8_t, 16>& b) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

bool bit(const std::array<uint8_t, 16>& b, unsigned i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

// Length 0 is taken apart because shifting a 32-bit value by 32 is undefined. Length 12 gives
// 0xfff00000.
std::string mask_text(uint8_t len) {
  const uint32_t m = len == 0 ? 0 : 0xffffffffu << (32 - len);
  return ipv4_text(m);
}

// The step that removes what `added` put in place.
RouteStep undo_of(const RouteStep& added) {
  if (auto* p = std::get_if<Ipv4RoutePast>(&added)) return Ipv4RouteDelete{p->network, p->mask, p->gateway};
  if (auto* t = std::get_if<Ipv4RouteIntoTunnel>(&added)) {
    return Ipv4RouteDelete{t->network, t->mask, std::string(kTunnelGateway)};
  }
  // std::get throws for any other kind of step, so callers must pass one of the three adding
  // kinds.
  const auto& a = std::get<Ipv6RouteAdd>(added);
  return Ipv6RouteDelete{a.prefix, a.interface_index};
}

bool ledger_has(const RoutingState& st, const std::string& key) {
  for (const auto& [k, _] : st.ledger) {
    if (k == key) return true;
  }
  return false;
}

// Writes the state file from the process's routing state (and one undo not
// yet in the ledger); nothing when no file is configured.
std::expected<void, std::string> persist(RoutingState& st, const RouteStep* pending = nullptr) {
  if (st.persistence.state_file.empty()) return {};
  RoutingStateRecord rec;
  rec.owner = current_process_identity();
  for (const auto& [k, undo] : st.ledger) rec.undo.push_back(undo);
  // This route is not added yet. If the process dies between this write and the addition, the undo
  // finds nothing to delete, and a replay ignores that.
  if (pending) rec.undo.push_back(*pending);
  rec.saved_ipv4_default = st.saved_ipv4_default;
  if (st.saved_ipv6_default_routes) rec.saved_ipv6_default_routes = *st.saved_ipv6_default_routes;
  rec.dns = st.dns;
  if (auto w = write_routing_state(st.persistence.state_file, rec); !w) {
    return std::unexpected(fmt::format("cannot save the routing state: {}", w.error()));
  }
  st.file_written = true;
  return {};
}

void forget_state_file(RoutingState& st) {
  // A file this process did not write may record another process's changes, so it is left alone.
  if (!st.file_written) return;
  if (auto r = remove_routing_state(st.persistence.state_file); !r) QV_ERROR(kRoutingTarget, r.error());
  st.file_written = false;
}

// Puts back what an ended process's record says it changed: the default
// routes it deleted (only where none has come back since), the kill-switch
// chain, the routes it added and the resolver.
void undo_record(RoutingState& st, RouteSystem& sys, const RoutingStateRecord& rec) {
  const bool defaults = rec.saved_ipv4_default || !rec.saved_ipv6_default_routes.empty();
  // Renewed first, since the lease may bring a default route back; the saved one is restored only
  // if the query below still finds none.
  if (defaults) (void)sys.run(Ipv4Renew{}, true);
  if (rec.saved_ipv4_default && !sys.default_route()) {
    const DefaultRoute& d = *rec.saved_ipv4_default;
    (void)sys.run(Ipv4DefaultRestore{d.gateway, d.device, d.metric}, true);
  }
  if (!rec.saved_ipv6_default_routes.empty() && sys.physical_ipv6_default_routes().empty()) {
    for (const Ipv6DefaultRoute& r : rec.saved_ipv6_default_routes) {
      (void)sys.run(Ipv6RouteAdd{"::/0", r.interface_index, r.next_hop, r.metric}, true);
    }
  }
  if (defaults) (void)sys.run(Ipv6Renew{}, true);
  (void)sys.run(KillSwitchRulesRemove{}, true);
  for (const RouteStep& undo : rec.undo) (void)sys.run(undo, true);
  if (rec.dns) {
    if (st.persistence.system_dns) {
      st.persistence.system_dns->restore(*rec.dns, kTunnelGateway);
    } else {
      QV_WARN(kRoutingTarget, "The system resolver was left pointed into the tunnel, and no resolver is configured here");
    }
  }
}

// The caller holds st.mu, which is not recursive. Only the OtherBoot and Ended cases reach the
// file's removal; the others return first and leave the record in place.
LeftoverOutcome undo_leftover_locked(RoutingState& st, RouteSystem& sys) {
  const std::string& path = st.persistence.state_file;
  if (path.empty()) return {};
  if (st.file_written) return {LeftoverKind::OwnerRunning, "this process"};
  auto read = read_routing_state(path);
  if (!read) {
    QV_ERROR(kRoutingTarget, fmt::format("Routing state not usable: {}", read.error()));
    return {LeftoverKind::Unreadable, read.error()};
  }
  if (!*read) return {};
  const RoutingStateRecord& rec = **read;
  switch (owner_status(rec.owner, current_process_identity())) {
    case OwnerStatus::Running:
      return {LeftoverKind::OwnerRunning, fmt::format("process {}", rec.owner.pid)};
    case OwnerStatus::OtherNamespace:
      return {LeftoverKind::OtherNamespace, fmt::format("process {} in another network namespace", rec.owner.pid)};
    case OwnerStatus::OtherBoot: {
      // A reboot took the routes and the chain; a resolver file outlives it.
      QV_WARN(kRoutingTarget, fmt::format("Routing state of an earlier boot (process {}) found", rec.owner.pid));
      if (rec.dns && st.persistence.system_dns) st.persistence.system_dns->restore(*rec.dns, kTunnelGateway);
      break;
    }
    case OwnerStatus::Ended:
      QV_WARN(kRoutingTarget, fmt::format("Undoing the routing left by process {}", rec.owner.pid));
      undo_record(st, sys, rec);
      break;
  }
  // Removed after the undo, so dying halfway leaves the record for the next start to replay.
  if (auto r = remove_routing_state(path); !r) return {LeftoverKind::Unreadable, r.error()};
  return {LeftoverKind::Undone, fmt::format("process {}", rec.owner.pid)};
}

// Runs one step of the set-up; added routes go into the ledger, and into the
// state file before they are added.
class Applier {
 public:
  Applier(RoutingState& st, RouteSystem& sys) : st_(st), sys_(sys) {}

  // Persists the undo, runs the step, then records the undo in the ledger. If the write fails the
  // route is not added; if the step fails the ledger stays as it was. With a state file
  // configured, a crash between the steps still leaves the undo on disk.
  std::expected<void, std::string> run(const RouteStep& step, bool ignore_exit_status) {
    const bool adds = std::holds_alternative<Ipv4RoutePast>(step) || std::holds_alternative<Ipv4RouteIntoTunnel>(step) ||
                      std::holds_alternative<Ipv6RouteAdd>(step);
    if (adds) {
      const RouteStep undo = undo_of(step);
      if (!ledger_has(st_, windows_command(undo))) {
        if (auto p = persist(st_, &undo); !p) return p;
      }
    }
    auto r = sys_.run(step, ignore_exit_status);
    if (r && adds) record(undo_of(step));
    return r;
  }

  // The two forms of the step share one undo, as undo_of drops the flag, so whichever succeeds
  // makes one ledger entry. The second runs when the first fails, and its error is the one
  // returned.
  std::expected<void, std::string> add_or_change_route(const std::string& net, const std::string& mask, uint32_t idx) {
    if (run(Ipv4RouteIntoTunnel{true, net, mask, idx}, false)) return {};
    return run(Ipv4RouteIntoTunnel{false, net, mask, idx}, false);
  }

  // Clears an older route for the prefix first, so the addition does not collide with it. The
  // deletion skips run(), as it adds nothing that needs an undo, and its failure is ignored
  // because there may be no such route.
  std::expected<void, std::string> replace_ipv6_route(const std::string& prefix, uint32_t idx, const std::string& nh,
                                                      uint32_t metric) {
    (void)sys_.run(Ipv6RouteDelete{prefix, idx}, true);
    return run(Ipv6RouteAdd{prefix, idx, nh, metric}, false);
  }

 private:
  void record(RouteStep undo) {
    std::string key = windows_command(undo);
    if (ledger_has(st_, key)) return;
    st_.ledger.emplace_back(std::move(key), std::move(undo));
  }

  RoutingState& st_;
  RouteSystem& sys_;
};

std::vector<std::string> blocked_for_kill_switch(const std::optional<std::string>& server_v6) {
  if (server_v6) {
    auto b = parse_v6(*server_v6);
    // 0xe0 keeps the top three bits, and 2000::/3 is 001: 0x2a & 0xe0 is 0x20, inside; 0xfd & 0xe0
    // is 0xe0, outside. A server inside gets the range split into 125 prefixes that leave out its
    // address alone; otherwise the whole range is blocked.
    if (b && ((*b)[0] & 0xe0) == 0x20) return prefix_without_address(kGlobalUnicast, *server_v6);
  }
  return {std::string(kGlobalUnicast)};
}

}  // namespace

std::shared_ptr<RouteSystem> process_route_system() {
  std::lock_guard lk(g_system_mu);
  return system_slot();
}

void set_process_route_system(std::shared_ptr<RouteSystem> system) {
  std::lock_guard lk(g_system_mu);
  system_slot() = std::move(system);
}

// Cuts the port off: "[2001:db8::1]:443" gives "2001:db8::1" and "host.example:443" gives
// "host.example". A bare IPv6 address is tried first, because its last colon would otherwise pass
// for a port separator and "2001:db8::1" would become "2001:db8:".
std::string remote_host_part(std::string_view remote) {
  if (parse_v6(remote)) return std::string(remote);
  {
    std::array<uint8_t, 4> b{};
    const std::string t(remote);
    if (inet_pton(AF_INET, t.c_str(), b.data()) == 1) return t;
  }
  if (remote.starts_with('[')) {
    const size_t close = remote.find(']');
    return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const size_t colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

std::optional<std::string> parse_remote_ipv4(std::string_view remote) {
  std::array<uint8_t, 4> b{};
  const std::string host = remote_host_part(remote);
  if (inet_pton(AF_INET, host.c_str(), b.data()) != 1) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::optional<std::string> parse_remote_ipv6(std::string_view remote) {
  auto b = parse_v6(remote_host_part(remote));
  if (!b) return std::nullopt;
  return v6_text(*b);
}

// Splits the prefix into blocks that cover it apart from one address: for each longer length l it
// keeps the address's first l-1 bits and flips the next. "2001:db8::/126" without "2001:db8::1"
// gives "2001:db8::2/127" and "2001:db8::/128". Unreadable input gives an empty list, as does a
// /128 that is the address itself; a prefix that does not hold the address comes back unchanged.
std::vector<std::string> prefix_without_address(std::string_view prefix, std::string_view address) {
  const size_t slash = prefix.find('/');
  if (slash == std::string_view::npos) return {};
  auto net = parse_v6(prefix.substr(0, slash));
  auto len = parse_small(prefix.substr(slash + 1), 128);
  auto addr = parse_v6(address);
  if (!net || !len || !addr) return {};
  for (unsigned i = 0; i < *len; ++i) {
    if (bit(*net, i) != bit(*addr, i)) return {std::string(prefix)};
  }
  std::vector<std::string> out;
  for (unsigned l = *len + 1; l <= 128; ++l) {
    std::array<uint8_t, 16> p{};
    for (unsigned i = 0; i + 1 < l; ++i) {
      if (bit(*addr, i)) p[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    const unsigned flip = l - 1;
    // Where the address has a 1, p already holds the flipped 0, so only a 0 needs a bit set.
    if (!bit(*addr, flip)) p[flip / 8] |= static_cast<uint8_t>(0x80 >> (flip % 8));
    out.push_back(fmt::format("{}/{}", v6_text(p), l));
  }
  return out;
}

std::vector<Ipv4Subnet> ipv4_resource_subnets(const std::vector<std::string>& cidrs) {
  std::vector<Ipv4Subnet> out;
  for (const std::string& entry : cidrs) {
    auto valid = [&]() -> std::optional<Ipv4Subnet> {
      const size_t slash = entry.find('/');
      if (slash == std::string::npos) return std::nullopt;
      auto len = parse_small(std::string_view(entry).substr(slash + 1), 32);
      if (!len) return std::nullopt;
      const std::string_view net = std::string_view(entry).substr(0, slash);
      size_t parts = 0, start = 0;
      while (true) {
        const size_t dot = net.find('.', start);
        const std::string_view part = net.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3 || !parse_small(part, 255)) return std::nullopt;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
      }
      if (parts != 4) return std::nullopt;
      return Ipv4Subnet{std::string(net), mask_text(*len), *len};
    }();
    if (valid) {
      out.push_back(std::move(*valid));
    } else {
      QV_WARN(kRoutingTarget, fmt::format("Отброшена некорректная подсеть ресурса: {}", entry));
    }
  }
  return out;
}

std::vector<std::string> ipv6_resource_subnets(const std::vector<std::string>& cidrs) {
  std::vector<std::string> out;
  for (const std::string& entry : cidrs) {
    const size_t slash = entry.find('/');
    // Without a slash, npos takes the whole entry, so a bare "fd00::1" still meets the colon test
    // and is warned about. An IPv4 entry has no colon and is passed over silently.
    const std::string_view addr = std::string_view(entry).substr(0, slash);
    if (slash != std::string::npos && parse_v6(addr) && parse_small(std::string_view(entry).substr(slash + 1), 128)) {
      out.push_back(entry);
    } else if (addr.find(':') != std::string_view::npos) {
      QV_WARN(kRoutingTarget, fmt::format("Отброшена некорректная IPv6-подсеть ресурса: {}", entry));
    }
  }
  return out;
}

// Order matters here: the host routes past the tunnel go in before the routes into it, and the
// physical defaults are saved and deleted after the tunnel routes stand. An error returns at once
// without rolling back; what was added stays in the ledger for reset_windows_routing. A restart
// may call this again, since ledger entries and saved values are kept.
std::expected<RoutingApplied, std::string> apply_windows_routing(RouteSystem& sys, const EngineConfig& config,
                                                                 uint64_t generation) {
  RoutingState& st = state();
  std::lock_guard lk(st.mu);
  // Checked under the lock, so a reset that got in first is not followed by a set-up of the same
  // session.
  if (st.stopped.contains(generation)) return std::unexpected(std::string(kRoutingSessionStopped));
  if (!st.file_written) {
    // A process that died before its reset: its changes go before ours come.
    const LeftoverOutcome left = undo_leftover_locked(st, sys);
    if (left.kind == LeftoverKind::OwnerRunning) {
      return std::unexpected(fmt::format("the routing is held by {}, which still runs", left.detail));
    }
  }
  // From here a late reset of an earlier generation finds another owner and skips.
  st.owner = generation;
  // Written before the first change.
  if (auto p = persist(st); !p) return std::unexpected(p.error());
  Applier ap(st, sys);
  const bool ks = config.killswitch_enabled;
  const TunnelMode mode = config.tunnel_mode;

  QV_INFO(kBuilderTarget, fmt::format("Applying platform routing rules (Killswitch: {}, mode: {})...", ks,
                                      tunnel_mode_name(mode)));
  const auto server_v4 = parse_remote_ipv4(config.remote_address);
  const auto server_v6 = parse_remote_ipv6(config.remote_address);
  const std::optional<DefaultRoute> first = sys.default_route();

  const auto idx = sys.tun_interface_index();
  if (!idx) return std::unexpected(fmt::format("Interface {} not found", kAdapterName));

  std::optional<std::string> gateway;
  if (first) {
    gateway = first->gateway;
  } else if (server_v4) {
    // No default route, for instance on a restart after the kill switch deleted it: the route
    // still leading to the server tells the gateway.
    gateway = sys.gateway_toward(*server_v4);
  }

  if (gateway) {
    if (server_v4) {
      // Placed ahead of the tunnel routes so the tunnel's own connection keeps its way to the
      // server. Its exit status is ignored, as the route may stand from an earlier attempt.
      if (auto r = ap.run(Ipv4RoutePast{*server_v4, std::string(kHostMask), *gateway, kBypassMetric}, true); !r) {
        return std::unexpected(r.error());
      }
    }
    if (auto r = ap.run(Ipv4RoutePast{std::string(kPublicResolver), std::string(kHostMask), *gateway, kBypassMetric},
                        true);
        !r) {
      return std::unexpected(r.error());
    }
  }

  if (mode == TunnelMode::Resources) {
    for (const Ipv4Subnet& s : ipv4_resource_subnets(config.routed_cidrs)) {
      if (auto r = ap.add_or_change_route(s.network, s.mask, *idx); !r) return std::unexpected(r.error());
    }
  } else {
    for (std::string_view net : {"0.0.0.0", "128.0.0.0"}) {
      if (auto r = ap.add_or_change_route(std::string(net), std::string(kHalfMask), *idx); !r) {
        return std::unexpected(r.error());
      }
    }
    // The /8, /12 and /16 below are longer than the /1 halves, so these private ranges keep going
    // to the physical gateway.
    if (mode == TunnelMode::BypassLan && gateway) {
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLans{
          {{"10.0.0.0", "255.0.0.0"}, {"172.16.0.0", "255.240.0.0"}, {"192.168.0.0", "255.255.0.0"}}};
      for (auto [net, mask] : kLans) {
        if (auto r = ap.run(Ipv4RoutePast{std::string(net), std::string(mask), *gateway, kBypassMetric}, true); !r) {
          return std::unexpected(r.error());
        }
      }
    }
  }

  std::vector<Ipv6DefaultRoute> v6routes = sys.physical_ipv6_default_routes();
  std::vector<std::string> blocked;
  bool ipv6_routes = false;
  // With the kill switch in a full-tunnel mode, IPv6 either goes into the tunnel, its block list
  // computed after the routes, or stays out of it and the block list is computed at once.
  if (ks && mode != TunnelMode::Resources) {
    if (config.ipv6) {
      ipv6_routes = true;
    } else {
      blocked = blocked_for_kill_switch(server_v6);
    }
  } else {
    if (v6routes.empty()) {
      (void)sys.run(Ipv6Renew{}, true);
      // An earlier kill-switch run may have removed the defaults, so look again after the renewal.
      v6routes = sys.physical_ipv6_default_routes();
    }
    (void)sys.run(KillSwitchRulesRemove{}, true);
    ipv6_routes = config.ipv6;
  }

  if (ipv6_routes) {
    if (mode == TunnelMode::BypassLan) {
      for (const Ipv6DefaultRoute& r : v6routes) {
        if (auto e = ap.replace_ipv6_route("fc00::/7", r.interface_index, r.next_hop, kBypassMetric); !e) {
          return std::unexpected(e.error());
        }
      }
    }
    if (!v6routes.empty() && server_v6) {
      if (auto e = ap.replace_ipv6_route(*server_v6 + "/128", v6routes.front().interface_index,
                                         v6routes.front().next_hop, kBypassMetric);
          !e) {
        return std::unexpected(e.error());
      }
    }
    if (mode == TunnelMode::Resources) {
      for (const std::string& s : ipv6_resource_subnets(config.routed_cidrs)) {
        if (auto e = ap.replace_ipv6_route(s, *idx, "::", kTunnelMetric); !e) return std::unexpected(e.error());
        if (ks) {
          if (server_v6) {
            // If the server's address lies in the resource subnet, the block is cut around it so
            // the tunnel's own connection is not blocked; otherwise the subnet comes back whole.
            auto cut = prefix_without_address(s, *server_v6);
            blocked.insert(blocked.end(), cut.begin(), cut.end());
          } else {
            blocked.push_back(s);
          }
        }
      }
    } else {
      for (std::string_view p : {"::/1", "8000::/1"}) {
        if (auto e = ap.replace_ipv6_route(std::string(p), *idx, "::", kTunnelMetric); !e) {
          return std::unexpected(e.error());
        }
      }
      if (ks) blocked = blocked_for_kill_switch(server_v6);
    }
  }

  if (blocked.empty()) {
    (void)sys.run(KillSwitchRulesRemove{}, true);
  } else if (auto r = sys.run(KillSwitchRulesInstall{blocked}, false); !r) {
    // Resources mode deletes no default route below, so a missing block ends the set-up; the other
    // modes go on to that deletion with a warning.
    if (mode == TunnelMode::Resources) return std::unexpected(r.error());
    QV_WARN(kRoutingTarget, fmt::format("IPv6 firewall guard install failed: {}", r.error()));
  }

  if (ks && mode != TunnelMode::Resources) {
    // Empty on a restart whose first pass deleted the routes; the list saved then is kept rather
    // than overwritten.
    if (!v6routes.empty()) {
      st.saved_ipv6_default_routes = v6routes;
      // Persisted before the first deletion, so a crash in between can still be repaired from the
      // file.
      if (auto p = persist(st); !p) return std::unexpected(p.error());
      std::set<uint32_t> seen;
      std::optional<std::string> last_error;
      for (const Ipv6DefaultRoute& r : v6routes) {
        // The deletion goes by interface without a next hop, so two defaults on interface 7 need
        // one deletion.
        if (!seen.insert(r.interface_index).second) continue;
        if (auto e = sys.run(Ipv6RouteDelete{"::/0", r.interface_index}, true); !e) last_error = e.error();
      }
      if (last_error) return std::unexpected(*last_error);
    }
    if (first) {
      // Kept so the reset can put it back; a renewal alone may not.
      st.saved_ipv4_default = *first;
      if (auto p = persist(st); !p) return std::unexpected(p.error());
      if (auto r = sys.run(Ipv4RouteDelete{"0.0.0.0", std::string("0.0.0.0"), first->gateway}, false); !r) {
        return std::unexpected(r.error());
      }
    }
  }

  // Names are answered inside the tunnel; in Resources mode only some
  // subnets go there, and names of everything else must resolve as before.
  if (mode != TunnelMode::Resources && st.persistence.system_dns) {
    SystemDns& dns = *st.persistence.system_dns;
    // On a restart st.dns is already set; inspecting again could record the tunnel's resolver as
    // the one to restore.
    if (!st.dns) {
      if (auto how = dns.inspect(kTunnelGateway); !how) {
        QV_WARN(kRoutingTarget, fmt::format("System DNS not pointed into the tunnel: {}", how.error()));
      } else {
        st.dns = *how;
        if (auto p = persist(st); !p) {
          // The resolver is still untouched here, so the reset must find nothing to restore.
          st.dns.reset();
          return std::unexpected(p.error());
        }
      }
    }
    // Again on a restart: a resolved link went with the old adapter.
    if (st.dns) {
      if (auto r = dns.point(*st.dns, kTunnelGateway); !r) {
        QV_WARN(kRoutingTarget, fmt::format("System DNS not pointed into the tunnel: {}", r.error()));
      }
    }
  }
  return RoutingApplied{gateway};
}

// Undoes in two ways: fixed deletions that need no ledger, so they also run when no set-up is
// recorded, and then the ledger's own undos. Step results are ignored so that one failure does not
// keep the later steps from running. `killswitch` decides whether the saved default routes are put
// back.
void reset_windows_routing(RouteSystem& sys, const std::string& remote_address, bool killswitch, uint64_t generation) {
  RoutingState& st = state();
  std::lock_guard lk(st.mu);
  // Inserted before the owner check, so even a skipped reset bars its generation from a later
  // set-up or bypass route.
  st.stopped.insert(generation);
  if (st.owner && *st.owner != generation) {
    QV_INFO(kRoutingTarget, "Routing belongs to a newer session; reset skipped.");
    return;
  }
  for (std::string_view net : {"0.0.0.0", "128.0.0.0"}) {
    (void)sys.run(Ipv4RouteDelete{std::string(net), std::string(kHalfMask), std::nullopt}, true);
  }
  if (auto idx = sys.tun_interface_index()) (void)sys.run(Ipv6RoutesOfInterfaceRemove{*idx}, true);
  const std::string host = remote_host_part(remote_address);
  if (auto v6 = parse_v6(host)) {
    (void)sys.run(Ipv6PrefixRoutesRemove{v6_text(*v6) + "/128"}, true);
  } else if (auto v4 = parse_remote_ipv4(remote_address); v4 && !remote_address.empty()) {
    (void)sys.run(Ipv4RouteDelete{*v4, std::nullopt, std::nullopt}, true);
  }
  (void)sys.run(Ipv4RouteDelete{std::string(kPublicResolver), std::nullopt, std::nullopt}, true);
  (void)sys.run(AdapterDnsToDhcp{}, true);
  // exchange empties the slot, so a second reset does not restore an old value over later changes.
  if (auto saved = std::exchange(st.dns, std::nullopt); saved && st.persistence.system_dns) {
    st.persistence.system_dns->restore(*saved, kTunnelGateway);
  }
  if (killswitch) {
    QV_INFO(kRoutingTarget, "Restoring physical default route (DHCP renew needed or manual restore)");
    (void)sys.run(Ipv4Renew{}, true);
    if (auto saved = std::exchange(st.saved_ipv4_default, std::nullopt)) {
      (void)sys.run(Ipv4DefaultRestore{saved->gateway, saved->device, saved->metric}, true);
    }
    if (auto saved = std::exchange(st.saved_ipv6_default_routes, std::nullopt)) {
      for (const Ipv6DefaultRoute& r : *saved) {
        (void)sys.run(Ipv6RouteDelete{"::/0", r.interface_index}, true);
        (void)sys.run(Ipv6RouteAdd{"::/0", r.interface_index, r.next_hop, r.metric}, false);
      }
    }
    (void)sys.run(Ipv6Renew{}, true);
  }
  (void)sys.run(KillSwitchRulesRemove{}, true);
  for (auto& [key, undo] : std::exchange(st.ledger, {})) (void)sys.run(undo, true);
  st.owner.reset();
  // After the last undo.
  forget_state_file(st);
  QV_INFO(kRoutingTarget, "Windows routing reset complete.");
}

std::expected<void, std::string> add_bypass_host_route(RouteSystem& sys, const std::string& ipv4,
                                                       const std::string& gateway, uint64_t generation) {
  RoutingState& st = state();
  std::lock_guard lk(st.mu);
  // An empty owner passes; a stopped generation or a different owner does not, because a route
  // added after its session's reset would miss that reset's ledger pass.
  if (st.stopped.contains(generation) || (st.owner && *st.owner != generation)) {
    return std::unexpected(std::string("the session no longer owns the routing"));
  }
  Applier ap(st, sys);
  return ap.run(Ipv4RoutePast{ipv4, std::string(kHostMask), gateway, std::nullopt}, true);
}

void configure_routing_persistence(RoutingPersistence persistence) {
  RoutingState& st = state();
  std::lock_guard lk(st.mu);
  st.persistence = std::move(persistence);
  // The flag belonged to the old settings; cleared, it makes the next set-up look for a leftover
  // at the new path.
  st.file_written = false;
}

LeftoverOutcome undo_leftover_routing(RouteSystem& sys) {
  RoutingState& st = state();
  std::lock_guard lk(st.mu);
  return undo_leftover_locked(st, sys);
}

// A live owner or another namespace keeps its chain; the extra removal runs when no record was
// found, or when one could not be read or deleted.
LeftoverOutcome reset_leftover_routing(RouteSystem& sys) {
  RoutingState& st = state();
  std::lock_guard lk(st.mu);
  LeftoverOutcome out = undo_leftover_locked(st, sys);
  // A chain with no file: left by a crash of a version that kept none.
  if (out.kind == LeftoverKind::None || out.kind == LeftoverKind::Unreadable) (void)sys.run(KillSwitchRulesRemove{}, true);
  return out;
}

RoutingStateView routing_state_view() {
  RoutingState& st = state();
  std::lock_guard lk(st.mu);
  RoutingStateView v{st.owner, {}, st.saved_ipv4_default, st.saved_ipv6_default_routes, st.dns};
  for (const auto& [k, step] : st.ledger) v.ledger.push_back(step);
  return v;
}

// Forgets without undoing: routes stay as they are and a state file stays on disk.
void clear_routing_state_for_test() {
  RoutingState& st = state();
  std::lock_guard lk(st.mu);
  st.owner.reset();
  st.stopped.clear();
  st.ledger.clear();
  st.saved_ipv4_default.reset();
  st.saved_ipv6_default_routes.reset();
  st.dns.reset();
  st.persistence = {};
  st.file_written = false;
}

}  // namespace qv::client::tun
