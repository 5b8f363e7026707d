/*
 * Turns JSON text into profile records, or into a message saying why it could not. Text goes
 * through parse_profile_text first; parse_profile_json or PoolReader then hands the value to
 * read_profile. Each record reader builds a local record plus a table of FieldDef entries bound to
 * its slots, and read_struct walks the JSON against that table. Reading stops at the first
 * failure, whose message travels up unchanged until PoolReader puts the profile's index in front.
 * Profiles and QUIC records nest in each other, so their readers are mutually recursive.
 */
#include "core/tlseng/profile_spec.h"

#include <array>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace qv::tls {
namespace {

// Returned by read_codepoint and read_tp_id for a value that is neither a non-negative integer nor
// a string, such as -1, 1.5 or null.
constexpr std::string_view kUntaggedMismatch = "data did not match any variant of untagged enum Raw";

// Names must be stored in lower case: read_extension_order lowers its input and then compares for
// an exact match.
struct ExtensionName {
  std::string_view name;
  uint16_t code;
};

// Table order is also the order the unknown-extension message lists them in.
constexpr std::array<ExtensionName, 20> kExtensionNames{{
    {"grease_first", 0x0a0a},
    {"grease_last", 0x2a2a},
    {"server_name", 0x0000},
    {"status_request", 0x0005},
    {"supported_groups", 0x000a},
    {"ec_point_formats", 0x000b},
    {"signature_algorithms", 0x000d},
    {"alpn", 0x0010},
    {"sct", 0x0012},
    {"padding", 0x0015},
    {"extended_master_secret", 0x0017},
    {"compress_certificate", 0x001b},
    {"delegated_credential", 0x0022},
    {"session_ticket", 0x0023},
    {"supported_versions", 0x002b},
    {"psk_key_exchange_modes", 0x002d},
    {"key_share", 0x0033},
    {"alps", 0x44cd},
    {"ech", 0xfe0d},
    {"renegotiation_info", 0xff01},
}};

// Digits only (no sign), any number of leading zeros, no overflow past max.
std::optional<uint64_t> parse_digits(std::string_view digits, unsigned base, uint64_t max) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    // Letters a to f count as digits here even in base 10, so the comparison with base below is
    // what refuses "1f" as a decimal number.
    int d = hex_digit_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    // Tests before multiplying, so value never wraps. With max 65535 and base 10, a last digit 5
    // after 6553 passes because (65535 - 5) / 10 is 6553; a last digit 6 gives 6552, and 65536 is
    // refused. The subtraction needs max to be at least base - 1.
    if (value > (max - static_cast<uint64_t>(d)) / base) return std::nullopt;
    value = value * base + static_cast<uint64_t>(d);
  }
  return value;
}

// A leading zero without x does not mean octal: "010" is 10. A bare "0x" leaves no digits and is
// refused.
std::optional<uint64_t> parse_number_text(std::string_view text, uint64_t max) {
  std::string_view t = trim_whitespace(text);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return parse_digits(t.substr(2), 16, max);
  return parse_digits(t, 10, max);
}

// A non-negative JSON integer (values built in code may carry the signed tag).
std::optional<uint64_t> non_negative_integer(const Json& v) {
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and one
  // above the int64_t maximum would not survive the signed read on the next line.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Supplies the "found" half of a type error. Scalars show their value, while arrays and objects
// are only named, which keeps messages short for large input.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return "string " + json_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Tells a wrong range from a wrong type. For uint8_t, 300 and -1 both give "invalid value: integer
// ...", while 1.5 or "7" gives "invalid type: ...".
template <typename U>
ReadResult<U> read_uint(const Json& v, std::string_view expected) {
  if (auto nn = non_negative_integer(v)) {
    uint64_t n = *nn;
    if (n > std::numeric_limits<U>::max()) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return static_cast<U>(n);
  }
  // Only negative integers get here, since non_negative_integer has taken the others, so reading
  // as int64_t is exact.
  if (v.is_number_integer())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), expected));
  return std::unexpected(invalid_type(v, expected));
}

ReadResult<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

