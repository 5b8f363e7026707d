/*
 * Pins the built-in permission tables, their resolution, the glob matcher, the application's
 * configuration and its version parsing. The permission tests resolve the real manifests, not
 * small samples, so adding or removing a command there changes the counts expected here. The
 * configuration test compares literal values and so fails on any edit to the settings it names,
 * intended or not.
 */
#include "app/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/config.h"

namespace qv::app {
namespace {

// The grants of the main window, resolved anew for the test that calls it.
ResolvedAcl resolved() {
  std::string error;
  auto acl = resolve_capabilities(builtin_manifests(), {main_capability()}, &error);
  EXPECT_TRUE(acl) << error;
  return *acl;
}

TEST(Permissions, ManifestsHaveTheirPermissionCounts) {
  // Each command counts twice, for its allow and its deny, so the 4 event commands give 8. The odd
  // numbers come from permissions without a deny: the opener has 3 * 2 + 1 for its URL patterns,
  // vpn 11 * 2 + 1 for its group.
  const std::map<std::string, size_t> expected{
      {"core", 0},         {"core:app", 28},     {"core:event", 8},   {"core:image", 10},   {"core:menu", 44},
      {"core:path", 16},   {"core:resources", 2}, {"core:tray", 22},  {"core:webview", 36}, {"core:window", 152},
      {"deep-link", 8},    {"opener", 7},        {"process", 4},      {"updater", 8},       {"vpn", 23},
  };
  auto manifests = builtin_manifests();
  // Equal sizes together with at() below make sure that no manifest is missing and none is extra.
  ASSERT_EQ(manifests.size(), expected.size());
  for (const auto& [name, count] : expected) EXPECT_EQ(manifests.at(name).permissions.size(), count) << name;
  EXPECT_FALSE(manifests.at("vpn").sets.contains("default"));
}

TEST(Permissions, CapabilityResolvesToTheGrantedCommands) {
  ResolvedAcl acl = resolved();
  // The sum of the counts per plugin below, so a change has to be made in both places.
  EXPECT_EQ(acl.allowed.size(), 106u);
  EXPECT_TRUE(acl.denied.empty());
  std::map<std::string, size_t> per_plugin;
  for (const auto& [name, windows] : acl.allowed) {
    // Exactly one "main" also means that no command is granted twice, since each grant appends its
    // windows.
    EXPECT_EQ(windows, std::vector<std::string>{"main"}) << name;
    // "plugin:" is 7 characters long. In "plugin:vpn|start_vpn" the bar is at 10, so 3 characters
    // are taken: "vpn".
    per_plugin[name.substr(7, name.find('|') - 7)]++;
  }
  const std::map<std::string, size_t> expected{
      {"app", 7},  {"event", 4}, {"image", 5},     {"menu", 22},   {"path", 8},    {"resources", 1},
      {"tray", 11}, {"webview", 4}, {"window", 26}, {"deep-link", 1}, {"opener", 1}, {"process", 1},
      {"updater", 4}, {"vpn", 11},
  };
  EXPECT_EQ(per_plugin, expected);

  struct Case {
    const char* cmd;
    const char* window;
    AclDecision want;
  };
  // Besides ordinary grants, the rows cover a label that merely begins with "main", and commands
  // that have a permission which the capability does not list, such as set_title.
  const Case cases[] = {
      {"plugin:vpn|start_vpn", "main", AclDecision::Allowed},
      {"plugin:vpn|open_telegram_deep_link", "main", AclDecision::Allowed},
      {"plugin:vpn|get_traffic_stats", "main", AclDecision::Allowed},
      {"plugin:vpn|traffic_stats", "main", AclDecision::Denied},
      {"plugin:vpn|start_vpn", "popup", AclDecision::Denied},
      {"plugin:vpn|start_vpn", "main2", AclDecision::Denied},
      {"plugin:process|restart", "main", AclDecision::Allowed},
      {"plugin:process|exit", "main", AclDecision::Denied},
      {"plugin:opener|open_url", "main", AclDecision::Allowed},
      {"plugin:opener|reveal_item_in_dir", "main", AclDecision::Denied},
      {"plugin:opener|open_path", "main", AclDecision::Denied},
      {"plugin:window|title", "main", AclDecision::Allowed},
      {"plugin:window|inner_size", "main", AclDecision::Allowed},
      {"plugin:window|set_title", "main", AclDecision::Denied},
      {"plugin:window|close", "main", AclDecision::Denied},
      {"plugin:app|version", "main", AclDecision::Allowed},
      {"plugin:tray|new", "main", AclDecision::Allowed},
      {"plugin:deep-link|get_current", "main", AclDecision::Allowed},
      {"plugin:updater|download_and_install", "main", AclDecision::Allowed},
  };
  for (const auto& c : cases) EXPECT_EQ(check_command(acl, c.cmd, c.window), c.want) << c.cmd << " " << c.window;

  ASSERT_TRUE(acl.scopes.contains("opener"));
  std::vector<std::string> urls;
  // at() throws if a scope value has no "url", so the shape of the values is checked as well.
  for (const auto& s : acl.scopes.at("opener")) urls.push_back(s.at("url"));
  EXPECT_THAT(urls, ::testing::UnorderedElementsAre("mailto:*", "tel:*", "http://*", "https://*"));
}

TEST(Permissions, DenyWinsAndUnknownIdentifiersFail) {
  auto manifests = builtin_manifests();
  std::string error;
  // stop_vpn lands in both tables here, start_vpn only in the allowed one. The pattern "*" makes
  // both entries apply to any label.
  auto acl = resolve_capabilities(manifests, {Capability{{"*"}, {"vpn:allow-vpn-control", "vpn:deny-stop-vpn"}}},
                                  &error);
  ASSERT_TRUE(acl) << error;
  EXPECT_EQ(check_command(*acl, "plugin:vpn|stop_vpn", "any"), AclDecision::Denied);
  EXPECT_EQ(check_command(*acl, "plugin:vpn|start_vpn", "any"), AclDecision::Allowed);
  // The manifest exists but the identifier does not. The error must quote it in full so that a
  // mistyped capability can be found.
  EXPECT_FALSE(resolve_capabilities(manifests, {Capability{{"main"}, {"vpn:allow-everything"}}}, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("vpn:allow-everything"));
}

TEST(Permissions, GlobMatch) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main-2"));
  EXPECT_TRUE(glob_match("https://*", "https://a.example/x?y"));
  EXPECT_FALSE(glob_match("https://*", "file:///etc/passwd"));
  // The '?' takes exactly one character, the 'a', and the final star takes "-window".
  EXPECT_TRUE(glob_match("m?in*", "main-window"));
  // A text holding '*' itself: the pattern's '*' stays a wildcard.
  EXPECT_TRUE(glob_match("*", "*x"));
  EXPECT_TRUE(glob_match("a*c", "a*bc"));
  // The star may take any part of "*b", but no 'c' follows, so the text runs out with the pattern
  // unfinished.
  EXPECT_FALSE(glob_match("a*c", "a*b"));
}

TEST(Config, IdentityWindowPolicyAndPluginSettings) {
  AppConfig c = build_app_context({});
  EXPECT_EQ(c.identity.version, "0.5.9");
  // The empty last field means a release without a pre-release part.
  EXPECT_EQ(c.package_version, (SemVer{0, 5, 9, ""}));
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quillvane VPN");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(540, 900));
  EXPECT_EQ(std::make_tuple(w.background.r, w.background.g, w.background.b), std::make_tuple(10, 10, 12));
  // At four bytes per RGBA pixel this is an icon of 1024 pixels.
  EXPECT_EQ(w.icon_rgba.size(), 4096u);
  // Compared as one string, so the order of the sources and the spaces between the directives
  // count too.
  EXPECT_EQ(c.csp,
            "default-src 'self' quil: localhost; "
            "script-src 'self' 'wasm-unsafe-eval' https://web.telegram.org https://*.telegram.org; "
            "worker-src 'self' blob:; "
            "connect-src 'self' quil: http://quil.localhost https://quillvane.net https://*.quillvane.net "
            "https://git.quillvane.net https://quillvane.app https://mirror.quillvane.org https://web.telegram.org "
            "https://*.telegram.org wss://*.web.telegram.org wss://*.tdlib.telegram.org; "
            "img-src 'self' data: https://web.telegram.org https://*.telegram.org; "
            "style-src 'self' 'unsafe-inline' https://web.telegram.org https://*.telegram.org; "
            "frame-src https://quillvane.net https://*.quillvane.net https://mirror.quillvane.org "
            "https://web.telegram.org https://*.telegram.org;");
  EXPECT_EQ(c.plugins["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"quillvane"}));
  // The order of the endpoints is part of the check, as JSON arrays are equal only element by
  // element.
  EXPECT_EQ(c.plugins["updater"]["endpoints"],
            nlohmann::json::array({"https://git.quillvane.net/quillvane/quillvane-vpn/releases/download/latest/latest.json",
                                   "https://mirror.quillvane.org/gitea/quillvane/quillvane-vpn/releases/download/latest/latest.json"}));
  EXPECT_EQ(c.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
}

TEST(Config, SemVer) {
  // The pre-release part is kept, and the build metadata after '+' is dropped.
  EXPECT_EQ(parse_semver("1.2.3-beta.1+x"), (SemVer{1, 2, 3, "beta.1"}));
  // In turn: too few numbers, too many, a leading zero, letters, an empty pre-release and no text
  // at all.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "a.b.c", "1.2.3-", ""}) EXPECT_FALSE(parse_semver(bad)) << bad;
  EXPECT_TRUE(semver_newer(*parse_semver("0.6.0"), *parse_semver("0.5.9")));
  // The parts are compared as numbers; as text, "10" would sort before "9".
  EXPECT_TRUE(semver_newer(*parse_semver("0.5.10"), *parse_semver("0.5.9")));
  EXPECT_FALSE(semver_newer(*parse_semver("0.5.9"), *parse_semver("0.5.9")));
  // A pre-release comes before its own release, so 0.5.9-rc.1 is not newer than 0.5.9.
  EXPECT_FALSE(semver_newer(*parse_semver("0.5.9-rc.1"), *parse_semver("0.5.9")));
}

}  // namespace
}  // namespace qv::app
