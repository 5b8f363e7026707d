#pragma once
// The application's start: assemble the plugins, build the configuration on
// its own thread, open the window and run the loop.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_shell.h"
#include "app/plugins.h"
#include "app/session_control.h"
#include "app/vpn_plugin.h"

namespace qv::app {

struct AppParts {
  std::shared_ptr<SessionControl> sessions;
  std::function<bool(const std::string&)> open_uri;
  std::function<bool()> reexec;
  std::string install_path;
  VpnTimings vpn_timings;
  UpdaterLimits updater_limits;
};

// Registers, in this order: vpn, deep-link, opener, the application commands,
// process, updater, then the core plugins.
void assemble(App& app, const AppParts& parts);

// Runs `build` on a new thread with an 8 MiB stack and waits for it; the
// error text when the thread cannot start or `build` throws.
std::expected<AppConfig, std::string> build_on_config_thread(std::function<AppConfig()> build);

// The whole program after logging: 0 when the window closed, 101 when the
// embedded configuration failed.
int run_app(std::vector<std::string> args, std::shared_ptr<SessionControl> sessions);

}  // namespace qv::app
