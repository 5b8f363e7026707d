/*
 * Builds sealed capsules for a "host:port" target, either as a bare chain of exits or as a relay
 * path whose last relay is the exit. Both builders take ordered candidates from the node state,
 * drop repeated names, test exits against the target's address family, and draw capsule ids from
 * the node's random source. Sealing runs from the innermost capsule outwards, because a finished
 * capsule is embedded in the one around it. A failure at any step ends in an empty result, so a
 * sealing error's text does not reach the caller.
 */
#include "core/net/mesh/onion_route.h"

#include <algorithm>
#include <arpa/inet.h>

#include "base/metrics.h"
#include "core/net/mesh/routing.h"
#include "tools/log/log.h"

namespace qv::mesh {

namespace {

constexpr std::string_view kLogTarget = "quillvane_tunnel";

// inet_pton needs a terminated string and a view has no such guarantee, hence the copy.
bool parse_v4(std::string_view s) {
  std::string z(s);
  in_addr a;
  return inet_pton(AF_INET, z.c_str(), &a) == 1;
}

bool parse_v6(std::string_view s) {
  std::string z(s);
  in6_addr a;
  return inet_pton(AF_INET6, z.c_str(), &a) == 1;
}

// Five digits at most keep v at or below 99999, so it cannot overflow before the range check.
// Signs and spaces are refused; leading zeros and port 0 pass.
bool parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v <= 65535;
}

void count_no_exit(MeshNodeState& s, IpFamily f) {
  auto& c = f == IpFamily::V4 ? s.counters.no_exit_v4 : f == IpFamily::V6 ? s.counters.no_exit_v6 : s.counters.no_exit_name;
  c.fetch_add(1);
  metrics::counter("quillvane_mesh_no_exit_for_family_total", 1, {{"family", family_label(f)}});
}

bool target_ok(std::string_view t) { return !t.empty() && t.size() <= kTargetMax && !has_nul_byte(t); }

// Removes every peer with a tried name and keeps the order of the rest, which is the order of
// preference.
std::vector<MeshPeer> without_tried(std::vector<MeshPeer> peers, const std::vector<std::string>& tried) {
  std::erase_if(peers, [&](const MeshPeer& p) {
    return std::any_of(tried.begin(), tried.end(), [&](const std::string& t) { return names_equal(t, p.name); });
  });
  return peers;
}

}  // namespace

std::string_view family_label(IpFamily f) {
  switch (f) {
    case IpFamily::V4: return "v4";
    case IpFamily::V6: return "v6";
    default: return "name";
  }
}

// Reads the family from the text alone, with no name lookup. The last ':' is tried first because
// an IPv6 host contains colons itself. If that pass fails, the host before the first ':' is tested
// without regard to the port: "a.b.c.d:99999" fails parse_port but still yields V4.
IpFamily target_ip_family(std::string_view target) {
  // Whole socket addresses first: "a.b.c.d:port" and "[v6]:port".
  if (auto colon = target.rfind(':'); colon != std::string_view::npos && parse_port(target.substr(colon + 1))) {
    std::string_view host = target.substr(0, colon);
    if (parse_v4(host)) return IpFamily::V4;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']' && parse_v6(host.substr(1, host.size() - 2)))
      return IpFamily::V6;
  }
  auto hp = split_host_port(target);
  if (!hp) return IpFamily::Name;
  std::string_view host = hp->first;
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (parse_v4(host)) return IpFamily::V4;
  if (parse_v6(host)) return IpFamily::V6;
  return IpFamily::Name;
}

bool exit_supports_family(const MeshNodeState& s, std::string_view name, IpFamily f) {
  auto rec = s.peer_families.get(name);
  // A peer with no record, or one without a timestamp, counts as supporting the family, so missing
  // data does not rule out an exit.
  if (!rec || !rec->stored_ms) return true;
  const uint64_t now = s.now_ms();
  // The first comparison guards the unsigned subtraction: a timestamp ahead of now would wrap to a
  // huge age. Such a record counts as fresh.
  if (now > *rec->stored_ms && now - *rec->stored_ms > kFamilyStaleMs) return true;
  if (f == IpFamily::V4) return rec->v4;
  if (f == IpFamily::V6) return rec->v6;
  return true;
}

bool exit_capable_for_family(const MeshNodeState& s, std::string_view name, IpFamily f) {
  return peer_can_exit(s, name) && exit_supports_family(s, name, f);
}

bool string_set_insert(std::set<std::string>& set, std::string text) { return !set.insert(std::move(text)).second; }

