/*
 * Builds the shell's built-in command handlers. The factories return PluginSpec values: a setup
 * function, where there is one, reads settings and stores shared state with app.manage, and the
 * dispatcher fetches that state when a command arrives. A dispatcher returns true once it has
 * taken a command, even if it rejects it, and false for a name it does not know. The updater
 * commands build on each other: check records a pending release, download verifies its package,
 * install swaps the program file. What they keep between calls sits behind one mutex.
 */
#include "app/plugins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "app/http_client.h"
#include "app/minisign.h"
#include "app/permissions.h"
#include "app/shell_scripts.h"

namespace qv::app {


namespace {

struct DeepLinkState {
  std::optional<std::string> current;
};

}  // namespace

PluginSpec deep_link_plugin() {
  PluginSpec p;
  p.name = "deep-link";
  p.setup = [](App& app, const Json& settings) {
    auto state = std::make_shared<DeepLinkState>();
    std::vector<std::string> schemes;
    if (settings.is_object() && settings.contains("desktop") && settings["desktop"].contains("schemes")) {
      for (const auto& s : settings["desktop"]["schemes"]) {
        if (s.is_string()) schemes.push_back(s.get<std::string>());
      }
    }
    // The first argument that matches any scheme wins; the rest are not looked at.
    for (const auto& a : app.args) {
      for (const auto& s : schemes) {
        // The colon is part of the comparison, so a scheme must match whole: for "qv", "qv:open"
        // passes and "qvx:open" does not.
        if (a.size() > s.size() && a.compare(0, s.size() + 1, s + ":") == 0) {
          state->current = a;
          break;
        }
      }
      if (state->current) break;
    }
    app.manage<DeepLinkState>(state);
  };
  p.dispatcher = [](App& app, const Invocation& inv) {
    if (inv.name != "get_current") return false;
    auto state = app.state<DeepLinkState>();
    if (state && state->current) {
      // The page gets an array holding the one link, or null when no argument carried a known
      // scheme.
      inv.resolve(Json::array({*state->current}));
    } else {
      inv.resolve(nullptr);
    }
    return true;
  };
  return p;
}

PluginSpec opener_plugin(std::function<bool(const std::string&)> launch) {
  PluginSpec p;
  p.name = "opener";
  p.scripts.push_back(kLinkInterceptionScript);
  p.dispatcher = [launch](App& app, const Invocation& inv) {
    if (inv.name != "open_url") return false;
    auto url = arg(inv, "url", read_string);
    // The comma expression rejects and still returns true, because false would mean that the
    // command is unknown here.
    if (!url) return inv.reject(url.error()), true;
    // Refused by default: without an opener scope whose url pattern matches, the launcher is not
    // reached.
    bool allowed = false;
    auto it = app.config().acl.scopes.find("opener");
    if (it != app.config().acl.scopes.end()) {
      for (const auto& scope : it->second) {
        if (scope.contains("url") && scope["url"].is_string() &&
            glob_match(scope["url"].get<std::string>(), *url)) {
          allowed = true;
        }
      }
    }
    if (!allowed) return inv.reject(fmt::format("Not allowed to open url {}", *url)), true;
    if (!launch(*url)) return inv.reject(fmt::format("Failed to open url {}", *url)), true;
    inv.resolve(nullptr);
    return true;
  };
  return p;
}

PluginSpec process_plugin(std::function<bool()> reexec) {
  PluginSpec p;
  p.name = "process";
  p.dispatcher = [reexec](App& app, const Invocation& inv) {
    if (inv.name == "restart") {
      // A live session is stopped before the program starts again.
      app.run_exit_hooks();
      if (!reexec()) return inv.reject("restart failed"), true;
      inv.resolve(nullptr);
      return true;
    }
    if (inv.name == "exit") {
      // Answered before the hooks and app.exit(), after which the page may no longer be there to
      // receive it.
      inv.resolve(nullptr);
      app.run_exit_hooks();
      app.exit();
      return true;
    }
    return false;
  };
  return p;
}

// An unreadable link gives an empty string, which Updater::install refuses if it arrives there as
// install_path.
std::string current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::expected<std::optional<UpdateInfo>, std::string> read_update_feed(const std::string& body, const SemVer& current,
                                                                       const std::string& target) {
  // With exceptions turned off, a parse failure yields a discarded value, which is not an object,
  // so broken text falls into the same error as a missing version.
  Json doc = Json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
    return std::unexpected(std::string("the update feed is not valid JSON"));
  }
  auto version = parse_semver(doc["version"].get<std::string>());
  if (!version) return std::unexpected(std::string("the update feed's version does not parse"));
  // Compared before the platform entry is read, so a feed that is not newer succeeds with nullopt
  // even if it has no package for target.
  if (!semver_newer(*version, current)) return std::optional<UpdateInfo>{};
  const Json* plat = nullptr;
  if (doc.contains("platforms") && doc["platforms"].is_object() && doc["platforms"].contains(target)) {
    plat = &doc["platforms"][target];
  }
  // An entry without a signature is refused already here, since download could not verify its
  // package.
  if (plat == nullptr || !plat->is_object() || !plat->contains("url") || !(*plat)["url"].is_string() ||
      !plat->contains("signature") || !(*plat)["signature"].is_string()) {
    return std::unexpected(fmt::format("the update has no package for {}", target));
  }
  UpdateInfo u;
  u.version = doc["version"].get<std::string>();
  if (doc.contains("pub_date") && doc["pub_date"].is_string()) u.date = doc["pub_date"].get<std::string>();
  if (doc.contains("notes") && doc["notes"].is_string()) u.notes = doc["notes"].get<std::string>();
  u.url = (*plat)["url"].get<std::string>();
  u.signature = (*plat)["signature"].get<std::string>();
  return u;
}

