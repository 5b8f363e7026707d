#include "tools/log/redact.h"

#include <re2/re2.h>

#include <cstdint>

namespace qv::log {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `pos`; `len` receives the bytes it spans (the
// maximal invalid subpart when it is not valid, at least 1).
char32_t decode_at(std::string_view s, size_t pos, size_t& len) noexcept {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = b(pos);
  len = 1;
  if (lead < 0x80) return lead;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return kInvalid;
    const uint8_t c = b(pos + i);
    if (c < lo || c > hi) return kInvalid;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
    len = i + 1;
  }
  return cp;
}

// Never destroyed: tasks still running at exit may log.
const RE2& address_re() {
  static const RE2& re = *new RE2(R"((?:\p{Nd}{1,3}\.){3}\p{Nd}{1,3})");
  return re;
}

// Word characters of a Unicode-aware engine: alphabetic, marks, decimal
// digits, connector punctuation and the joiners (the alphabetic symbols
// outside the letter categories are the enclosed and squared Latin letters).
const RE2& word_re() {
  static const RE2& re = *new RE2(
      R"([\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189}])");
  return re;
}

bool is_word_at(std::string_view s, size_t pos, size_t len) {
  return RE2::FullMatch(s.substr(pos, len), word_re());
}

bool boundary_before(std::string_view s, size_t start) {
  if (start == 0) return true;
  size_t lead = start - 1;
  while (lead > 0 && start - lead < 4 && (static_cast<uint8_t>(s[lead]) & 0xC0) == 0x80) --lead;
  size_t len;
  if (decode_at(s, lead, len) == kInvalid || lead + len != start) return true;
  return !is_word_at(s, lead, len);
}

bool boundary_after(std::string_view s, size_t end) {
  if (end == s.size()) return true;
  size_t len;
  if (decode_at(s, end, len) == kInvalid) return true;
  return !is_word_at(s, end, len);
}

}  // namespace

RedactedText redact_ipv4(std::string_view text) {
  const RE2& re = address_re();
  std::string out;
  size_t copied = 0, pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    const size_t end = start + m.size();
    // Every other match starting here is shorter and ends before a digit, so
    // a failed boundary rules out this start altogether.
    if (boundary_before(text, start) && boundary_after(text, end)) {
      out.append(text.substr(copied, start - copied));
      out.append(kRedacted);
      copied = pos = end;
    } else {
      size_t len;
      decode_at(text, start, len);
      pos = start + len;
    }
  }
  if (copied == 0) return RedactedText(text);
  out.append(text.substr(copied));
  return RedactedText(std::move(out));
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (size_t pos = 0, len; pos < bytes.size(); pos += len) {
    if (decode_at(bytes, pos, len) == kInvalid) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t pos = 0, len; pos < bytes.size(); pos += len) {
    if (decode_at(bytes, pos, len) == kInvalid) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(pos, len));
    }
  }
  return out;
}

}  // namespace qv::log
