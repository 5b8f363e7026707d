// Texts handed to the page's engine.

#include <gtest/gtest.h>

#include "platform/webview/webview.h"

namespace qv::webview {
namespace {

TEST(PageText, WellFormedUtf8StaysAndEveryOtherByteBecomesAReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFF", r},
      {"x\xC3", "x" + r},                            // cut short at the end
      {"\xC3\x28", r + "("},                         // no continuation byte
      {"\xC0\xAF", r + r},                           // overlong
      {"\xE0\x80\xAF", r + r + r},                   // overlong
      {"\xED\xA0\x80", r + r + r},                   // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},           // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r},   // five bytes
      {"\x80ok", r + "ok"},                          // a lone continuation byte
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // the last code points
  };
  for (const auto& row : rows) EXPECT_EQ(page_text(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace qv::webview