namespace {

HttpOptions http_options(const UpdaterLimits& limits) {
  HttpOptions o;
  o.user_agent = "quillvane-vpn-updater";
  // The total time is left out of the limits, so a slow transfer is ended by the connect and stall
  // limits below instead.
  o.timeout = std::chrono::milliseconds(0);
  o.connect_timeout = limits.connect_timeout;
  o.stall_limit = limits.stall_limit;
  return o;
}

}  // namespace

// Asks the endpoints in order and takes the first usable answer, newer or not; a later endpoint is
// asked only after a failure. When all fail, the caller gets the error of the last one.
std::expected<std::optional<UpdateInfo>, std::string> Updater::check() {
  auto current = parse_semver(opts_.current_version);
  if (!current) return std::unexpected("invalid current version " + opts_.current_version);
  HttpClient client(http_options(opts_.limits));
  if (!client.ok()) return std::unexpected(client.error());
  std::string last = "no update endpoint";
  for (const auto& url : opts_.endpoints) {
    HttpResult r = client.get(url);
    if (!r.status || r.error) {
      last = r.error.value_or("request failed");
      continue;
    }
    if (*r.status < 200 || *r.status > 299) {
      last = "HTTP " + status_text(*r.status);
      continue;
    }
    auto feed = read_update_feed(r.body, *current, opts_.target);
    if (!feed) {
      last = feed.error();
      continue;
    }
    // The first star reaches the optional inside the expected; only a newer release has a field to
    // fill in.
    if (*feed) (*feed)->current_version = opts_.current_version;
    return *feed;
  }
  return std::unexpected(last);
}

// Holds the whole package in memory and returns it only after status, transfer and signature have
// passed, in that order. The callbacks fire while bytes arrive, so progress may be reported for a
// package that is then refused.
std::expected<std::string, std::string> Updater::download(const UpdateInfo& update,
                                                          const std::function<void(std::optional<uint64_t>)>& started,
                                                          const std::function<void(size_t)>& chunk) {
  HttpClient client(http_options(opts_.limits));
  if (!client.ok()) return std::unexpected(client.error());
  bool ok_status = false;
  HttpResult r = client.get(
      update.url,
      [&](long status, std::optional<uint64_t> length) {
        // Keeps an error page from counting as progress: on a 404 neither callback fires.
        ok_status = status >= 200 && status <= 299;
        if (ok_status && started) started(length);
      },
      [&](size_t n) {
        if (ok_status && chunk) chunk(n);
      });
  if (!r.status) return std::unexpected(r.error.value_or("download failed"));
  // Judged before r.error, so a 404 is reported as such even if its body also broke off.
  if (*r.status < 200 || *r.status > 299) return std::unexpected("Download request failed with status: " + status_text(*r.status));
  if (r.error) return std::unexpected(*r.error);
  // Nothing downloaded is kept, let alone installed, before this check.
  if (auto v = minisign_verify(opts_.pubkey, update.signature, r.body); !v) return std::unexpected(v.error());
  return std::move(r.body);
}

