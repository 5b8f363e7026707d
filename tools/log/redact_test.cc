/*
 * Checks the redaction and UTF-8 helpers with tables of input and expected output, then the path
 * that joins them in write_redacted_to. The tables hold the edges: word boundaries, non-ASCII
 * digits, and truncated or overlong sequences. One test runs the published pattern text directly
 * through RE2 to show where its result differs from redact_ipv4.
 */
#include "tools/log/redact.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "tools/log/writers.h"

namespace qv::log {
namespace {

TEST(Redact, ReplacesDottedQuadsBetweenWordBoundaries) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"connect 10.1.2.3:443 failed", "connect [redacted]:443 failed"},
      {"999.999.999.999", "[redacted]"},
      {"version 1.2.3.4", "version [redacted]"},
      {"1.2.3.4 and 5.6.7.8", "[redacted] and [redacted]"},
      {"a1.2.3.4", "a1.2.3.4"},
      {"1234.5.6.7", "1234.5.6.7"},
      {"1234.5.6.7.8", "1234.[redacted]"},
      {"1.2.3.4.5", "[redacted].5"},
      {"1.2.3.4567", "1.2.3.4567"},
      {"1.2.3.4_x", "1.2.3.4_x"},
      {"1.2.3", "1.2.3"},
      {"::ffff:10.0.0.1", "::ffff:[redacted]"},
      {"2001:db8::1 fd00::2", "2001:db8::1 fd00::2"},
      {R"({"peer":"192.168.1.1"})", R"({"peer":"[redacted]"})"},
      // Word boundaries and digits are Unicode-aware.
      {"é1.2.3.4", "é1.2.3.4"},
      {"1.2.3.4é", "1.2.3.4é"},
      {"«1.2.3.4»", "«[redacted]»"},
      {"\u0661\u0662\u0663.\u0664.\u0665.\u0666", "[redacted]"},
      {"$1", "$1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_ipv4(in).view(), want) << in;
}

TEST(Redact, NothingToRedactBorrowsTheInput) {
  const std::string_view in = "no address here, only 1.2.3 and a1.2.3.4";
  const RedactedText out = redact_ipv4(in);
  EXPECT_TRUE(out.borrowed());
  EXPECT_EQ(out.view().data(), in.data());
  EXPECT_FALSE(redact_ipv4("at 1.2.3.4").borrowed());
}

// RE2's own \b and \d are ASCII-only, which is why redact_ipv4 does not use
// the pattern text as it stands.
TEST(Redact, Re2AsciiClassesWouldMissUnicodeBoundaries) {
  const RE2 literal{std::string(kRedactionPattern)};
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(kRedactionPattern.size(), 27u);
  // RE2's \b sees the bytes of "é" as non-word characters, so it finds a boundary before the 1.
  EXPECT_TRUE(RE2::PartialMatch("é1.2.3.4", literal));
  EXPECT_EQ(redact_ipv4("é1.2.3.4").view(), "é1.2.3.4");
}

TEST(Utf8, ValidityAndLossyDecoding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xC3", "\uFFFD"},                   // truncated
      {"\xE2\x82" "x", "\uFFFDx"},          // maximal subpart, one replacement
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte
      {"\xC0\xAF", "\uFFFD\uFFFD"},          // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // Valid input comes back unchanged, so comparing input with output also gives the expected
  // validity.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utf8_lossy(in), want);
    EXPECT_EQ(is_valid_utf8(in), in == want);
  }
}

TEST(RedactingWriter, InvalidUtf8IsDecodedLossilyAndStillRedacted) {
  std::string got;
  // The sink must copy, because the view may point into a buffer local to write_redacted_to.
  const LineWriter sink = [&](std::string_view s) { got.assign(s); };
  write_redacted_to("peer \xFF 10.0.0.7 gone\n", sink);
  EXPECT_EQ(got, "peer \uFFFD [redacted] gone\n");
  write_redacted_to("ok 10.0.0.7\n", sink);
  EXPECT_EQ(got, "ok [redacted]\n");
  write_redacted_to("nothing\n", sink);
  EXPECT_EQ(got, "nothing\n");
}

}  // namespace
}  // namespace qv::log
