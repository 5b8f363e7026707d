/*
 * Checks the configuration helpers from both ends: how the optional texts are read, how numbers
 * are bounded, and what a built configuration holds and prints. The readers and bounds are called
 * directly with tables of input and expected result, then the last two tests send whole option
 * sets through build_engine_config. Reading the tunnel mode also writes to the log, which is why
 * that test works with the shared log capture and the tables do not.
 */
#include "client/net/engine_config.h"

#include <gtest/gtest.h>

#include "client/net/test_log.h"

namespace qv::client {
namespace {

using testing::LogCapture;
using std::optional;
using std::string;

// Unlike the mesh route reader, this one trims nothing and folds no case: a single leading or
// trailing space turns a known cipher into Auto.
TEST(EngineConfig, CipherNamesAreExact) {
  const std::vector<std::pair<optional<string>, CipherPreference>> cases{
      {std::nullopt, CipherPreference::Auto},
      {"auto", CipherPreference::Auto},
      {"aes-128-gcm", CipherPreference::Aes128Gcm},
      {"aes-256-gcm", CipherPreference::Aes256Gcm},
      {"chacha20-poly1305", CipherPreference::ChaCha20Poly1305},
      {"aegis-128l", CipherPreference::Aegis128L},
      {"aegis-256x4", CipherPreference::Aegis256X4},
      {" aes-128-gcm", CipherPreference::Auto},
      {"AES-128-GCM", CipherPreference::Auto},
      {"aes-128-gcm ", CipherPreference::Auto},
      {"", CipherPreference::Auto},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(read_cipher_preference(text), want) << text.value_or("<absent>");
  }
}

TEST(EngineConfig, MeshRouteNames) {
  // The range is checked on the parsed number, not on the text: "x-hop-08" gives 8 and "x-hop-+5"
  // gives 5, while 2 and 9 fall just outside 3 to 8. Trailing text as in "x-hop-3x" refuses the
  // whole value instead of keeping the 3. Outer blanks, tabs included, are trimmed, but case still
  // counts.
  const std::vector<std::pair<optional<string>, string>> cases{
      {std::nullopt, "ServerDefault"},  {"direct", "Direct"},       {"  two-hop\t", "TwoHop"},
      {"Two-Hop", "ServerDefault"},     {"x-hop-2", "ServerDefault"}, {"x-hop-9", "ServerDefault"},
      {"x-hop-", "ServerDefault"},      {"x-hop-08", "RandomUpTo(8)"}, {"x-hop-+5", "RandomUpTo(5)"},
      {"x-hop-3", "RandomUpTo(3)"},     {"x-hop-256", "ServerDefault"}, {"x-hop--3", "ServerDefault"},
      {"x-hop-3x", "ServerDefault"},    {"two_hop", "ServerDefault"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(mesh_route_name(read_mesh_route_preference(text)), want) << text.value_or("<absent>");
  }
  // The handshake bytes: RandomUpTo keeps its count, the others their tag.
  EXPECT_EQ(read_mesh_route_preference("x-hop-08"), (crypto::RoutingPolicy{crypto::kRouteXHop, 8}));
  EXPECT_EQ(read_mesh_route_preference("direct").kind, crypto::kRouteDirect);
  // A refused count leaves no trace of the number: the route becomes kRouteNone, the kind that
  // prints as ServerDefault.
  EXPECT_EQ(read_mesh_route_preference("x-hop-9").kind, crypto::kRouteNone);
}

TEST(EngineConfig, TunnelModeWarnsOnlyForUnknownText) {
  auto& log = LogCapture::get();
  // The capture is shared by the whole test process, so lines left by earlier tests are dropped
  // before anything is counted.
  log.take();
  EXPECT_EQ(read_tunnel_mode(std::nullopt), TunnelMode::All);
  EXPECT_EQ(read_tunnel_mode("all"), TunnelMode::All);
  EXPECT_EQ(read_tunnel_mode("resources"), TunnelMode::Resources);
  EXPECT_EQ(read_tunnel_mode("bypass_lan"), TunnelMode::BypassLan);
  EXPECT_TRUE(log.take().empty());
  // The result is All both for "all" and for unknown text, so the warning is the one thing that
  // tells a fallback from a real choice. A capital letter or a leading space is enough to cause
  // it.
  EXPECT_EQ(read_tunnel_mode("All"), TunnelMode::All);
  EXPECT_EQ(read_tunnel_mode(" resources"), TunnelMode::All);
  const auto lines = log.take();
  // An assertion that stops the test, because the checks below index into the lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Неизвестный режим туннеля All — работаем как all"), string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"WARN\""), string::npos) << lines[0];
  EXPECT_NE(lines[0].find("quillvane_client"), string::npos);
}

TEST(EngineConfig, Bounds) {
  // Zero means the same as absent, giving the default 4; it is not raised to 1. Larger requests
  // are cut to the maximum, so 25 gives 10.
  const std::vector<std::pair<optional<uint32_t>, uint32_t>> legs{
      {std::nullopt, 4}, {0, 4}, {1, 1}, {10, 10}, {25, 10}, {UINT32_MAX, 10}};
  for (auto [in, want] : legs) EXPECT_EQ(bound_tunnel_legs(in), want);
  // Here zero is a real value, no idle limit, and stays 0, while 1000 seconds is cut to 300.
  const std::vector<std::pair<optional<uint32_t>, int64_t>> idle{
      {std::nullopt, 0}, {0, 0}, {1, 1}, {300, 300}, {1000, 300}, {UINT32_MAX, 300}};
  for (auto [in, want] : idle) EXPECT_EQ(bound_tcp_flow_idle_timeout(in).count(), want);
}

TEST(EngineConfig, BuiltFromOptionsOverDefaults) {
  ClientStartOptions o;
  o.remote_address = "198.51.100.7:443";
  o.decoy_sni = "cdn.example.net";
  o.cache_path = "/tmp/cache";
  o.excluded_domains = {"example.org"};
  o.routed_cidrs = {"10.1.0.0/16"};
  o.tunnel_mode = "bypass_lan";
  // This and the timeout below are out of bounds on purpose: the built configuration must hold 4
  // and 300, which shows that the builder applies the bounds itself.
  o.tunnel_legs = 0;
  o.tcp_flow_idle_timeout_secs = 1000;
  // The engine configuration defaults to true, so a false result proves the option was copied over
  // it.
  o.killswitch_enabled = false;
  const EngineConfig c = build_engine_config(o, true, CipherPreference::Aegis128L, read_mesh_route_preference("two-hop"));
  EXPECT_EQ(c.remote_address, "198.51.100.7:443");
  EXPECT_EQ(c.decoy_sni, "cdn.example.net");
  EXPECT_EQ(c.cache_path, "/tmp/cache");
  EXPECT_EQ(c.tunnel_mode, TunnelMode::BypassLan);
  EXPECT_EQ(c.tunnel_legs, 4u);
  EXPECT_EQ(c.tcp_flow_idle_timeout.count(), 300);
  EXPECT_FALSE(c.killswitch_enabled);
  EXPECT_TRUE(c.strong_privacy);
  EXPECT_EQ(c.cipher_preference, CipherPreference::Aegis128L);
  // Fields the options do not name keep their defaults.
  EXPECT_EQ(c.mtu, 1380u);
  EXPECT_TRUE(c.setup_routing && c.any_ip && c.transparent_mode && c.ipv6);
  EXPECT_EQ(ipv4_text(c.default_gateway), "10.0.0.2");
  EXPECT_FALSE(c.router_mode);
}

TEST(EngineConfig, DebugFormHidesSecrets) {
  ClientStartOptions o;
  o.remote_address = "[2001:db8::7]:443";
  o.decoy_sni = "cdn.example.net";
  o.auth_token = "tok-SECRET-123";
  o.node_secret = "aa11bb22";
  o.node_public_key = "cc33dd44";
  // The quotes inside the name must come out escaped, or the printed list could not be read back
  // unambiguously.
  o.excluded_apps = {"app \"one\""};
  o.killswitch_enabled = true;
  const EngineConfig c = build_engine_config(o, false, CipherPreference::Aes256Gcm, read_mesh_route_preference("x-hop-5"));
  const string d = debug_string(c);
  // Comparing the whole text pins the field order too, so a field added to the printed form fails
  // here until the expectation is extended. The cipher was set to Aes256Gcm above and must not
  // appear.
  EXPECT_EQ(d,
            "EngineConfig { remote_address: \"[2001:db8::7]:443\", cache_path: \".\", mtu: 1380, setup_routing: true, "
            "any_ip: true, transparent_mode: true, default_gateway: 10.0.0.2, ipv6: true, killswitch_enabled: true, "
            "excluded_apps: [\"app \\\"one\\\"\"], excluded_domains: [], tunnel_mode: All, routed_cidrs: [], "
            "router_mode: false, lan_interfaces: [], decoy_sni: \"cdn.example.net\", auth_token: Some(\"[redacted]\"), "
            "node_secret: Some(\"[redacted]\"), node_public_key: Some(\"[configured]\"), strong_privacy: false, "
            "mesh_route_preference: RandomUpTo(5), tunnel_legs: 4, tcp_flow_idle_timeout: 0s }");
  for (const char* secret : {"tok-SECRET-123", "aa11bb22", "cc33dd44"}) EXPECT_EQ(d.find(secret), string::npos);
  // An absent secret prints as None, so the log still shows whether one was configured.
  const string none = debug_string(EngineConfig{});
  EXPECT_NE(none.find("auth_token: None, node_secret: None, node_public_key: None"), string::npos);
}

}  // namespace
}  // namespace qv::client