ReadResult<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Stops at the first bad element and drops what was read so far. The element's message is passed
// on without its index.
template <typename T, typename F>
ReadResult<std::vector<T>> read_list(const Json& v, F&& read_one) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    auto r = read_one(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// One key of a record: how to read its value into the record under
// construction. `optional` keys take null as absent.
struct FieldDef {
  std::string_view key;
  // Covers absence only. A key that is not required but is bound with into still refuses null:
  // "schema": null fails with "invalid type: null, expected u32".
  bool required;
  // The result is inverted compared with ReadResult: nullopt means success, and a string is the
  // failure message.
  std::function<std::optional<std::string>(const Json&)> read;
};

// The returned function holds a reference to slot, so the record must outlive the field table and
// stay in place while it is read. The slot is written only on success; a key that never appears
// leaves the record's default.
template <typename T, typename F>
std::function<std::optional<std::string>(const Json&)> into(T& slot, F reader) {
  return [&slot, reader](const Json& v) -> std::optional<std::string> {
    auto r = reader(v);
    if (!r) return std::move(r.error());
    slot = std::move(*r);
    return std::nullopt;
  };
}

template <typename T, typename F>
std::function<std::optional<std::string>(const Json&)> into_optional(std::optional<T>& slot, F reader) {
  return [&slot, reader](const Json& v) -> std::optional<std::string> {
    // Null is handled before the reader runs, so the reader needs no null case of its own, and the
    // slot ends up empty.
    if (v.is_null()) {
      slot.reset();
      return std::nullopt;
    }
    auto r = reader(v);
    if (!r) return std::move(r.error());
    slot = std::move(*r);
    return std::nullopt;
  };
}

// Wording depends on the table size: ShapeSpec gives "`up` or `down`", TpSpec gives "one of `id`,
// `value`, `kind`".
std::string expected_keys(const std::vector<FieldDef>& fields) {
  if (fields.size() == 1) return fmt::format("`{}`", fields[0].key);
  if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0].key, fields[1].key);
  std::string out = "one of ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", fields[i].key);
  }
  return out;
}

// Reads a record written as an object (keys in key-text order, which the
// parsed value already keeps) or positionally as an array.
std::optional<std::string> read_struct(const Json& v, std::string_view struct_name, const std::vector<FieldDef>& fields) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.items()) {
      size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      // Unknown keys are errors, not ignored, so a new key must be added to the table before any
      // input may use it.
      if (i == fields.size()) return fmt::format("unknown field `{}`, expected {}", key, expected_keys(fields));
      if (auto err = fields[i].read(value)) return err;
      seen[i] = true;
    }
    // Runs after all present keys have been read, so a bad value or unknown key is reported ahead
    // of a missing one.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return fmt::format("missing field `{}`", fields[i].key);
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    // The position in the table is the position in the array, so reordering or inserting entries
    // changes the meaning of positional input. A ProfileSpec array needs at least 12 elements,
    // because the last required field, extension_order, has index 11.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < v.size()) {
        if (auto err = fields[i].read(v[i])) return err;
      } else if (fields[i].required) {
        // The length reported is the index of the first required field left without an element.
        // For PacketSpec, [1200] gives "invalid length 1, expected struct PacketSpec with 3
        // elements", while [1200, 1250] is accepted with pn_len left empty.
        return fmt::format("invalid length {}, expected struct {} with {} elements", i, struct_name, fields.size());
      }
    }
    // Checked last, so a bad value in a known position is reported before surplus elements.
    if (v.size() > fields.size()) return fmt::format("invalid length {}, expected fewer elements in array", v.size());
    return std::nullopt;
  }
  return invalid_type(v, fmt::format("struct {}", struct_name));
}

ReadResult<uint16_t> read_u16(const Json& v) { return read_uint<uint16_t>(v, "u16"); }
ReadResult<uint8_t> read_u8(const Json& v) { return read_uint<uint8_t>(v, "u8"); }
ReadResult<uint32_t> read_u32(const Json& v) { return read_uint<uint32_t>(v, "u32"); }

// Elements may be integers or number strings such as "0x1301", unlike the u16_list readers below,
// which accept integers only.
ReadResult<std::vector<uint16_t>> read_codepoint_list(const Json& v) {
  return read_list<uint16_t>(v, [](const Json& e) { return read_codepoint(e); });
}

