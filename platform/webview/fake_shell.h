#pragma once
// An in-memory Shell for unit tests: no display; the test drives the loop.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/webview/webview.h"

namespace qv::webview {

class FakeShell : public Shell {
 public:
  struct Outcome {
    bool done = false;
    bool ok = false;
    std::string text;  // JSON on success, the message on failure
    int seq = 0;       // order in which answers reached the loop, from 1
  };

  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  void set_message_handler(const std::string& name, MessageHandler handler) override;
  void add_document_start_script(std::string source) override;
  bool create_window(const WindowSpec& spec) override;
  std::vector<std::string> window_labels() const override;
  std::optional<WindowInfo> window_info(const std::string& label) const override;
  void load_url(const std::string& label, const std::string& url) override;
  void evaluate(const std::string& label, std::string script) override;
  void post(std::function<void()> fn) override;
  void on_window_closed(std::function<void(const std::string&)> fn) override;
  void run() override;
  void quit() override;

  // Test side.
  SchemeResponse request(const std::string& scheme, const std::string& path, const std::string& label = "main");
  // Sends a page call and returns its outcome, which fills in once answered
  // (pump() runs posted work).
  std::shared_ptr<Outcome> call(const std::string& label, std::string body_json);
  // Runs posted work until pred() holds or the time is up; true when it holds.
  bool pump_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  void pump();
  std::vector<std::string> evaluated() const;
  void close_window(const std::string& label);

  std::string message_name;
  std::vector<std::string> scripts;
  std::map<std::string, WindowSpec> windows;
  std::map<std::string, std::string> loaded;  // label → url

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::string> evaluated_;
  std::map<std::string, SchemeHandler> schemes_;
  MessageHandler handler_;
  std::function<void(const std::string&)> closed_;
  bool quit_ = false;
  int answers_ = 0;


 public:
  int next_answer_seq() { return ++answers_; }
};

}  // namespace qv::webview
