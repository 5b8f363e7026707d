/*
 * Judges whether a CONNECT target may be reached under the published egress policy, and through
 * which connector. The check takes a snapshot of the policy, parses the target, gathers the
 * addresses its rules need, and then tries deny rules before allow rules. Name targets are looked
 * up directly, while for address targets the Domain patterns are resolved through a process-wide
 * cache. An allowing verdict carries the judged addresses whenever the gate had them, so that the
 * later dial uses the same ones.
 */
#include "core/net/connection/policy_gate.h"

#include <algorithm>
#include <charconv>

#include "base/rt/select.h"
#include "core/net/connection/target_address.h"

namespace qv::net {

// An entry exactly max_age_ old is already stale: with the default of 30 s, 29.9 s counts as 29
// and is fresh, 30 s is not.
bool PatternCache::fresh(Clock::time_point stored, Clock::time_point now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now - stored) < max_age_;
}

// Returns a copy, so nothing refers into the map once the lock is gone. A cached empty list is a
// hit, unlike nullopt.
std::optional<IpList> PatternCache::get(const std::string& pattern, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(pattern);
  if (it == entries_.end() || !fresh(it->second.first, now)) return std::nullopt;
  return it->second.second;
}

void PatternCache::store(const std::string& pattern, IpList addresses, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Room is made before the insert: stale entries go first, and if all are still fresh the whole
  // map is dropped.
  if (entries_.size() >= capacity_) {
    std::erase_if(entries_, [&](const auto& e) { return !fresh(e.second.first, now); });
    if (entries_.size() >= capacity_) entries_.clear();
  }
  entries_.insert_or_assign(pattern, std::make_pair(now, std::move(addresses)));
}

size_t PatternCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void PatternCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

PatternCache& pattern_cache() {
  static PatternCache cache;
  return cache;
}

void publish_egress_policy(const Muxer& m, std::shared_ptr<const EgressPolicy> policy) {
  std::unique_lock lock(m.egress_policy->mu);
  m.egress_policy->policy.swap(policy);
  lock.unlock();  // the old policy is released outside the lock
}

// The returned pointer keeps its policy alive, so a check that is suspended in a lookup goes on
// with the same rules when another policy is published.
std::shared_ptr<const EgressPolicy> egress_policy_snapshot(const Muxer& m) {
  std::shared_lock lock(m.egress_policy->mu);
  return m.egress_policy->policy;
}

// The resolver is held by reference and must outlive the coroutine; policy_gate_check ensures this
// with the shared_ptr in its own frame.
asio::awaitable<IpList> resolve_with_timeout(std::string host, Resolver& resolver, rt::Millis limit) {
  if (auto lit = parse_ip_literal(host)) co_return IpList{*lit};
  auto lookup = rt::timeout(limit, resolver.lookup(std::move(host)));
  auto r = co_await std::move(lookup);
  if (!r || !*r) co_return IpList{};
  co_return std::move(**r);
}

namespace {

// Accepts one leading '+' and then digits only, so "+80" and "080" are both 80, while "++80", "-1"
// and "65536" are refused. A number too long for v is caught through err.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned long v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool has_network_rule(const EgressPolicy& p) {
  auto net = [](const EgressRule& r) { return std::holds_alternative<RuleTarget::Network>(r.rule_target.value); };
  return std::any_of(p.rules.begin(), p.rules.end(), net) || std::any_of(p.deny_rules.begin(), p.deny_rules.end(), net);
}

using PatternMap = std::map<std::string, IpList>;

// Rebuilding an IPv6 address from its bytes drops the scope id, which asio would otherwise include
// in the comparison.
asio::ip::address canonical_bytes(const asio::ip::address& a) {
  const auto u = unmap_ipv4_mapped(a);
  if (u.is_v4()) return u;
  return asio::ip::address_v6(u.to_v6().to_bytes());
}

// Port and protocol are tested first, then the target. With any_mode, used for deny rules, one
// address inside the network is enough; allow rules need all of them inside. A name with one
// address inside and one outside is therefore caught by a deny rule but not admitted by an allow
// rule.
bool rule_matches(const EgressRule& rule, const PolicyTarget& t, uint8_t protocol, bool any_mode,
                  const PatternMap& patterns) {
  if (!rule.ports.empty() && std::find(rule.ports.begin(), rule.ports.end(), t.port) == rule.ports.end()) return false;
  if (rule.protocol != kProtoAny && rule.protocol != protocol) return false;
  if (const auto* d = std::get_if<RuleTarget::Domain>(&rule.rule_target.value)) {
    if (t.is_name) {
      const std::string& h = t.host;
      const std::string& p = d->pattern;
      // A pattern covers itself and its subdomains. For "b.test", the host "a.b.test" has a dot
      // just before the suffix and matches; "ab.test" has an 'a' there and does not.
      return h == p || (h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.');
    }
    auto it = patterns.find(d->pattern);
    if (it == patterns.end()) return false;
    // Compared as addresses: neither a mapping nor a link scope makes another.
    const auto target = canonical_bytes(*t.address);
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const auto& a) { return canonical_bytes(a) == target; });
  }
  const auto& n = std::get<RuleTarget::Network>(rule.rule_target.value);
  // std::all_of is true for an empty range, so without this line a name that failed to resolve
  // would match every allowed network.
  if (t.addresses.empty()) return false;
  auto in = [&](const asio::ip::address& a) { return address_in_network(a, n.address, n.prefix); };
  return any_mode ? std::any_of(t.addresses.begin(), t.addresses.end(), in)
                  : std::all_of(t.addresses.begin(), t.addresses.end(), in);
}

}  // namespace

