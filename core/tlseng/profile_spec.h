#pragma once
// Traffic-shape profile records as read from JSON (schema 1). A profile text
// is one JSON object (one profile) or a JSON array (a pool of profiles).
// Every reader returns the record or the reader's failure message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::tls {

using Json = nlohmann::json;
template <typename T>
using ReadResult = std::expected<T, std::string>;

struct ProfileSpec;

enum class TpKind : uint8_t { Fixed = 0, Scid = 1, Grease = 2, VersionInformation = 3 };

struct TpSpec {
  uint64_t id = 0;
  std::string value;  // hex bytes, "0x" prefix allowed (decode_hex_0x)
  TpKind kind = TpKind::Fixed;
};

struct PacketSpec {
  uint16_t crypto = 0;
  uint16_t datagram = 0;
  std::optional<uint8_t> pn_len;
};

struct ShapeSpec {
  std::vector<uint16_t> up;
  std::vector<uint16_t> down;
};

struct QuicSpec {
  std::shared_ptr<const ProfileSpec> hello;  // never null once read
  uint8_t scid_len = 0;
  uint8_t pn_len = 4;
  uint32_t first_pn = 0;
  bool scramble_frames = false;
  bool shuffle_transport_params = false;
  std::vector<PacketSpec> initial_packets;
  std::vector<TpSpec> transport_params;
};

struct ProfileSpec {
  uint32_t schema = 1;
  std::string name;
  uint16_t record_layer_version = 0;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> signatures;
  std::vector<uint16_t> delegated_signatures;
  std::vector<uint16_t> versions;
  std::vector<std::string> alpn;
  std::vector<std::string> alps_protocols;
  std::optional<uint16_t> alps_codepoint;
  std::vector<uint16_t> extension_order;
  std::optional<bool> has_grease;
  bool shuffle_extensions = false;
  uint16_t target_padding_len = 0;
  std::vector<uint16_t> ech_payload_lengths;
  std::vector<uint16_t> compress_cert_algs;
  std::vector<uint8_t> psk_modes;
  std::vector<uint8_t> ec_point_formats;
  // Ordered by key text, byte by byte.
  std::map<std::string, std::string> raw_extensions;
  std::optional<QuicSpec> quic;
  std::optional<ShapeSpec> shape;
  std::optional<Json> meta;
};

// Extension codes with a meaning of their own in an extension order.
inline constexpr uint16_t kGreaseSlotFirst = 0x0a0a;
inline constexpr uint16_t kGreaseSlotLast = 0x2a2a;
inline constexpr uint16_t kAlpsSlot = 0x44cd;
inline constexpr uint16_t kAlpsLegacyCode = 0x4469;
inline constexpr uint16_t kQuicTransportParams = 0x0039;

// Parses a profile text into a JSON value; every failure of the JSON reader
// (syntax, a number out of range) comes back as its message. "-0" becomes the
// float -0.0, so that readers of integers without sign refuse it.
ReadResult<Json> parse_profile_text(std::string_view text);

// Reads one profile from a parsed JSON value (object or positional array).
ReadResult<ProfileSpec> parse_profile_json(const Json& value);

// Steps through the elements of a pool array. The first element that fails
// ends the iteration; its failure reads "profile #{index}: {message}".
class PoolReader {
 public:
  explicit PoolReader(const Json& array) : array_(array) {}
  // The next profile; nullopt at the end or after a failure.
  std::optional<ProfileSpec> next_pool_profile();
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const Json& array_;
  size_t index_ = 0;
  std::optional<std::string> failure_;
};

// Codepoint value forms: integer 0..=65535 or a trimmed string ("0x"/"0X"
// hexadecimal, else decimal).
ReadResult<uint16_t> read_codepoint(const Json& value);
std::optional<uint16_t> parse_codepoint(std::string_view text);
ReadResult<std::vector<uint16_t>> read_extension_order(const Json& value);
ReadResult<uint64_t> read_tp_id(const Json& value);

// Hex bytes with an optional, possibly repeated, lower-case "0x" prefix.
std::optional<std::vector<uint8_t>> decode_hex_0x(std::string_view text);

// Text as a JSON string literal, quotes included.
std::string json_quoted(std::string_view text);
// Unicode white space (ASCII blanks, U+00A0, U+3000, ...) trimmed on both
// ends of a UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

}  // namespace qv::tls
