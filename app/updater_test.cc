/*
 * Drives the updater's commands through a whole app and judges the outcome by the bytes of a
 * program file on disk. UpdaterSetup writes that file, points the settings at two scripted HTTP
 * servers and a fresh signing key, and publishes a feed whose entry leads to a package. A test
 * publishes first, then builds the AppFixture from the setup's settings and parts, calls check,
 * and then downloads or installs. The setup is declared before the fixture, so the app is gone
 * before the servers and the file are.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/plugins.h"
#include "testing/app/app_fixture.h"
#include "testing/app/blackhole.h"
#include "testing/app/minisign_keys.h"
#include "testing/http/scripted_server.h"

namespace qv::app {
namespace {

using qv::testing::MinisignKey;
using qv::testing::ScriptedAnswer;
using qv::testing::ScriptedServer;

// Path of the feed under the release server's origin; on the mirror the same path is asked for
// with "/gitea" in front.
constexpr const char* kFeed = "/quillvane/quillvane-vpn/releases/download/latest/latest.json";

// A file that cannot be opened reads as an empty string, so a missing program shows up as a failed
// comparison.
std::string read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The messages the page received on one channel.
std::vector<nlohmann::json> channel_messages(const webview::FakeShell& shell, uint64_t id) {
  std::vector<nlohmann::json> out;
  // The comma after the id is part of the prefix, so channel 7 does not pick up a message for
  // channel 71.
  std::string prefix = "window.__quilChannel(" + std::to_string(id) + ", ";
  for (const auto& s : shell.evaluated()) {
    size_t at = s.find(prefix);
    if (at == std::string::npos) continue;
    std::string rest = s.substr(at + prefix.size());
    // The last ");" ends the call. Searching from the back keeps a ");" inside a JSON string from
    // cutting the message short.
    out.push_back(nlohmann::json::parse(rest.substr(0, rest.rfind(");"))));
  }
  return out;
}

struct UpdaterSetup {
  UpdaterSetup() {
    // The process id keeps test processes that run side by side off each other's file. Setups
    // within one process reuse the name, and each writes the old content afresh.
    program = std::filesystem::temp_directory_path() / ("qv-updater-" + std::to_string(::getpid()) + "-program");
    std::ofstream(program, std::ios::binary) << "old program";
    settings.release_server = feed_server.origin();
    settings.mirror_site = mirror.origin();
    settings.updater_pubkey = key.public_b64();
    // A package of several pieces so that progress comes in chunks.
    package.assign(200000, 'p');
    // Puts a changing byte at each seventh place: 7 at index 7, 1 at index 252. Pieces lost or
    // joined in the wrong order then give a different content, which a run of equal letters could
    // hide.
    for (size_t i = 0; i < package.size(); i += 7) package[i] = static_cast<char>(i % 251);
  }
  ~UpdaterSetup() { std::filesystem::remove(program); }

  // The package is served in `pieces` with `pause` between them, from
  // `origin` (the feed server's own when empty).
  void publish(const std::string& version, const std::string& served, const std::string& signature, int pieces = 4,
               std::chrono::milliseconds pause = std::chrono::milliseconds(20), std::string origin = {}) {
    // `served` and `signature` are taken as given and not checked against each other, so a test
    // can publish a pair that does not match.
    feed_server.answer("/pkg/quillvane-vpn", ScriptedAnswer{200, "OK", served, "application/octet-stream",
                                                            std::chrono::milliseconds(0), pieces, pause});
    if (origin.empty()) origin = feed_server.origin();
    nlohmann::json feed{{"version", version},
                        {"notes", "fixes"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", origin + "/pkg/quillvane-vpn"}, {"signature", signature}}}}}};
    feed_server.answer(kFeed, ScriptedAnswer{200, "OK", feed.dump()});
  }

  // Makes the temporary file the install target, so an install replaces that file and not the
  // running test program.
  AppParts parts() const {
    AppParts p;
    p.install_path = program.string();
    return p;
  }

  MinisignKey key;
  ScriptedServer feed_server, mirror;
  AppSettings settings;
  std::filesystem::path program;
  std::string package;
};

TEST(Updater, NewerVersionIsVerifiedInstalledAndRestarted) {
  UpdaterSetup u;
  u.publish("0.6.0", u.package, u.key.sign(u.package, false));
  qv::testing::AppFixture f(u.settings, u.parts());

  auto check = f.call("plugin:updater|check");
  ASSERT_TRUE(check.ok) << check.text;
  auto info = nlohmann::json::parse(check.text);
  EXPECT_EQ(info["version"], "0.6.0");
  EXPECT_EQ(info["currentVersion"], "0.5.9");
  EXPECT_EQ(info["body"], "fixes");

  // The number is the channel id for progress events; channel_messages reads the same channel back
  // below.
  auto install = f.call("plugin:updater|download_and_install", {{"onEvent", 7}});
  ASSERT_TRUE(install.ok) << install.text;
  EXPECT_EQ(read(u.program.string()), u.package);
  // The old file was created by a plain stream, which sets no execute bit, so the bit seen here
  // comes from the install.
  EXPECT_EQ(std::filesystem::status(u.program).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);

  auto msgs = channel_messages(f.shell, 7);
  // Three is the least a full run can give: Started, one Progress, Finished. It also makes front()
  // and back() valid below.
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs.front()["event"], "Started");
  EXPECT_EQ(msgs.front()["data"]["contentLength"], u.package.size());
  EXPECT_EQ(msgs.back(), (nlohmann::json{{"event", "Finished"}}));
  uint64_t sum = 0;
  // Skips the first and last message; the chunk lengths between them must add up to the whole
  // package, 200000 bytes.
  for (size_t i = 1; i + 1 < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i]["event"], "Progress");
    sum += msgs[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(sum, u.package.size());

  EXPECT_TRUE(f.call("plugin:process|restart").ok);
  EXPECT_EQ(f.restarts, 1);
}

TEST(Updater, TamperedOrForeignPackagesAreRefused) {
  MinisignKey foreign;
  struct Case {
    const char* name;
    bool flip;
    bool foreign_key;
    const char* error;
  };
  const Case cases[] = {
      {"flipped byte", true, false, "signature verification failed"},
      {"foreign key", false, true, "the signature was made with another key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterSetup u;
    std::string served = u.package;
    // Index 1000 is no multiple of 7, so the byte is 'p': 0x70 becomes 0x30. The length stays the
    // same, and the signature is still made over the unflipped package.
    if (c.flip) served[1000] ^= 0x40;
    u.publish("0.6.0", served, (c.foreign_key ? foreign : u.key).sign(u.package, false));
    qv::testing::AppFixture f(u.settings, u.parts());
    ASSERT_TRUE(f.call("plugin:updater|check").ok);
    auto install = f.call("plugin:updater|download_and_install", {{"onEvent", 9}});
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.text, c.error);
    EXPECT_EQ(read(u.program.string()), "old program");
    // Nothing is left beside the program either.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(u.program.parent_path())) {
      // Matches by prefix, a dot and then the program's name, so a leftover counts whatever its
      // ending.
      files += e.path().filename().string().starts_with("." + u.program.filename().string()) ? 1 : 0;
    }
    EXPECT_EQ(files, 0u);
    // Separate download then install: still nothing to install.
    EXPECT_EQ(f.call("plugin:updater|install").text, "no downloaded update to install");
  }
}

TEST(Updater, SameVersionIsNoUpdateAndMirrorIsTheFallback) {
  UpdaterSetup u;
  nlohmann::json feed{{"version", "0.5.9"}, {"platforms", nlohmann::json::object()}};
  // The feed server gets no answer for the feed path in this test, so the version can come from
  // the mirror alone.
  u.mirror.answer(std::string("/gitea") + kFeed, ScriptedAnswer{200, "OK", feed.dump()});
  qv::testing::AppFixture f(u.settings, u.parts());
  auto check = f.call("plugin:updater|check");
  ASSERT_TRUE(check.ok) << check.text;
  EXPECT_EQ(check.text, "null");
  EXPECT_THAT(u.mirror.requests(), ::testing::ElementsAre(std::string("GET /gitea") + kFeed));
  // A check that found nothing leaves no update behind for a later download to use.
  EXPECT_EQ(f.call("plugin:updater|download", {{"onEvent", 1}}).text, "no update to download: check first");
}

TEST(Updater, SlowDownloadGoesOnAndOnlyAStallOrNoConnectionFailsIt) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int pieces;
    milliseconds pause;
    bool blackhole;
    const char* error;  // empty: installed
  };
  // The stall limit is 1 s: a download of 3 s that keeps moving completes,
  // one that stops for 3 s fails, and so does a node that never accepts.
  const Case cases[] = {
      {"slow but moving", 12, milliseconds(250), false, ""},
      {"stalls halfway", 2, milliseconds(4000), false, "the transfer stalled: nothing arrived for 1 s"},
      {"never connects", 1, milliseconds(0), true, "Failed to connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterSetup u;
    qv::testing::Blackhole hole;
    // Just the package address points at the black hole. The feed still comes from the feed
    // server, so check succeeds and the failure falls in the download.
    u.publish("0.6.0", u.package, u.key.sign(u.package, false), c.pieces, c.pause,
              c.blackhole ? "http://127.0.0.1:" + std::to_string(hole.port()) : "");
    AppParts parts = u.parts();
    parts.updater_limits = UpdaterLimits{milliseconds(1000), std::chrono::seconds(1)};
    qv::testing::AppFixture f(u.settings, parts);
    ASSERT_TRUE(f.call("plugin:updater|check").ok);
    // Started after check, so the time covers the download and install alone.
    const auto start = std::chrono::steady_clock::now();
    auto install = f.call("plugin:updater|download_and_install", {{"onEvent", 3}});
    const auto took = std::chrono::steady_clock::now() - start;
    // Twelve pieces have eleven pauses of 250 ms, 2750 ms in all. That is well past the 1 s limit,
    // so the limit cannot be one on the total time.
    if (*c.error == '\0') {
      ASSERT_TRUE(install.ok) << install.text;
      // Compared inside EXPECT_TRUE so that a failure does not print 200000 bytes.
      EXPECT_TRUE(read(u.program.string()) == u.package);
      EXPECT_GE(took, milliseconds(2500));
    } else {
      EXPECT_FALSE(install.ok);
      EXPECT_THAT(install.text, ::testing::HasSubstr(c.error));
      EXPECT_TRUE(read(u.program.string()) == "old program");
      // The stalled server would send its second piece after 4 s; ending sooner shows that the
      // limit ended the wait.
      EXPECT_LT(took, std::chrono::seconds(4));
    }
  }
}

}  // namespace
}  // namespace qv::app
