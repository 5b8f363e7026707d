// The shell's command path: capability check, routing and argument errors,
// from a page call to its answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/invoke.h"
#include "platform/webview/webview.h"
#include "testing/app/app_fixture.h"
#include "testing/app/blackhole.h"

namespace qv::app {
namespace {

using qv::testing::AppFixture;

// Each row is one page call that must be answered with a failure of exactly the given text. The
// wording shows where the call stopped: a refusal by the capability quotes the full
// "plugin:vpn|traffic_stats", while an error from a later step names the bare command, as in
// "Command get_traffic_stats not found".
TEST(CommandRouting, RefusalTexts) {
  AppFixture f;
  // Null args stand for an empty object, and an empty error marks a row the loop skips.
  struct Case {
    std::string cmd;
    nlohmann::json args;
    std::string window;
    std::string error;
  };
  // The rows separate being granted from being served. allow-vpn-control grants get_traffic_stats
  // and core:default grants the tray's "new", so both pass the capability check and fail at
  // routing. stop_vpn is granted too, but only to the window "main", so the same call from "other"
  // is refused by the check.
  const Case cases[] = {
      {"plugin:vpn|traffic_stats", {}, "main", "Command plugin:vpn|traffic_stats not allowed by ACL"},
      {"plugin:vpn|get_traffic_stats", {}, "main", "Command get_traffic_stats not found"},
      {"plugin:vpn|registerListener", {}, "main", "Command registerListener not found"},
      {"plugin:process|exit", {}, "main", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:tray|new", {}, "main", "plugin tray not found"},
      {"plugin:vpn|stop_vpn", {}, "other", "Command plugin:vpn|stop_vpn not allowed by ACL"},
      {"plugin:opener|reveal_item_in_dir", {}, "main", "Command plugin:opener|reveal_item_in_dir not allowed by ACL"},
      {"plugin:window|title", {}, "main", ""},  // answered below
      {"no_such_command", {}, "main", "Command no_such_command not found"},
      {"measure_node_latency", {{"port", 1}}, "main", "command measure_node_latency missing required key ip"},
      {"measure_node_latency", {{"ip", "127.0.0.1"}, {"port", "443"}}, "main",
       "invalid args `port` for command `measure_node_latency`: invalid type: string \"443\", expected u16"},
      {"plugin:vpn|launch_app", {{"packageName", 7}}, "main",
       "invalid args `packageName` for command `launch_app`: invalid type: integer `7`, expected a string"},
      {"plugin:vpn|start_vpn", {{"ip", "1.2.3.4"}}, "main", "command start_vpn missing required key config"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) continue;
    // A row's {} builds a null JSON value, not an object, so it is turned into {} before the call.
    auto out = f.call(c.cmd, c.args.is_null() ? nlohmann::json::object() : c.args, c.window);
    EXPECT_TRUE(out.done) << c.cmd;
    EXPECT_FALSE(out.ok) << c.cmd;
    EXPECT_EQ(out.text, c.error) << c.cmd;
  }
  // Nothing of the refused calls reached the plugin.
  EXPECT_TRUE(f.sessions->events().empty());
}

// A successful answer is JSON text, so a string result arrives with its quotes, while an error
// such as the last one is plain text.
TEST(CommandRouting, CoreAppCommandsAndWindowGetters) {
  AppFixture f;
  auto v = f.call("plugin:app|version");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.text, "\"0.5.9\"");
  EXPECT_EQ(f.call("plugin:app|name").text, "\"Quillvane VPN\"");
  EXPECT_EQ(f.call("plugin:window|title").text, "\"Quillvane VPN\"");
  // Compared after parsing, so the key order and spacing of the answer do not matter.
  EXPECT_EQ(nlohmann::json::parse(f.call("plugin:window|inner_size").text),
            (nlohmann::json{{"width", 540}, {"height", 900}}));
  // Granted but not served by this shell.
  EXPECT_EQ(f.call("plugin:path|resolve_directory").text, "Command resolve_directory not found");
}

// Three calls are queued without waiting for an answer. The first hangs until its probe times out,
// which gives the test time to see that the loop still runs and that the later calls have not
// overtaken it.
TEST(CommandRouting, CommandsRunOnOneThreadInCallOrderWithoutHoldingTheLoop) {
  AppFixture f;
  qv::testing::Blackhole hole;
  // shell.call returns at once with an object that is filled in later, so the test pumps the loop
  // itself and looks at done when it needs to.
  auto slow = f.shell.call("main", nlohmann::json{{"cmd", "measure_node_latency"},
                                                  {"args", {{"ip", "127.0.0.1"}, {"port", hole.port()}}}}.dump());
  auto fast1 = f.shell.call("main", R"({"cmd":"linux_install_type","args":{}})");
  auto fast2 = f.shell.call("main", R"({"cmd":"android_apk_arch","args":{}})");
  // The loop keeps running work while the probe waits...
  bool ran = false;
  // Posted after the three calls, yet it must run within 500 ms, while the first of them is still
  // unanswered.
  f.shell.post([&] { ran = true; });
  ASSERT_TRUE(f.shell.pump_until([&] { return ran; }, std::chrono::milliseconds(500)));
  // ...and the calls behind the probe wait for it.
  EXPECT_FALSE(slow->done);
  // This command has nothing to do with the probe, so only its place in the queue can hold it
  // back.
  EXPECT_FALSE(fast1->done);
  // Waiting for the last call is enough: the calls run in order, so the two before it are answered
  // by then.
  ASSERT_TRUE(f.shell.pump_until([&] { return fast2->done; }));
  EXPECT_EQ(slow->text, "connection timed out");
  EXPECT_LT(slow->seq, fast1->seq);
  EXPECT_LT(fast1->seq, fast2->seq);
  EXPECT_EQ(fast2->text, "\"x86_64\"");
}

// Three ways to be malformed: text that is not JSON, an object without "cmd", and "args" that is
// an array. Only the start of the wording is fixed here, so the detail after it may change.
TEST(CommandRouting, MalformedMessages) {
  AppFixture f;
  EXPECT_THAT(f.call_raw("not json").text, ::testing::HasSubstr("invalid message"));
  EXPECT_THAT(f.call_raw(R"({"args":{}})").text, ::testing::HasSubstr("invalid message"));
  EXPECT_THAT(f.call_raw(R"({"cmd":"x","args":[1]})").text, ::testing::HasSubstr("invalid message"));
}

// Nested arguments: every command thread reads them and a task may keep
// them, so the bridge refuses a message deeper or longer than its bounds with
// a clear error and never builds the whole tree.
TEST(CommandRouting, DeepOrLongMessagesAreRefusedWithoutACrash) {
  AppFixture f;
  // The body at depth 0, "args" at 1, "url" at 2: arrays up to depth 63 pass.
  auto nested = [](size_t levels) {
    return std::string(R"({"cmd":"open_external_url_linux","args":{"url":)") + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
  };
  // With a bound of 64 this sends 62 arrays, at depths 2 to 63. The message is accepted and the
  // call then fails on the type of url, which shows that the depth check let it through.
  auto at_bound = f.call_raw(nested(kMaxMessageDepth - 2));
  EXPECT_FALSE(at_bound.ok);
  EXPECT_THAT(at_bound.text, ::testing::HasSubstr("invalid args `url`"));
  // One array more puts the innermost at depth 64, and now the message itself is refused before
  // its arguments are looked at.
  EXPECT_EQ(f.call_raw(nested(kMaxMessageDepth - 1)).text, "invalid message: nested deeper than 64 levels");
  // What crashed the program: half a million levels in a 2.6 MB body, to
  // each command that handed its arguments to a task.
  for (const char* cmd : {"open_external_url_linux", "install_linux_update", "latest_mobile_release"}) {
    // The brackets alone take 2 * 524288 = 1048576 bytes. That is below the length bound of
    // 4194304, so the depth bound is the one that must refuse the body.
    const size_t levels = 524288;
    std::string body = std::string(R"({"cmd":")") + cmd + R"(","args":{"url":)" + std::string(levels, '[') +
                       std::string(levels, ']') + "}}";
    ASSERT_GT(body.size(), 1'000'000u);
    auto out = f.call_raw(body);
    EXPECT_TRUE(out.done) << cmd;
    EXPECT_EQ(out.text, "invalid message: nested deeper than 64 levels") << cmd;
  }
  // The string value alone fills the length bound, so the JSON around it pushes the body over. The
  // nesting is shallow, which leaves length as the only ground for refusal.
  std::string long_body = R"({"cmd":"x","args":{"s":")" + std::string(kMaxMessageBytes, 'a') + "\"}}";
  EXPECT_EQ(f.call_raw(long_body).text, "invalid message: longer than 4194304 bytes");
}

// Every answer the page gets is UTF-8, whatever bytes the message held.
TEST(CommandRouting, ErrorsQuotingTheBodyAreUtf8) {
  AppFixture f;
  // Three kinds of invalid UTF-8: bytes that never occur in it, a two-byte lead followed by "("
  // instead of a continuation byte, and an encoded surrogate. The last two sit inside strings of
  // otherwise well-formed JSON.
  for (std::string body : {std::string("\xff\xfe{"), std::string("{\"cmd\":\"\xc3\x28\"}"),
                           std::string("{\"cmd\":\"x\",\"args\":{\"a\":\"\xed\xa0\x80\"}}")}) {
    auto out = f.call_raw(body);
    EXPECT_TRUE(out.done);
    EXPECT_FALSE(out.ok);
    EXPECT_THAT(out.text, ::testing::StartsWith("invalid message: "));
    // page_text must find nothing to change, so the error already is what the page can be given.
    EXPECT_EQ(webview::page_text(out.text), out.text) << out.text;
  }
}

// The four accepted links cover the four patterns of opener:allow-default-urls: https, http,
// mailto and tel. The refused ones use schemes that no pattern covers, although the command itself
// is granted.
TEST(Opener, ScopeAndLauncher) {
  AppFixture f;
  for (const char* url : {"https://quillvane.net/help", "http://a.example/", "mailto:a@b.example", "tel:+100"}) {
    auto out = f.call("plugin:opener|open_url", {{"url", url}});
    EXPECT_TRUE(out.ok) << url << ": " << out.text;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "quillvane://x"}) {
    auto out = f.call("plugin:opener|open_url", {{"url", url}});
    EXPECT_FALSE(out.ok) << url;
  }
  // The exact list also shows that none of the refused links was handed to the launcher.
  EXPECT_THAT(f.opened, ::testing::ElementsAre("https://quillvane.net/help", "http://a.example/",
                                               "mailto:a@b.example", "tel:+100"));
}

TEST(DeepLink, StartArgumentOfTheSchemeIsTheCurrentLink) {
  {
    AppFixture f;
    EXPECT_EQ(f.call("plugin:deep-link|get_current").text, "null");
  }
  // Declared before app, which is built on it, so it is destroyed after app.
  webview::FakeShell shell;
  auto sessions = std::make_shared<qv::testing::SessionStandin>();
  App app(shell, build_app_context(test_assets()));
  // The link must be in args before assemble and build run. The program path and the flag are
  // passed over, and the answer is an array holding just the one argument with the quillvane
  // scheme.
  app.args = {"/usr/bin/quillvane-vpn", "--flag", "quillvane://join?code=abc"};
  AppParts parts;
  parts.sessions = sessions;
  parts.open_uri = [](const std::string&) { return true; };
  parts.reexec = [] { return true; };
  assemble(app, parts);
  app.build();
  auto out = shell.call("main", R"({"cmd":"plugin:deep-link|get_current","args":{}})");
  ASSERT_TRUE(shell.pump_until([&] { return out->done; }));
  EXPECT_EQ(out->text, R"(["quillvane://join?code=abc"])");
  app.drain();
}

// A session has to be running first, hence the ASSERT on start_vpn. The restart must then leave
// stop and release of that session in the event list, in this order, and call the restart hook
// once.
TEST(Process, RestartStopsTheSessionFirst) {
  AppFixture f;
  nlohmann::json config = {{"address", "a"}, {"prefix", 1}, {"dns", "d"}, {"mtu", 1380}, {"killswitchEnabled", true},
                           {"excludedApps", nlohmann::json::array()}, {"excludedDomains", nlohmann::json::array()}};
  ASSERT_TRUE(f.call("plugin:vpn|start_vpn", {{"config", config}, {"ip", "10.1.2.3"}, {"port", 443}, {"sni", "s"}}).ok);
  EXPECT_TRUE(f.call("plugin:process|restart").ok);
  EXPECT_EQ(f.restarts, 1);
  EXPECT_THAT(f.sessions->events(), ::testing::ElementsAre("start 1", "stop 1", "release 1"));
}

}  // namespace
}  // namespace qv::app
