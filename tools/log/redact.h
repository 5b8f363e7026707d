#pragma once
// IPv4 redaction of log lines, and the UTF-8 checks the redacting writers
// need.

#include <string>
#include <string_view>
#include <variant>

namespace qv::log {

// The redaction pattern as written for a Unicode-aware engine. RE2 knows only
// ASCII \d and \b, so redact_ipv4 compiles \p{Nd} in place of \d and checks
// the Unicode word boundaries around each match itself.
inline constexpr std::string_view kRedactionPattern = R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)";
inline constexpr std::string_view kRedacted = "[redacted]";

// Either the caller's text, untouched and uncopied, or a new string.
class RedactedText {
 public:
  explicit RedactedText(std::string_view borrowed) : text_(borrowed) {}
  explicit RedactedText(std::string owned) : text_(std::move(owned)) {}
  std::string_view view() const {
    return std::visit([](const auto& t) { return std::string_view(t); }, text_);
  }
  bool borrowed() const { return std::holds_alternative<std::string_view>(text_); }

 private:
  std::variant<std::string_view, std::string> text_;
};

// Replaces every dotted IPv4-like run (four groups of one to three decimal
// digits between word boundaries) by "[redacted]", left to right.
RedactedText redact_ipv4(std::string_view text);

bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes bytes as UTF-8, each maximal invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qv::log
