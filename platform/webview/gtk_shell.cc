/*
 * Implements the shell with GTK windows that each hold one WebKit view, all sharing a single web
 * context. Page messages and custom-scheme requests arrive as WebKit callbacks on the GTK loop
 * thread and are passed to the registered handlers; replies, scripts and posted functions travel
 * back through idle sources on that same loop. Start scripts and the message handler are wired in
 * when a window is created, so they must be set before create_window. Closing a window only hides
 * it and marks its record closed; the widgets live until the shell is destroyed.
 */
#include "platform/webview/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace qv::webview {
namespace {

// Heap box that carries a std::function through GLib's untyped data pointer; free_posted deletes
// it when the source is removed.
struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  p->fn();
  // Removing the source makes it run once; returning G_SOURCE_CONTINUE would call fn again on
  // every loop pass.
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// The way onto the loop from any thread, as GLib lets sources be added from other threads. Default
// priority puts the work ahead of GTK's redraws, which an ordinary idle source would wait behind,
// and sources of equal priority run in the order they were added.
void post_to_loop(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

// A page call's reply; answered on the loop thread whatever thread answers.
class GtkReply : public Reply {
 public:
  // Takes a reference on both objects, because WebKit's own may end when the signal handler
  // returns. The work posted by finish() releases them.
  GtkReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  // Settles a call whose handler let go of the reply, so the page's promise does not stay pending
  // and the two references are released.
  ~GtkReply() override {
    if (!answered_) {
      finish(false, "the command was dropped without an answer");
    }
  }
  void resolve(std::string json) override { finish(true, std::move(json)); }
  void reject(std::string message) override { finish(false, std::move(message)); }

 private:
  void finish(bool ok, std::string raw) {
    // WebKit reads these as UTF-8; an answer may quote anything.
    std::string text = page_text(raw);
    {
      std::lock_guard lock(mu_);
      // The first answer wins and later ones are dropped. This also keeps the references from
      // being released twice.
      if (answered_) return;
      answered_ = true;
    }
    // Copied to locals so that the posted work does not touch this, which may be gone by the time
    // it runs.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* ctx = ctx_;
    post_to_loop([reply, ctx, ok, text = std::move(text)] {
      if (ok) {
        JSCValue* v = jsc_value_new_from_json(ctx, text.c_str());
        // Text that does not parse as JSON reaches the page as null, so the call still gets an
        // answer.
        if (v == nullptr) v = jsc_value_new_null(ctx);
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }

  std::mutex mu_;
  bool answered_ = false;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

class GtkShellImpl;

// One window's state, also passed as the data pointer of its signal handlers. The map holds it by
// unique_ptr, so its address stays fixed, and it must outlive the widgets that point to it.
struct WindowRec {
  GtkShellImpl* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool open = true;
};

// The window map has no lock, so methods that read it directly belong on the loop thread;
// evaluate, post and quit only queue work there.
class GtkShellImpl : public GtkShell {
 public:
  GtkShellImpl() {
    context_ = webkit_web_context_new();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }

  ~GtkShellImpl() override {
    // Widgets go first, while the records their signals point to still exist. gtk_widget_destroy
    // sends no delete-event, so the closed callback does not run for windows torn down here.
    for (auto& [label, w] : windows_) {
      if (w->window != nullptr) gtk_widget_destroy(w->window);
      if (w->ucm != nullptr) g_object_unref(w->ucm);
    }
    windows_.clear();
    g_object_unref(context_);
  }

  void register_scheme(const std::string& scheme, SchemeHandler handler) override {
    auto* h = new SchemeHandler(std::move(handler));
    schemes_.emplace_back(h);
    // WebKit gets the shell as callback data, not the handler; on_scheme then finds the handler by
    // scheme name.
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShellImpl::on_scheme, this, nullptr);
    scheme_handlers_[scheme] = h;
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
    // Pages from the scheme count as a secure context, and the next call lets other origins
    // request it under the usual CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  }

  void set_message_handler(const std::string& name, MessageHandler handler) override {
    message_name_ = name;
    message_handler_ = std::move(handler);
  }

  void add_document_start_script(std::string source) override { scripts_.push_back(std::move(source)); }

  bool create_window(const WindowSpec& spec) override {
    // A closed window keeps its entry, so its label stays taken for the life of the shell.
    if (windows_.contains(spec.label)) return false;
    auto rec = std::make_unique<WindowRec>();
    rec->shell = this;
    rec->label = spec.label;
    rec->ucm = webkit_user_content_manager_new();
    for (const auto& s : scripts_) {
      // Injected before the page's own scripts run, and into the top frame only, so embedded
      // frames do not get it.
      WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(rec->ucm, us);
      webkit_user_script_unref(us);
    }
    if (message_handler_) {
      webkit_user_content_manager_register_script_message_handler_with_reply(rec->ucm, message_name_.c_str(),
                                                                             nullptr);
      // The signal's detail is the handler name, so only messages posted to that name reach
      // on_message.
      std::string signal = "script-message-with-reply-received::" + message_name_;
      g_signal_connect(rec->ucm, signal.c_str(), G_CALLBACK(&GtkShellImpl::on_message), rec.get());
    }

    rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(rec->window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(rec->window), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(rec->window), spec.resizable);
    // The window's own background too: the view alone leaves ~400 ms of grey.
    GtkCssProvider* css = gtk_css_provider_new();
    // CSS takes colour channels as 0 to 255 but alpha as 0 to 1, so an alpha of 51 is written as
    // 0.2.
    std::string css_text = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", spec.background.r,
                                       spec.background.g, spec.background.b, spec.background.a / 255.0);
    gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(rec->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The icon is used only when its size matches exactly: a 32-pixel icon needs 32 * 32 * 4 =
    // 4096 bytes. A mismatch leaves the window without one, because the pixbuf would otherwise
    // read past the data.
    if (!spec.icon_rgba.empty() && spec.icon_size > 0 &&
        spec.icon_rgba.size() == static_cast<size_t>(spec.icon_size) * spec.icon_size * 4) {
      // g_bytes_new copies the pixels, so the icon does not depend on spec after this call.
      GBytes* bytes = g_bytes_new(spec.icon_rgba.data(), spec.icon_rgba.size());
      GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_size,
                                                spec.icon_size, spec.icon_size * 4);
      gtk_window_set_icon(GTK_WINDOW(rec->window), pb);
      g_object_unref(pb);
      g_bytes_unref(bytes);
    }

    // Both properties can be set only at construction, hence g_object_new; setting them later is
    // not possible.
    rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             rec->ucm, nullptr));
    GdkRGBA bg{spec.background.r / 255.0, spec.background.g / 255.0, spec.background.b / 255.0,
               spec.background.a / 255.0};
    webkit_web_view_set_background_color(rec->view, &bg);
    gtk_container_add(GTK_CONTAINER(rec->window), GTK_WIDGET(rec->view));
    g_signal_connect(rec->window, "delete-event", G_CALLBACK(&GtkShellImpl::on_delete), rec.get());
    gtk_widget_show_all(rec->window);
    if (!spec.url.empty()) webkit_web_view_load_uri(rec->view, spec.url.c_str());
    // Moving the unique_ptr leaves the record where it is, so the pointers given to the signals
    // above stay valid.
    windows_.emplace(spec.label, std::move(rec));
    return true;
  }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) {
      if (w->open) out.push_back(label);
    }
    return out;
  }

  std::optional<WindowInfo> window_info(const std::string& label) const override {
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second->open) return std::nullopt;
    WindowInfo info;
    info.title = gtk_window_get_title(GTK_WINDOW(it->second->window));
    gtk_window_get_size(GTK_WINDOW(it->second->window), &info.width, &info.height);
    info.visible = gtk_widget_get_visible(it->second->window);
    return info;
  }

