/*
 * Runs page calls one at a time on a command thread and longer work on threads of its own.
 * handle_message parses and checks a call on the loop thread and queues it; command_loop takes it
 * off and dispatch routes it to a plugin or to the application's handler. The queue, the tasks and
 * the exit hooks each have their own mutex. Plugins and handlers are read without a lock, so they
 * must be in place before calls arrive. Termination signals reach the App through a pipe and a
 * detached watcher thread.
 */
#include "app/app_shell.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "app/shell_scripts.h"
#include "platform/webview/webview.h"

namespace qv::app {


App::App(webview::Shell& shell, AppConfig config) : shell_(shell), config_(std::move(config)) {
  // Started in the constructor body, once every member the loop uses has been constructed.
  command_thread_ = std::thread([this] { command_loop(); });
}

App::~App() {
  {
    // The flag changes under the mutex so the command thread cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard lock(cmd_mu_);
    stopping_ = true;
  }
  cmd_cv_.notify_all();
  // The command thread goes first: it finishes the calls still queued, and those may add tasks to
  // the list emptied below.
  command_thread_.join();
  std::list<Task> tasks;
  {
    std::lock_guard lock(task_mu_);
    // The joins run on a swapped-out list without task_mu_, because a task needs that mutex to
    // mark itself done and would otherwise deadlock with its joiner.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void App::register_plugin(PluginSpec plugin) { plugins_.push_back(std::move(plugin)); }

void App::set_app_handler(Dispatcher dispatcher) { app_handler_ = std::move(dispatcher); }

void App::build() {
  if (built_) return;
  built_ = true;
  shell_.register_scheme(config_.settings.asset_scheme,
                         [this](const webview::SchemeRequest& req) { return serve(req); });
  shell_.set_message_handler("quil", [this](const std::string& window, std::string body,
                                            std::shared_ptr<webview::Reply> reply) {
    handle_message(window, std::move(body), std::move(reply));
  });
  shell_.add_document_start_script(kBridgeScript);
  if (std::string page = page_settings_script(config_.settings); !page.empty()) {
    shell_.add_document_start_script(std::move(page));
  }
  for (auto& p : plugins_) {
    for (auto& s : p.scripts) shell_.add_document_start_script(s);
  }
  // Set-up finishes before the configured windows are created, so a page in them cannot call a
  // plugin that is only half prepared.
  for (auto& p : plugins_) {
    if (!p.setup) continue;
    Json settings = nullptr;
    if (config_.plugins.contains(p.name)) settings = Json::parse(config_.plugins[p.name].dump());
    p.setup(*this, settings);
  }
  shell_.on_window_closed([this](const std::string& label) {
    if (label == "main") run_exit_hooks();
  });
  for (const auto& w : config_.windows) shell_.create_window(w);
}

void App::run() {
  build();
  shell_.run();
  run_exit_hooks();
}

webview::SchemeResponse App::serve(const webview::SchemeRequest& req) const {
  return serve_asset(config_.assets, config_.csp, req.path, req.origin);
}

void App::handle_message(const std::string& window, std::string body, std::shared_ptr<webview::Reply> reply) {
  auto parsed = parse_invocation(body);
  if (!parsed) {
    reply->reject(parsed.error());
    return;
  }
  Invocation inv = std::move(*parsed);
  inv.window = window;
  inv.reply = std::move(reply);
  // Only commands with this prefix are put to the ACL. A refused one is answered here and never
  // enters the queue.
  if (inv.cmd.starts_with("plugin:")) {
    if (check_command(config_.acl, inv.cmd, window) != AclDecision::Allowed) {
      inv.reject(fmt::format("Command {} not allowed by ACL", inv.cmd));
      return;
    }
  }
  {
    std::lock_guard lock(cmd_mu_);
    queue_.push_back(std::move(inv));
  }
  // drain() waits on the same condition variable, so waking a single waiter could leave the
  // command thread asleep.
  cmd_cv_.notify_all();
}

void App::dispatch(const Invocation& inv) {
  if (inv.cmd.starts_with("plugin:")) {
    // For "plugin:store|load" the bar is at 12, so the name is the 5 characters from 7, "store".
    // Without a bar the whole rest is the name.
    size_t bar = inv.cmd.find('|');
    std::string plugin = inv.cmd.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    const PluginSpec* found = nullptr;
    for (const auto& p : plugins_) {
      // The search does not stop at a match, so the last plugin registered under a name wins.
      if (p.name == plugin) found = &p;
    }
    if (found == nullptr || !found->dispatcher) {
      inv.reject(fmt::format("plugin {} not found", plugin));
      return;
    }
    if (!found->dispatcher(*this, inv)) inv.reject(fmt::format("Command {} not found", inv.name));
    return;
  }
  if (!app_handler_ || !app_handler_(*this, inv)) inv.reject(fmt::format("Command {} not found", inv.cmd));
}

void App::command_loop() {
  for (;;) {
    Invocation inv;
    {
      std::unique_lock lock(cmd_mu_);
      cmd_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_ is set; calls queued before the stop are still run.
      if (queue_.empty()) return;
      inv = std::move(queue_.front());
      queue_.pop_front();
      // Set in the same locked section as the pop, so drain() never sees an empty queue while a
      // call is in hand.
      busy_ = true;
    }
    try {
      dispatch(inv);
    } catch (const std::exception& e) {
      inv.reject(e.what());
    }
    {
      std::lock_guard lock(cmd_mu_);
      busy_ = false;
    }
    cmd_cv_.notify_all();
  }
}

void App::emit(const std::string& event, const Json& payload) {
  shell_.evaluate("", fmt::format("window.__quilEvent && window.__quilEvent({}, {});", webview::js_string(event),
                                  payload.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void App::channel_send(uint64_t channel, const Json& message) {
  shell_.evaluate("", fmt::format("window.__quilChannel && window.__quilChannel({}, {});", channel,
                                  message.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void App::spawn_task(std::function<void()> fn) {
  std::list<Task> finished;
  std::lock_guard lock(task_mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken before the splice, which moves the node to the other list and would lead the walk
    // there.
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  // A done task has nothing left to run but its return.
  for (auto& t : finished) t.thread.join();
  // List nodes keep their address when others are moved or removed, so the thread can hold this
  // pointer.
  Task* task = &tasks_.emplace_back();
  try {
    task->thread = std::thread([this, task, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard lock(task_mu_);
      task->done = true;
      --running_tasks_;
      task_cv_.notify_all();
    });
  } catch (...) {
    // An entry without a thread must not stay, as joining it later would throw.
    tasks_.pop_back();
    throw;
  }
  // Still under task_mu_, so even a task that finishes at once cannot decrement the count before
  // this increment.
  ++running_tasks_;
}

void App::add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mu_);
  exit_hooks_.push_back(std::move(hook));
}

void App::run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hook_mu_);
    if (hooks_ran_) return;
    hooks_ran_ = true;
    // Copied so the hooks run unlocked and may themselves call add_exit_hook; a hook added from
    // then on is not run.
    hooks = exit_hooks_;
  }
  for (auto& h : hooks) h();
}

void App::exit() { shell_.quit(); }

void App::drain() {
  {
    // Commands are waited for first, since they can spawn the tasks counted below.
    std::unique_lock lock(cmd_mu_);
    cmd_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  std::unique_lock lock(task_mu_);
  task_cv_.wait(lock, [&] { return running_tasks_ == 0; });
}

namespace {

int g_signal_pipe[2] = {-1, -1};
std::mutex g_signal_mu;
App* g_signal_app = nullptr;
bool g_terminated = false;

// Only write() is called, which is async-signal-safe; locking and running hooks are left to the
// watcher thread.
void on_signal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
}

}  // namespace

void install_termination_watch() {
  std::lock_guard lock(g_signal_mu);
  if (g_signal_pipe[0] >= 0) return;
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // Lives as long as the process: the signal may come at any time.
  std::thread([] {
    unsigned char b;
    // A read interrupted by a signal returns -1 and is tried again.
    while (::read(g_signal_pipe[0], &b, 1) != 1) {
    }
    std::lock_guard lock(g_signal_mu);
    g_terminated = true;
    // The mutex stays held through the hooks, so watch_termination_signals(nullptr) returns only
    // when the App is no longer in use here.
    if (g_signal_app != nullptr) {
      g_signal_app->run_exit_hooks();
      g_signal_app->exit();
    }
  }).detach();
}

bool watch_termination_signals(App* app) {
  install_termination_watch();
  std::lock_guard lock(g_signal_mu);
  g_signal_app = app;
  return !g_terminated;
}

}  // namespace qv::app
