/*
 * Turns the text of "key = value" lines into a NodeConfig, and later uses that config to decide
 * what a connecting session's token entitles it to. parse_node_config checks each line by itself,
 * then the rules between keys; load_node_config wraps it with file reading and fetches the secret
 * behind static_key_file. The raw values are kept next to the parsed ones, so restart_only_changes
 * can compare a running config with a fresh one. session_role picks a role by the token's prefix
 * and gives nullopt to refuse.
 */
#include "node/node_config.h"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "base/text.h"
#include "core/net/connection/resolver.h"
#include "node/keys.h"
#include "tools/log/filter.h"

namespace qv::node {

namespace {

// The spelling is case-sensitive: "True" is no value and makes the line an error.
std::optional<bool> parse_bool(std::string_view v) {
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0") return false;
  return std::nullopt;
}

// The whole text must be digits. "12ms" stops early at the "m", "-1" has no digit where an
// unsigned number needs one, and a value above 64 bits reports a range error; all give nullopt.
std::optional<uint64_t> parse_number(std::string_view v) {
  uint64_t n = 0;
  auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (err != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

std::optional<crypto::SecretArray<32>> parse_secret(std::string_view v) {
  if (v.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit_value(v[2 * i]);
    const int lo = hex_digit_value(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  crypto::SecretArray<32> s(b);
  // The plain stack copy is wiped once the SecretArray has been built from it.
  b.fill(0);
  return s;
}

// A deny rule: an address or network in CIDR form, else a domain pattern.
std::optional<net::EgressRule> parse_rule(std::string_view v) {
  net::EgressRule r;
  const auto slash = v.find('/');
  auto addr = net::parse_ip_literal(v.substr(0, slash));
  if (addr) {
    uint8_t prefix = addr->is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
      auto p = parse_number(v.substr(slash + 1));
      if (!p || *p > prefix) return std::nullopt;
      prefix = static_cast<uint8_t>(*p);
    }
    r.rule_target = net::RuleTarget::network(*addr, prefix);
    return r;
  }
  // A slash after something that is no address is an error rather than a domain pattern, so a
  // mistyped network can't turn into a name rule.
  if (v.empty() || slash != std::string_view::npos) return std::nullopt;
  r.rule_target = net::RuleTarget::domain(std::string(v));
  return r;
}

// Takes exactly 2 * N hex digits in either case the digit helper accepts, high half first: "1f"
// becomes 1 << 4 | 15, which is 31.
template <size_t N>
std::optional<std::array<uint8_t, N>> parse_hex_array(std::string_view v) {
  if (v.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> b{};
  for (size_t i = 0; i < N; ++i) {
    const int hi = hex_digit_value(v[2 * i]);
    const int lo = hex_digit_value(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return b;
}

// Empty fields are kept, so positions stay fixed: "a::b" gives "a", "" and "b", and an empty text
// gives one empty field. The views point into the input, which must outlive them.
std::vector<std::string_view> split(std::string_view v, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    const size_t j = v.find(sep, i);
    out.push_back(v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// Secrets are compared through ct_equal and not ==, which may stop at the first difference and so
// show by its timing how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  return crypto::ct_equal({reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                          {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

std::string to_hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 15]);
  }
  return out;
}

crypto::ByteView view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// "mesh2:" / "mesh3:" route fields: hops, ordering, [required,] excluded.
std::optional<mesh::RouteRequest> route_fields(const std::vector<std::string_view>& f, bool required) {
  // The list is the whole token split at colons; the first three fields are prefix, name and
  // secret, which the caller has checked. "mesh3:a:s:2:nearest:gw:x,y" has seven fields: 2 hops,
  // nearest first, gw required, x and y excluded.
  const size_t want = required ? 7 : 6;
  if (f.size() != want) return std::nullopt;
  auto hops = parse_number(f[3]);
  // The range is checked on the 64-bit number, before the cast to uint8_t could cut a large value
  // down to a small one.
  if (!hops || *hops < 1 || *hops > 8) return std::nullopt;
  mesh::RouteRequest r;
  r.hops = static_cast<uint8_t>(*hops);
  if (f[4] == "nearest") {
    r.weighted_random = false;
  } else if (f[4] != "weighted-random") {
    return std::nullopt;
  }
  if (required) {
    if (f[5].empty()) return std::nullopt;
    r.required_name = std::string(f[5]);
  }
  // The excluded list is the last field in both forms. It may be empty, but its colon must be
  // there, since the field count is exact: "mesh2:a:s:2:nearest:" passes, and without the last
  // colon it fails.
  const std::string_view excluded = f[want - 1];
  if (!excluded.empty()) {
    for (auto name : split(excluded, ',')) r.excluded_names.emplace_back(name);
  }
  return r;
}

// Checks "<peer id>:<secret>" with an optional ".<tag>" behind it. The secret proves that the peer
// holds a value derived from the swarm secret for its own id; the tag proves that it shares an
// X25519 key with this node. Nothing is looked up for the secret: it is derived again here and
// compared.
std::optional<SessionRole> mesh4_role(const NodeConfig& c, std::string_view rest, const Mesh4Facts& facts) {
  if (!c.swarm_secret || !c.node_id) return std::nullopt;
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto peer_id = parse_hex_array<16>(rest.substr(0, colon));
  if (!peer_id) return std::nullopt;
  std::string_view secret = rest.substr(colon + 1);
  std::string_view tag;
  if (auto dot = secret.find('.'); dot != std::string_view::npos) {
    tag = secret.substr(dot + 1);
    secret = secret.substr(0, dot);
  }
  std::string info = "node-secret:";
  // The id goes in as its 16 raw bytes, not as the 32 hex digits of the token; the other side must
  // do the same or the secrets differ.
  info.append(reinterpret_cast<const char*>(peer_id->data()), peer_id->size());
  std::array<uint8_t, 32> derived{};
  crypto::hkdf(view("quvo-swarm-v1"), c.swarm_secret->view(), view(info), derived);
  const std::string expected_secret = to_hex(derived);
  derived.fill(0);
  if (!same_secret(secret, expected_secret)) return std::nullopt;
  if (tag.empty()) {
    // A peer without a tag has shown only the swarm part, and that is not enough where
    // own_exit_role is set. "secret." with nothing after the dot counts as no tag.
    if (facts.own_exit_role) return std::nullopt;
  } else {
    // Checking a tag needs this node's own secret and the peer's public key. If either can't be
    // had, the token is refused, not treated as if it had no tag.
    if (!c.static_secret || !facts.static_key_of) return std::nullopt;
    auto peer_static = facts.static_key_of(*peer_id);
    if (!peer_static) return std::nullopt;
    auto shared = crypto::x25519(*c.static_secret, *peer_static);
    if (!shared) return std::nullopt;
    const auto own_static = crypto::x25519_public(*c.static_secret);
    // Both ends must feed the same 64 bytes to the derivation, though each sees the other as the
    // peer. The smaller public key goes first: if ours starts with 0x20 and the peer's with 0x10,
    // the peer's comes first on both sides.
    const bool own_first = std::lexicographical_compare(own_static.begin(), own_static.end(), peer_static->begin(),
                                                        peer_static->end());
    std::array<uint8_t, 64> pair_info{};
    std::copy(own_first ? own_static.begin() : peer_static->begin(),
              own_first ? own_static.end() : peer_static->end(), pair_info.begin());
    std::copy(own_first ? peer_static->begin() : own_static.begin(),
              own_first ? peer_static->end() : own_static.end(), pair_info.begin() + 32);
    std::array<uint8_t, 32> pair_key{};
    crypto::hkdf(view("quvo-pair-v1"), shared->view(), pair_info, pair_key);
    std::array<uint8_t, 16> admit{};
    // The tag is derived from the pair key under its own label and not cut from the pair key
    // itself, so seeing a tag doesn't give away the key.
    crypto::hkdf(view("quvo-pair-v1"), pair_key, view("mesh-admit"), admit);
    pair_key.fill(0);
    const bool tag_ok = same_secret(tag, to_hex(admit));
    if (!tag_ok) return std::nullopt;
  }
  SessionRole r;
  r.kind = SessionRole::Kind::MeshPeer;
  r.onion_relay = true;
  r.peer_node_id = *peer_id;
  return r;
}

std::vector<std::string_view> words(std::string_view v) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t j = i;
    while (j < v.size() && v[j] != ' ' && v[j] != '\t') ++j;
    // Blanks at the end leave i and j both at the end of the text; the test keeps that from adding
    // an empty word.
    if (j > i) out.push_back(v.substr(i, j - i));
    i = j;
  }
  return out;
}

// Every key the file knows; those in kRepeatable may come more than once.
const std::set<std::string> kKeys = {
    "listen", "static_secret", "static_key_file", "node_secret", "token", "allow_local_targets", "egress_dialer",
    "flow_limit", "exit", "acks", "deny", "host", "resolver", "log", "directory_seed", "swarm_secret",
    "directory_endpoint", "mesh_name", "mesh_secret", "node_id", "onion_secret", "mesh_peer", "ipv4_exit",
    "ipv6_exit", "max_onion_hops", "connectors", "peer_probe_interval_ms", "handshake_timeout_ms",
    "pre_auth_per_source", "pre_auth_total", "session_stream_limit", "session_linger_ms",
    "memory_return_interval_ms", "open_files_limit", "drain_timeout_ms", "metrics_listen"};
// A new key needs an entry in kKeys as well as a branch in parse_node_config. With only the
// branch, its repeats go unnoticed and restart_only_changes never reports it; with only the entry,
// it is refused as unknown.
const std::set<std::string> kRepeatable = {"deny", "host", "directory_endpoint", "mesh_peer"};

}  // namespace

// Stops at the first error and gives its text, so a caller gets either a config that passed all
// the checks or none. Lines may come in any order, because rules that span several keys wait until
// the loop is done.
std::expected<NodeConfig, std::string> parse_node_config(const std::string& text) {
  NodeConfig c;
  std::istringstream in(text);
  int line_no = 0;
  // Keys that may be given once, and where they were first.
  std::map<std::string, int> seen;
  int host_line = 0;
  bool resolver_given = false;
  for (std::string raw; std::getline(in, raw);) {
    ++line_no;
    std::string_view line(raw);
    // A '#' starts a comment anywhere on the line, so no value can contain one, a token included.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim_whitespace(line);
    if (line.empty()) continue;
    // The first '=' divides key from value, so a value may itself contain '='.
    const auto eq = line.find('=');
    const std::string where = "line " + std::to_string(line_no);
    if (eq == std::string_view::npos) return std::unexpected(where + ": no '='");
    const std::string key(trim_whitespace(line.substr(0, eq)));
    const std::string_view v = trim_whitespace(line.substr(eq + 1));
    // Names the line and the key but leaves out the value, which may be a secret.
    const std::string bad = where + ": bad value for " + key;
    // Unknown keys pass by here and get their own error at the end of the branch chain, even when
    // they come twice.
    if (!kRepeatable.contains(key) && kKeys.contains(key)) {
      auto [it, fresh] = seen.emplace(key, line_no);
      if (!fresh) return std::unexpected(where + ": " + key + " given twice (first on line " + std::to_string(it->second) + ")");
    }
    auto set_bool = [&](bool& out) -> bool {
      auto b = parse_bool(v);
      if (b) out = *b;
      return b.has_value();
    };
    bool ok = true;
    // The text is kept as written, before it is parsed, for the comparison in
    // restart_only_changes. Secrets given in the file are therefore in entries too.
    if (kKeys.contains(key)) c.entries[key].emplace_back(v);
    if (key == "listen") {
      auto hp = net::parse_socket_target(v);
      // Only an IP literal will do. Port 0 is not refused here, unlike for metrics_listen,
      // directory_endpoint and mesh_peer.
      ok = hp && net::parse_ip_literal(hp->host).has_value();
      if (ok) {
        c.listen_host = hp->host;
        c.listen_port = hp->port;
      }
    } else if (key == "static_secret") {
      c.static_secret = parse_secret(v);
      ok = c.static_secret.has_value();
    } else if (key == "node_secret") {
      c.node_secret = parse_secret(v);
      ok = c.node_secret.has_value();
    } else if (key == "token") {
      c.token = std::string(v);
    } else if (key == "allow_local_targets") {
      ok = set_bool(c.allow_local_targets);
    } else if (key == "egress_dialer") {
      ok = set_bool(c.egress_dialer);
    } else if (key == "flow_limit") {
      auto n = parse_number(v);
      ok = n.has_value();
      if (ok) c.flow_limit = static_cast<size_t>(*n);
    } else if (key == "exit") {
      ok = set_bool(c.exit);
    } else if (key == "acks") {
      ok = set_bool(c.acks);
    } else if (key == "deny") {
      auto r = parse_rule(v);
      ok = r.has_value();
      if (ok) c.deny.push_back(std::move(*r));
    } else if (key == "host") {
      auto w = words(v);
      ok = w.size() >= 2;
      std::vector<std::string> addrs;
      for (size_t i = 1; ok && i < w.size(); ++i) {
        ok = net::parse_ip_literal(w[i]).has_value();
        addrs.emplace_back(w[i]);
      }
      // Ends up as the last host line. It is used below in an error text, and its non-zero value
      // says that there was a host line at all.
      host_line = line_no;
      if (ok) {
        std::string name(w[0]);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The name is stored in lower case, so a later line for the same name in other letters
        // replaces the earlier addresses and does not add to them.
        c.hosts[name] = std::move(addrs);
      }
    } else if (key == "resolver") {
      ok = v == "table" || v == "system";
      c.system_resolver = v == "system";
      resolver_given = true;
    } else if (key == "log") {
      // The parsed filter is used only as a check; the config keeps the text.
      ok = log::Filter::parse(v).has_value();
      c.log = std::string(v);
    } else if (key == "static_key_file") {
      ok = !v.empty();
      c.static_key_file = std::string(v);
      // The file is opened only in load_node_config, which needs the line number for its error.
      c.static_key_file_line = line_no;
    } else if (key == "drain_timeout_ms") {
      auto n = parse_number(v);
      ok = n.has_value();
      if (ok) c.drain_timeout = rt::Millis(*n);
    } else if (key == "metrics_listen") {
      auto hp = net::parse_socket_target(v);
      ok = hp && net::parse_ip_literal(hp->host).has_value() && hp->port != 0;
      if (ok) c.metrics_listen = std::string(v);
    } else if (key == "directory_seed") {
      c.directory_seed = parse_secret(v);
      ok = c.directory_seed.has_value();
    } else if (key == "swarm_secret") {
      c.swarm_secret = parse_secret(v);
      ok = c.swarm_secret.has_value();
    } else if (key == "directory_endpoint") {
      auto hp = net::parse_socket_target(v);
      // The host may be a name here, since there is no test for an IP literal.
      ok = hp && hp->port != 0;
      if (ok) c.directory_endpoints.emplace_back(hp->host, hp->port);
    } else if (key == "mesh_name") {
      ok = !v.empty();
      c.mesh_name = std::string(v);
    } else if (key == "mesh_secret") {
      ok = !v.empty();
      c.mesh_secret = std::string(v);
    } else if (key == "node_id") {
      auto id = parse_hex_array<16>(v);
      ok = id.has_value();
      c.node_id = id;
    } else if (key == "onion_secret") {
      c.onion_secret = parse_secret(v);
      ok = c.onion_secret.has_value();
    } else if (key == "mesh_peer") {
      auto w = words(v);
      ok = w.size() == 4;
      std::optional<net::HostPort> hp;
      if (ok) hp = net::parse_socket_target(w[1]);
      // Both keys must be 64 hex digits, but they are stored as text. The order on the line is
      // name, address with port, secret, public key.
      ok = ok && hp && hp->port != 0 && parse_hex_array<32>(w[2]) && parse_hex_array<32>(w[3]);
      if (ok) {
        c.mesh_peers.push_back(mesh::MeshPeer{.name = std::string(w[0]), .host = hp->host, .server_name = hp->host,
                                              .node_secret = std::string(w[2]),
                                              .node_public_key = std::string(w[3]), .port = hp->port});
      }
    } else if (key == "ipv4_exit") {
      ok = set_bool(c.ipv4_exit);
    } else if (key == "ipv6_exit") {
      ok = set_bool(c.ipv6_exit);
    } else if (key == "max_onion_hops") {
      auto n = parse_number(v);
      ok = n && *n >= 1 && *n <= 8;
      if (ok) c.max_onion_hops = static_cast<uint8_t>(*n);
    } else if (key == "connectors") {
      ok = v == "off" || v == "prefer" || v == "require";
      if (ok) c.connector_mode = v == "off" ? 0 : v == "prefer" ? 1 : 2;
    } else if (key == "peer_probe_interval_ms") {
      auto n = parse_number(v);
      ok = n.has_value();
      if (ok) c.peer_probe_interval = rt::Millis(*n);
    } else if (key == "handshake_timeout_ms") {
      auto n = parse_number(v);
      // Zero is refused for this and the two pre_auth limits below, while the stream limit and the
      // linger time accept it.
      ok = n && *n >= 1;
      if (ok) c.pre_auth.deadline = rt::Millis(*n);
    } else if (key == "pre_auth_per_source") {
      auto n = parse_number(v);
      ok = n && *n >= 1;
      if (ok) c.pre_auth.per_source = static_cast<size_t>(*n);
    } else if (key == "pre_auth_total") {
      auto n = parse_number(v);
      ok = n && *n >= 1;
      if (ok) c.pre_auth.total = static_cast<size_t>(*n);
    } else if (key == "session_stream_limit") {
      auto n = parse_number(v);
      ok = n.has_value();
      if (ok) c.session_stream_limit = static_cast<size_t>(*n);
    } else if (key == "session_linger_ms") {
      auto n = parse_number(v);
      ok = n.has_value();
      if (ok) c.session_linger = rt::Millis(*n);
    } else if (key == "memory_return_interval_ms") {
      auto n = parse_number(v);
      ok = n.has_value();
      if (ok) c.memory_return_interval = rt::Millis(*n);
    } else if (key == "open_files_limit") {
      auto n = parse_number(v);
      ok = n && *n >= 16;
      if (ok) c.open_files_limit = *n;
    } else {
      return std::unexpected(where + ": unknown key " + key);
    }
    // The branches only set ok, so a new one needs no error return of its own, but it must clear
    // ok when the value is bad.
    if (!ok) return std::unexpected(bad);
  }
  if (c.static_secret && c.static_key_file) {
    return std::unexpected("line " + std::to_string(c.static_key_file_line) +
                           ": static_key_file and static_secret both given; keep one");
  }
  // A host table with no resolver named is the table: only an explicit
  // "resolver = system" would leave its names unused.
  if (host_line != 0 && !resolver_given) c.system_resolver = false;
  // After the line above, this can hold only when "resolver = system" was written out.
  if (host_line != 0 && c.system_resolver) {
    return std::unexpected("line " + std::to_string(host_line) + ": host needs resolver = table");
  }
  if (c.static_key_file && !c.node_secret) {
    return std::unexpected(std::string("static_key_file and node_secret go together"));
  }
  // The file case is left out because static_secret is still empty here when the key comes from a
  // file; load_node_config fills it afterwards.
  if (!c.static_key_file && c.static_secret.has_value() != c.node_secret.has_value()) {
    return std::unexpected(std::string("static_secret and node_secret go together"));
  }
  if (c.directory_seed.has_value() != c.swarm_secret.has_value()) {
    return std::unexpected(std::string("directory_seed and swarm_secret go together"));
  }
  // A set flow limit turns the egress dialer on, even against "egress_dialer = false".
  if (c.flow_limit) c.egress_dialer = true;
  // This goes one way only: a mesh_secret without a mesh_name is accepted.
  if (c.mesh_name && !c.mesh_secret) return std::unexpected(std::string("mesh_name needs mesh_secret"));
  return c;
}

bool reloadable_key(const std::string& key) {
  static const std::set<std::string> kReloadable = {"deny", "handshake_timeout_ms", "pre_auth_per_source",
                                                    "pre_auth_total", "session_stream_limit", "log",
                                                    "drain_timeout_ms"};
  return kReloadable.contains(key);
}

// Compares what was written, not what it means: "yes" changed to "true" is reported, and so are
// deny-like repeated lines in another order, unless the key is reloadable. A key present in only
// one config counts as changed. The result is in alphabetical order, as kKeys is a sorted set.
std::vector<std::string> restart_only_changes(const NodeConfig& running, const NodeConfig& fresh) {
  std::vector<std::string> out;
  for (const auto& key : kKeys) {
    if (reloadable_key(key)) continue;
    auto a = running.entries.find(key);
    auto b = fresh.entries.find(key);
    const bool in_a = a != running.entries.end(), in_b = b != fresh.entries.end();
    if (in_a != in_b || (in_a && a->second != b->second)) out.push_back(key);
  }
  return out;
}

// The prefix decides which check applies, and a token with a known prefix never falls back to the
// plain client check. So a client token that starts with "mesh:" or "connector:" can't be used as
// one.
std::optional<SessionRole> session_role(const NodeConfig& c, const std::string& token, const Mesh4Facts& facts) {
  const std::string_view t(token);
  // With no token configured, any client token passes, the empty one included.
  auto client_token_ok = [&](std::string_view got) { return !c.token || same_secret(*c.token, got); };
  if (t.starts_with("mesh4:")) {
    if (!c.mesh_name) return std::nullopt;
    return mesh4_role(c, t.substr(6), facts);
  }
  const bool mesh1 = t.starts_with("mesh:"), mesh2 = t.starts_with("mesh2:"), mesh3 = t.starts_with("mesh3:");
  if (mesh1 || mesh2 || mesh3) {
    if (!c.mesh_name || !c.mesh_secret) return std::nullopt;
    const auto f = split(t, ':');
    // The secret is a single field between colons, so a mesh_secret that contains a colon can't
    // match.
    if (f.size() < 3 || f[1].empty() || !same_secret(f[2], *c.mesh_secret)) return std::nullopt;
    SessionRole r;
    r.kind = SessionRole::Kind::MeshPeer;
    if (mesh1) {
      // The short form is exactly "mesh:<name>:<secret>". It carries no route, so one is made up
      // with a single hop and the sender's own name excluded.
      if (f.size() != 3) return std::nullopt;
      // The egress of a two-node route: the stream leaves here.
      r.route = mesh::RouteRequest{.excluded_names = {std::string(f[1])}, .required_name = std::nullopt,
                                   .weighted_random = true, .hops = 1};
      r.two_node_egress = true;
      return r;
    }
    r.route = route_fields(f, mesh3);
    if (!r.route) return std::nullopt;
    return r;
  }
  if (t.starts_with("connector:")) {
    if (!c.connector_mode) return std::nullopt;
    const auto f = split(t.substr(10), ':');
    // The form is "connector:<name>:<token>", with the same token as an ordinary client. The token
    // field must be there even when none is configured.
    if (f.size() != 2 || f[0].empty() || !client_token_ok(f[1])) return std::nullopt;
    SessionRole r;
    r.kind = SessionRole::Kind::Connector;
    r.connector_name = std::string(f[0]);
    return r;
  }
  if (!client_token_ok(t)) return std::nullopt;
  return SessionRole{};
}

std::expected<NodeConfig, std::string> load_node_config(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::unexpected("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  auto c = parse_node_config(ss.str());
  // A parse error is passed on as it is, and a config without a key file is already complete.
  if (!c || !c->static_key_file) return c;
  auto key = read_static_key_file(*c->static_key_file);
  if (!key) {
    return std::unexpected("line " + std::to_string(c->static_key_file_line) + ": static_key_file: " + key.error());
  }
  // The key lands in the field that static_secret would fill, so later users such as mesh4_role
  // needn't know where it came from. It has to happen after parsing, which refuses a config that
  // has both.
  c->static_secret = std::move(*key);
  return c;
}

}  // namespace qv::node
