/*
 * Turns the text of a config file into a NodeConfig, or into an error string that stops at the
 * first problem found. Loading reads the whole file and hands its text to the parser, which goes
 * line by line and sends each value through small helpers that answer nullopt for malformed input.
 * Rules that span two keys are checked only after the last line, so keys may come in any order. No
 * state outlives a call, and a failed parse returns no partial config.
 */
#include "testing/node/node_config.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "core/net/connection/resolver.h"

namespace qv::node {

namespace {

std::optional<bool> parse_bool(std::string_view v) {
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0") return false;
  return std::nullopt;
}

// The whole text must be decimal digits: "12x", "+5", an empty value and anything above the
// uint64_t range give nullopt.
std::optional<uint64_t> parse_number(std::string_view v) {
  uint64_t n = 0;
  auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (err != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

// Takes exactly 64 hex digits, two per byte with the high digit first: "a3" becomes 10 << 4 | 3 =
// 163.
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
  b.fill(0);
  return s;
}

// A deny rule: an address or network in CIDR form, else a domain pattern.
std::optional<net::EgressRule> parse_rule(std::string_view v) {
  net::EgressRule r;
  // Without a slash this is npos, so substr takes the whole text as the address.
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
  // A slash is only valid after an address, so "example.com/8" fails instead of becoming a domain
  // pattern.
  if (v.empty() || slash != std::string_view::npos) return std::nullopt;
  r.rule_target = net::RuleTarget::domain(std::string(v));
  return r;
}

// Runs of blanks yield no empty words. The results are views into v, so its text must outlive
// them.
std::vector<std::string_view> words(std::string_view v) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t j = i;
    while (j < v.size() && v[j] != ' ' && v[j] != '\t') ++j;
    if (j > i) out.push_back(v.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// A repeated scalar key overwrites the earlier value, while deny and directory_endpoint append.
std::expected<NodeConfig, std::string> parse_node_config(const std::string& text) {
  NodeConfig c;
  std::istringstream in(text);
  int line_no = 0;
  for (std::string raw; std::getline(in, raw);) {
    // Counted before blank and comment lines are skipped, so errors match the line numbers of the
    // file.
    ++line_no;
    std::string_view line(raw);
    // The cut happens before the key is known, so no value can contain '#', not even a token.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim_whitespace(line);
    if (line.empty()) continue;
    // Only the first '=' splits the line: "script = drop=50" gives the key "script" and the value
    // "drop=50".
    const auto eq = line.find('=');
    const std::string where = "line " + std::to_string(line_no);
    if (eq == std::string_view::npos) return std::unexpected(where + ": no '='");
    const std::string key(trim_whitespace(line.substr(0, eq)));
    const std::string_view v = trim_whitespace(line.substr(eq + 1));
    const std::string bad = where + ": bad value for " + key;
    auto set_bool = [&](bool& out) -> bool {
      auto b = parse_bool(v);
      if (b) out = *b;
      return b.has_value();
    };
    bool ok = true;
    if (key == "listen") {
      auto hp = net::parse_socket_target(v);
      // The host must be an IP literal; names are not resolved here.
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
      if (ok) {
        std::string name(w[0]);
        // Names are stored in lower case, so "Foo" and "foo" share one entry and the later line
        // replaces the earlier addresses.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.hosts[name] = std::move(addrs);
      }
    } else if (key == "resolver") {
      ok = v == "table" || v == "system";
      c.system_resolver = v == "system";
    } else if (key == "log") {
      ok = !v.empty();
      c.log = std::string(v);
    } else if (key == "script") {
      // Kept as raw text; its switches are not checked here.
      c.script = std::string(v);
    } else if (key == "directory_seed") {
      c.directory_seed = parse_secret(v);
      ok = c.directory_seed.has_value();
    } else if (key == "swarm_secret") {
      c.swarm_secret = parse_secret(v);
      ok = c.swarm_secret.has_value();
    } else if (key == "directory_endpoint") {
      auto hp = net::parse_socket_target(v);
      // Port 0 is refused here, though listen accepts it.
      ok = hp && hp->port != 0;
      if (ok) c.directory_endpoints.emplace_back(hp->host, hp->port);
    } else {
      return std::unexpected(where + ": unknown key " + key);
    }
    if (!ok) return std::unexpected(bad);
  }
  if (c.static_secret.has_value() != c.node_secret.has_value()) {
    return std::unexpected(std::string("static_secret and node_secret go together"));
  }
  if (c.directory_seed.has_value() != c.swarm_secret.has_value()) {
    return std::unexpected(std::string("directory_seed and swarm_secret go together"));
  }
  // Runs after the loop, so a flow limit wins even over an explicit "egress_dialer = false" on a
  // later line.
  if (c.flow_limit) c.egress_dialer = true;
  return c;
}

// An empty file is not an error: it yields the default config.
std::expected<NodeConfig, std::string> load_node_config(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::unexpected("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_node_config(ss.str());
}

}  // namespace qv::node
