// The page's message bridge end to end on the in-memory window layer: each
// input is one message body posted by the page to the assembled application
// (every plugin, the permission check, the command threads). Checks: every
// call is answered, with UTF-8; a call that is refused has no side effect;
// and each side effect (a session started or stopped, a URL opened, a
// restart) comes from a well-formed call of the one command that has it,
// read independently of the bridge's own reader.
// Commands that reach the network (latency, release and update look-ups) or
// end the program are not posted.
#include <string>

#include "app/invoke.h"
#include "fuzz/fuzz_input.h"
#include "platform/webview/webview.h"
#include "testing/app/app_fixture.h"

using namespace qv;
using Json = nlohmann::json;

namespace {

bool posted(const std::string& cmd) {
  return cmd != "measure_node_latency" && cmd != "latest_mobile_release" && !cmd.starts_with("plugin:updater|") &&
         cmd != "plugin:process|exit";
}

// The body read by the plain reader: an object with a string command and an
// object of arguments (absent or null: none), nested no deeper than the
// bridge allows.
std::optional<Json> well_formed(const std::string& body, const std::string& cmd) {
  if (body.size() > app::kMaxMessageBytes) return std::nullopt;
  int depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '{' || c == '[') max_depth = std::max(max_depth, ++depth);
    if (c == '}' || c == ']') --depth;
  }
  if (max_depth > app::kMaxMessageDepth) return std::nullopt;
  Json v = Json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object() || !v.contains("cmd") || v["cmd"] != cmd) return std::nullopt;
  if (!v.contains("args") || v["args"].is_null()) return Json::object();
  if (!v["args"].is_object()) return std::nullopt;
  return v["args"];
}

bool is_utf8(const std::string& s) { return webview::page_text(s) == s; }

qv::testing::AppFixture& fixture() {
  static auto* f = new qv::testing::AppFixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (auto inv = app::parse_invocation(body); inv && !posted(inv->cmd)) return 0;
  auto& f = fixture();
  const size_t sessions_before = f.sessions->events().size();
  const size_t opened_before = f.opened.size();
  const int restarts_before = f.restarts;

  auto out = f.call_raw(body);
  f.app->drain();
  f.shell.pump();
  QV_FUZZ_CHECK(out.done);
  QV_FUZZ_CHECK(is_utf8(out.text));

  const auto events = f.sessions->events();
  const std::vector<std::string> session_news(events.begin() + static_cast<std::ptrdiff_t>(sessions_before),
                                              events.end());
  const bool opened = f.opened.size() != opened_before;
  const bool restarted = f.restarts != restarts_before;
  if (!out.ok) {
    // A refused start may have started and released a session of its own;
    // nothing else happens on a refusal.
    QV_FUZZ_CHECK(!opened && !restarted);
  }
  for (const auto& e : session_news) {
    if (e.starts_with("start")) {
      auto args = well_formed(body, "plugin:vpn|start_vpn");
      QV_FUZZ_CHECK(args.has_value());
      QV_FUZZ_CHECK(args->contains("config") && (*args)["ip"].is_string() && (*args)["sni"].is_string() &&
                    (*args)["port"].is_number_integer());
    } else {
      QV_FUZZ_CHECK(well_formed(body, "plugin:vpn|stop_vpn") || well_formed(body, "plugin:vpn|start_vpn") ||
                    well_formed(body, "plugin:process|restart"));
    }
  }
  if (opened) {
    auto args = well_formed(body, "plugin:opener|open_url");
    QV_FUZZ_CHECK(args.has_value() && (*args)["url"].is_string());
    QV_FUZZ_CHECK(f.opened.back() == (*args)["url"].get<std::string>());
    QV_FUZZ_CHECK(out.ok);
  }
  if (restarted) {
    QV_FUZZ_CHECK(well_formed(body, "plugin:process|restart").has_value());
    QV_FUZZ_CHECK(out.ok);
  }
  // A session left running would make the next start a repeat: stop it.
  if (!session_news.empty()) {
    (void)f.call("plugin:vpn|stop_vpn");
    f.app->drain();
  }
  return 0;
}
