/*
 * Stands in for a real window shell by keeping windows, loaded URLs and evaluated scripts in
 * containers that a test can read. Work meant for the loop thread goes through one mutex-guarded
 * queue, which is emptied either by run(), blocking until quit(), or by pump() and pump_until() on
 * the test's own thread. A page call hands the message handler a reply object, whose answer is
 * queued too, so its Outcome stays unfilled until the queue is next run. Handlers have to be
 * registered before request() or call() uses them.
 */
#include "platform/webview/fake_shell.h"

namespace qv::webview {
namespace {

class FakeReply : public Reply {
 public:
  FakeReply(FakeShell* shell, std::shared_ptr<FakeShell::Outcome> out) : shell_(shell), out_(std::move(out)) {}
  // Does nothing when an answer was already given; otherwise the caller's Outcome still completes,
  // as a failure.
  ~FakeReply() override { finish(false, "the command was dropped without an answer"); }
  void resolve(std::string json) override { finish(true, std::move(json)); }
  void reject(std::string message) override { finish(false, std::move(message)); }

 private:
  void finish(bool ok, std::string text) {
    {
      std::lock_guard lock(mu_);
      if (answered_) return;
      answered_ = true;
    }
    // Like the real layer: the answer reaches the page on the loop thread.
    FakeShell* shell = shell_;
    // Captures the shell and the Outcome rather than this, because the reply may be destroyed
    // before the queue runs, and is when the destructor posts.
    shell_->post([shell, out = out_, ok, text = std::move(text)] {
      // Numbered when the work runs, so if call B is answered before call A, B gets 1 and A gets
      // 2.
      out->seq = shell->next_answer_seq();
      out->done = true;
      out->ok = ok;
      out->text = text;
    });
  }
  std::mutex mu_;
  bool answered_ = false;
  FakeShell* shell_;
  std::shared_ptr<FakeShell::Outcome> out_;
};

}  // namespace

void FakeShell::register_scheme(const std::string& scheme, SchemeHandler handler) {
  schemes_[scheme] = std::move(handler);
}

void FakeShell::set_message_handler(const std::string& name, MessageHandler handler) {
  message_name = name;
  handler_ = std::move(handler);
}

void FakeShell::add_document_start_script(std::string source) { scripts.push_back(std::move(source)); }

bool FakeShell::create_window(const WindowSpec& spec) {
  if (windows.contains(spec.label)) return false;
  windows[spec.label] = spec;
  if (!spec.url.empty()) loaded[spec.label] = spec.url;
  return true;
}

std::vector<std::string> FakeShell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, spec] : windows) out.push_back(label);
  return out;
}

std::optional<WindowInfo> FakeShell::window_info(const std::string& label) const {
  auto it = windows.find(label);
  if (it == windows.end()) return std::nullopt;
  return WindowInfo{it->second.title, it->second.width, it->second.height, true};
}

void FakeShell::load_url(const std::string& label, const std::string& url) { loaded[label] = url; }

void FakeShell::evaluate(const std::string& label, std::string script) {
  std::lock_guard lock(mu_);
  // A script for window "main" is recorded as "[main] script"; an empty label leaves it bare.
  evaluated_.push_back(label.empty() ? script : "[" + label + "] " + script);
  cv_.notify_all();
}

void FakeShell::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(fn));
  cv_.notify_all();
}

void FakeShell::on_window_closed(std::function<void(const std::string&)> fn) { closed_ = std::move(fn); }

void FakeShell::run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_ || !posted_.empty(); });
      // Reached with an empty queue only after quit(), so work posted before the quit still runs
      // first.
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    // Called with the mutex released, since fn may itself call post() or quit(), which lock it.
    fn();
  }
}

void FakeShell::quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

SchemeResponse FakeShell::request(const std::string& scheme, const std::string& path, const std::string& label) {
  SchemeRequest req;
  req.path = path;
  req.uri = scheme + "://localhost" + path;
  req.window_label = label;
  req.origin = scheme + "://localhost";
  // Runs the handler directly on the caller's thread; at() throws for a scheme that was never
  // registered.
  return schemes_.at(scheme)(req);
}

std::shared_ptr<FakeShell::Outcome> FakeShell::call(const std::string& label, std::string body_json) {
  auto out = std::make_shared<Outcome>();
  handler_(label, std::move(body_json), std::make_shared<FakeReply>(this, out));
  return out;
}

// Also runs work that the posted functions add, returning only once the queue is found empty.
void FakeShell::pump() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

bool FakeShell::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    // Tested after each pump and before the deadline, so even a zero limit checks pred once.
    if (pred()) return true;
    std::unique_lock lock(mu_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The short timeout rechecks pred for changes that post nothing.
    cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !posted_.empty(); });
  }
}

std::vector<std::string> FakeShell::evaluated() const {
  std::lock_guard lock(mu_);
  return evaluated_;
}

void FakeShell::close_window(const std::string& label) {
  // Called before the erase, so the callback still finds the window listed.
  if (closed_) closed_(label);
  windows.erase(label);
  if (windows.empty()) quit();
}

}  // namespace qv::webview