ReadResult<std::vector<std::string>> read_string_list(const Json& v) { return read_list<std::string>(v, read_string); }

// Values are kept as text and not decoded here, and a failure message does not say which key it
// came from.
ReadResult<std::map<std::string, std::string>> read_string_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.items()) {
    auto s = read_string(value);
    if (!s) return std::unexpected(std::move(s.error()));
    out.emplace(key, std::move(*s));
  }
  return out;
}

// Matching is exact, case included. When the key is absent this reader does not run and the record
// keeps TpKind::Fixed.
ReadResult<TpKind> read_tp_kind(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "enum TpKind"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "fixed") return TpKind::Fixed;
  if (s == "scid") return TpKind::Scid;
  if (s == "grease") return TpKind::Grease;
  if (s == "version_information") return TpKind::VersionInformation;
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `fixed`, `scid`, `grease`, `version_information`", s));
}

// The id goes through read_tp_id and so may use the full 64-bit range; value is stored as written,
// with no hex check at this point.
ReadResult<TpSpec> read_tp_spec(const Json& v) {
  TpSpec tp;
  std::vector<FieldDef> fields{
      {"id", true, into(tp.id, read_tp_id)},
      {"value", false, into(tp.value, read_string)},
      {"kind", false, into(tp.kind, read_tp_kind)},
  };
  if (auto err = read_struct(v, "TpSpec", fields)) return std::unexpected(std::move(*err));
  return tp;
}

ReadResult<PacketSpec> read_packet_spec(const Json& v) {
  PacketSpec p;
  std::vector<FieldDef> fields{
      {"crypto", true, into(p.crypto, read_u16)},
      {"datagram", true, into(p.datagram, read_u16)},
      {"pn_len", false, into_optional(p.pn_len, read_u8)},
  };
  if (auto err = read_struct(v, "PacketSpec", fields)) return std::unexpected(std::move(*err));
  return p;
}

ReadResult<ShapeSpec> read_shape_spec(const Json& v) {
  ShapeSpec s;
  // Plain integers only: a string such as "0x10" is refused here, though read_codepoint would take
  // it.
  auto u16_list = [](const Json& e) { return read_list<uint16_t>(e, read_u16); };
  std::vector<FieldDef> fields{
      {"up", false, into(s.up, u16_list)},
      {"down", false, into(s.down, u16_list)},
  };
  if (auto err = read_struct(v, "ShapeSpec", fields)) return std::unexpected(std::move(*err));
  return s;
}

// Declared ahead because read_profile needs it for its quic field, while its definition needs
// read_shared_profile, which calls read_profile.
ReadResult<QuicSpec> read_quic_spec(const Json& v);

ReadResult<ProfileSpec> read_profile(const Json& v) {
  ProfileSpec p;
  auto u16_list = [](const Json& e) { return read_list<uint16_t>(e, read_u16); };
  auto u8_list = [](const Json& e) { return read_list<uint8_t>(e, read_u8); };
  // Keeps a copy of the value whatever its type. Null does not reach it, because into_optional
  // turns that into an absent meta.
  auto any_json = [](const Json& e) -> ReadResult<Json> { return e; };
  std::vector<FieldDef> fields{
      {"schema", false, into(p.schema, read_u32)},
      {"name", true, into(p.name, read_string)},
      {"record_layer_version", true, into(p.record_layer_version, read_codepoint)},
      {"cipher_suites", true, into(p.cipher_suites, read_codepoint_list)},
      {"groups", true, into(p.groups, read_codepoint_list)},
      {"signatures", true, into(p.signatures, read_codepoint_list)},
      {"delegated_signatures", false, into(p.delegated_signatures, read_codepoint_list)},
      {"versions", true, into(p.versions, read_codepoint_list)},
      {"alpn", false, into(p.alpn, read_string_list)},
      {"alps_protocols", false, into(p.alps_protocols, read_string_list)},
      {"alps_codepoint", false, into_optional(p.alps_codepoint, read_codepoint)},
      {"extension_order", true, into(p.extension_order, read_extension_order)},
      {"has_grease", false, into_optional(p.has_grease, read_bool)},
      {"shuffle_extensions", false, into(p.shuffle_extensions, read_bool)},
      {"target_padding_len", false, into(p.target_padding_len, read_u16)},
      {"ech_payload_lengths", false, into(p.ech_payload_lengths, u16_list)},
      {"compress_cert_algs", false, into(p.compress_cert_algs, read_codepoint_list)},
      {"psk_modes", false, into(p.psk_modes, u8_list)},
      {"ec_point_formats", false, into(p.ec_point_formats, u8_list)},
      {"raw_extensions", false, into(p.raw_extensions, read_string_map)},
      {"quic", false, into_optional(p.quic, read_quic_spec)},
      {"shape", false, into_optional(p.shape, read_shape_spec)},
      {"meta", false, into_optional(p.meta, any_json)},
  };
  if (auto err = read_struct(v, "ProfileSpec", fields)) return std::unexpected(std::move(*err));
  return p;
}

