// The headless run of the desktop program: the same application (embedded
// page, plugins, the client engine's session control), with the page driven
// as a person would through its own bridge, then real traffic by name
// through the tunnel.
//   qv_run_driver URL SHA256 UDP_HOST:PORT SHOT.png
//   qv_run_driver --sign-in SHOT.png      only the page, the API and the sign-in
// Each step prints one line; the exit status is 0 only when all passed.

#include <gtk/gtk.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/client_session_control.h"
#include "app/run_app.h"
#include "platform/webview/gtk_shell.h"

namespace qv::app {
AssetTable embedded_assets();
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Driver {
  qv::webview::GtkShell* shell = nullptr;
  int failures = 0;

  void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pump();
      if (done()) return true;
      g_usleep(5000);
    }
    return done();
  }

  // Runs `body` as an async function in the page; its result, or nullopt
  // when it threw or did not finish in time.
  std::optional<json> js(const std::string& body, std::chrono::milliseconds limit = 10s) {
    auto state = std::make_shared<std::pair<int, std::string>>(0, "");  // 0 pending, 1 ok, 2 error
    shell->evaluate_with_result("main", body, [state](bool ok, std::string r) {
      state->first = ok ? 1 : 2;
      state->second = std::move(r);
    });
    if (!pump_until([&] { return state->first != 0; }, limit) || state->first != 1) return std::nullopt;
    auto v = json::parse(state->second, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  }

  // Polls a page expression until it is true.
  bool wait_for(const std::string& expr, std::chrono::milliseconds limit) {
    return pump_until(
        [&] {
          auto v = js("return !!(" + expr + ");", 2s);
          return v && *v == true;
        },
        limit);
  }

  void report(const std::string& step, bool ok, const std::string& detail = {}) {
    std::printf("%-10s %s%s%s\n", step.c_str(), ok ? "ok" : "FAILED", detail.empty() ? "" : "  ", detail.c_str());
    if (!ok) {
      // What the window showed when the step failed.
      auto text = js("return document.body ? document.body.innerText.replace(/\\s+/g, ' ').slice(0, 400) : '';", 2s);
      std::printf("%-10s %s\n", "", text ? text->dump().c_str() : "(the page does not answer)");
      ++failures;
    }
    std::fflush(stdout);
  }

  bool capture_page(const std::string& path) {
    auto state = std::make_shared<int>(0);  // 0 pending, 1 written, 2 failed
    shell->capture_page_png("main", path, [state](bool ok) { *state = ok ? 1 : 2; });
    return pump_until([&] { return *state != 0; }, 10s) && *state == 1;
  }

  // Runs a program while the window keeps painting; its exit status or -1.
  int run_child(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    bool exited = pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::string sha256_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

struct UdpResult {
  int sent = 0, echoed = 0;
  std::string error;
};

// Datagrams of random bytes to host:port (resolved through the tunnel's
// DNS); each must come back unchanged.
UdpResult udp_exchange(const std::string& host, const std::string& port, int count) {
  UdpResult r;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* ai = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &ai); rc != 0) {
    r.error = fmt::format("resolving {}: {}", host, ::gai_strerror(rc));
    return r;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    r.error = "udp socket";
    ::freeaddrinfo(ai);
    if (fd >= 0) ::close(fd);
    return r;
  }
  ::freeaddrinfo(ai);
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < count; ++i) {
    std::vector<unsigned char> msg(200 + i * 50);
    for (auto& b : msg) b = static_cast<unsigned char>(rng());
    msg[0] = static_cast<unsigned char>(i);
    // A lost datagram is sent again, a few times, before it counts as lost.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (::send(fd, msg.data(), msg.size(), 0) == static_cast<ssize_t>(msg.size()) && attempt == 0) ++r.sent;
      pollfd p{fd, POLLIN, 0};
      bool got = false;
      while (::poll(&p, 1, 1000) == 1) {
        std::vector<unsigned char> back(65536);
        ssize_t n = ::recv(fd, back.data(), back.size(), 0);
        if (n == static_cast<ssize_t>(msg.size()) && std::equal(msg.begin(), msg.end(), back.begin())) {
          got = true;
          break;
        }
      }
      if (got) {
        ++r.echoed;
        break;
      }
    }
  }
  ::close(fd);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sign_in_only = argc == 3 && std::string(argv[1]) == "--sign-in";
  if (argc != 5 && !sign_in_only) {
    std::fprintf(stderr, "usage: qv_run_driver URL SHA256 UDP_HOST:PORT SHOT.png | --sign-in SHOT.png\n");
    return 2;
  }
  const std::string url = sign_in_only ? "" : argv[1], want_sha = sign_in_only ? "" : argv[2],
                    udp_target = sign_in_only ? ":" : argv[3], shot = argv[argc - 1];
  const auto colon = udp_target.rfind(':');
  if (colon == std::string::npos) return 2;

  qv::app::install_termination_watch();
  auto settings = qv::app::settings_from_environment();
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().c_str());
    return 2;
  }
  std::string error;
  auto shell = qv::webview::make_gtk_shell(&error);
  if (!shell) {
    std::fprintf(stderr, "no window: %s\n", error.c_str());
    return 2;
  }
  auto app = std::make_unique<qv::app::App>(*shell, qv::app::build_app_context(qv::app::embedded_assets(), *settings));
  qv::app::AppParts parts;
  parts.sessions = qv::app::client_session_control();
  parts.open_uri = [](const std::string&) { return false; };
  parts.reexec = [] { return false; };
  qv::app::assemble(*app, parts);
  app->build();

  Driver d;
  d.shell = shell.get();
  const auto t0 = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };

  bool ok = d.wait_for("document.querySelector('[data-testid=login-screen]') || document.querySelector('[data-testid=orb]')", 60s);
  d.report("page", ok, ok ? "the desktop page loaded" : "neither the sign-in screen nor the home screen showed");
  if (ok) {
    // The account API as the page reaches it (its policy, mixed content and
    // the network all apply here as they do to the page's own calls).
    // The settings file's bases, else the page's own from its build record.
    auto api = d.js("const b = window.__quilSettings?.accountApi?.[0] ??"
                    "  (await (await fetch('/build-settings.json')).json()).accountApi?.[0];"
                    "if (!b) return {error: 'no account API base'};"
                    "let blocked = null;"
                    "document.addEventListener('securitypolicyviolation', (e) => {"
                    "  blocked = e.violatedDirective + ' ' + e.blockedURI; });"
                    "try { const r = await fetch(b + '/api/v1/config'); return {base: b, status: r.status}; }"
                    "catch (e) { await new Promise((r) => setTimeout(r, 100));"
                    "  return {base: b, error: String(e), blocked}; }", 15s);
    ok = api && (*api)["status"] == 200;
    d.report("api", ok, api ? api->dump() : "the page did not answer");
  }
  // Every event the shell hands the page is recorded from here on.
  d.js("const seen = (window.__runSeen = []); const prev = window.__quilEvent;"
       "window.__quilEvent = (name, payload) => { seen.push({name, payload}); return prev(name, payload); };"
       "return true;");

  if (ok && d.wait_for("document.querySelector('[data-testid=login-screen]')", 1s)) {
    d.js("document.querySelector('[data-testid=login-screen] button.btn.block').click(); return true;");
    ok = d.wait_for("document.querySelector('[data-testid=seed-reveal]')", 30s);
    if (ok) {
      d.js("document.querySelector('[data-testid=seed-reveal] input[type=checkbox]').click(); return true;");
      ok = d.wait_for("!document.querySelector('[data-testid=seed-reveal] button.btn.block').disabled", 5s);
      d.js("document.querySelector('[data-testid=seed-reveal] button.btn.block').click(); return true;");
    }
    // The home screen; its orb takes a node list, which only the full run serves.
    ok = ok && d.wait_for(sign_in_only ? "document.querySelector('[data-testid=vpn-control]')"
                                       : "document.querySelector('[data-testid=orb]')",
                          30s);
    d.report("sign-in", ok, ok ? "anonymous account created, seed confirmed" : "the anonymous sign-in did not reach the home screen");
  }

  // The rain's glyph atlas as this window's engine draws it, saved beside
  // the screenshot (NAME-atlas.png, 24-pixel cells): every glyph inked and
  // unlike the others, where a missing font would give the same box.
  if (ok) {
    auto atlas = d.js(
        "const m = await import('/wasm-matrix/gl-utils.js?v=3.1.5');"
        "const cell = 24, n = m.GLYPHS.length;"
        "const c = document.createElement('canvas'); c.width = cell * n; c.height = cell * 11;"
        "const ctx = c.getContext('2d'); ctx.fillStyle = '#0a0a0c'; ctx.fillRect(0, 0, c.width, c.height);"
        "m.drawAtlas(ctx, cell, [0, 230, 255], true, false);"
        "const px = ctx.getImageData(0, cell * 10, cell * n, cell).data; const seen = new Map(); const alike = [];"
        "let blank = '';"
        "m.GLYPHS.forEach((g, col) => { let bits = '';"
        "  for (let y = 0; y < cell; y++) for (let x = 0; x < cell; x++)"
        "    bits += px[(y * cell * n + col * cell + x) * 4] > 127 ? '1' : '0';"
        "  if (!bits.includes('1')) blank += g;"
        "  if (col >= 2 && g !== '0' && g !== '1') { if (seen.has(bits)) alike.push(seen.get(bits) + g); seen.set(bits, g); } });"
        "return {glyphs: n, blank, alike, png: c.toDataURL('image/png')};",
        15s);
    bool glyphs_ok = atlas && (*atlas)["glyphs"] == 69 && (*atlas)["blank"] == "" && (*atlas)["alike"].empty();
    std::string saved;
    if (atlas && (*atlas)["png"].is_string()) {
      const std::string url = (*atlas)["png"].get<std::string>();
      const std::string b64 = url.substr(url.find(',') + 1);
      std::string bytes(b64.size(), '\0');
      const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                    reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
      if (n > 0) {
        bytes.resize(static_cast<size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
        saved = (shot.ends_with(".png") ? shot.substr(0, shot.size() - 4) : shot) + "-atlas.png";
        std::ofstream(saved, std::ios::binary) << bytes;
      }
    }
    d.report("glyphs", glyphs_ok,
             atlas ? fmt::format("{} glyphs, none blank ({}), none alike ({}); atlas {}", (*atlas)["glyphs"].dump(),
                                 (*atlas)["blank"].dump(), (*atlas)["alike"].dump(), saved.empty() ? "not saved" : saved)
                   : "the page did not answer");
  }

  if (sign_in_only) {
    bool shot_ok = d.capture_page(shot);
    d.report("screenshot", shot_ok, shot);
    ok = ok && shot_ok;
  }

  std::string node_text;
  if (ok && !sign_in_only) {
    // The list the page fetched, as it cached it for this account.
    const std::string list =
        "Object.keys(localStorage).filter(k => k.startsWith('quvo_nodes_cache:'))"
        ".map(k => JSON.parse(localStorage.getItem(k)).nodes).find(n => n && n.length)";
    ok = d.wait_for(list, 30s);
    auto node = d.js("const n = (" + list + ")[0];"
                     "const shown = document.querySelector('[data-testid=node-selector] select')?.selectedOptions[0]?.textContent;"
                     "try { const ms = await window.__quil.invoke('measure_node_latency', {ip: n.ipAddress, port: n.port});"
                     "return {name: n.name, shown, ip: n.ipAddress, port: n.port, ms}; }"
                     "catch (e) { return {name: n.name, shown, ip: n.ipAddress, port: n.port, error: String(e)}; }", 15s);
    ok = ok && node && (*node)["ms"].is_number();
    if (ok) {
      node_text = fmt::format("{} at {}:{}, shown as {}, latency {} ms", (*node)["name"].dump(),
                              (*node)["ip"].get<std::string>(), (*node)["port"].dump(), (*node)["shown"].dump(),
                              (*node)["ms"].dump());
    }
    d.report("node", ok, ok ? node_text : "no node or no latency: " + (node ? node->dump() : std::string("none")));
  }

  if (ok && !sign_in_only) {
    d.js("document.querySelector('[data-testid=orb]').click(); return true;");
    ok = d.wait_for("document.querySelector('[data-testid=status-word]')?.classList.contains('connected')", 60s);
    auto word = d.js("return document.querySelector('[data-testid=status-word]')?.textContent ?? '';");
    d.report("connect", ok, fmt::format("status {} {:.1f} s after start", word ? word->dump() : "?", since()));
  }

  if (ok && !sign_in_only) {
    const std::string out = "run-download.bin";
    const auto start = Clock::now();
    int rc = d.run_child({"curl", "-sS", "--fail", "--max-time", "90", "-o", out, url}, 100s);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::string got = rc == 0 ? sha256_file(out) : "";
    std::error_code ec;
    auto bytes = rc == 0 ? std::filesystem::file_size(out, ec) : 0;
    d.report("curl", rc == 0 && got == want_sha,
             fmt::format("{}: exit {}, {} bytes in {:.2f} s, sha256 {}{}", url, rc, bytes, secs,
                         got.empty() ? "-" : got, got == want_sha ? " (matches)" : " (expected " + want_sha + ")"));
    std::filesystem::remove(out, ec);

    UdpResult udp;
    std::atomic<bool> udp_done{false};
    std::thread t([&] {
      udp = udp_exchange(udp_target.substr(0, colon), udp_target.substr(colon + 1), 16);
      udp_done = true;
    });
    // The exchange ends within its own timeouts; the window paints meanwhile.
    d.pump_until([&] { return udp_done.load(); }, 120s);
    t.join();
    d.report("udp", udp.error.empty() && udp.sent == 16 && udp.echoed == 16,
             udp.error.empty() ? fmt::format("{}: {} of {} datagrams echoed unchanged", udp_target, udp.echoed, udp.sent)
                               : udp.error);

    // The page's own view: traffic counters fed by "traffic-stats".
    bool stats = d.wait_for("window.__runSeen.some(e => e.name === 'traffic-stats' && e.payload.rxBytes > 0)", 10s);
    d.pump_until([] { return false; }, 1500ms);  // one more tick so the window shows the counters
    auto seen = d.js("const s = window.__runSeen; const t = s.filter(e => e.name === 'traffic-stats').pop();"
                     "return {status: s.filter(e => e.name === 'status-change').map(e => e.payload.status),"
                     "traffic: s.filter(e => e.name === 'traffic-stats').length, last: t ? t.payload : null};");
    d.report("events", stats, seen ? seen->dump() : "none");
    // The start-up splash and the "access granted" reveal are over, so the
    // picture shows the connected home screen with its counters.
    bool settled = d.wait_for("!document.querySelector('[data-testid=splash]') && "
                              "!document.querySelector('[data-testid=hack-reveal]') && "
                              "getComputedStyle(document.querySelector('[data-testid=content]')).opacity === '1'", 15s);
    d.pump_until([] { return false; }, 500ms);
    // What the page renders: the X server's copy of a WebKit window can lag
    // behind by seconds under Xvfb on a loaded machine.
    bool shot_ok = d.capture_page(shot);
    d.report("screenshot", shot_ok && settled, shot + (settled ? "" : " (an overlay still covered the window)"));
    // The same window in both themes, beside the first picture as
    // NAME-dark.png and NAME-light.png: the toggle switches the page at once,
    // the rain's palette after its tear.
    const std::string stem = shot.ends_with(".png") ? shot.substr(0, shot.size() - 4) : shot;
    const auto theme = [&] {
      auto v = d.js("return document.documentElement.classList.contains('dark') ? 'dark' : 'light';");
      return v && v->is_string() ? v->get<std::string>() : std::string("?");
    };
    std::vector<std::string> themed;
    for (int i = 0; i < 2 && shot_ok; ++i) {
      if (i > 0) {
        // The tear lasts a number of frames: seconds with a software renderer.
        d.js("document.querySelector('[data-testid=theme-toggle]').click(); return true;");
        d.pump_until([] { return false; }, 8s);
      }
      const std::string path = stem + "-" + theme() + ".png";
      if (d.capture_page(path)) themed.push_back(path);
    }
    d.report("themes", themed.size() == 2 && themed[0] != themed[1],
             themed.empty() ? "none" : fmt::format("{}", fmt::join(themed, ", ")));
    d.js("document.querySelector('[data-testid=theme-toggle]').click(); return true;");

    d.js("document.querySelector('[data-testid=orb]').click(); return true;");
    bool idle = d.wait_for("document.querySelector('[data-testid=status-word]')?.classList.contains('idle')", 30s);
    d.report("disconnect", idle, idle ? "status idle" : "the page did not return to idle");
  }

  if (!ok && !sign_in_only) {
    bool shot_ok = d.capture_page(shot);
    d.report("screenshot", shot_ok, shot + " (the window where the run stopped)");
  }
  app->drain();
  d.pump_until([] { return false; }, 200ms);
  app.reset();
  shell.reset();
  std::printf("result     %s (%d failed, %.1f s)\n", ok && d.failures == 0 ? "PASSED" : "FAILED", d.failures, since());
  return ok && d.failures == 0 ? 0 : 1;
}
