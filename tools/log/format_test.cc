/*
 * Pins the exact text the formatters produce for timestamps, single JSON values and whole lines.
 * The cases hand one fixed time and hand-built events and spans straight to the formatting
 * functions, so no pipeline, filter, clock or thread state takes part. JSON lines are compared
 * whole, which also fixes key order, commas and the final line feed; the coloured line is only
 * searched for its parts.
 */
#include "tools/log/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::log {
namespace {

constexpr int64_t kAt = 1797182405123456;  // 2026-12-13T17:20:05.123456Z

TEST(Format, Timestamps) {
  EXPECT_EQ(format_timestamp(kAt), "2026-12-13T17:20:05.123456Z");
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00.000000Z");
  // One second plus 5 microseconds: the fraction has to be zero-padded to six digits.
  EXPECT_EQ(format_timestamp(1'000'005), "1970-01-01T00:00:01.000005Z");
}

TEST(Format, JsonValues) {
  const std::pair<FieldValue, std::string_view> cases[] = {
      {true, "true"},
      {int64_t{-3}, "-3"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.5, "1.5"},
      {2.0, "2.0"},
      {1e21, "1e21"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::string("a\"b\\c\n\t\x01/é"), R"("a\"b\\c\n\t\u0001/é")"},
  };
  for (const auto& [value, want] : cases) {
    std::string out;
    append_json_value(out, value);
    EXPECT_EQ(out, want);
  }
}

TEST(Format, JsonLineStandardOutputForm) {
  const Field fields[] = {{"stream_id", 7u}, {"delta", -3}, {"ok", true}, {"rtt", 1.5}, {"reason", "peer \"gone\""}};
  const EventView ev{Level::Warn, "quillvane_tunnel", "🏁 closed", fields};
  EXPECT_EQ(format_json_line(ev, {}, JsonForm::Stdout, kAt),
            R"({"timestamp":"2026-12-13T17:20:05.123456Z","level":"WARN","fields":{"message":"🏁 closed",)"
            R"("stream_id":7,"delta":-3,"ok":true,"rtt":1.5,"reason":"peer \"gone\""},"target":"quillvane_tunnel"})"
            "\n");
}

TEST(Format, JsonLineWithSpansAndFileForm) {
  SpanRecord outer{"session", R"("generation":2,"remote":"x")", ""};
  // Without fields the span object holds just its name, with no comma in front.
  SpanRecord inner{"flow", "", ""};
  const SpanRecord* spans[] = {&outer, &inner};
  const Field fields[] = {{"bytes", 10}};
  const EventView ev{Level::Error, "quillvane_client::flow", "upload failed", fields};
  EXPECT_EQ(format_json_line(ev, spans, JsonForm::Stdout, kAt),
            R"({"timestamp":"2026-12-13T17:20:05.123456Z","level":"ERROR","fields":{"message":"upload failed",)"
            R"("bytes":10},"target":"quillvane_client::flow","span":{"name":"flow"},)"
            R"("spans":[{"generation":2,"remote":"x","name":"session"},{"name":"flow"}]})"
            "\n");
  // Same event and spans; only the "fields" wrapper disappears, so message and bytes sit beside
  // level.
  EXPECT_EQ(format_json_line(ev, spans, JsonForm::File, kAt),
            R"({"timestamp":"2026-12-13T17:20:05.123456Z","level":"ERROR","message":"upload failed",)"
            R"("bytes":10,"target":"quillvane_client::flow","span":{"name":"flow"},)"
            R"("spans":[{"generation":2,"remote":"x","name":"session"},{"name":"flow"}]})"
            "\n");
}

TEST(Format, TextLineCarriesTheListedItems) {
  SpanRecord span{"flow", "", "id=4"};
  const SpanRecord* spans[] = {&span};
  const Field fields[] = {{"peer", "10.0.0.1"}, {"n", 3}};
  const EventView ev{Level::Info, "quillvane_tunnel", "opened", fields, 42};
  const std::string line = format_text_line(ev, spans, kAt);
  for (std::string_view part : {"2026-12-13T17:20:05.123456Z", "\x1b[32m INFO\x1b[0m", "flow\x1b[0m{id=4}",
                                "quillvane_tunnel", "42:", "opened", "peer", "\"10.0.0.1\"", "n\x1b[0m\x1b[2m=\x1b[0m3"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  EXPECT_EQ(line.back(), '\n');
}

}  // namespace
}  // namespace qv::log
