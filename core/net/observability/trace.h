#pragma once
// Per-stream trace records of node-side streams, their setters, the
// privacy-preserving destination tag and the summary written when a stream
// closes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sharded_map.h"
#include "core/net/connection/muxer/records.h"
#include "tools/log/log.h"

namespace qv::net {

enum class DialErrorKind : uint8_t {
  NetUnreachable = 0,
  HostUnreachable = 1,
  Refused = 2,
  Timeout = 3,
  Resolve = 4,
  Bind = 5,
  Blocked = 6,
  Other = 7,
};
inline constexpr uint8_t kNoDialError = 0xFF;

struct TraceRecord {
  std::optional<uint64_t> first_byte_ms;
  std::optional<uint64_t> first_up_ms;
  std::optional<std::string> name_tag;
  std::optional<uint32_t> leg;
  std::chrono::steady_clock::time_point started;
  std::optional<std::string_view> outcome;  // static texts only
  std::optional<std::string_view> end;      // static texts only
  bool is_udp = false;
  bool strong_privacy = false;
  uint8_t family = 0;
  uint8_t route = 0;
  uint8_t dial_error = kNoDialError;
  uint8_t attempts = 0;
  std::shared_ptr<StreamCounters> counters;
  std::shared_ptr<CreditRecord> credit;
};

using TraceTable = ShardedMap<TraceRecord>;

// "-" when the byte has no label.
std::string_view family_label(uint8_t family);
// The family byte of a stream without a trace record.
inline constexpr uint8_t kNoTraceFamily = 255;
// What log lines print: the label, or "unknown" for a stream without a record.
std::string_view family_display(uint8_t family);

// Runs f(const TraceRecord&) under the record's shard read lock; the lock never
// leaves the call. Result as ShardedMap::with_shared: empty when absent.
template <class F>
auto stream_registry_get(const TraceTable& traces, uint32_t stream_id, F&& f) {
  return traces.with_shared(stream_id, std::forward<F>(f));
}
// kNoTraceFamily when the stream has no trace record.
uint8_t stream_trace_family(const TraceTable& traces, uint32_t stream_id);
std::string_view route_label(uint8_t route);
std::string_view dial_error_label(uint8_t kind);  // "-" for none
inline std::string_view proto_label(bool is_udp) { return is_udp ? "udp" : "tcp"; }

void set_stream_route(TraceTable& traces, uint32_t stream_id, uint8_t route);
// The first outcome set stays.
void set_stream_close_reason(TraceTable& traces, uint32_t stream_id, std::string_view static_text);
// The first end text set stays.
void set_stream_end(TraceTable& traces, uint32_t stream_id, std::string_view static_text);
// Saturates at 255.
void count_stream_attempt(TraceTable& traces, uint32_t stream_id);
void record_egress_dial_failure(TraceTable& traces, uint32_t stream_id, DialErrorKind kind);
void set_stream_name_tag(TraceTable& traces, uint32_t stream_id, std::optional<std::string> tag);

// 12 hex characters: HMAC-SHA256(node secret, "<day>:<host>") cut to 6 bytes.
std::string make_name_tag(std::string_view destination);
// The same with the key and the wall clock (ms since 1970) given.
std::string make_name_tag_with(std::string_view destination, std::span<const uint8_t> secret, uint64_t unix_ms);

// The values logged for a closed stream.
struct TraceSummary {
  std::string_view proto, family, route, outcome, end, dial;
  std::string name_tag;
  uint64_t attempts = 0;
  bool strong_privacy = false;
  uint64_t duration_ms = 0;
  int64_t first_byte_ms = -1;
  int64_t first_up_ms = -1;
  int64_t leg = -1;
  uint64_t up_bytes = 0;
  uint64_t down_bytes = 0;
  uint64_t credit_stall_ms = 0;
  uint64_t credit_stalls = 0;
  log::Level level = log::Level::Info;
};

// Fills the record's end-time fields, counts the close metrics and logs
// "tunnel stream closed". `leg` is the stream's leg assignment, if any.
TraceSummary report_stream_trace(std::string_view session_id, uint32_t stream_id, TraceRecord& record,
                                 std::optional<uint32_t> leg);

}  // namespace qv::net