bool string_set_contains(const std::set<std::string>& set, std::string_view text) {
  // The set's default ordering compares only std::string, so the view is copied for the lookup.
  return set.find(std::string(text)) != set.end();
}

// The first peer of each name wins, so the best-ranked entry survives. Names differing only in
// ASCII case are the same peer.
std::vector<MeshPeer> dedupe_peers_by_name(std::vector<MeshPeer> peers) {
  std::set<std::string> seen;
  std::vector<MeshPeer> out;
  for (auto& p : peers) {
    if (!string_set_insert(seen, ascii_lower(p.name))) out.push_back(std::move(p));
  }
  return out;
}

// Seals the last exit first and wraps each earlier one around it. With three exits the budgets are
// 0 for the last, 1 for the middle and 2 for the head, and the length is 3. An empty list gives
// length 0, not an error; exits past the seventh are ignored.
std::expected<ExitChain, OnionError> build_exit_failover_chain(const std::vector<MeshPeer>& exits,
                                                               std::string_view target, uint8_t transport,
                                                               uint8_t privacy_mode, uint64_t expiry,
                                                               MeshRandom& rng) {
  const size_t n = std::min<size_t>(exits.size(), kMaxFailoverBudget);
  if (n == 0) return ExitChain{};
  std::optional<OnionFallback> behind;
  for (size_t i = n; i-- > 0;) {
    const uint8_t budget = static_cast<uint8_t>(n - 1 - i);
    // The moved-from fallback is not read again: it is replaced below once sealing succeeds, and
    // the function returns if it fails.
    OnionExit e{std::string(target), budget, std::move(behind)};
    auto cap = seal_onion_capsule(exits[i], privacy_mode, transport, 1, expiry, random_capsule_id(rng), std::move(e),
                                  rng);
    if (!cap) return std::unexpected(cap.error());
    behind = OnionFallback{exits[i], std::move(*cap)};
  }
  return ExitChain{std::move(behind->peer), std::move(behind->capsule), static_cast<uint8_t>(n)};
}

// The target is held by reference across the suspension, so the caller must keep it alive until
// the result is ready. A returned chain has at least one exit.
asio::awaitable<std::optional<ExitChain>> select_onion_exits(MeshNodeState& s, const std::string& target,
                                                             uint8_t transport, uint8_t privacy_mode) {
  if (!target_ok(target)) co_return std::nullopt;
  const RouteRequest req{{s.own_mesh_name}, std::nullopt, true, 2};
  const IpFamily family = target_ip_family(target);
  std::vector<MeshPeer> ordered = co_await order_route_candidates(s, req);
  std::vector<MeshPeer> exits;
  for (auto& p : dedupe_peers_by_name(std::move(ordered))) {
    if (exit_capable_for_family(s, p.name, family)) exits.push_back(std::move(p));
  }
  if (exits.empty()) {
    count_no_exit(s, family);
    co_return std::nullopt;
  }
  // A clock before 1970 gives no route, never a capsule with a wrapped expiry.
  const auto now = s.unix_clock_s();
  if (!now) co_return std::nullopt;
  const uint64_t expiry = *now + kCapsuleLifetimeSecs;
  auto chain = build_exit_failover_chain(exits, target, transport, privacy_mode, expiry, *s.rng);
  if (!chain) co_return std::nullopt;
  co_return std::move(*chain);
}

