// The real window under Xvfb: the page loads through the asset scheme under
// its policy, calls commands through the bridge and receives events.

#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <filesystem>

#include "app/run_app.h"
#include "platform/webview/gtk_shell.h"
#include "testing/app/session_standin.h"

namespace qv::app {
AssetTable test_assets();
namespace {

using ::testing::HasSubstr;

class GuiTest : public ::testing::Test {
 protected:
  // Runs once before the first SetUp, because GLib remembers the XDG directories after first use
  // and child processes inherit the environment. The link in /proc makes the path independent of
  // the working directory.
  static void SetUpTestSuite() {
    // Beside the test program: the web processes may still write there after a test.
    cache_ = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "gui-test-cache";
    std::filesystem::create_directories(cache_);
    ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", cache_.c_str(), 1);
  }

  // The shell comes first because the App is built on it, and the parts are wired in before build.
  // A failed ASSERT leaves app_ null, which TearDown has to allow for.
  void SetUp() override {
    std::string error;
    shell_ = webview::make_gtk_shell(&error);
    ASSERT_TRUE(shell_) << error;
    AssetTable assets = test_assets();
    // Decoding this entry fails when the page asks for it, and the asset test expects a 500 then
    // instead of a failed start.
    assets.entries["/broken.js"] = std::string_view("this is no brotli stream");
    app_ = std::make_unique<App>(*shell_, build_app_context(std::move(assets)));
    AppParts parts;
    parts.sessions = sessions_;
    parts.open_uri = [this](const std::string& u) {
      opened_.push_back(u);
      return true;
    };
    // Counting instead of replacing the process lets the test live on and check what happened
    // before the restart.
    parts.reexec = [this] {
      ++restarts_;
      return true;
    };
    parts.vpn_timings.tick = std::chrono::milliseconds(50);
    assemble(*app_, parts);
    app_->build();
  }

  // Draining comes first, then 50 ms of loop turns for what is still queued. The App goes before
  // the shell it was built on.
  void TearDown() override {
    if (app_) app_->drain();
    spin(std::chrono::milliseconds(50));
    app_.reset();
    shell_.reset();
  }

  // Turns the loop for the whole of d even when nothing happens, which suits checks that something
  // does not occur.
  void spin(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      g_usleep(2000);
    }
  }

  // Tests pred after each batch of pending events. pred may itself turn the loop, as js() does, so
  // a call can outlast limit.
  bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      if (pred()) return true;
      g_usleep(2000);
    }
    // One last try, since the condition may have come true while the time ran out.
    return pred();
  }

  // Runs `body` as an async function in the page; its result as JSON.
  nlohmann::json js(const std::string& body) {
    bool done = false, ok = false;
    std::string out;
    shell_->evaluate_with_result("main", body, [&](bool k, std::string r) {
      done = true;
      ok = k;
      out = std::move(r);
    });
    EXPECT_TRUE(spin_until([&] { return done; })) << body;
    EXPECT_TRUE(ok) << body << ": " << out;
    // The failure is already recorded; out may then hold an error text that is not JSON, so it is
    // not parsed.
    return ok ? nlohmann::json::parse(out) : nlohmann::json();
  }

  // window.call answers {ok: true, value} or {ok: false, error}, so a refused command is a normal
  // result here and does not trip the EXPECT in js().
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    // Dumping both as JSON turns them into JavaScript literals with quotes and backslashes
    // escaped.
    return js("return await window.call(" + nlohmann::json(cmd).dump() + ", " + args.dump() + ");");
  }

  void wait_for_page() {
    ASSERT_TRUE(spin_until([&] {
      bool done = false, loaded = false;
      // Goes to the shell directly because an evaluation may fail while the page is loading. That
      // counts as not loaded yet, where js() would record a test failure.
      shell_->evaluate_with_result("main", "return window.moduleLoaded === true;", [&](bool ok, std::string r) {
        done = true;
        loaded = ok && r == "true";
      });
      while (!done) gtk_main_iteration_do(TRUE);
      return loaded;
    }));
  }

  static inline std::filesystem::path cache_;
  std::shared_ptr<qv::testing::SessionStandin> sessions_ = std::make_shared<qv::testing::SessionStandin>();
  // Declared before app_, so that destruction in reverse order also releases the App first.
  std::unique_ptr<webview::GtkShell> shell_;
  std::unique_ptr<App> app_;
  std::vector<std::string> opened_;
  int restarts_ = 0;
};

