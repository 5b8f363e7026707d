/*
 * Tests how settings travel from JSON or a file into the page script and the content security
 * policy. Most tests feed apply_settings or build_app_context and then inspect the two outputs,
 * which must name the same account API bases. Bases come either from the settings or, without
 * them, from the compressed build record among the assets. The helpers cut one directive out of a
 * policy and compress a record the way the assets hold it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <brotli/encode.h>

#include "app/config.h"

namespace qv::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns the directive from its name up to the next semicolon, or an empty string if it is
// absent. The added space keeps "script-src" from matching a longer name such as
// "script-src-elem". For the last directive find gives npos, and substr then stops at the end of
// the text.
std::string directive(const std::string& csp, const std::string& name) {
  size_t at = csp.find(name + " ");
  if (at == std::string::npos) return {};
  return csp.substr(at, csp.find(';', at) - at);
}

TEST(Settings, AccountApiBasesReachThePageAndThePolicy) {
  AppSettings s;
  EXPECT_EQ(page_settings_script(s), "") << "nothing to hand over without settings";
  ASSERT_TRUE(apply_settings(s, nlohmann::json::parse(
                                    R"({"account_api": ["http://10.77.3.1:8080", "http://10.77.3.1:8081",
                                                        "https://mirror.example.org/mirror"]})")));
  EXPECT_EQ(s.account_api_bases.size(), 3u);
  // The whole script is compared, so the order of the bases and the path of the third one must
  // survive unchanged.
  EXPECT_EQ(page_settings_script(s),
            R"(window.__quilSettings = Object.freeze({"accountApi":["http://10.77.3.1:8080","http://10.77.3.1:8081",)"
            R"("https://mirror.example.org/mirror"]});)");
  const std::string csp = content_security_policy(s);
  // The bases must be admitted both for requests and for frames. The leading space in each
  // expected text shows that the base starts a source of its own.
  for (const char* name : {"connect-src", "frame-src"}) {
    SCOPED_TRACE(name);
    const std::string d = directive(csp, name);
    EXPECT_THAT(d, HasSubstr(" http://10.77.3.1:8080"));
    EXPECT_THAT(d, HasSubstr(" http://10.77.3.1:8081"));
    EXPECT_THAT(d, HasSubstr(" https://mirror.example.org"));
    EXPECT_THAT(d, Not(HasSubstr("example.org/mirror"))) << "sources are origins";
  }
  EXPECT_THAT(directive(csp, "script-src"), Not(HasSubstr("10.77.3.1"))) << "an API never runs scripts";
}

std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // n carries the buffer's capacity into the encoder and the compressed size out of it, which is
  // why the string is cut to n afterwards.
  size_t n = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Without a settings file the page uses the bases it was built with; the
// policy must admit exactly those, whatever the build named.
TEST(Settings, ThePolicyAdmitsTheBasesInThePagesBuildRecord) {
  const std::string record = brotli(
      R"({"accountApi":["https://api.quillvane.example","https://api.quillvane-second.example",)"
      R"("https://mirror.quillvane.example/api"]})");
  AssetTable assets;
  assets.entries["/build-settings.json"] = record;
  AppConfig c = build_app_context(assets);
  // The record is the page's own, so nothing is handed over in the script; only the policy has to
  // learn the bases from it.
  EXPECT_EQ(page_settings_script(c.settings), "");
  for (const char* name : {"connect-src", "frame-src"}) {
    SCOPED_TRACE(name);
    const std::string d = directive(c.csp, name);
    EXPECT_THAT(d, HasSubstr(" https://api.quillvane.example"));
    EXPECT_THAT(d, HasSubstr(" https://api.quillvane-second.example"));
    EXPECT_THAT(d, HasSubstr(" https://mirror.quillvane.example"));
  }

  // A settings file replaces the page's bases, in the page and the policy.
  AppSettings lab;
  ASSERT_TRUE(apply_settings(lab, nlohmann::json::parse(R"({"account_api": ["http://10.77.3.1:8080"]})")));
  c = build_app_context(assets, lab);
  EXPECT_THAT(directive(c.csp, "connect-src"), HasSubstr(" http://10.77.3.1:8080"));
  // Searches the whole policy, not one directive, so a base of the record left behind anywhere
  // would show.
  EXPECT_THAT(c.csp, Not(HasSubstr("quillvane.example")));

  // A record that names no usable base is a build fault: no configuration.
  for (const char* bad : {R"({})", R"({"accountApi":[]})", R"({"accountApi":["https://a.example; script-src *"]})",
                          "not json"}) {
    SCOPED_TRACE(bad);
    // The bad text is still compressed properly, so the refusal comes from its content and not
    // from the decompression.
    assets.entries["/build-settings.json"] = brotli(bad);
    EXPECT_THROW(build_app_context(assets), std::runtime_error);
  }
}

// The program as built: every base its page was built with is admitted.
TEST(Settings, TheEmbeddedPageAndThePolicyAgree) {
  const AssetTable assets = embedded_assets();
  const auto bases = page_build_api_bases(assets);
  // A build record is demanded only if the table holds the index page and at least one other
  // entry. With fewer assets the list of bases may be empty and the loop below checks nothing.
  if (assets.entries.contains("/index.html") && assets.entries.size() > 1) {
    EXPECT_FALSE(bases.empty()) << "the embedded page has no build record";
  }
  const AppConfig c = build_app_context(assets);
  for (const auto& b : bases) {
    const std::string origin = b.substr(0, b.find('/', b.find("://") + 3));
    EXPECT_THAT(directive(c.csp, "connect-src"), HasSubstr(" " + origin));
    EXPECT_THAT(directive(c.csp, "frame-src"), HasSubstr(" " + origin));
  }
}

TEST(Settings, MalformedSettingsAreRefusedAndChangeNothing) {
  // Covers a wrong outer type, an unknown key, wrong value types, and lists that are empty or hold
  // four bases, where three are accepted above. The remaining bases fail on a trailing slash,
  // another scheme, a user name, a query, or characters that could add to the policy.
  const char* bad[] = {
      R"([])",
      R"({"account_apis": ["http://a.example"]})",
      R"({"account_api": "http://a.example"})",
      R"({"account_api": []})",
      R"({"account_api": ["http://a", "http://b", "http://c", "http://d"]})",
      R"({"account_api": [7]})",
      R"({"account_api": ["http://a.example/"]})",
      R"({"account_api": ["ftp://a.example"]})",
      R"({"account_api": ["http://a.example; script-src *"]})",
      R"({"account_api": ["http://a.example 'unsafe-eval'"]})",
      R"({"account_api": ["http://user@a.example"]})",
      R"({"account_api": ["http://a.example/x?y=1"]})",
      R"({"blocklist_url": 7})",
      R"({"blocklist_url": "file:///etc/hosts"})",
      R"({"blocklist_url": "https://"})",
      R"({"blocklist_url": "https://a.example/hosts list"})",
      R"({"state_dir": "var/lib/quillvane"})",
      R"({"state_dir": "/var/lib/quillvane\n"})",
      R"({"state_dir": ["/var/lib/quillvane"]})",
      // A good key read before a bad one changes nothing either.
      R"({"blocklist_url": "https://lists.example.test/hosts", "state_dir": "relative"})",
      R"({"blocklist_url": "https://lists.example.test/hosts", "account_api": [7]})",
      R"({"account_api": ["http://a.example"], "state_dir": "/var/lib/quillvane\n"})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Starts from fresh settings in each round, so the empty fields checked below prove that the
    // refused text wrote nothing.
    AppSettings s;
    auto r = apply_settings(s, nlohmann::json::parse(text));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("settings: "));
    EXPECT_TRUE(s.account_api_bases.empty());
    EXPECT_FALSE(s.blocklist_url);
    EXPECT_FALSE(s.state_dir);
  }
  AppSettings s;
  // A space is fine in the state directory, although the same character is refused in a blocklist
  // URL above.
  ASSERT_TRUE(apply_settings(s, nlohmann::json::parse(R"({"state_dir": "/var/lib/quillvane lab"})")));
  EXPECT_EQ(s.state_dir, "/var/lib/quillvane lab");
}

TEST(Settings, BlocklistSourceIsTheDefaultAnotherListOrNone) {
  AppSettings s;
  EXPECT_FALSE(s.blocklist_url) << "unset: the public list";
  ASSERT_TRUE(apply_settings(s, nlohmann::json::parse(R"({"blocklist_url": "https://lists.example.test/hosts"})")));
  EXPECT_EQ(s.blocklist_url, "https://lists.example.test/hosts");
  // Applied to the settings already changed above, so this also shows that a later value replaces
  // an earlier one.
  ASSERT_TRUE(apply_settings(s, nlohmann::json::parse(R"({"blocklist_url": ""})")));
  EXPECT_EQ(s.blocklist_url, "") << "empty: fetch nothing";
}

TEST(Settings, TheEnvironmentNamesTheFile) {
  // The process id in the name keeps test programs running at the same time from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("qv-settings-" + std::to_string(::getpid()) + ".json");
  ::unsetenv("QUILLVANE_SETTINGS");
  auto none = settings_from_environment();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->account_api_bases.empty());

  ::setenv("QUILLVANE_SETTINGS", path.c_str(), 1);
  // The variable is set but the file does not exist yet. That is an error and does not fall back
  // to the defaults.
  EXPECT_THAT(settings_from_environment().error(), HasSubstr("cannot read"));
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before it is read.
  std::ofstream(path) << R"({"account_api": ["http://127.0.0.1:9"]})";
  auto read = settings_from_environment();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->account_api_bases, std::vector<std::string>{"http://127.0.0.1:9"});
  std::ofstream(path) << "{not json";
  EXPECT_THAT(settings_from_environment().error(), HasSubstr("is not JSON"));
  ::unsetenv("QUILLVANE_SETTINGS");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace qv::app
