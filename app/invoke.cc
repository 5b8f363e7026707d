/*
 * Turns a page message into an Invocation and reads typed values from its arguments.
 * parse_invocation checks size and depth, notes repeated keys while the tree is built, then splits
 * off the command's short name. The read functions each check one JSON value and return either the
 * value or a reason, which invalid_args_error wraps with the argument and command. Errors travel
 * as text in std::expected, so a bad message does not throw at the caller.
 */
#include "app/invoke.h"

#include <limits>

namespace qv::app {

namespace {

// Thrown from the parser's callback, which builds the tree without
// recursion: the unwinding frees what was built so far.
struct TooDeep {};

// Invalid UTF-8 is replaced, where the default handler would make dump throw in the middle of
// building an error text.
std::string json_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// window and reply stay unset here. resolve and reject dereference reply, so it has to be filled
// in before either is called.
std::expected<Invocation, std::string> parse_invocation(const std::string& body) {
  if (body.size() > kMaxMessageBytes) {
    return std::unexpected(fmt::format("invalid message: longer than {} bytes", kMaxMessageBytes));
  }
  Invocation inv;
  // Object stack of the keys seen so far; depth 1 is the body, depth 2 the
  // arguments object, deeper levels belong to the argument named at depth 2.
  struct Level {
    std::vector<std::string> keys;
  };
  std::vector<Level> stack;
  std::string top_key, arg_key;
  Json parsed;
  try {
    parsed = Json::parse(body, [&](int depth, Json::parse_event_t ev, Json& value) {
      switch (ev) {
        case Json::parse_event_t::object_start:
          // A start event carries the depth of the parent, 0 for the body: the 64th level arrives
          // as 63 and passes, the 65th as 64 and is refused. Returning false would merely discard
          // the value and parse on.
          if (depth >= kMaxMessageDepth) throw TooDeep{};
          stack.push_back({});
          break;
        case Json::parse_event_t::array_start:
          if (depth >= kMaxMessageDepth) throw TooDeep{};
          break;
        case Json::parse_event_t::object_end:
          if (!stack.empty()) stack.pop_back();
          break;
        case Json::parse_event_t::key: {
          std::string k = value.get<std::string>();
          if (depth == 1) top_key = k;
          if (depth == 2 && top_key == "args") arg_key = k;
          if (!stack.empty()) {
            auto& keys = stack.back().keys;
            // For {"args": {"config": {"mtu": 1, "mtu": 2}}} this notes "duplicate field `mtu`"
            // under config. An argument given twice is noted under its own name, and emplace keeps
            // the first note for each argument.
            if (std::find(keys.begin(), keys.end(), k) != keys.end() && top_key == "args" && depth >= 2) {
              inv.duplicates.emplace(arg_key, fmt::format("duplicate field `{}`", k));
            }
            // Arrays add no Level, but each object inside one has its own, so [{"a": 1}, {"a": 2}]
            // is no duplicate.
            keys.push_back(k);
          }
          break;
        }
        default:
          break;
      }
      return true;
    });
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("invalid message: nested deeper than {} levels", kMaxMessageDepth));
  } catch (const Json::exception& e) {
    // The reader quotes the body, which need not be UTF-8.
    return std::unexpected(webview::page_text(std::string("invalid message: ") + e.what()));
  }
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    return std::unexpected(std::string("invalid message: no command name"));
  }
  inv.cmd = parsed["cmd"].get<std::string>();
  size_t bar = inv.cmd.find('|');
  // "plugin:vpn|start_vpn" gives "start_vpn". Without the prefix or the bar the full name is kept.
  inv.name = inv.cmd.starts_with("plugin:") && bar != std::string::npos ? inv.cmd.substr(bar + 1) : inv.cmd;
  // Absent or null arguments leave the default empty object, so a required argument is later
  // reported as missing.
  if (parsed.contains("args")) {
    if (parsed["args"].is_object()) {
      inv.args = std::move(parsed["args"]);
    } else if (!parsed["args"].is_null()) {
      return std::unexpected(std::string("invalid message: the arguments are not an object"));
    }
  }
  return inv;
}

std::string missing_key_error(std::string_view cmd, std::string_view key) {
  return fmt::format("command {} missing required key {}", cmd, key);
}

// Takes the key before the command, the reverse of missing_key_error. Both are string views, so a
// swap would compile.
std::string invalid_args_error(std::string_view key, std::string_view cmd, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    // Uses the JSON spelling, so 1.0 keeps its fraction and is not mistaken for an integer in the
    // message.
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json_text(v));
    case Json::value_t::string: return fmt::format("string {}", json_text(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), what);
}

std::expected<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<int64_t, std::string> read_integer(const Json& v, int64_t min, int64_t max, std::string_view type) {
  // Has to come before the signed test, because is_number_integer is also true for unsigned
  // values, and 18446744073709551615 read as int64_t would become -1. max must not be negative, as
  // the cast would make it a huge bound.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, type));
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < min || i > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, type));
    return i;
  }
  return std::unexpected(invalid_type(v, type));
}

std::expected<uint64_t, std::string> read_unsigned(const Json& v, uint64_t max, std::string_view type) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, type));
    return u;
  }
  // The parser stores negative numbers as signed, so -1 ends up here and is refused as an invalid
  // value, not as a wrong type. A signed value that fits is accepted.
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0 && static_cast<uint64_t>(i) <= max) return static_cast<uint64_t>(i);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, type));
  }
  return std::unexpected(invalid_type(v, type));
}

// The first element that is not a string fails the whole list, so no partial list is returned. An
// empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> read_string_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace qv::app
