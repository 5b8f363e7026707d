/*
 * Tests the release lookup against two scripted HTTP servers, one as release server and one as
 * mirror. The tests script an answer per path, run the lookup and check the release or the error
 * text, and in one case also which server was asked. The record reader is tested on plain strings,
 * and the last test goes through the application's command instead of calling the lookup directly.
 */
#include "app/release_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/app/app_fixture.h"
#include "testing/http/scripted_server.h"

namespace qv::app {
namespace {

using qv::testing::ScriptedAnswer;
using qv::testing::ScriptedServer;

constexpr const char* kPath = "/api/v1/repos/quillvane/quillvane-vpn/releases/latest";
// The mirror serves the same API below /gitea, a prefix that mirror_base carries.
constexpr const char* kMirrorPath = "/gitea/api/v1/repos/quillvane/quillvane-vpn/releases/latest";

// Each test makes its own pair, so scripted answers and recorded requests do not carry over.
struct Servers {
  ScriptedServer release, mirror;
  ReleaseLookupOptions options(std::chrono::milliseconds timeout = std::chrono::milliseconds(8000)) const {
    AppSettings s;
    s.release_server = release.origin();
    s.mirror_site = mirror.origin();
    // Goes through from(), so the tests also cover how the bases are derived from the settings.
    auto o = ReleaseLookupOptions::from(s);
    o.timeout = timeout;
    return o;
  }
};

// One asset on each base and one on a third host, so a test can see which URLs are rewritten. Keys
// such as id, body and size are there to be ignored. In the nested braces, a list of key and value
// pairs becomes an object and a list of such objects an array.
std::string release_json(const std::string& release_base, const std::string& mirror_base) {
  return nlohmann::json{{"id", 7},
                        {"tag_name", "v0.6.0"},
                        {"name", "0.6.0"},
                        {"body", "notes"},
                        {"assets",
                         {{{"name", "a.apk"}, {"browser_download_url", release_base + "quillvane/files/a.apk"}, {"size", 1}},
                          {{"name", "b.apk"}, {"browser_download_url", mirror_base + "quillvane/files/b.apk"}},
                          {{"name", "c.apk"}, {"browser_download_url", "https://cdn.other.example/c.apk"}}}}}
      .dump();
}

TEST(ReleaseLookup, ReleaseServerAnswersAndTheMirrorIsNotAsked) {
  Servers s;
  auto o = s.options();
  s.release.answer(kPath, ScriptedAnswer{200, "OK", release_json(o.release_base, o.mirror_base)});
  auto r = latest_mobile_release(o);
  ASSERT_TRUE(r) << r.error();
  // Comparing the dumps also fixes the key order, which ordered_json keeps. The b.apk URL shows
  // that the release server's answer is passed on unchanged.
  EXPECT_EQ(to_json(*r).dump(),
            nlohmann::ordered_json::parse(
                R"({"tag_name":"v0.6.0","assets":[{"name":"a.apk","browser_download_url":")" + o.release_base +
                R"(quillvane/files/a.apk"},{"name":"b.apk","browser_download_url":")" + o.mirror_base +
                R"(quillvane/files/b.apk"},{"name":"c.apk","browser_download_url":"https://cdn.other.example/c.apk"}]})")
                .dump());
  EXPECT_TRUE(s.mirror.requests().empty());
  EXPECT_THAT(s.release.user_agents(), ::testing::ElementsAre("quillvane-vpn-update-check"));
}

TEST(ReleaseLookup, MirrorAnswerRewritesReleaseServerUrls) {
  Servers s;
  auto o = s.options();
  // Changed before the answer is built, so that a.apk starts with the same base the lookup will
  // look for.
  o.release_base = "http://127.0.0.1:1/";  // nothing listens there
  s.mirror.answer(kMirrorPath, ScriptedAnswer{200, "OK", release_json(o.release_base, o.mirror_base)});
  auto r = latest_mobile_release(o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->assets.size(), 3u);
  EXPECT_EQ(r->assets[0].browser_download_url, o.mirror_base + "quillvane/files/a.apk");
  EXPECT_EQ(r->assets[1].browser_download_url, o.mirror_base + "quillvane/files/b.apk");
  EXPECT_EQ(r->assets[2].browser_download_url, "https://cdn.other.example/c.apk");
}