asio::awaitable<std::optional<OnionRoute>> build_onion_route(MeshNodeState& s, const std::string& target,
                                                             uint8_t transport, uint8_t privacy_mode,
                                                             uint8_t requested_hops,
                                                             const std::vector<std::string>& tried_first_hops) {
  const uint8_t hops = std::min(s.max_onion_hops, requested_hops);
  // Hops include this node, so 2 means a single relay that is also the exit.
  if (!target_ok(target) || hops < 2) co_return std::nullopt;
  const RouteRequest req{{s.own_mesh_name}, std::nullopt, true, hops};
  std::vector<RouteCandidate> ordered = co_await order_route_candidates_with_rtt(s, req);
  std::vector<MeshPeer> peers;
  for (auto& c : ordered) peers.push_back(std::move(c.peer));
  // Tried first hops leave the whole candidate list, so they cannot return as later relays, exits
  // or fallbacks either.
  const std::vector<MeshPeer> c_list = dedupe_peers_by_name(without_tried(std::move(peers), tried_first_hops));
  if (c_list.empty()) co_return std::nullopt;

  const IpFamily family = target_ip_family(target);
  auto capable = [&](const MeshPeer& p) { return exit_capable_for_family(s, p.name, family); };
  if (std::none_of(c_list.begin(), c_list.end(), capable)) {
    count_no_exit(s, family);
    QV_WARN(kLogTarget, "no mesh peer can act as an exit for this address family", {"family", family_label(family)},
            {"candidates", c_list.size()});
    co_return std::nullopt;
  }

  // Prefers relays with a fresh round-trip time, but uses the full list when none has one.
  // Replacement and fallback exits still come from c_list.
  std::vector<MeshPeer> pool;
  for (const auto& p : c_list) {
    if (lookup_fresh_rtt(s, p.name)) pool.push_back(p);
  }
  if (pool.empty()) pool = c_list;

  // With two or more candidates, at least one stays off the path as a possible fallback. Five
  // candidates, all in the pool, give m = 4; with hops = 8, n becomes 5 and is then drawn with
  // bounds 3 and 5. One or two candidates give n = 2, with no draw.
  const size_t m = std::min(pool.size(), std::max<size_t>(c_list.size() - 1, 1));
  size_t n = std::min<size_t>(hops, m + 1);
  if (n >= 3) n = s.rng->between(3, n);
  if (n < 2 || pool.size() < n - 1) co_return std::nullopt;
  const size_t r = n - 1;
  std::vector<MeshPeer> relays(pool.begin(), pool.begin() + static_cast<ptrdiff_t>(r));

  // The last relay must be able to exit. A capable relay earlier in the path is swapped into that
  // place, which keeps the same set of peers; otherwise the last relay is replaced by a capable
  // peer from outside the path.
  if (!capable(relays[r - 1])) {
    auto j = std::find_if(relays.begin(), relays.end() - 1, capable);
    if (j != relays.end() - 1) {
      std::iter_swap(j, relays.end() - 1);
    } else {
      auto pick = std::find_if(c_list.begin(), c_list.end(), [&](const MeshPeer& p) {
        return capable(p) && std::none_of(relays.begin(), relays.end(),
                                          [&](const MeshPeer& q) { return names_equal(q.name, p.name); });
      });
      if (pick == c_list.end()) co_return std::nullopt;
      relays[r - 1] = *pick;
    }
    s.counters.exit_reselected.fetch_add(1);
    metrics::counter("quillvane_mesh_exit_reselected_for_family_total", 1, {{"family", family_label(family)}});
  }

  std::set<std::string> relay_names;
  for (const auto& q : relays) string_set_insert(relay_names, ascii_lower(q.name));
  std::vector<MeshPeer> fallbacks;
  for (const auto& p : c_list) {
    if (!string_set_contains(relay_names, ascii_lower(p.name)) && capable(p)) fallbacks.push_back(p);
  }

  const auto now = s.unix_clock_s();
  if (!now) co_return std::nullopt;
  // One expiry is shared by every layer and fallback, so the lifetime covers the whole path, not
  // each hop.
  const uint64_t expiry = *now + kCapsuleLifetimeSecs;
  auto chain = build_exit_failover_chain(fallbacks, target, transport, privacy_mode, expiry, *s.rng);
  if (!chain) co_return std::nullopt;
  std::optional<OnionFallback> fb;
  // The chain's length becomes the exit's failover budget: two fallbacks give the exit 2, the
  // chain's head 1 and the last 0. Without fallbacks both the budget and fb stay empty.
  if (chain->length > 0) fb = OnionFallback{std::move(chain->head), std::move(chain->head_capsule)};
  auto capsule = seal_onion_capsule(relays[r - 1], privacy_mode, transport, 1, expiry, random_capsule_id(*s.rng),
                                    OnionExit{target, chain->length, std::move(fb)}, *s.rng);
  if (!capsule) co_return std::nullopt;
  // Wraps the exit capsule in forward layers back to the first relay. With r = 3 the exit has hop
  // budget 1, relay 1 gets 2 and relay 0 gets 3. With r = 1 the loop does not run and the exit
  // capsule goes straight to the first hop.
  for (size_t i = r - 1; i-- > 0;) {
    capsule = seal_onion_capsule(relays[i], privacy_mode, transport, static_cast<uint8_t>(r - i), expiry,
                                 random_capsule_id(*s.rng), OnionForward{relays[i + 1], std::move(*capsule)}, *s.rng);
    if (!capsule) co_return std::nullopt;
  }
  co_return OnionRoute{relays[0], std::move(*capsule)};
}

}  // namespace qv::mesh
