#pragma once
// The shell plugins besides "vpn": deep-link, opener, process, updater and
// the core commands the page uses.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_shell.h"
#include "app/config.h"

namespace qv::app {

PluginSpec deep_link_plugin();
// `launch` opens a URI with the system's default handler.
PluginSpec opener_plugin(std::function<bool(const std::string& uri)> launch);
// `reexec` replaces the process by a new run of the program (exit hooks ran);
// it returns only when that failed (false), or in tests (true).
PluginSpec process_plugin(std::function<bool()> reexec);

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;
};

// One answer of the update feed: the release for `target` when its version is
// newer than `current`, nullopt when it is not; the error says why this answer
// is of no use. current_version is left to the caller.
std::expected<std::optional<UpdateInfo>, std::string> read_update_feed(const std::string& body, const SemVer& current,
                                                                       const std::string& target);

// A download on a slow link may take long; only a connection that cannot be
// made, or one on which nothing arrives any more, fails it.
struct UpdaterLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  std::chrono::seconds stall_limit{30};
};

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  std::string target = "linux-x86_64";  // the feed's platform key
  std::string install_path;             // the program file an update replaces
  UpdaterLimits limits;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions opts) : opts_(std::move(opts)) {}
  // The newer release, nullopt when the feed's version is not newer.
  std::expected<std::optional<UpdateInfo>, std::string> check();
  // The package, verified against the key; `progress` sees the length (once)
  // and each chunk.
  std::expected<std::string, std::string> download(const UpdateInfo& update,
                                                   const std::function<void(std::optional<uint64_t>)>& started,
                                                   const std::function<void(size_t)>& chunk);
  // Replaces the program file atomically.
  std::expected<void, std::string> install(const std::string& package);
  const UpdaterOptions& options() const { return opts_; }

 private:
  UpdaterOptions opts_;
};

// The updater plugin; endpoints and key come from its settings member.
PluginSpec updater_plugin(std::string install_path, UpdaterLimits limits = {});

// The core plugins ("app", "event", "window", ...): the commands the page uses.
std::vector<PluginSpec> core_plugins();

// The program file of the running process.
std::string current_executable();

}  // namespace qv::app
