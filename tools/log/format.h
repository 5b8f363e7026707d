#pragma once
// Turns one event into one output line: the JSON object of production mode
// (standard-output form with a "fields" object, or file form with the fields
// at the top level) or the coloured human-readable line of debug mode.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tools/log/log.h"

namespace qv::log {

// An entered span with its fields rendered once, when it was created.
struct SpanRecord {
  std::string name;
  std::string json_fields;  // "key":value,... without braces
  std::string text_fields;  // key=value ...
};

struct EventView {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  uint32_t line = 0;  // 0: unknown (records of the plain interface)
};

enum class JsonForm { Stdout, File };

std::string_view level_name(Level level) noexcept;

// RFC 3339 UTC with microseconds: 2026-12-13T17:20:05.123456Z
std::string format_timestamp(int64_t micros_since_epoch);

void append_json_string(std::string& out, std::string_view s);
void append_json_value(std::string& out, const FieldValue& v);
void append_json_fields(std::string& out, std::span<const Field> fields);
void append_text_fields(std::string& out, std::span<const Field> fields);

// `spans` outermost first. Both lines end in a line feed.
std::string format_json_line(const EventView& ev, std::span<const SpanRecord* const> spans, JsonForm form,
                             int64_t micros_since_epoch);
std::string format_text_line(const EventView& ev, std::span<const SpanRecord* const> spans,
                             int64_t micros_since_epoch);

}  // namespace qv::log