  void load_url(const std::string& label, const std::string& url) override {
    if (auto* w = find(label)) webkit_web_view_load_uri(w->view, url.c_str());
  }

  // An empty label means every open window. Windows are looked up when the posted work runs, so
  // one closed in the meantime is skipped. Results and script errors are not reported;
  // evaluate_with_result is for those.
  void evaluate(const std::string& label, std::string raw) override {
    post_to_loop([this, label, script = page_text(raw)] {
      for (auto& [l, w] : windows_) {
        if (!w->open || (!label.empty() && l != label)) continue;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

  // The script is the body of an async function, so it must use return to give a value and may
  // await promises. An unknown or closed window calls done before this returns; otherwise done
  // runs later from the loop.
  void evaluate_with_result(const std::string& label, std::string script,
                            std::function<void(bool, std::string)> done) override {
    WindowRec* w = find(label);
    if (w == nullptr) {
      done(false, "no such window");
      return;
    }
    auto* cb = new std::function<void(bool, std::string)>(std::move(done));
    script = page_text(script);
    webkit_web_view_call_async_javascript_function(
        w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          // Takes back the callback allocated above, so each return path frees it.
          std::unique_ptr<std::function<void(bool, std::string)>> fn(
              static_cast<std::function<void(bool, std::string)>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          // Null when the script threw or its promise was rejected; the error then carries the
          // message.
          if (v == nullptr) {
            std::string msg = err != nullptr ? err->message : "evaluation failed";
            if (err != nullptr) g_error_free(err);
            (*fn)(false, msg);
            return;
          }
          // Stays "null" for undefined and for values that have no JSON form, so a successful
          // result is always JSON text.
          std::string out = "null";
          if (!jsc_value_is_undefined(v)) {
            char* json = jsc_value_to_json(v, 0);
            if (json != nullptr) {
              out = json;
              g_free(json);
            }
          }
          g_object_unref(v);
          (*fn)(true, out);
        },
        cb);
  }

  void request_close(const std::string& label) override {
    // Goes through delete-event, so on_delete handles it just like the user closing the window.
    if (WindowRec* w = find(label)) gtk_window_close(GTK_WINDOW(w->window));
  }

  // Has WebKit render the view's visible area and writes the file from a later callback, so done
  // reports both snapshot and write failures. capture_png instead reads the window's pixels at
  // once.
  void capture_page_png(const std::string& label, const std::string& path, std::function<void(bool)> done) override {
    WindowRec* w = find(label);
    if (w == nullptr) {
      done(false);
      return;
    }
    struct Job {
      std::string path;
      std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          // Owns the job from here on, freeing it after done has run.
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* err = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (err != nullptr) g_error_free(err);
          bool ok = surface != nullptr && cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
          if (surface != nullptr) cairo_surface_destroy(surface);
          job->done(ok);
        },
        new Job{path, std::move(done)});
  }

  bool capture_png(const std::string& label, const std::string& path) override {
    GdkPixbuf* pb = grab(label);
    if (pb == nullptr) return false;
    bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return ok;
  }

  std::optional<Rgba> pixel(const std::string& label, int x, int y) override {
    WindowRec* w = find(label);
    if (w == nullptr) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(w->window);
    // There is no GDK window until the widget is realized.
    if (gw == nullptr) return std::nullopt;
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, x, y, 1, 1);
    if (pb == nullptr) return std::nullopt;
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    // The first three bytes are red, green and blue with or without an alpha channel; alpha is
    // reported as opaque.
    Rgba out{px[0], px[1], px[2], 255};
    g_object_unref(pb);
    return out;
  }

  void post(std::function<void()> fn) override { post_to_loop(std::move(fn)); }

  void on_window_closed(std::function<void(const std::string&)> fn) override { closed_ = std::move(fn); }

  void run() override {
    // If all windows were closed before the loop began, on_delete had no loop to stop, and
    // gtk_main would wait with nothing left to end it. A shell that never had a window still
    // enters the loop.
    if (window_labels().empty() && windows_.size() > 0) return;
    gtk_main();
  }

  void quit() override {
    // Being queued, a quit requested before run() takes effect once the loop starts. The level
    // check avoids calling gtk_main_quit with no loop running.
    post_to_loop([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  // Treats a closed window as missing, so callers never act on a hidden one.
  WindowRec* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() || !it->second->open ? nullptr : it->second.get();
  }

  GdkPixbuf* grab(const std::string& label) {
    WindowRec* w = find(label);
    if (w == nullptr) return nullptr;
    GdkWindow* gw = gtk_widget_get_window(w->window);
    if (gw == nullptr) return nullptr;
    return gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
  }

  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, w] : windows_) {
      if (w->view == view) return label;
    }
    return {};
  }

  // Answers the request before returning, so a slow handler holds up the whole loop.
  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    req.path = path != nullptr ? path : "";
    const char* scheme = webkit_uri_scheme_request_get_scheme(request);
    if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(request)) req.window_label = self->label_of(v);
    if (GUri* u = g_uri_parse(req.uri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      const char* host = g_uri_get_host(u);
      req.origin = fmt::format("{}://{}", scheme, host != nullptr ? host : "");
      g_uri_unref(u);
    } else {
      req.origin = fmt::format("{}://", scheme);
    }
    auto it = self->scheme_handlers_.find(scheme);
    SchemeResponse resp;
    if (it == self->scheme_handlers_.end()) {
      resp.status = 404;
      resp.reason = "Not Found";
      resp.content_type = "text/plain";
    } else {
      resp = (*it->second)(req);
    }
    // Copies the body, since WebKit may read the stream after resp is gone.
    GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp.status), resp.reason.c_str());
    if (!resp.content_type.empty()) webkit_uri_scheme_response_set_content_type(r, resp.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // WebKit reads the type from the header set as well.
    if (!resp.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", resp.content_type.c_str());
    // Append, unlike replace, keeps repeated names, so a handler can send the same header more
    // than once.
    for (const auto& [k, v] : resp.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, r);
    // These drop only the local references; WebKit holds its own for as long as it needs the
    // response.
    g_object_unref(r);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    char* json = jsc_value_to_json(value, 0);
    // A value with no JSON form, such as undefined, reaches the handler as "null".
    std::string body = json != nullptr ? json : "null";
    g_free(json);
    // Shared so the handler can keep it and answer later from another thread; when the last copy
    // goes unanswered, the page gets an error.
    auto r = std::make_shared<GtkReply>(reply, jsc_value_get_context(value));
    w->shell->message_handler_(w->label, std::move(body), std::move(r));
    return TRUE;  // answered later, through the reply's own reference
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    GtkShellImpl* self = w->shell;
    // Runs while the window still counts as open, so the callback can read its title and size
    // through window_info.
    if (self->closed_) self->closed_(w->label);
    w->open = false;
    gtk_widget_hide(w->window);
    // Only the last open window stops the loop; the level check covers a close that happens
    // outside gtk_main.
    if (self->window_labels().empty() && gtk_main_level() > 0) gtk_main_quit();
    return TRUE;  // destroyed with the shell, after the loop
  }

  WebKitWebContext* context_ = nullptr;
  // Owns the handlers; scheme_handlers_ below only points into it.
  std::vector<std::unique_ptr<SchemeHandler>> schemes_;
  std::map<std::string, SchemeHandler*> scheme_handlers_;
  std::string message_name_;
  MessageHandler message_handler_;
  std::vector<std::string> scripts_;
  std::map<std::string, std::unique_ptr<WindowRec>> windows_;
  std::function<void(const std::string&)> closed_;
};

}  // namespace

std::unique_ptr<GtkShell> make_gtk_shell(std::string* error) {
  // GTK has to be initialized before the shell creates anything. Unlike gtk_init, this returns
  // false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error != nullptr) *error = "cannot open a display";
    return nullptr;
  }
  return std::make_unique<GtkShellImpl>();
}

}  // namespace qv::webview
