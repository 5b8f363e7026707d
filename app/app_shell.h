#pragma once
// The application inside the window layer: plugins and the builder's own
// command dispatcher, managed state, events to every page, the asset scheme,
// the command check and routing, one command thread that runs page calls in
// call order, and a task runner for commands that answer later.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app/config.h"
#include "app/invoke.h"
#include "platform/webview/webview.h"

namespace qv::app {

class App;

// Takes a call (true) or lets it go (false: "Command {} not found").
using Dispatcher = std::function<bool(App&, const Invocation&)>;

struct PluginSpec {
  std::string name;
  Dispatcher dispatcher;
  // Runs on the loop thread when the application is built, with the plugin's
  // settings member (null when none).
  std::function<void(App&, const Json& settings)> setup;
  std::vector<std::string> scripts;  // document-start page scripts
};

class App {
 public:
  App(webview::Shell& shell, AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Assembling, before build().
  void register_plugin(PluginSpec plugin);
  void set_app_handler(Dispatcher dispatcher);

  // Sets the shell up, runs the plugins' set-up steps in registration order
  // and creates the configured windows. Loop thread.
  void build();
  // build() and then the loop until the application exits; runs the exit
  // hooks before returning.
  void run();

  template <typename T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mu_);
    state_[std::type_index(typeid(T))] = std::move(state);
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Thread-safe: the event to every page, as window.__quilEvent(name, payload).
  void emit(const std::string& event, const Json& payload);
  // Thread-safe: one message on a channel the page opened.
  void channel_send(uint64_t channel, const Json& message);
  // Runs fn on the task runner (commands that answer later).
  void spawn_task(std::function<void()> fn);

  // Work that must happen before the process goes (stopping a live session):
  // run once, when the main window closes, the loop ends, before a restart
  // or on SIGINT, SIGTERM and SIGHUP.
  void add_exit_hook(std::function<void()> hook);
  void run_exit_hooks();
  // Ends the loop (exit hooks run on the way out).
  void exit();

  // The call path of a page message: parse, check, route, queue. Loop thread.
  void handle_message(const std::string& window, std::string body, std::shared_ptr<webview::Reply> reply);
  // Answers one asset request.
  webview::SchemeResponse serve(const webview::SchemeRequest& req) const;

  const AppConfig& config() const { return config_; }
  webview::Shell& shell() { return shell_; }
  // Start arguments of the process (the deep-link plugin reads them).
  std::vector<std::string> args;

  // Waits until the command thread and the task runner are idle (tests).
  void drain();

 private:
  void command_loop();
  void dispatch(const Invocation& inv);

  webview::Shell& shell_;
  AppConfig config_;
  std::vector<PluginSpec> plugins_;
  Dispatcher app_handler_;
  bool built_ = false;

  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;

  std::mutex cmd_mu_;
  std::condition_variable cmd_cv_;
  std::deque<Invocation> queue_;
  bool stopping_ = false;
  bool busy_ = false;
  std::thread command_thread_;

  struct Task {
    std::thread thread;
    bool done = false;  // set under task_mu_ as the task returns
  };
  std::mutex task_mu_;
  std::condition_variable task_cv_;
  // A returned task is joined at the next spawn, so threads and their
  // stacks do not pile up over the program's life.
  std::list<Task> tasks_;
  size_t running_tasks_ = 0;

  std::mutex hook_mu_;
  std::vector<std::function<void()>> exit_hooks_;
  bool hooks_ran_ = false;
};

// Installs handlers for SIGINT, SIGTERM and SIGHUP, early in the program's
// life; a signal then stops the App named by watch_termination_signals
// (exit hooks, then the loop).
void install_termination_watch();
// Names the App a signal stops (nullptr: none); false when a signal has come
// already, and the program should end at once.
bool watch_termination_signals(App* app);

}  // namespace qv::app
