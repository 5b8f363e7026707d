/*
 * Builds and starts an app in the constructor and winds it down in the destructor, so a test body
 * works on a running instance. Commands go in through call() or call_raw(), which pump the fake
 * shell while waiting for the answer. What the app sent out is read back from the scripts the
 * shell evaluated, or from `opened` and `restarts`, which the default callbacks fill.
 */
#pragma once
// An App on the in-memory window layer, assembled like the program, with
// the session-control stand-in and settings pointing at local servers.

#include <memory>
#include <string>

#include "app/run_app.h"
#include "platform/webview/fake_shell.h"
#include "testing/app/session_standin.h"

namespace qv::app {
AssetTable test_assets();
}

namespace qv::testing {

struct AppFixture {
  explicit AppFixture(app::AppSettings settings = {}, app::AppParts parts = {}) {
    sessions = std::make_shared<SessionStandin>();
    // When the test supplies its own part, the `sessions` member is not the one wired into the
    // app.
    if (!parts.sessions) parts.sessions = sessions;
    if (!parts.open_uri) parts.open_uri = [this](const std::string& u) {
      opened.push_back(u);
      return true;
    };
    if (!parts.reexec) parts.reexec = [this] {
      ++restarts;
      return true;
    };
    // A tick count of 1000 becomes 20 ms even if the test set it on purpose; other values stay.
    if (parts.vpn_timings.tick.count() == 1000) parts.vpn_timings.tick = std::chrono::milliseconds(20);
    app = std::make_unique<app::App>(shell, app::build_app_context(app::test_assets(), std::move(settings)));
    app::assemble(*app, parts);
    app->build();
  }
  ~AppFixture() {
    // Drain, then pump while the app still exists, so that callbacks run by the pump can still
    // reach it.
    app->drain();
    shell.pump();
    app.reset();
  }

  // Calls a command from the window and waits for its answer.
  webview::FakeShell::Outcome call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                                   const std::string& window = "main") {
    nlohmann::json body{{"cmd", cmd}, {"args", args}};
    auto out = shell.call(window, body.dump());
    shell.pump_until([&] { return out->done; }, std::chrono::milliseconds(20000));
    return *out;
  }
  // Sends the body unchanged, so a test can pass malformed JSON or leave out "cmd".
  webview::FakeShell::Outcome call_raw(const std::string& body, const std::string& window = "main") {
    auto out = shell.call(window, body);
    shell.pump_until([&] { return out->done; }, std::chrono::milliseconds(20000));
    return *out;
  }

  // The events the page received, in order: (name, payload).
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    const std::string prefix = "window.__quilEvent(";
    for (const auto& s : shell.evaluated()) {
      size_t at = s.find(prefix);
      if (at == std::string::npos) continue;
      std::string rest = s.substr(at + prefix.size());
      size_t comma = rest.find(", ");
      std::string name = nlohmann::json::parse(rest.substr(0, comma)).get<std::string>();
      // For `"a", {"k":1});` the name ends at the first ", " and the payload at the last ");", so
      // the payload may contain either.
      out.emplace_back(name, nlohmann::json::parse(rest.substr(comma + 2, rest.rfind(");") - comma - 2)));
    }
    return out;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) {
      if (name == "status-change") out.push_back(payload.at("status"));
    }
    return out;
  }

  webview::FakeShell shell;
  std::shared_ptr<SessionStandin> sessions;
  std::unique_ptr<app::App> app;
  std::vector<std::string> opened;
  int restarts = 0;
};

}  // namespace qv::testing