// QuicSpec holds its profile by pointer because ProfileSpec contains a QuicSpec by value, and a
// type cannot contain itself. The pointer is made only after a successful read, and a null hello
// fails in read_profile, so a QuicSpec that was read has a non-null one.
ReadResult<std::shared_ptr<const ProfileSpec>> read_shared_profile(const Json& v) {
  auto p = read_profile(v);
  if (!p) return std::unexpected(std::move(p.error()));
  return std::make_shared<const ProfileSpec>(std::move(*p));
}

ReadResult<QuicSpec> read_quic_spec(const Json& v) {
  QuicSpec q;
  std::vector<FieldDef> fields{
      {"hello", true, into(q.hello, read_shared_profile)},
      {"scid_len", false, into(q.scid_len, read_u8)},
      {"pn_len", false, into(q.pn_len, read_u8)},
      {"first_pn", false, into(q.first_pn, read_u32)},
      {"scramble_frames", false, into(q.scramble_frames, read_bool)},
      {"shuffle_transport_params", false, into(q.shuffle_transport_params, read_bool)},
      {"initial_packets", true, into(q.initial_packets, [](const Json& e) { return read_list<PacketSpec>(e, read_packet_spec); })},
      {"transport_params", false, into(q.transport_params, [](const Json& e) { return read_list<TpSpec>(e, read_tp_spec); })},
  };
  if (auto err = read_struct(v, "QuicSpec", fields)) return std::unexpected(std::move(*err));
  return q;
}

}  // namespace

// The qv:: qualifier is needed: an unqualified call would find this function and recurse.
std::string_view trim_whitespace(std::string_view text) { return qv::trim_whitespace(text); }

ReadResult<Json> parse_profile_text(std::string_view text) {
  // The reader keeps a minus sign only on negative integers, so "-0" arrives
  // as the signed integer 0 while "0" is unsigned; keep the sign visible.
  const Json::parser_callback_t keep_negative_zero = [](int, Json::parse_event_t event, Json& value) {
    // is_number_integer is true for unsigned values too, so the second test is what leaves a plain
    // 0 alone. The swap applies at any depth, including inside meta.
    if (event == Json::parse_event_t::value && value.is_number_integer() && !value.is_number_unsigned() &&
        value.get<int64_t>() == 0) {
      value = -0.0;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), keep_negative_zero);
  } catch (const Json::exception& e) {
    // Syntax errors and numbers out of range alike; drop the library's
    // "[json.exception.kind.N] " prefix.
    std::string_view what = e.what();
    // For example, "[json.exception.parse_error.101] parse error at ..." becomes "parse error at
    // ...". A message without that prefix is passed on whole.
    if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != std::string_view::npos) {
      what.remove_prefix(pos + 2);
    }
    return std::unexpected(std::string(what));
  }
}

