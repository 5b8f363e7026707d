#pragma once
// Desktop services of the GTK platform.

#include <string>

namespace qv::webview {

// Opens the URI with the user's default handler (browser, mail, telephony).
bool launch_default_for_uri(const std::string& uri);

}  // namespace qv::webview
