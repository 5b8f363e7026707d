#pragma once
// One call from the page and the readers of its named arguments, with the
// shell's refusal texts.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/webview/webview.h"

namespace qv::app {

using Json = nlohmann::json;

struct Invocation {
  std::string cmd;     // full name as called ("plugin:vpn|start_vpn", "measure_node_latency")
  std::string name;    // the command's own name ("start_vpn")
  std::string window;  // calling window's label
  Json args = Json::object();
  // Duplicate keys found inside an argument's value, by argument name.
  std::map<std::string, std::string> duplicates;
  std::shared_ptr<webview::Reply> reply;

  void resolve(const Json& value) const { reply->resolve(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }
  void reject(std::string message) const { reply->reject(std::move(message)); }
};

// A call's answer without its arguments, for a task that outlives the
// command thread's turn: it copies no argument tree.
struct Answer {
  std::shared_ptr<webview::Reply> reply;

  explicit Answer(const Invocation& inv) : reply(inv.reply) {}
  void resolve(const Json& value) const { reply->resolve(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }
  // Keeps the record's own key order, as the page has always received it.
  void resolve_ordered(const nlohmann::ordered_json& value) const {
    reply->resolve(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  void reject(std::string message) const { reply->reject(std::move(message)); }
};

// Bounds of a page message: the command threads read and copy argument
// values, so a message may not nest without end.
inline constexpr size_t kMaxMessageBytes = 4 << 20;
inline constexpr int kMaxMessageDepth = 64;

// Parses {"cmd": ..., "args": {...}} from the page; duplicate keys inside an
// argument are noted for that argument's reader. Longer or deeper messages
// are refused before any value is built past the bound.
std::expected<Invocation, std::string> parse_invocation(const std::string& body);

std::string missing_key_error(std::string_view cmd, std::string_view key);
std::string invalid_args_error(std::string_view key, std::string_view cmd, std::string_view reason);

// The JSON reader's description of a value ("integer `5`", "string \"x\"", "null").
std::string describe_json(const Json& v);
// "invalid type: {found}, expected {what}"
std::string invalid_type(const Json& v, std::string_view what);

// Typed readers of one JSON value; the error is the reader's text.
std::expected<std::string, std::string> read_string(const Json& v);
std::expected<bool, std::string> read_bool(const Json& v);
std::expected<int64_t, std::string> read_integer(const Json& v, int64_t min, int64_t max, std::string_view type);
std::expected<uint64_t, std::string> read_unsigned(const Json& v, uint64_t max, std::string_view type);
std::expected<std::vector<std::string>, std::string> read_string_list(const Json& v);

// Reads a required argument with `reader`; the error is the shell's text.
template <typename Reader>
auto arg(const Invocation& inv, const std::string& key, Reader reader)
    -> std::expected<typename std::invoke_result_t<Reader, const Json&>::value_type, std::string> {
  auto it = inv.args.find(key);
  if (it == inv.args.end()) return std::unexpected(missing_key_error(inv.name, key));
  if (auto d = inv.duplicates.find(key); d != inv.duplicates.end()) {
    return std::unexpected(invalid_args_error(key, inv.name, d->second));
  }
  auto r = reader(*it);
  if (!r) return std::unexpected(invalid_args_error(key, inv.name, r.error()));
  return *r;
}

}  // namespace qv::app
