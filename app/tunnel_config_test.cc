/*
 * Pins down what the connection request reader accepts and the exact text of its errors. Most
 * cases start from a minimal valid request and change one thing, so that a failure points to a
 * single rule. The object and array forms are tested apart, as they find their fields differently.
 * The last tests cover duplicate keys, which are caught through the invocation parser, and the
 * lookup of client profiles.
 */
#include "app/tunnel_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/invoke.h"
#include "core/tlseng/builtin_profiles.h"

namespace qv::app {
namespace {

// Holds exactly the seven required keys, so that removing any one of them makes the request
// invalid.
nlohmann::json minimal() {
  return {{"address", "10.8.0.2"}, {"prefix", 24}, {"dns", "10.8.0.1"}, {"mtu", 1380}, {"killswitchEnabled", true},
          {"excludedApps", {"a.exe"}}, {"excludedDomains", {"example.org"}}};
}

TEST(TunnelConfig, ReadsRequiredKeysAndDefaults) {
  auto c = read_tunnel_config(minimal());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->mtu, 1380);
  EXPECT_TRUE(c->killswitch_enabled);
  EXPECT_EQ(c->excluded_domains, std::vector<std::string>{"example.org"});
  EXPECT_TRUE(c->allowed_apps.empty());
  EXPECT_FALSE(c->strong_privacy);
  EXPECT_FALSE(c->auth_token);
  EXPECT_FALSE(c->tunnel_legs);
}

TEST(TunnelConfig, ValueRules) {
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* error;  // nullptr: accepted
  };
  // Whole numbers written as floating point, such as 1380.0 or 1e3, are refused. Integers are
  // tried on both sides of a limit: 4294967295 fits u32 and 4294967296 does not. Null is accepted
  // where the member is optional, but not for lists or booleans, even those whose key may be left
  // out.
  const Case cases[] = {
      {"mtu", 1380.0, "invalid type: floating point `1380.0`, expected i32"},
      {"mtu", nlohmann::json::parse("1e3"), "invalid type: floating point `1000.0`, expected i32"},
      {"prefix", 2147483648LL, "invalid value: integer `2147483648`, expected i32"},
      {"prefix", -2147483648LL, nullptr},
      {"authToken", nullptr, nullptr},
      {"authToken", 5, "invalid type: integer `5`, expected a string"},
      {"allowedApps", nullptr, "invalid type: null, expected a sequence"},
      {"routedCidrs", {"10.0.0.0/8", 1}, "invalid type: integer `1`, expected a string"},
      {"strongPrivacy", nullptr, "invalid type: null, expected a boolean"},
      {"killswitchEnabled", "true", "invalid type: string \"true\", expected a boolean"},
      {"tunnelLegs", 4294967295LL, nullptr},
      {"tunnelLegs", 4294967296LL, "invalid value: integer `4294967296`, expected u32"},
      {"tunnelLegs", -1, "invalid value: integer `-1`, expected u32"},
      {"tunnelLegs", nullptr, nullptr},
      {"tcpFlowIdleTimeoutSecs", 1.5, "invalid type: floating point `1.5`, expected u32"},
      {"somethingElse", {{"nested", true}}, nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets a new minimal request, so an earlier bad value cannot cause a later error.
    auto j = minimal();
    j[c.key] = c.value;
    auto r = read_tunnel_config(j);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.key << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto j = minimal();
  j.erase("mtu");
  EXPECT_EQ(read_tunnel_config(j).error(), "missing field `mtu`");
  EXPECT_EQ(read_tunnel_config("text").error(), "invalid type: string \"text\", expected struct TunnelConfig");
}

TEST(TunnelConfig, ArrayForm) {
  // The seven required values in table order, the shortest array that is accepted.
  nlohmann::json seven = {"10.8.0.2", 24, "10.8.0.1", 1380, false, nlohmann::json::array(), nlohmann::json::array()};
  auto c = read_tunnel_config(seven);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->prefix, 24);

  nlohmann::json full = seven;
  // The thirteen optional values in table order, which bring the array to 20. Nulls fill optional
  // members that are left unset, because a position in the middle cannot be skipped.
  for (const nlohmann::json& v : {nlohmann::json::array({"x"}), nlohmann::json("tok"), nlohmann::json(nullptr),
                                  nlohmann::json(nullptr), nlohmann::json("full"), nlohmann::json::array(),
                                  nlohmann::json(true), nlohmann::json("aes-128-gcm"), nlohmann::json("chrome_148"),
                                  nlohmann::json(nullptr), nlohmann::json(nullptr), nlohmann::json(6),
                                  nlohmann::json(30)}) {
    full.push_back(v);
  }
  ASSERT_EQ(full.size(), 20u);
  c = read_tunnel_config(full);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->auth_token, "tok");
  EXPECT_TRUE(c->strong_privacy);
  EXPECT_EQ(c->client_profile, "chrome_148");
  EXPECT_EQ(c->tunnel_legs, 6u);
  EXPECT_EQ(c->tcp_flow_idle_timeout_secs, 30u);

  // One element too many is refused by length alone, before any value is read.
  full.push_back(1);
  EXPECT_EQ(read_tunnel_config(full).error(), "invalid length 21, expected struct TunnelConfig with 20 elements");
  // Removes the last required value, excludedDomains at index 6. The six that remain are all
  // valid, so the length is what gets reported.
  seven.erase(6);
  EXPECT_EQ(read_tunnel_config(seven).error(), "invalid length 6, expected struct TunnelConfig with 20 elements");
}

TEST(TunnelConfig, DuplicateKeyInsideConfigIsAnArgumentError) {
  // A parsed JSON object keeps a single value per key, so the repeated `mtu` has to be noticed
  // during parsing. The request also lacks required keys such as `prefix`, yet the duplicate is
  // the error that is reported. The command appears in the text without its plugin prefix.
  auto inv = parse_invocation(
      R"({"cmd":"plugin:vpn|start_vpn","args":{"config":{"address":"a","mtu":1,"mtu":2},"ip":"1.2.3.4"}})");
  ASSERT_TRUE(inv);
  auto r = arg(*inv, "config", read_tunnel_config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `config` for command `start_vpn`: duplicate field `mtu`");
  // Same key in two different objects is no duplicate.
  inv = parse_invocation(R"({"cmd":"x","args":{"a":{"k":1},"b":{"k":2}}})");
  ASSERT_TRUE(inv);
  EXPECT_TRUE(inv->duplicates.empty());
}

TEST(TunnelConfig, ClientProfiles) {
  EXPECT_EQ(resolve_client_profile(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(resolve_client_profile("default").value(), std::nullopt);
  // Compares the full profile text, so a name that led to another table entry would fail.
  EXPECT_EQ(resolve_client_profile("chrome_148").value(), std::string(qv::tls::kChrome148Profile));
  EXPECT_EQ(resolve_client_profile("firefox79_capture").value(), std::string(qv::tls::kFirefox79CaptureProfile));
  // Names must match exactly: a different case or only the beginning of a known name is an error,
  // not a fallback to the default.
  for (const char* bad : {"Default", "", "chrome"}) {
    EXPECT_EQ(resolve_client_profile(std::string(bad)).error(), "unknown client profile") << bad;
  }
}

}  // namespace
}  // namespace qv::app
