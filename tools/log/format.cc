/*
 * Renders a log event as JSON or as coloured terminal text, with a newline at the end. Both forms
 * share the timestamp, the level names and the value formatter, so a string field is quoted and
 * escaped alike in both. The fields of spans arrive already rendered in the SpanRecord, in one
 * version for each form, and are copied in as they are.
 */
#include "tools/log/format.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace qv::log {

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enum.
  return "ERROR";
}

std::string format_timestamp(int64_t micros) {
  int64_t secs = micros / 1'000'000;
  int64_t frac = micros % 1'000'000;
  // Division rounds toward zero, so times before 1970 need a correction: -1 gives 0 seconds and -1
  // microseconds, which becomes -1 second and 999999, printed as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    // char may be signed. Without the cast a byte from 0x80 up could be negative, pass the test
    // for control characters and index kHex out of range.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (u < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

namespace {

// Shortest round-trip text; integral values keep a ".0" so they read back as
// floating point. JSON has no NaN or infinity.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  std::string s = fmt::format("{}", v);
  // Drops the plus sign of the exponent: "1e+20" becomes "1e20". The 'e' also keeps the next line
  // from adding ".0", while 3.0, printed as "3", becomes "3.0".
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  if (s.find_first_of(".e") == std::string::npos) s.append(".0");
  out.append(s);
}

}  // namespace

void append_json_value(std::string& out, const FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, x);
        } else {
          // The other alternatives are printed without quotes, so a type added to FieldValue needs
          // its own branch unless its plain text is valid JSON.
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

// Writes the members without braces, and nothing at all for an empty list. The caller adds the
// braces, and the comma before the first member only when there are fields.
void append_json_fields(std::string& out, std::span<const Field> fields) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, f.name);
    out.push_back(':');
    append_json_value(out, f.value);
  }
}

namespace {

// Text is quoted and escaped, as its debug form would be.
void append_text_value(std::string& out, const FieldValue& v) { append_json_value(out, v); }

}  // namespace

void append_text_fields(std::string& out, std::span<const Field> fields) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    // Names go out as they are and only values are escaped, as in: port=80 host="a".
    out.append(f.name);
    out.push_back('=');
    append_text_value(out, f.value);
  }
}

namespace {

void append_span_object(std::string& out, const SpanRecord& span) {
  out.push_back('{');
  out.append(span.json_fields);
  // json_fields must hold complete members without braces or a trailing comma. When it is empty
  // the comma is left out, since "{," would not be JSON.
  if (!span.json_fields.empty()) out.push_back(',');
  out.append("\"name\":");
  append_json_string(out, span.name);
  out.push_back('}');
}

}  // namespace

std::string format_json_line(const EventView& ev, std::span<const SpanRecord* const> spans, JsonForm form,
                             int64_t micros) {
  std::string out;
  out.reserve(160 + ev.message.size());
  out.append("{\"timestamp\":\"");
  out.append(format_timestamp(micros));
  out.append("\",\"level\":\"");
  out.append(level_name(ev.level));
  out.append("\",");
  // The Stdout form nests the message and fields, as in "fields":{"message":"hi","port":80};
  // otherwise they sit at the top level beside the timestamp. The same test further down closes
  // the brace, so the two must stay in step.
  if (form == JsonForm::Stdout) out.append("\"fields\":{");
  out.append("\"message\":");
  append_json_string(out, ev.message);
  if (!ev.fields.empty()) {
    out.push_back(',');
    append_json_fields(out, ev.fields);
  }
  if (form == JsonForm::Stdout) out.push_back('}');
  out.append(",\"target\":");
  append_json_string(out, ev.target);
  // The last span is written twice, alone under "span" and again at the end of "spans". With no
  // spans both keys are left out, and back() must not be called.
  if (!spans.empty()) {
    out.append(",\"span\":");
    append_span_object(out, *spans.back());
    out.append(",\"spans\":[");
    for (size_t i = 0; i < spans.size(); ++i) {
      if (i) out.push_back(',');
      append_span_object(out, *spans[i]);
    }
    out.push_back(']');
  }
  out.append("}\n");
  return out;
}

std::string format_text_line(const EventView& ev, std::span<const SpanRecord* const> spans, int64_t micros) {
  static constexpr std::string_view kDim = "\x1b[2m", kBold = "\x1b[1m", kItalic = "\x1b[3m", kReset = "\x1b[0m";
  std::string_view colour;
  switch (ev.level) {
    case Level::Trace: colour = "\x1b[35m"; break;
    case Level::Debug: colour = "\x1b[34m"; break;
    case Level::Info: colour = "\x1b[32m"; break;
    case Level::Warn: colour = "\x1b[33m"; break;
    case Level::Error: colour = "\x1b[31m"; break;
  }
  std::string out;
  // Level names are padded on the left to five characters, so INFO and WARN line up with ERROR.
  fmt::format_to(std::back_inserter(out), "{}{}{} {}{:>5}{} ", kDim, format_timestamp(micros), kReset, colour,
                 level_name(ev.level), kReset);
  for (const SpanRecord* s : spans) {
    fmt::format_to(std::back_inserter(out), "{}{}{}", kBold, s->name, kReset);
    // The doubled braces print as literal ones: a span "conn" with the fields id=7 shows as
    // conn{id=7} followed by a colon.
    if (!s->text_fields.empty()) fmt::format_to(std::back_inserter(out), "{{{}}}", s->text_fields);
    fmt::format_to(std::back_inserter(out), "{}:{}", kDim, kReset);
  }
  if (!spans.empty()) out.push_back(' ');
  fmt::format_to(std::back_inserter(out), "{}{}:{}", kDim, ev.target, kReset);
  if (ev.line) fmt::format_to(std::back_inserter(out), " {}{}:{}", kDim, ev.line, kReset);
  out.push_back(' ');
  // The message is copied unescaped, unlike in the JSON form, so a newline inside it splits the
  // output.
  out.append(ev.message);
  for (const Field& f : ev.fields) {
    fmt::format_to(std::back_inserter(out), " {}{}{}{}={}", kItalic, f.name, kReset, kDim, kReset);
    append_text_value(out, f.value);
  }
  out.push_back('\n');
  return out;
}

}  // namespace qv::log