// Escapes quotes and control characters, so input text can be placed in an error message;
// non-ASCII text stays readable because ASCII-only output is off.
std::string json_quoted(std::string_view text) {
  // Replace rather than throw on bytes that are not UTF-8 (records built in code).
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The 0xffff limit makes the narrowing cast exact: " 0X1301 " gives 4865, and "65536" gives
// nullopt.
std::optional<uint16_t> parse_codepoint(std::string_view text) {
  auto n = parse_number_text(text, 0xffff);
  if (!n) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

ReadResult<uint16_t> read_codepoint(const Json& value) {
  if (auto nn = non_negative_integer(value)) {
    uint64_t n = *nn;
    // Too large an integer gets its own message, whereas too large a number in a string, such as
    // "70000", is reported as a bad number.
    if (n > 0xffff) return std::unexpected(fmt::format("{} does not fit in 16 bits", n));
    return static_cast<uint16_t>(n);
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (auto cp = parse_codepoint(s)) return *cp;
    return std::unexpected("bad number " + json_quoted(s));
  }
  return std::unexpected(std::string(kUntaggedMismatch));
}

// Accepts names, number strings and integers mixed in one array. Order and duplicates are kept as
// given.
ReadResult<std::vector<uint16_t>> read_extension_order(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<uint16_t> out;
  out.reserve(value.size());
  for (const Json& e : value) {
    if (e.is_string()) {
      const auto& s = e.get_ref<const std::string&>();
      std::string lowered(trim_whitespace(s));
      // Lowers ASCII letters only, so " ALPN " matches "alpn" and yields 0x0010; other bytes pass
      // through unchanged.
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      bool found = false;
      for (const auto& n : kExtensionNames) {
        if (n.name == lowered) {
          out.push_back(n.code);
          found = true;
          break;
        }
      }
      if (found) continue;
      // Uses the original text, since parse_codepoint trims and accepts either case itself. On
      // failure the message lists the known names instead of read_codepoint's "bad number".
      if (auto cp = parse_codepoint(s)) {
        out.push_back(*cp);
        continue;
      }
      std::string names;
      for (size_t i = 0; i < kExtensionNames.size(); ++i) {
        if (i) names += ", ";
        names += kExtensionNames[i].name;
      }
      return std::unexpected(fmt::format("unknown extension {} (use a number, \"0x\u2026\" or one of: {})", json_quoted(s), names));
    }
    auto cp = read_codepoint(e);
    if (!cp) return std::unexpected(std::move(cp.error()));
    out.push_back(*cp);
  }
  return out;
}

// Same value forms as read_codepoint but with a 64-bit limit, so 18446744073709551615 is still
// accepted.
ReadResult<uint64_t> read_tp_id(const Json& value) {
  if (auto n = non_negative_integer(value)) return *n;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (auto n = parse_number_text(s, std::numeric_limits<uint64_t>::max())) return *n;
    return std::unexpected("bad number " + json_quoted(s));
  }
  return std::unexpected(std::string(kUntaggedMismatch));
}

std::optional<std::vector<uint8_t>> decode_hex_0x(std::string_view text) {
  std::string_view t = trim_whitespace(text);
  while (t.starts_with("0x")) t.remove_prefix(2);
  // Two digits make one byte, so "0x123" is refused. Empty text or a bare "0x" gives an empty
  // vector, which callers must tell apart from nullopt.
  if (t.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(t.size() / 2);
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = hex_digit_value(t[i]);
    int lo = hex_digit_value(t[i + 1]);
    // Also refuses an upper-case prefix, since the loop above strips only "0x" and the X is not a
    // hex digit.
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a5" gives 10 << 4 | 5, which is 165.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

ReadResult<ProfileSpec> parse_profile_json(const Json& value) { return read_profile(value); }

std::optional<ProfileSpec> PoolReader::next_pool_profile() {
  // A failure is sticky, and a value that is not an array acts as an empty pool with no failure
  // set. Callers must check failure() after nullopt to tell the end from an error. The reader
  // keeps only a reference to the array, which must outlive it.
  if (failure_ || !array_.is_array() || index_ >= array_.size()) return std::nullopt;
  // The index is zero-based and advances before reading, so a bad second element is reported as
  // "profile #1: ...".
  size_t i = index_++;
  auto p = read_profile(array_[i]);
  if (!p) {
    failure_ = fmt::format("profile #{}: {}", i, p.error());
    return std::nullopt;
  }
  return std::move(*p);
}

}  // namespace qv::tls