TEST_F(GuiTest, WindowPagePolicyAndAssets) {
  // The window colour shows before the page paints anything.
  ASSERT_TRUE(spin_until([&] {
    // x 270 is the middle of the 540 wide window. The check has to come before wait_for_page,
    // since a painted page may cover the colour.
    auto px = shell_->pixel("main", 270, 600);
    return px && px->r == 10 && px->g == 10 && px->b == 12;
  })) << "background before paint";

  auto info = shell_->window_info("main");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Quillvane VPN");
  EXPECT_EQ(info->width, 540);
  EXPECT_EQ(info->height, 900);

  wait_for_page();
  // Inline scripts: the page's own (nonce and hash) ran, one without either did not.
  EXPECT_EQ(js("return [window.ranWithNonce === true, window.ranBare === undefined];"), nlohmann::json({true, true}));
  std::string first_nonce = js("return window.pageNonce;");
  EXPECT_FALSE(first_nonce.empty());

  // Fetches from inside the page, so the request meets its policy and the asset scheme. An absent
  // header comes back as null, which the csp column relies on.
  auto fetch = [&](const std::string& path) {
    return js("const r = await fetch(" + nlohmann::json(path).dump() +
              "); const t = await r.text(); return {status: r.status, type: r.headers.get('content-type'), "
              "csp: r.headers.get('content-security-policy'), text: t.slice(0, 40)};");
  };
  struct Case {
    const char* path;
    int status;
    const char* type;
    bool csp;
    const char* text;
  };
  // README.md is text/html without a policy header, while / and /settings carry one: the header
  // does not simply follow the content type.
  const Case cases[] = {
      {"/", 200, "text/html", true, "<!doctype html>"},
      {"/settings", 200, "text/html", true, "<!doctype html>"},
      {"/assets/index-test.js", 200, "text/javascript", false, "window.moduleLoaded"},
      {"/wasm-matrix/matrix_engine_bg.wasm", 200, "application/wasm", false, ""},
      {"/assets/de-4f2a9c1b.svg", 200, "image/svg+xml", false, "<svg"},
      {"/wasm-matrix/README.md", 200, "text/html", false, "# matrix engine"},
      {"/broken.js", 500, "text/plain", false, "brotli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = fetch(c.path);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["type"], c.type);
    EXPECT_EQ(r["csp"].is_string(), c.csp);
    EXPECT_THAT(r["text"].get<std::string>(), HasSubstr(c.text));
  }

  shell_->load_url("main", "quil://localhost/index.html");
  // The old page still has moduleLoaded set. Without this pause wait_for_page could succeed on it
  // and the old nonce would be read again.
  spin(std::chrono::milliseconds(200));
  wait_for_page();
  std::string second_nonce = js("return window.pageNonce;");
  EXPECT_NE(first_nonce, second_nonce);
}

TEST_F(GuiTest, CommandsThroughTheBridgeAndEvents) {
  wait_for_page();
  nlohmann::json config = {{"address", "10.8.0.2"}, {"prefix", 24}, {"dns", "10.8.0.1"}, {"mtu", 1380},
                           {"killswitchEnabled", true}, {"excludedApps", nlohmann::json::array()},
                           {"excludedDomains", nlohmann::json::array()}};
  auto start = call("plugin:vpn|start_vpn", {{"config", config}, {"ip", "10.1.2.3"}, {"port", 443}, {"sni", "n"}});
  EXPECT_EQ(start, (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  // Set before state, so that the first statistics after the connection can already carry 4096.
  sessions_->rx_bytes = 4096;
  sessions_->state = 2;
  ASSERT_TRUE(spin_until([&] {
    return js("return window.events.some(e => e.name === 'traffic-stats');") == true;
  }));
  // Order is part of the check: connecting, connected, then statistics. The slice leaves out later
  // events that may have arrived by now.
  auto events = js("return window.events.slice(0, 3);");
  EXPECT_EQ(events[0], (nlohmann::json{{"name", "status-change"}, {"payload", {{"status", "connecting"}}}}));
  EXPECT_EQ(events[1], (nlohmann::json{{"name", "status-change"}, {"payload", {{"status", "connected"}}}}));
  EXPECT_EQ(events[2]["payload"]["rxBytes"], 4096);

  // Expects a refusal and returns its text. After a success there is no error string, so get would
  // throw and fail the test too.
  auto err = [&](const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = call(cmd, args);
    EXPECT_EQ(r["ok"], false) << cmd;
    return r["error"].get<std::string>();
  };
  // The ACL refuses under the full name. get_traffic_stats gets past it but has no handler, so its
  // text carries the short name.
  EXPECT_EQ(err("plugin:vpn|traffic_stats"), "Command plugin:vpn|traffic_stats not allowed by ACL");
  EXPECT_EQ(err("plugin:vpn|get_traffic_stats"), "Command get_traffic_stats not found");
  EXPECT_EQ(err("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ(err("plugin:tray|new"), "plugin tray not found");
  EXPECT_EQ(err("measure_node_latency", {{"port", 443}}), "command measure_node_latency missing required key ip");
  EXPECT_EQ(err("measure_node_latency", {{"ip", "1.2.3.4"}, {"port", "x"}}),
            "invalid args `port` for command `measure_node_latency`: invalid type: string \"x\", expected u16");
  EXPECT_EQ(call("plugin:app|version"), (nlohmann::json{{"ok", true}, {"value", "0.5.9"}}));

  // A new-window link goes to the system browser; with Alt held it stays in the page.
  js("document.getElementById('blank').dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, "
     "altKey: true})); return null;");
  js("document.getElementById('blank').click(); return null;");
  ASSERT_TRUE(spin_until([&] { return !opened_.empty(); }));
  // Gives an unwanted second open, such as one from the Alt click, time to show up before the list
  // is compared.
  spin(std::chrono::milliseconds(100));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.invalid/page"});

  std::filesystem::path shot = std::filesystem::path(::testing::TempDir()) / "quillvane-gui.png";
  if (const char* dir = std::getenv("QV_SCREENSHOT_DIR")) shot = std::filesystem::path(dir) / "quillvane-gui.png";
  EXPECT_TRUE(shell_->capture_png("main", shot.string()));
  // Empty until the callback runs, which tells a failed capture from one still under way.
  std::optional<bool> page_shot;
  // replace_filename changes shot itself, so the page image lands in the same directory as the
  // window image.
  shell_->capture_page_png("main", shot.replace_filename("quillvane-gui-page.png").string(),
                           [&](bool ok) { page_shot = ok; });
  ASSERT_TRUE(spin_until([&] { return page_shot.has_value(); }));
  EXPECT_TRUE(*page_shot);

  // Restart is granted: the session is stopped before the program starts again.
  EXPECT_EQ(call("plugin:process|restart"), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(restarts_, 1);
  EXPECT_THAT(sessions_->events(), ::testing::ElementsAre("start 1", "stop 1", "release 1"));
}

TEST_F(GuiTest, ClosingTheWindowStopsTheSession) {
  wait_for_page();
  nlohmann::json config = {{"address", "a"}, {"prefix", 1}, {"dns", "d"}, {"mtu", 1380}, {"killswitchEnabled", true},
                           {"excludedApps", nlohmann::json::array()}, {"excludedDomains", nlohmann::json::array()}};
  // An ASSERT, because without a running session the stop expected below would prove nothing.
  ASSERT_EQ(call("plugin:vpn|start_vpn", {{"config", config}, {"ip", "10.1.2.3"}, {"port", 443}, {"sni", "n"}})["ok"],
            true);
  shell_->request_close("main");
  spin(std::chrono::milliseconds(100));
  EXPECT_TRUE(shell_->window_labels().empty());
  EXPECT_THAT(sessions_->events(), ::testing::ElementsAre("start 1", "stop 1", "release 1"));
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

// The program itself: starts, shows its window and, on SIGTERM, stops and exits cleanly.
TEST(Program, StartsAndEndsOnSigterm) {
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child has only the forking thread, so it keeps to async-signal-safe calls until exec. If
  // exec fails, _exit leaves without running the exit handlers copied from the test program.
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    ::execl(QV_PROGRAM, QV_PROGRAM, "quillvane://join?code=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  // Wait until main has set the level (its signal handlers come before that),
  // then give the window a moment.
  std::string err;
  char buf[4096];
  auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Searches all text so far, so a line split over two reads is still found. The 100 ms poll lets
  // the deadline be checked while the program is silent.
  while (err.find("Log level changed to: error") == std::string::npos && std::chrono::steady_clock::now() < ready_by) {
    pollfd p{err_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
      // End of file or a read error; the waitpid check below then reports a program that ended
      // early.
      if (n <= 0) break;
      err.append(buf, static_cast<size_t>(n));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the program ended early\n" << err;
  ::kill(pid, SIGTERM);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  pid_t done = 0;
  // Polls because waitpid has no timeout. A program that ignores SIGTERM costs 15 s and is then
  // killed and reaped.
  while (done == 0 && std::chrono::steady_clock::now() < until) {
    done = ::waitpid(pid, &status, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the program did not end after SIGTERM";
  }
  // Collects what was written after the ready line. The loop ends at end of file, once no process
  // holds the write end.
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(err_pipe[0]);
  // An unhandled SIGTERM would show as death by signal 15, so a normal exit proves that the
  // program handled it.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_THAT(err, HasSubstr("--- [DEBUG] Quillvane Logger initialized (Mode: PROD, File: false) ---"));
  EXPECT_THAT(err, HasSubstr("--- [DEBUG] Log level changed to: error ---"));
}

}  // namespace
}  // namespace qv::app