std::optional<PolicyTarget> parse_policy_target(std::string_view target) {
  std::string_view host, port;
  if (target.starts_with('[')) {
    const auto rest = target.substr(1);
    const auto pos = rest.find("]:");
    if (pos == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, pos);
    port = rest.substr(pos + 2);
  } else {
    // An IPv6 address without brackets fails here: the split at the first colon leaves more colons
    // in the port text, which parse_port refuses.
    const auto pos = target.find(':');
    if (pos == std::string_view::npos) return std::nullopt;
    host = target.substr(0, pos);
    port = target.substr(pos + 1);
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  // Trailing dots go before the address-or-name decision: "192.0.2.7." is
  // the address 192.0.2.7, judged (and later dialled) as that address.
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  // The dialler's own reading, on the text as sent (an interface name in a
  // scope keeps its case): every spelling of an address is that address, and
  // a numeric text that is no address is refused here as it is there.
  const auto reading = read_host(host);
  if (reading.kind == HostReading::Kind::Invalid) return std::nullopt;
  PolicyTarget t;
  t.port = *p;
  t.host.reserve(host.size());
  // Lowers ASCII letters only, whatever the locale, and only after read_host has seen the original
  // text.
  for (char c : host) t.host.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  if (reading.kind == HostReading::Kind::Address) {
    t.address = reading.address;
    t.addresses = {reading.address};
  } else {
    t.is_name = true;
  }
  return t;
}

asio::awaitable<EgressVerdict> policy_gate_check(std::string target, uint8_t protocol, Muxer m,
                                                 std::shared_ptr<Resolver> resolver, PolicyGateTimings timings) {
  const auto policy = egress_policy_snapshot(m);
  if (!policy) co_return EgressVerdict::allow_direct();
  if (!policy->deny_all && !policy->default_deny && policy->deny_rules.empty()) co_return EgressVerdict::allow_direct();

  auto parsed = parse_policy_target(target);
  if (!parsed) co_return EgressVerdict::deny();
  PolicyTarget t = std::move(*parsed);
  bool looked_up = false;
  // Domain rules judge a name by its text alone, so the lookup is made only when a network rule or
  // default_deny is present.
  if (t.is_name && (has_network_rule(*policy) || policy->default_deny)) {
    auto lookup = resolve_with_timeout(t.host, *resolver, timings.resolve_limit);
    t.addresses = co_await std::move(lookup);
    // Set even when the lookup failed; an allowing verdict then carries an empty vetted list,
    // which is different from having none.
    looked_up = true;
  }

  PatternMap patterns;
  if (!t.is_name) {
    // Only collects the Domain patterns of a list; the resolving happens in the loop below.
    auto resolve_patterns = [&](const std::vector<EgressRule>& list) -> std::vector<std::string> {
      std::vector<std::string> out;
      for (const auto& r : list)
        if (const auto* d = std::get_if<RuleTarget::Domain>(&r.rule_target.value)) out.push_back(d->pattern);
      return out;
    };
    auto names = resolve_patterns(policy->rules);
    auto deny_names = resolve_patterns(policy->deny_rules);
    names.insert(names.end(), deny_names.begin(), deny_names.end());
    for (const auto& pattern : names) {
      if (patterns.contains(pattern)) continue;
      auto cached = pattern_cache().get(pattern, PatternCache::Clock::now());
      if (!cached) {
        auto lookup = resolve_with_timeout(pattern, *resolver, timings.resolve_limit);
        auto fresh = co_await std::move(lookup);
        // A failed lookup is stored too, as an empty list, so the pattern is not asked for again
        // until the entry goes stale or is dropped. A copy is stored because fresh is moved from
        // next.
        pattern_cache().store(pattern, fresh, PatternCache::Clock::now());
        cached = std::move(fresh);
      }
      patterns.emplace(pattern, std::move(*cached));
    }
  }

  // What was judged is what gets dialled: a literal's own address, or the
  // addresses the name was looked up to.
  auto verdict = [&](EgressVerdict v) {
    if ((looked_up || !t.is_name) && v.kind != EgressVerdict::Kind::Deny) v.vetted = t.addresses;
    return v;
  };
  if (policy->deny_all) co_return EgressVerdict::deny();
  for (const auto& r : policy->deny_rules)
    if (rule_matches(r, t, protocol, true, patterns)) co_return EgressVerdict::deny();
  // The first matching rule decides, so the order of the list determines which connector is used.
  for (const auto& r : policy->rules) {
    if (!rule_matches(r, t, protocol, false, patterns)) continue;
    if (r.connector) co_return verdict({EgressVerdict::Kind::AllowVia, *r.connector, {}});
    co_return verdict(EgressVerdict::allow_direct());
  }
  // Reached when no rule matched; default_deny alone settles the outcome.
  if (policy->default_deny) co_return EgressVerdict::deny();
  co_return verdict(EgressVerdict::allow_direct());
}

}  // namespace qv::net
