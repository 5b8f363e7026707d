#include "base/text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(TrimWhitespace, UnicodeSpaceOnBothEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {" \t\r\n\v\f771 \n", "771"},
      {"\u00a0771\u00a0", "771"},
      {"\u3000key_share\u3000", "key_share"},
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085x\u0085", "x"},
      {"a\u00a0b", "a\u00a0b"},  // inner space stays
      {"\u00a0", ""},
      {"", ""},
      // Not white space: U+200B (zero width space), U+00A1, U+3001, and a
      // lone continuation byte.
      {"\u200bx", "\u200bx"},
      {"x\u00a1", "x\u00a1"},
      {"x\u3001", "x\u3001"},
      {"x\xa0", "x\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv
