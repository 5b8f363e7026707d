/*
 * Takes the program from its arguments to its exit code. Settings are read first and handed to a
 * configuration build on a separate thread, whose result goes into the App together with the
 * shell. The plugins are then registered and the loop runs. A failure in settings, configuration
 * or shell is printed to stderr and gives 101.
 */
#include "app/run_app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/plugins.h"
#include "platform/webview/gtk_shell.h"
#include "platform/webview/system.h"

namespace qv::app {

void assemble(App& app, const AppParts& parts) {
  app.register_plugin(vpn_plugin(parts.sessions, parts.vpn_timings));
  app.register_plugin(deep_link_plugin());
  app.register_plugin(opener_plugin(parts.open_uri));
  // The lookup options come from the configuration the App already holds, so the App must be
  // constructed with its settings before this runs.
  app.set_app_handler(app_command_handler(ReleaseLookupOptions::from(app.config().settings)));
  app.register_plugin(process_plugin(parts.reexec));
  app.register_plugin(updater_plugin(parts.install_path, parts.updater_limits));
  for (auto& p : core_plugins()) app.register_plugin(std::move(p));
}

namespace {

struct ConfigJob {
  std::function<AppConfig()> build;
  std::optional<AppConfig> result;
  std::string error;
};

void* run_config_job(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  // An exception leaving a thread's start routine would terminate the process, so it becomes text
  // here. The result then stays empty, which is how the waiting side recognises failure.
  try {
    job->result = job->build();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

std::expected<AppConfig, std::string> build_on_config_thread(std::function<AppConfig()> build) {
  ConfigJob job{std::move(build), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  // The thread writes into job on this stack frame, so once it has started the function must not
  // return before the join.
  int rc = pthread_create(&thread, &attr, run_config_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_setname_np(thread, "config-build");
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(job.error);
  return std::move(*job.result);
}

int run_app(std::vector<std::string> args, std::shared_ptr<SessionControl> sessions) {
  install_termination_watch();
  auto settings = settings_from_environment();
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().c_str());
    return 101;
  }
  auto config = build_on_config_thread([&settings] { return build_app_context(embedded_assets(), *settings); });
  if (!config) {
    std::fprintf(stderr, "the embedded configuration failed during its creation: %s\n", config.error().c_str());
    return 101;
  }
  std::string error;
  auto shell = webview::make_gtk_shell(&error);
  if (!shell) {
    std::fprintf(stderr, "running the application failed: %s\n", error.c_str());
    return 101;
  }
  // Declared after shell, so that app is destroyed before the shell it was built on.
  App app(*shell, std::move(*config));
  app.args = args;
  AppParts parts;
  parts.sessions = std::move(sessions);
  parts.open_uri = webview::launch_default_for_uri;
  parts.install_path = current_executable();
  // Holds its own copy of args, whose strings argv points into. A successful execv does not
  // return, so false is the only result a caller can see.
  parts.reexec = [args] {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
    return false;
  };
  assemble(app, parts);
  if (!watch_termination_signals(&app)) return 0;
  app.run();
  watch_termination_signals(nullptr);
  return 0;
}

}  // namespace qv::app