// Both endpoints fail in each case, and the final error must be the one from the mirror, which is
// asked last.
TEST(ReleaseLookup, FailuresReportTheMirrorsError) {
  struct Case {
    const char* name;
    ScriptedAnswer release;
    ScriptedAnswer mirror;
    bool mirror_down;
    std::string error;  // a prefix of the final error
  };
  // In the first case the 3000 ms exceed the 1000 ms timeout set below, so the release server
  // times out. The 599 case shows that the reason text comes from the status code and not from the
  // server's "Whatever". A 302 counts as a failure like any other status outside 200 to 299.
  const Case cases[] = {
      {"stall then 404", ScriptedAnswer{200, "OK", "{}", "application/json", std::chrono::milliseconds(3000)},
       ScriptedAnswer{404, "Not Found", "no"}, false, "Не удалось проверить обновление: HTTP 404 Not Found"},
      {"empty tag then unreachable", ScriptedAnswer{200, "OK", R"({"tag_name":""})"}, {}, true,
       "Не удалось проверить обновление: Couldn't connect to server"},
      {"503", ScriptedAnswer{503, "Service Unavailable", ""}, ScriptedAnswer{503, "Service Unavailable", ""}, false,
       "Не удалось проверить обновление: HTTP 503 Service Unavailable"},
      {"599", ScriptedAnswer{599, "Whatever", ""}, ScriptedAnswer{599, "Whatever", ""}, false,
       "Не удалось проверить обновление: HTTP 599 <unknown status code>"},
      {"302 not followed", ScriptedAnswer{302, "Found", ""}, ScriptedAnswer{302, "Found", ""}, false,
       "Не удалось проверить обновление: HTTP 302 Found"},
      {"empty tag both", ScriptedAnswer{200, "OK", R"({"tag_name":""})"}, ScriptedAnswer{200, "OK", R"({"tag_name":""})"},
       false, "Не удалось проверить обновление: в ответе нет tag_name"},
      {"null assets", ScriptedAnswer{200, "OK", R"({"tag_name":"v1","assets":null})"},
       ScriptedAnswer{200, "OK", R"({"tag_name":"v1","assets":null})"}, false,
       "Не удалось проверить обновление: некорректный JSON: invalid type: null, expected a sequence"},
      {"no tag", ScriptedAnswer{200, "OK", R"({"assets":[]})"}, ScriptedAnswer{200, "OK", R"({"assets":[]})"}, false,
       "Не удалось проверить обновление: некорректный JSON: missing field `tag_name`"},
      {"duplicate", ScriptedAnswer{200, "OK", R"({"tag_name":"a","tag_name":"b"})"},
       ScriptedAnswer{200, "OK", R"({"tag_name":"a","tag_name":"b"})"}, false,
       "Не удалось проверить обновление: некорректный JSON: duplicate field `tag_name`"},
      {"broken body", ScriptedAnswer{200, "OK", "{\"tag_"}, ScriptedAnswer{200, "OK", "{\"tag_"}, false,
       "Не удалось проверить обновление: некорректный JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers s;
    auto o = s.options(std::chrono::milliseconds(1000));
    s.release.answer(kPath, c.release);
    if (c.mirror_down) {
      // Nothing is expected to listen on port 1, so the connection is refused; the case's mirror
      // answer is then not used.
      o.mirror_base = "http://127.0.0.1:1/gitea/";
      o.mirror_host = "127.0.0.1:1";
    } else {
      s.mirror.answer(kMirrorPath, c.mirror);
    }
    auto r = latest_mobile_release(o);
    ASSERT_FALSE(r);
    // Only the start is compared, because the parser adds its own wording after the prefix in the
    // broken body case.
    EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
  }
}

TEST(ReleaseLookup, RecordReader) {
  // Assets may be missing, and the release's own name is ignored.
  auto r = parse_mobile_release(R"({"tag_name":"v1","name":"x"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->assets.empty());
  // Both records in array form: the tag first, then a list with one asset of name "a" and URL "u".
  r = parse_mobile_release(R"(["v2",[["a","u"]]])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->assets[0].browser_download_url, "u");
  // An asset without its URL fails the whole release, and a null tag is not taken for a missing or
  // empty one.
  EXPECT_FALSE(parse_mobile_release(R"({"tag_name":"v1","assets":[{"name":"a"}]})"));
  EXPECT_FALSE(parse_mobile_release(R"({"tag_name":null})"));
  // Duplicates of keys the reader ignores are no error.
  EXPECT_TRUE(parse_mobile_release(R"({"tag_name":"v1","body":"a","body":"b"})"));
}

// Checks that the command uses the configured servers and hands the page the text that to_json
// produces, with tag_name before assets.
TEST(ReleaseLookup, ThroughTheCommand) {
  Servers s;
  AppSettings settings;
  settings.release_server = s.release.origin();
  settings.mirror_site = s.mirror.origin();
  auto o = ReleaseLookupOptions::from(settings);
  s.release.answer(kPath, ScriptedAnswer{200, "OK", R"({"tag_name":"v0.7.0","assets":[]})"});
  qv::testing::AppFixture f(settings);
  auto out = f.call("latest_mobile_release");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, R"({"tag_name":"v0.7.0","assets":[]})");
}

}  // namespace
}  // namespace qv::app
