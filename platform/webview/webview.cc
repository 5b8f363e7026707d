#include "platform/webview/webview.h"

#include <fmt/format.h>

namespace qv::webview {

std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;  // never closes a script element
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  // U+2028/U+2029 are line ends inside older JS string literals.
  for (size_t pos; (pos = out.find("\xE2\x80\xA8")) != std::string::npos;) out.replace(pos, 3, "\\u2028");
  for (size_t pos; (pos = out.find("\xE2\x80\xA9")) != std::string::npos;) out.replace(pos, 3, "\\u2029");
  out += '"';
  return out;
}

}  // namespace qv::webview
