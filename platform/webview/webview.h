#pragma once
// The window layer the application shell runs on: windows hosting a web view,
// one custom URI scheme serving the application's own assets, a page-to-native
// message channel with replies, scripts injected at document start and script
// evaluation for events. A GTK/WebKit implementation and an in-memory fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::webview {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  bool resizable = true;
  Rgba background;
  // Square RGBA icon (size × size × 4 bytes); empty for none.
  std::vector<uint8_t> icon_rgba;
  int icon_size = 0;
  std::string url;  // loaded once the window exists
};

struct SchemeRequest {
  std::string uri;
  std::string path;          // the URI's path, still percent-encoded
  std::string window_label;  // empty when the view is unknown
  std::string origin;        // scheme://host of the request
};

struct SchemeResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// Answers one page call. Exactly one of resolve/reject takes effect; both may
// be called from any thread. A reply dropped unanswered rejects the call.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string message) = 0;
};

// Called on the loop thread with the calling window's label and the message
// body as JSON text.
using MessageHandler = std::function<void(const std::string& window_label, std::string body_json,
                                          std::shared_ptr<Reply> reply)>;

struct WindowInfo {
  std::string title;
  int width = 0;
  int height = 0;
  bool visible = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Set-up, before the first window: the asset scheme (registered secure and
  // CORS-enabled), the message channel and the document-start scripts.
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  virtual void set_message_handler(const std::string& name, MessageHandler handler) = 0;
  virtual void add_document_start_script(std::string source) = 0;

  // Loop thread only.
  virtual bool create_window(const WindowSpec& spec) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<WindowInfo> window_info(const std::string& label) const = 0;
  virtual void load_url(const std::string& label, const std::string& url) = 0;

  // Thread-safe. Evaluates in the named window, or in every window when the
  // label is empty; the page's policy does not apply to these scripts.
  virtual void evaluate(const std::string& label, std::string script) = 0;
  // Thread-safe: runs fn on the loop thread.
  virtual void post(std::function<void()> fn) = 0;

  // Called on the loop thread when the user closes a window, before it goes;
  // the loop ends once no window is left.
  virtual void on_window_closed(std::function<void(const std::string& label)> fn) = 0;

  // Runs the loop on the calling thread until quit() or the last window closes.
  virtual void run() = 0;
  // Thread-safe.
  virtual void quit() = 0;
};

// Escapes text for a double-quoted JavaScript string literal.
std::string js_string(std::string_view text);

// The text as the page's engine takes it (UTF-8 only): every byte that does
// not start a well-formed UTF-8 sequence becomes U+FFFD.
std::string page_text(std::string_view text);

}  // namespace qv::webview
