#pragma once
// Text helpers for settings, profile values and hex that people type by hand.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Length of the Unicode White_Space character that `s` starts with (UTF-8),
// 0 when it starts with anything else.
inline size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  const uint32_t cp = (uint32_t{c} << 16) | (uint32_t{b(1)} << 8) | b(2);
  if (cp == 0xE19A80) return 3;                       // U+1680
  if (cp >= 0xE28080 && cp <= 0xE2808A) return 3;     // U+2000..U+200A
  if (cp == 0xE280A8 || cp == 0xE280A9) return 3;     // U+2028, U+2029
  if (cp == 0xE280AF || cp == 0xE2819F) return 3;     // U+202F, U+205F
  if (cp == 0xE38080) return 3;                       // U+3000
  return 0;
}

// Length of the Unicode White_Space character that `s` ends with.
inline size_t trailing_space_len(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto lead = static_cast<uint8_t>(s[s.size() - n]);
    if (n < 3 && (lead & 0xC0) == 0x80) continue;  // inside a sequence: look further back
    return leading_space_len(s.substr(s.size() - n)) == n ? n : 0;
  }
  return 0;
}

// Value of one hex digit (either case), -1 for anything else.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` without Unicode white space on either end.
inline std::string_view trim_whitespace(std::string_view s) {
  while (size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

// How quoted() writes other control characters: JSON's \u00XX, or the debug
// form's \u{X}, which also escapes DEL.
enum class QuoteStyle { Json, Debug };

// `s` in double quotes, with quotes, backslashes and control characters
// escaped; other bytes (UTF-8 included) pass as they are.
inline std::string quoted(std::string_view s, QuoteStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (style == QuoteStyle::Json && c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else if (style == QuoteStyle::Debug && (c < 0x20 || c == 0x7f)) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qv
