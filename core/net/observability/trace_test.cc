/*
 * Checks destination tags against fixed values, the label tables, the setters on a live table, and
 * the summary of a closing stream. The tag tests supply their own key and time where they compare
 * exact values. The table tests share a fixture with one record under id 7; the summary tests take
 * a copy of it, set the stamps and counters they need, and pass it to report_stream_trace.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/net/observability/trace.h"

namespace qv::net {
namespace {

// The string is static so that the returned span stays valid after the call.
std::span<const uint8_t> key() {
  static const std::string k = "test-secret";
  return {reinterpret_cast<const uint8_t*>(k.data()), k.size()};
}

// The moment is 22:13:20 UTC, so adding 86'400'000 ms lands in day 19676.
constexpr uint64_t kDay19675 = 1'700'000'000'000;  // 2023-11-14, day 19675

// The first four rows share one tag because they normalise to the same host and day.
TEST(NameTagTest, KnownTagsAndNormalisation) {
  struct Case {
    std::string_view dest;
    uint64_t unix_ms;
    std::string_view tag;
  } cases[] = {
      {"example.com", kDay19675, "5e6fd6681636"},
      {"Example.COM:443", kDay19675, "5e6fd6681636"},   // port dropped, lower-cased
      {"example.com:", kDay19675, "5e6fd6681636"},      // empty port counts as digits
      {"[example.com]", kDay19675, "5e6fd6681636"},     // brackets stripped
      {"example.com", kDay19675 + 86'400'000, "7da995c57c78"},  // next day
      {"[::1]:443", kDay19675, "9cb7340ae976"},         // not split: only the leading bracket goes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_name_tag_with(c.dest, key(), c.unix_ms), c.tag) << c.dest;
  }
  // This form uses the node's own secret and the current time, so only the length and the equality
  // of two spellings can be checked.
  EXPECT_EQ(make_name_tag("a.example").size(), 12u);
  EXPECT_EQ(make_name_tag("a.example"), make_name_tag("A.EXAMPLE:80"));
}

TEST(TraceLabelsTest, Tables) {
  EXPECT_EQ(family_label(0), "v4");
  EXPECT_EQ(family_label(2), "name");
  EXPECT_EQ(route_label(5), "relay");
  EXPECT_EQ(route_label(3), "failover");
  EXPECT_EQ(dial_error_label(0), "net_unreachable");
  EXPECT_EQ(dial_error_label(7), "other");
  EXPECT_EQ(dial_error_label(kNoDialError), "-");
  EXPECT_EQ(proto_label(true), "udp");
}

class TraceTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceRecord r;
    r.started = std::chrono::steady_clock::now();
    r.family = 1;
    r.counters = std::make_shared<StreamCounters>();
    r.credit = std::make_shared<CreditRecord>();
    traces.insert(7, std::move(r));
  }
  // Returns a copy: edits to its plain fields do not reach the table, but counters and credit are
  // shared pointers and still refer to the table's objects.
  TraceRecord record() { return *traces.get(7); }
  TraceTable traces;
};

TEST_F(TraceTableTest, SettersKeepFirstTextsAndSaturate) {
  set_stream_close_reason(traces, 7, "dial_failed");
  set_stream_close_reason(traces, 7, "ok");
  set_stream_end(traces, 7, "dest_fin");
  set_stream_end(traces, 7, "legs_down");
  set_stream_route(traces, 7, 2);
  // More calls than a byte can count; a wrapping counter would end at 44.
  for (int i = 0; i < 300; ++i) count_stream_attempt(traces, 7);
  record_egress_dial_failure(traces, 7, DialErrorKind::Timeout);
  set_stream_name_tag(traces, 7, "abc");
  // The newer tag replaces the older one, unlike the outcome and end texts above.
  set_stream_name_tag(traces, 7, "def");
  // Unknown ids are ignored.
  set_stream_close_reason(traces, 9, "rejected");
  count_stream_attempt(traces, 9);
  // The setters must not create a record for an id they do not find.
  EXPECT_FALSE(traces.contains(9));

  EXPECT_EQ(stream_trace_family(traces, 7), 1);
  EXPECT_EQ(stream_trace_family(traces, 9), kNoTraceFamily);
  EXPECT_EQ(family_display(stream_trace_family(traces, 9)), "unknown");
  EXPECT_EQ(family_display(1), "v6");

  auto r = record();
  EXPECT_EQ(r.outcome, "dial_failed");
  EXPECT_EQ(r.end, "dest_fin");
  EXPECT_EQ(r.route, 2);
  EXPECT_EQ(r.attempts, 255);
  EXPECT_EQ(r.dial_error, 3);
  EXPECT_EQ(r.name_tag, "def");
}

TEST_F(TraceTableTest, SummaryDefaultsToClosedAtInfo) {
  auto r = record();
  r.credit->created_ms = 1000;
  r.credit->first_send_ms = 1250;
  r.credit->sent = 10;
  r.credit->udp_sent = 5;
  r.counters->delivered_bytes = 40;
  auto s = report_stream_trace("sess", 7, r, 3);
  EXPECT_EQ(s.outcome, "closed");
  EXPECT_EQ(s.level, log::Level::Info);
  EXPECT_EQ(s.end, "-");
  EXPECT_EQ(s.dial, "-");
  EXPECT_EQ(s.family, "v6");
  EXPECT_EQ(s.route, "pending");
  EXPECT_EQ(s.first_byte_ms, 250);
  // No first delivery was stamped, so the value stays at -1.
  EXPECT_EQ(s.first_up_ms, -1);
  EXPECT_EQ(s.leg, 3);
  EXPECT_EQ(s.up_bytes, 40u);
  EXPECT_EQ(s.down_bytes, 15u);
}

// Of the two outcomes, "ok" logs at Info like the default "closed", while the failure raises the
// level to Warn.
TEST_F(TraceTableTest, SummaryWarnsForFailedOutcomes) {
  for (std::string_view outcome : {"ok", "dial_failed"}) {
    auto r = record();
    r.outcome = outcome;
    // A first delivery stamped before creation saturates at 0.
    r.credit->created_ms = 500;
    r.credit->first_delivery_ms = 100;
    auto s = report_stream_trace("sess", 7, r, std::nullopt);
    EXPECT_EQ(s.level, outcome == "ok" ? log::Level::Info : log::Level::Warn);
    EXPECT_EQ(s.name_tag, "-");
    // The delivery did happen, so this is 0 and not the -1 of a missing stamp.
    EXPECT_EQ(s.first_up_ms, 0);
    EXPECT_EQ(s.leg, -1);
  }
}

}  // namespace
}  // namespace qv::net