// Writes a temporary file and renames it over the target, so after a failure the old program file
// is still in place. The signature is not looked at here: callers must pass bytes that download
// returned.
std::expected<void, std::string> Updater::install(const std::string& package) {
  namespace fs = std::filesystem;
  fs::path target = opts_.install_path;
  if (target.empty()) return std::unexpected(std::string("no program file to replace"));
  // The file must be in the target's own directory, because rename cannot cross filesystems. For a
  // target named app the template is ".app.update-XXXXXX"; mkstemp overwrites the X's in place, so
  // tmpl then holds the real name.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(fmt::format("cannot write the update: {}", std::strerror(errno)));
  size_t off = 0;
  bool ok = true;
  // A write may take only part of the data: if 4 of 10 bytes are accepted, the next call starts at
  // offset 4 with 6 left. An interrupted call is repeated.
  while (off < package.size()) {
    ssize_t n = ::write(fd, package.data() + off, package.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // mkstemp gives access to the owner only and no execute bit, so the mode must be set. The data
  // is synced before the rename, so that the program's name does not come to stand for unwritten
  // contents after a crash.
  ok = ok && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may change errno before the message is built.
  int saved = errno;
  ::close(fd);
  if (!ok || ::rename(tmpl.c_str(), target.c_str()) != 0) {
    // With ok still true the failure came from rename, so its errno is the one to report.
    if (ok) saved = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(fmt::format("cannot install the update: {}", std::strerror(saved)));
  }
  return {};
}

namespace {

// Carries results from one command to the next: pending comes from the last successful check,
// package from a later download. Both are used with mu held.
struct UpdaterState {
  std::mutex mu;
  std::unique_ptr<Updater> updater;
  std::optional<UpdateInfo> pending;
  std::optional<std::string> package;
};

Json update_json(const UpdateInfo& u) {
  return Json{{"version", u.version}, {"currentVersion", u.current_version}, {"date", u.date}, {"body", u.notes}};
}

// Downloads with progress on the page's channel; the verified package, or the error.
std::expected<std::string, std::string> download_with_events(App& app, UpdaterState& st, const UpdateInfo& u,
                                                             uint64_t channel) {
  // The caller holds st.mu, since u refers into st.pending, which a check would replace. Finished
  // is sent only for a verified package; a failure shows up as the command's rejection instead.
  auto pkg = st.updater->download(
      u,
      [&](std::optional<uint64_t> length) {
        app.channel_send(channel, Json{{"event", "Started"},
                                       {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
      },
      [&](size_t n) { app.channel_send(channel, Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); });
  if (pkg) app.channel_send(channel, Json{{"event", "Finished"}});
  return pkg;
}

}  // namespace

PluginSpec updater_plugin(std::string install_path, UpdaterLimits limits) {
  PluginSpec p;
  p.name = "updater";
  p.setup = [install_path, limits](App& app, const Json& settings) {
    UpdaterOptions o;
    if (settings.is_object()) {
      if (settings.contains("endpoints")) {
        for (const auto& e : settings["endpoints"]) {
          if (e.is_string()) o.endpoints.push_back(e.get<std::string>());
        }
      }
      if (settings.contains("pubkey") && settings["pubkey"].is_string()) o.pubkey = settings["pubkey"].get<std::string>();
    }
    o.current_version = app.config().identity.version;
    o.install_path = install_path;
    o.limits = limits;
    auto st = std::make_shared<UpdaterState>();
    st->updater = std::make_unique<Updater>(std::move(o));
    app.manage<UpdaterState>(st);
  };
  p.dispatcher = [](App& app, const Invocation& inv) {
    auto st = app.state<UpdaterState>();
    const std::string& c = inv.name;
    if (c != "check" && c != "download" && c != "install" && c != "download_and_install") return false;
    // The task gets the answer and the one argument it reads, never the
    // argument tree.
    std::optional<std::expected<uint64_t, std::string>> channel_arg;
    // A bad channel is only recorded here; the task rejects it.
    if (c == "download" || c == "download_and_install") {
      channel_arg = arg(inv, "onEvent", [](const Json& v) { return read_unsigned(v, UINT64_MAX, "u64"); });
    }
    // Although c is a reference, the capture copies the string, and st shares ownership of the
    // state. app is captured by reference and must outlive the task.
    app.spawn_task([&app, st, inv = Answer(inv), c, channel_arg] {
      // Held for the whole command, transfers included, so a check cannot replace pending during a
      // download; other updater commands wait.
      std::lock_guard lock(st->mu);
      if (c == "check") {
        auto r = st->updater->check();
        if (!r) return inv.reject(r.error());
        // A successful check also stores nullopt, after which download is refused. The package is
        // dropped with it, as it may belong to an earlier release. A failed check leaves both as
        // they were.
        st->pending = *r;
        st->package.reset();
        return *r ? inv.resolve(update_json(**r)) : inv.resolve(nullptr);
      }
      if (c == "install") {
        if (!st->package) return inv.reject("no downloaded update to install");
        if (auto r = st->updater->install(*st->package); !r) return inv.reject(r.error());
        // Dropped only on success, so a failed install can be repeated without a new download.
        st->package.reset();
        return inv.resolve(nullptr);
      }
      // Only the two download commands get this far, and for them channel_arg was set above.
      const auto& channel = *channel_arg;
      if (!channel) return inv.reject(channel.error());
      if (!st->pending) return inv.reject("no update to download: check first");
      auto pkg = download_with_events(app, *st, *st->pending, *channel);
      if (!pkg) return inv.reject(pkg.error());
      if (c == "download") {
        st->package = std::move(*pkg);
        return inv.resolve(nullptr);
      }
      if (auto r = st->updater->install(*pkg); !r) return inv.reject(r.error());
      inv.resolve(nullptr);
    });
    return true;
  };
  return p;
}

std::vector<PluginSpec> core_plugins() {
  std::vector<PluginSpec> out;
  PluginSpec app_plugin;
  app_plugin.name = "app";
  app_plugin.dispatcher = [](App& app, const Invocation& inv) {
    const auto& id = app.config().identity;
    if (inv.name == "version") return inv.resolve(id.version), true;
    if (inv.name == "name") return inv.resolve(id.product_name), true;
    if (inv.name == "identifier") return inv.resolve(id.identifier), true;
    return false;
  };
  out.push_back(app_plugin);

  PluginSpec event;
  event.name = "event";
  event.dispatcher = [](App& app, const Invocation& inv) {
    if (inv.name == "emit") {
      auto name = arg(inv, "event", read_string);
      if (!name) return inv.reject(name.error()), true;
      app.emit(*name, inv.args.value("payload", Json(nullptr)));
      return inv.resolve(nullptr), true;
    }
    if (inv.name == "listen" || inv.name == "unlisten") {
      // Every event already reaches window.__quilEvent.
      return inv.resolve(nullptr), true;
    }
    return false;
  };
  out.push_back(event);

  PluginSpec window;
  window.name = "window";
  window.dispatcher = [](App& app, const Invocation& inv) {
    if (inv.name != "title" && inv.name != "inner_size" && inv.name != "is_visible") return false;
    // Without a label the command is about the window it came from.
    std::string label = inv.args.value("label", inv.window);
    // Window state belongs to the loop thread.
    app.shell().post([&app, inv, label] {
      auto info = app.shell().window_info(label);
      if (!info) return inv.reject(fmt::format("window not found: {}", label));
      if (inv.name == "title") return inv.resolve(info->title);
      if (inv.name == "inner_size") return inv.resolve(Json{{"width", info->width}, {"height", info->height}});
      // The filter at the top lets three names through, so this one is is_visible.
      inv.resolve(info->visible);
    });
    return true;
  };
  out.push_back(window);

  // These names are registered, but their dispatcher turns every command down.
  for (const char* name : {"path", "webview", "resources", "image", "menu"}) {
    PluginSpec p;
    p.name = name;
    p.dispatcher = [](App&, const Invocation&) { return false; };
    out.push_back(p);
  }
  return out;
}

}  // namespace qv::app
