/*
 * Has GIO launch a URI's default handler and returns only success or failure, dropping the error's
 * text.
 */
#include "platform/webview/system.h"

#include <gio/gio.h>

namespace qv::webview {

bool launch_default_for_uri(const std::string& uri) {
  GError* err = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err);
  if (err != nullptr) g_error_free(err);
  return ok;
}

}  // namespace qv::webview
