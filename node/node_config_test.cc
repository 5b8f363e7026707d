/*
 * Checks how configuration text becomes a NodeConfig and how a session's token is then judged
 * against it. The parsing tests hand text to parse_node_config, or a path to load_node_config, and
 * compare the resulting fields or the error. The last test goes further: it parses a mesh node's
 * config, derives by itself the credentials a connecting node would hold, and compares
 * session_role's answers with a table. The tests share constants and small helpers but no changing
 * state, so they can run in any order.
 */
#include "node/node_config.h"

#include <fstream>

#include <gtest/gtest.h>

namespace qv::node {
namespace {

using namespace std::chrono_literals;

// 64 digits for 32 bytes in which byte i has the value i, so a single index check can show that
// decoding kept length and order.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Besides plain values the text holds a comment after a secret, a blank line and repeated keys.
// Repeated deny and directory_endpoint lines add up in file order instead of replacing one
// another.
TEST(NodeConfig, ReadsEveryKey) {
  auto c = parse_node_config(
      "# a lab node\n"
      "listen = 10.7.0.2:8443\n"
      "static_secret = " + kHex + "\n"
      "node_secret = " + kHex + "  # shared\n"
      "token = t:o:k\n"
      "allow_local_targets = true\n"
      "flow_limit = 3\n"
      "exit = no\n"
      "acks = off\n"
      "deny = blocked.test\n"
      "deny = 10.66.0.0/16\n"
      "host = Web.Test 10.7.1.2 fd00::2\n"
      "\n"
      "resolver = table\n"
      "log = debug\n"
      "directory_seed = " + kHex + "\n"
      "swarm_secret = " + kHex + "\n"
      "directory_endpoint = 10.7.0.2:8443\n"
      "directory_endpoint = [fd00::2]:443\n");
  // The message is evaluated on failure alone, so error() is not called on a config that parsed;
  // the assert also guards the dereferences below.
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->listen_host, "10.7.0.2");
  EXPECT_EQ(c->listen_port, 8443);
  ASSERT_TRUE(c->static_secret && c->node_secret);
  EXPECT_EQ(c->static_secret->array()[31], 0x1f);
  // The value keeps its colons. Tokens may hold them, because parse_auth_text splits at the first
  // two colons and leaves the rest to the token.
  EXPECT_EQ(c->token, "t:o:k");
  EXPECT_TRUE(c->allow_local_targets);
  // No egress_dialer line is in the text: the flag defaults to false and flow_limit = 3 switched
  // it on.
  EXPECT_TRUE(c->egress_dialer) << "a flow limit needs the dialler";
  EXPECT_EQ(c->flow_limit, 3u);
  EXPECT_FALSE(c->exit);
  EXPECT_FALSE(c->acks);
  ASSERT_EQ(c->deny.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<net::RuleTarget::Domain>(c->deny[0].rule_target.value));
  ASSERT_TRUE(std::holds_alternative<net::RuleTarget::Network>(c->deny[1].rule_target.value));
  EXPECT_EQ(std::get<net::RuleTarget::Network>(c->deny[1].rule_target.value).prefix, 16);
  // The file says Web.Test and the table is keyed web.test, so a lookup has to use the lower-case
  // name.
  ASSERT_TRUE(c->hosts.contains("web.test"));
  EXPECT_EQ(c->hosts.at("web.test"), (std::vector<std::string>{"10.7.1.2", "fd00::2"}));
  EXPECT_FALSE(c->system_resolver);
  EXPECT_EQ(c->log, "debug");
  EXPECT_TRUE(c->directory_seed && c->swarm_secret);
  // The brackets around fd00::2 separate the address from its port and are not part of the stored
  // host.
  EXPECT_EQ(c->directory_endpoints,
            (std::vector<std::pair<std::string, uint16_t>>{{"10.7.0.2", 8443}, {"fd00::2", 443}}));
}

// Host lines without a resolver named use their table (as older files and
// lab scripts write them); naming the system resolver beside them is refused.
TEST(NodeConfig, HostLinesWithoutAResolverUseTheTable) {
  // `system` is compared only where `ok` is true. The refused row names its resolver after the
  // host line, so the conflict cannot be settled while reading the host line alone.
  struct Case {
    const char* text;
    bool ok;
    bool system;
  } cases[] = {
      {"host = iperf.lab 10.99.2.2\n", true, false},
      {"resolver = table\nhost = iperf.lab 10.99.2.2\n", true, false},
      {"host = iperf.lab 10.99.2.2\nresolver = system\n", false, true},
      {"resolver = system\n", true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto c = parse_node_config(k.text);
    // Must stop the test on a mismatch: below, the config is read when `ok` is set and the error
    // when it is not, and each exists only on its own side.
    ASSERT_EQ(c.has_value(), k.ok);
    if (k.ok) EXPECT_EQ(c->system_resolver, k.system);
    else EXPECT_NE(c.error().find("host needs resolver = table"), std::string::npos) << c.error();
  }
}

// Zero is a legal value for session_stream_limit and memory_return_interval_ms, where it means no
// limit and never, but it is refused for the handshake deadline and the count per source.
TEST(NodeConfig, ConnectionAndSessionLimits) {
  auto c = parse_node_config(
      "handshake_timeout_ms = 2500\npre_auth_per_source = 8\npre_auth_total = 100\nopen_files_limit = 4096\n"
      "session_stream_limit = 0\nsession_linger_ms = 500\nmemory_return_interval_ms = 0\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->pre_auth.deadline, 2500ms);
  EXPECT_EQ(c->pre_auth.per_source, 8u);
  EXPECT_EQ(c->pre_auth.total, 100u);
  EXPECT_EQ(c->open_files_limit, 4096u);
  EXPECT_EQ(c->session_stream_limit, 0u);
  EXPECT_EQ(c->session_linger, 500ms);
  EXPECT_EQ(c->memory_return_interval, 0ms);
  // Empty text parses, which exposes the defaults: 10 seconds, 64 per source, 1024 in total, and
  // no descriptor limit set.
  auto d = parse_node_config("");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pre_auth.deadline, 10s);
  EXPECT_EQ(d->pre_auth.per_source, 64u);
  EXPECT_EQ(d->pre_auth.total, 1024u);
  EXPECT_FALSE(d->open_files_limit);
  EXPECT_EQ(d->session_stream_limit, 1024u);
  for (const char* bad : {"handshake_timeout_ms = 0\n", "pre_auth_per_source = 0\n", "open_files_limit = 3\n"}) {
    EXPECT_FALSE(parse_node_config(bad)) << bad;
  }
}

// No key is mandatory. These values are what an operator gets by leaving a key out, so changing
// one changes existing nodes whose files do not name it.
TEST(NodeConfig, DefaultsAreARestrictiveNodeOnLoopback) {
  auto c = parse_node_config("");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->listen_host, "127.0.0.1");
  EXPECT_FALSE(c->allow_local_targets);
  EXPECT_FALSE(c->egress_dialer);
  EXPECT_TRUE(c->system_resolver) << "names resolve as the host resolves them unless a table is asked for";
  EXPECT_FALSE(c->static_secret);
  EXPECT_TRUE(c->acks);
  EXPECT_FALSE(c->metrics_listen) << "no metrics page unless asked for";
}

TEST(NodeConfig, BadLinesNameTheLineButNeverTheValue) {
  // The right length with a last character that is not a hex digit, so it fails on its content;
  // kHex.substr(2), with 62 digits, fails on its length.
  const std::string secret_ish = kHex.substr(0, 63) + "g";
  struct Row {
    std::string text;
    std::string error;
  } rows[] = {
      {"listen = web.test:80\n", "line 1: bad value for listen"},
      {"listen = 10.0.0.1\n", "line 1: bad value for listen"},
      {"\nstatic_secret = " + secret_ish + "\nnode_secret = " + kHex + "\n", "line 2: bad value for static_secret"},
      {"node_secret = " + kHex.substr(2) + "\n", "line 1: bad value for node_secret"},
      {"node_secret = " + kHex + "\n", "static_secret and node_secret go together"},
      {"exit = maybe\n", "line 1: bad value for exit"},
      {"flow_limit = -1\n", "line 1: bad value for flow_limit"},
      {"deny = 10.0.0.0/33\n", "line 1: bad value for deny"},
      {"host = web.test\n", "line 1: bad value for host"},
      {"host = web.test not-an-address\n", "line 1: bad value for host"},
      {"resolver = dns\n", "line 1: bad value for resolver"},
      {"colour = blue\n", "line 1: unknown key colour"},
      {"just words\n", "line 1: no '='"},
      {"directory_seed = " + kHex + "\n", "directory_seed and swarm_secret go together"},
      {"swarm_secret = " + secret_ish + "\n", "line 1: bad value for swarm_secret"},
      {"directory_endpoint = 10.7.0.2:0\n", "line 1: bad value for directory_endpoint"},
  };
  for (const auto& r : rows) {
    auto c = parse_node_config(r.text);
    ASSERT_FALSE(c) << r.text;
    EXPECT_EQ(c.error(), r.error) << r.text;
    // secret_ish and kHex share these 16 digits, so an error quoting either from its start is
    // caught.
    EXPECT_EQ(c.error().find(kHex.substr(0, 16)), std::string::npos);
  }
}

// The installed default: no secret in it, names through the system's resolver.
TEST(NodeConfig, DefaultFileParses) {
  auto c = load_node_config(QV_NODE_SAMPLE_CONFIG);
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->static_secret || c->node_secret || c->token || c->static_key_file);
  EXPECT_TRUE(c->system_resolver);
  EXPECT_FALSE(c->allow_local_targets);
  EXPECT_FALSE(c->metrics_listen);
  // An unreadable path is an error and does not fall back to the defaults that empty text gives.
  EXPECT_FALSE(load_node_config("/nonexistent/node.conf"));
}

