/*
 * Table-driven checks of trim_whitespace and quoted: each row holds an input and its expected
 * text, and the input is printed on failure.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The near misses sit beside accepted ranges: U+200B is E2 80 8B, one past the last accepted E2 80
// 8A. For "x\xa0" the backward scan skips A0, reaches x and strips nothing.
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

TEST(Quoted, EscapesInBothStyles) {
  using namespace std::string_view_literals;
  struct Case {
    // Views keep their length, so the row with an embedded NUL needs its sv suffix; without it the
    // input would end at "nul".
    std::string_view in, json, debug;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"", R"("")", R"("")"},
      {"say \"hi\" \\ ok", R"("say \"hi\" \\ ok")", R"("say \"hi\" \\ ok")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
      {"\x01\x1f"sv, R"("\u0001\u001f")", R"("\u{1}\u{1f}")"},
      {"nul\0end"sv, R"("nul\u0000end")", R"("nul\u{0}end")"},
      {"del\x7f", "\"del\x7f\"", R"("del\u{7f}")"},  // JSON leaves DEL as it is
      {"caf\u00e9 \u2028", "\"caf\u00e9 \u2028\"", "\"caf\u00e9 \u2028\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.in, QuoteStyle::Json), c.json) << c.in;
    EXPECT_EQ(quoted(c.in, QuoteStyle::Debug), c.debug) << c.in;
  }
}

}  // namespace
}  // namespace qv
