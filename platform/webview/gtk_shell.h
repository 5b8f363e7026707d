#pragma once
// The window layer on GTK 3 and WebKitGTK 4.1.

#include <functional>
#include <memory>
#include <string>

#include "platform/webview/webview.h"

namespace qv::webview {

class GtkShell : public Shell {
 public:
  // Runs `body` as the body of an async function in the window (so it may
  // await, and says "return" for a result) and hands the result as JSON text
  // (or the error as text, with ok false) to `done` on the loop thread.
  virtual void evaluate_with_result(const std::string& label, std::string script,
                                    std::function<void(bool ok, std::string result)> done) = 0;
  // Closes the window as its close button does.
  virtual void request_close(const std::string& label) = 0;
  // Writes what the window shows now (frame included, as the X server has it)
  // as a PNG file. Loop thread only.
  virtual bool capture_png(const std::string& label, const std::string& path) = 0;
  // Writes what the page renders (its visible part) as a PNG file; `done`
  // runs on the loop thread.
  virtual void capture_page_png(const std::string& label, const std::string& path, std::function<void(bool)> done) = 0;
  // The colour of one pixel of the window's client area, as the X server has it.
  virtual std::optional<Rgba> pixel(const std::string& label, int x, int y) = 0;
};

// nullptr (with the reason in *error) when GTK cannot start, e.g. no display.
std::unique_ptr<GtkShell> make_gtk_shell(std::string* error);

}  // namespace qv::webview