// Two lower-case digits per byte, high half first: 0x1f becomes "1f". The mesh4 tokens below are
// written in this form.
std::string hex(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(d[x >> 4]);
    out.push_back(d[x & 15]);
  }
  return out;
}

// The view does not own its bytes, so the string behind it must outlive the use.
crypto::ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(NodeConfig, MeshKeys) {
  auto c = parse_node_config("mesh_name = B\nmesh_secret = s3cret\nnode_id = 00112233445566778899aabbccddeeff\n"
                             "onion_secret = " + kHex + "\nmesh_peer = C 10.9.0.3:8443 " + kHex + " " + kHex +
                             "\nipv4_exit = true\nipv6_exit = false\nmax_onion_hops = 5\nconnectors = require\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->mesh_name, "B");
  EXPECT_EQ(c->mesh_secret, "s3cret");
  ASSERT_TRUE(c->node_id && c->onion_secret);
  EXPECT_EQ((*c->node_id)[15], 0xff);
  ASSERT_EQ(c->mesh_peers.size(), 1u);
  EXPECT_EQ(c->mesh_peers[0].name, "C");
  EXPECT_EQ(c->mesh_peers[0].host, "10.9.0.3");
  EXPECT_EQ(c->mesh_peers[0].port, 8443);
  // The peer's key stays as hex text, unlike node_id and the secrets, which are decoded to bytes.
  EXPECT_EQ(c->mesh_peers[0].node_public_key, kHex);
  EXPECT_TRUE(c->ipv4_exit);
  EXPECT_FALSE(c->ipv6_exit);
  EXPECT_EQ(c->max_onion_hops, 5);
  // "require" is stored as 2. An unset mode would fail this comparison too, because an empty
  // optional equals no number.
  EXPECT_EQ(c->connector_mode, 2);
  // mesh_name = B is well formed and passes above beside the other mesh keys; alone it is refused.
  for (const char* bad : {"mesh_peer = C 10.9.0.3 x y\n", "max_onion_hops = 9\n", "connectors = maybe\n",
                          "node_id = 0011\n", "mesh_name = B\n"}) {
    EXPECT_FALSE(parse_node_config(bad)) << bad;
  }
}

// What an auth token makes of a session: mesh credentials checked against
// the mesh secret, "mesh4:" re-derived with its admission tag, connectors
// under their name.
TEST(NodeConfig, SessionRoles) {
  // This is node B, the one accepting. directory_seed and static_secret are given because
  // swarm_secret and node_secret are refused without their partners.
  auto c = parse_node_config("mesh_name = B\nmesh_secret = s3cret\ntoken = lab\nconnectors = prefer\n"
                             "node_id = 00112233445566778899aabbccddeeff\nswarm_secret = " + kHex + "\n"
                             "directory_seed = " + kHex + "\nstatic_secret = " + kHex + "\nnode_secret = " + kHex +
                             "\n");
  ASSERT_TRUE(c) << c.error();
  // The connecting node A: its id, its static key, the node secret the
  // swarm gives it, and the pairwise tag with B.
  const std::array<uint8_t, 16> a_id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const auto a_static = crypto::x25519_generate();
  // The info is the 12-character label followed by the 16 raw id bytes, not their hex form.
  // Another id therefore gives another secret from the same swarm secret.
  std::string info = "node-secret:";
  info.append(reinterpret_cast<const char*>(a_id.data()), a_id.size());
  std::array<uint8_t, 32> a_secret{};
  crypto::hkdf(bytes_of("quvo-swarm-v1"), c->swarm_secret->view(), bytes_of(info), a_secret);
  const auto b_public = crypto::x25519_public(*c->static_secret);
  // A combines its own secret with B's public key; B reaches the same value from its static_secret
  // and A's public key, which it gets through static_key_of.
  auto shared = crypto::x25519(a_static.secret, b_public);
  ASSERT_TRUE(shared);
  std::array<uint8_t, 64> pair_info{};
  // The smaller public key goes first, so both sides build the same 64 bytes whoever connects. If
  // A's key starts with 0x10 and B's with 0x8f, A's leads on both nodes.
  const bool a_low = std::lexicographical_compare(a_static.public_key.begin(), a_static.public_key.end(),
                                                  b_public.begin(), b_public.end());
  std::copy_n((a_low ? a_static.public_key : b_public).begin(), 32, pair_info.begin());
  std::copy_n((a_low ? b_public : a_static.public_key).begin(), 32, pair_info.begin() + 32);
  std::array<uint8_t, 32> pair_key{};
  crypto::hkdf(bytes_of("quvo-pair-v1"), shared->view(), pair_info, pair_key);
  std::array<uint8_t, 16> tag{};
  // A second derivation, from the pair key under its own label, gives the 16-byte tag, so the
  // token does not carry the pair key itself.
  crypto::hkdf(bytes_of("quvo-pair-v1"), pair_key, bytes_of("mesh-admit"), tag);
  const std::string mesh4 = "mesh4:" + hex(a_id) + ":" + hex(a_secret);
  std::string wrong_tag = hex(tag);
  // Changes one digit to a different valid one, so the tag keeps its length and form and can be
  // refused only by comparison.
  wrong_tag[0] = wrong_tag[0] == '0' ? '1' : '0';

  Mesh4Facts plain;
  // Stands in for the directory and knows A alone. It captures locals by reference, which is fine
  // while session_role is called within this test.
  plain.static_key_of = [&](const std::array<uint8_t, 16>& id) -> std::optional<std::array<uint8_t, 32>> {
    if (id == a_id) return a_static.public_key;
    return std::nullopt;
  };
  Mesh4Facts exit_role = plain;
  exit_role.own_exit_role = true;

  struct Case {
    std::string token;
    const Mesh4Facts* facts;
    std::string role;  // "-" refused, else kind, hops, required, excluded, relay
  };
  // Folds a role into one line so a table row can state it whole. Three hops, weighted random,
  // required E, excluding A and P reads "mesh hops=3 wr req=E ex=A,P,", with a comma after each
  // excluded name.
  auto describe = [](const std::optional<SessionRole>& r) -> std::string {
    if (!r) return "-";
    std::string out = r->kind == SessionRole::Kind::Client ? "client" : r->kind == SessionRole::Kind::MeshPeer ? "mesh" : "connector " + r->connector_name;
    if (r->route) {
      out += " hops=" + std::to_string(r->route->hops) + (r->route->weighted_random ? " wr" : " nearest");
      if (r->route->required_name) out += " req=" + *r->route->required_name;
      out += " ex=";
      for (const auto& n : r->route->excluded_names) out += n + ",";
    }
    if (r->onion_relay) out += " relay";
    return out;
  };
  // A "mesh:" token carries no route, yet yields one hop that excludes the sender. The newer forms
  // spell out hops, choice and exclusions, and a count of 9 or an unknown choice refuses the
  // session.
  const Case cases[] = {
      {"lab", &plain, "client"},
      {"other", &plain, "-"},
      {"mesh:A:s3cret", &plain, "mesh hops=1 wr ex=A,"},
      {"mesh:A:wrong", &plain, "-"},
      {"mesh:A:s3cret:extra", &plain, "-"},
      {"mesh2:A:s3cret:3:weighted-random:A", &plain, "mesh hops=3 wr ex=A,"},
      {"mesh2:A:s3cret:2:nearest:A,X", &plain, "mesh hops=2 nearest ex=A,X,"},
      {"mesh2:A:s3cret:3:sideways:A", &plain, "-"},
      {"mesh2:A:s3cre:3:nearest:A", &plain, "-"},
      {"mesh3:A:s3cret:3:weighted-random:E:A,P", &plain, "mesh hops=3 wr req=E ex=A,P,"},
      {"mesh3:A:s3cret:9:weighted-random:E:A", &plain, "-"},
      {mesh4, &plain, "mesh relay"},
      {mesh4, &exit_role, "-"},  // an exit node wants the pairwise tag
      {mesh4 + "." + hex(tag), &exit_role, "mesh relay"},
      {mesh4 + "." + wrong_tag, &exit_role, "-"},
      {"mesh4:" + hex(a_id) + ":" + kHex, &plain, "-"},  // not the swarm's secret for A
      {"connector:home:lab", &plain, "connector home"},
      {"connector:home:nope", &plain, "-"},
      {"connector::lab", &plain, "-"},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(describe(session_role(*c, cs.token, *cs.facts)), cs.role) << cs.token;
  }
  // Without a mesh, mesh credentials are refused; without connectors, too.
  auto bare = parse_node_config("token = lab\n");
  ASSERT_TRUE(bare);
  // The facts are left at their default here, with an empty static_key_of; neither token is a
  // "mesh4:" one that would need it.
  for (const char* t : {"mesh:A:s3cret", "connector:home:lab"}) EXPECT_EQ(describe(session_role(*bare, t)), "-") << t;
}

}  // namespace
}  // namespace qv::node
