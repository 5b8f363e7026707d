/*
 * Maintains the trace record of each stream while it runs and turns it into metrics and a log line
 * when it closes. The setters change a record in place under its shard lock and do nothing when
 * the stream id has no record. report_stream_trace then works on a record handed to it: it derives
 * the timings from the credit stamps, replaces unset values with defaults, and returns the summary
 * it logged. Destination tags are computed separately from the table and stored through
 * set_stream_name_tag; they reach the log only for outcomes other than "closed" and "ok".
 */
#include "core/net/observability/trace.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/metrics.h"
#include "core/crypto/primitives.h"
#include "core/net/config/node_secret.h"

namespace qv::net {

std::string_view family_label(uint8_t family) {
  switch (family) {
    case 0: return "v4";
    case 1: return "v6";
    case 2: return "name";
    default: return "-";
  }
}

// Differs from family_label only for bytes above 2, including kNoTraceFamily, which print as
// "unknown" and not "-".
std::string_view family_display(uint8_t family) { return family <= 2 ? family_label(family) : "unknown"; }

uint8_t stream_trace_family(const TraceTable& traces, uint32_t stream_id) {
  return stream_registry_get(traces, stream_id, [](const TraceRecord& r) { return r.family; })
      .value_or(kNoTraceFamily);
}

// Indexed by the route byte. A new record holds 0 and so reads "pending"; bytes from 6 up give
// "-".
std::string_view route_label(uint8_t route) {
  static constexpr std::string_view kRoutes[] = {"pending", "local", "onion", "failover", "reverse", "relay"};
  return route < std::size(kRoutes) ? kRoutes[route] : "-";
}

// The entries follow the numeric values of DialErrorKind, so extend both together. kNoDialError
// (0xFF) lies past the table and gives "-".
std::string_view dial_error_label(uint8_t kind) {
  static constexpr std::string_view kKinds[] = {"net_unreachable", "host_unreachable", "refused", "timeout",
                                                "resolve",         "bind",             "blocked", "other"};
  return kind < std::size(kKinds) ? kKinds[kind] : "-";
}

// The latest route wins, unlike the outcome and end texts.
void set_stream_route(TraceTable& traces, uint32_t stream_id, uint8_t route) {
  traces.with(stream_id, [&](TraceRecord& r) { r.route = route; });
}

// The record keeps a view and not a copy, so the text must outlive it, as a string literal does.
// Keeping the first text preserves the original cause when later teardown steps report their own.
void set_stream_close_reason(TraceTable& traces, uint32_t stream_id, std::string_view static_text) {
  traces.with(stream_id, [&](TraceRecord& r) {
    if (!r.outcome) r.outcome = static_text;
  });
}

void set_stream_end(TraceTable& traces, uint32_t stream_id, std::string_view static_text) {
  traces.with(stream_id, [&](TraceRecord& r) {
    if (!r.end) r.end = static_text;
  });
}

void count_stream_attempt(TraceTable& traces, uint32_t stream_id) {
  traces.with(stream_id, [](TraceRecord& r) {
    // The counter is one byte wide, so without the limit the 256th attempt would wrap it to 0.
    if (r.attempts < 255) ++r.attempts;
  });
}

void record_egress_dial_failure(TraceTable& traces, uint32_t stream_id, DialErrorKind kind) {
  // The labels are copied out under the lock so that the metric is counted after it is released.
  // They stay empty for an unknown stream, and then nothing is counted.
  std::optional<std::pair<bool, uint8_t>> labels;
  traces.with(stream_id, [&](TraceRecord& r) {
    r.dial_error = static_cast<uint8_t>(kind);
    labels.emplace(r.is_udp, r.family);
  });
  if (labels) {
    metrics::counter("quillvane_egress_dial_fail_total", 1,
                     {{"proto", proto_label(labels->first)},
                      {"family", family_label(labels->second)},
                      {"kind", dial_error_label(static_cast<uint8_t>(kind))}});
  }
}

void set_stream_name_tag(TraceTable& traces, uint32_t stream_id, std::optional<std::string> tag) {
  std::optional<std::string> old;
  traces.with(stream_id, [&](TraceRecord& r) { old = std::exchange(r.name_tag, std::move(tag)); });
  // `old` (or the unused tag) is released here, outside the shard lock.
}

// Spellings of one host must give one tag, so the host is normalised before hashing.
// "Example.COM:443" at 1'700'000'000'000 ms becomes the message "19675:example.com".
std::string make_name_tag_with(std::string_view destination, std::span<const uint8_t> secret, uint64_t unix_ms) {
  std::string_view host = destination;
  if (auto split = split_host_port(destination)) {
    // Starts true, so an empty port, as in "example.com:", is dropped too. If the port has a
    // non-digit, the whole destination is kept as the host.
    bool digits = true;
    for (char c : split->second) digits = digits && c >= '0' && c <= '9';
    if (digits) host = split->first;
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string lower(host);
  // Only ASCII letters are folded, independent of the locale; other bytes are hashed as they are.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Whole UTC days since 1970. The tag of a host changes at midnight UTC, so log lines can be
  // matched by tag only within one day.
  const uint64_t day = unix_ms / 86'400'000;
  const std::string message = fmt::format("{}:{}", day, lower);
  const auto tag = crypto::hmac_sha256(secret, std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  std::string out;
  out.reserve(12);
  // The first 6 of the 32 digest bytes, at two hex digits each, make the 12 characters.
  for (size_t i = 0; i < 6; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", tag[i]);
  return out;
}

// Needs the wall clock, since a monotonic time would not give a calendar day.
std::string make_name_tag(std::string_view destination) {
  const auto& secret = node_secret();
  return make_name_tag_with(destination, secret, wall_ms());
}

TraceSummary report_stream_trace(std::string_view session_id, uint32_t stream_id, TraceRecord& record,
                                 std::optional<uint32_t> leg) {
  TraceSummary s;
  // Subtraction that stops at 0: a stamp of 100 with creation at 500 gives 0 instead of wrapping
  // to a huge number.
  const auto sat = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  if (record.credit) {
    const uint64_t created = record.credit->created_ms.load();
    // A stamp of 0 means the event never happened, and the field then stays empty. Creation at
    // 1000 and a first send at 1250 give 250.
    if (uint64_t t = record.credit->first_send_ms.load(); t != 0) record.first_byte_ms = sat(t, created);
    if (uint64_t t = record.credit->first_delivery_ms.load(); t != 0) record.first_up_ms = sat(t, created);
  }
  record.leg = leg;

  s.proto = proto_label(record.is_udp);
  s.family = family_label(record.family);
  s.route = route_label(record.route);
  s.outcome = record.outcome.value_or("closed");
  s.end = record.end.value_or("-");
  s.dial = dial_error_label(record.dial_error);
  s.name_tag = record.name_tag.value_or("-");
  s.attempts = record.attempts;
  s.strong_privacy = record.strong_privacy;
  const auto elapsed = std::chrono::steady_clock::now() - record.started;
  s.duration_ms = static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  // When the field is empty the summary keeps its -1, which sets "never" apart from a real 0 ms.
  if (record.first_byte_ms) s.first_byte_ms = static_cast<int64_t>(*record.first_byte_ms);
  if (record.first_up_ms) s.first_up_ms = static_cast<int64_t>(*record.first_up_ms);
  if (record.leg) s.leg = *record.leg;
  if (record.counters) s.up_bytes = record.counters->delivered_bytes.load();
  if (record.credit) {
    // The two counters are separate, so both are added: 10 sent and 5 udp_sent give 15.
    s.down_bytes = record.credit->sent.load() + record.credit->udp_sent.load();
    s.credit_stall_ms = record.credit->stall_ms_total.load();
    s.credit_stalls = record.credit->stalls.load();
  }

  // The labels come from small sets of texts. The session and stream ids go to the log alone, as
  // they would create a new series for each stream.
  metrics::counter("quillvane_stream_closed_total", 1,
                   {{"proto", s.proto}, {"family", s.family}, {"route", s.route}, {"outcome", s.outcome}});
  metrics::histogram("quillvane_stream_duration_seconds", static_cast<double>(s.duration_ms) / 1000.0,
                     {{"proto", s.proto}, {"outcome", s.outcome}});
  // Adds one for a stream that stalled at all, however often it did; the number of stalls is in
  // the log line.
  if (s.credit_stalls != 0) metrics::counter("quillvane_stream_credit_stalled_total");
  // Tests the record and not s.end, so streams without an end text do not add a "-" series.
  if (record.end) metrics::counter("quillvane_stream_end_total", 1, {{"proto", s.proto}, {"end", s.end}});

  const bool quiet = s.outcome == "closed" || s.outcome == "ok";
  s.level = quiet ? log::Level::Info : log::Level::Warn;
  // The two log calls differ only in name_tag, so a field added to one belongs in the other as
  // well.
  if (quiet) {
    QV_LOG(s.level, "quillvane_tunnel", "tunnel stream closed", {"session", session_id}, {"stream_id", stream_id},
           {"proto", s.proto}, {"family", s.family}, {"route", s.route}, {"outcome", s.outcome}, {"end", s.end},
           {"dial", s.dial}, {"attempts", s.attempts}, {"strong_privacy", s.strong_privacy},
           {"duration_ms", s.duration_ms}, {"first_byte_ms", s.first_byte_ms}, {"first_up_ms", s.first_up_ms},
           {"leg", s.leg}, {"up_bytes", s.up_bytes}, {"down_bytes", s.down_bytes},
           {"credit_stall_ms", s.credit_stall_ms}, {"credit_stalls", s.credit_stalls});
  } else {
    QV_LOG(s.level, "quillvane_tunnel", "tunnel stream closed", {"session", session_id}, {"stream_id", stream_id},
           {"proto", s.proto}, {"family", s.family}, {"route", s.route}, {"outcome", s.outcome}, {"end", s.end},
           {"dial", s.dial}, {"attempts", s.attempts}, {"strong_privacy", s.strong_privacy},
           {"duration_ms", s.duration_ms}, {"first_byte_ms", s.first_byte_ms}, {"first_up_ms", s.first_up_ms},
           {"leg", s.leg}, {"up_bytes", s.up_bytes}, {"down_bytes", s.down_bytes},
           {"credit_stall_ms", s.credit_stall_ms}, {"credit_stalls", s.credit_stalls}, {"name_tag", s.name_tag});
  }
  return s;
}

}  // namespace qv::net
