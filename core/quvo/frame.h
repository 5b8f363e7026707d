#pragma once
// Tunnel frames: the 25-byte header (16-byte tag, u32 stream id, type byte,
// u16 payload length, u16 padding length, all big-endian), then payload, then
// padding. Frames follow each other directly inside a record's plaintext.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/clock.h"
#include "core/quvo/recv_buffer.h"

namespace qv::quvo {

enum class FrameType : uint8_t {
  Connect = 0,
  Data = 1,
  Close = 2,
  Heartbeat = 3,
  UdpConnect = 4,
  UdpData = 5,
  Diag = 6,
  Credit = 7,
  Cover = 8,
  SecureConnect = 9,
  SecureUdpConnect = 10,
  MeshOnionConnect = 11,
  MeshOnionUdpConnect = 12,
  PeerGossip = 13,
  // Sent only where both ends agreed on stream positions (session_caps.h):
  PosConnect = 14,  // a CONNECT whose stream carries positions: inner type byte, inner payload
  PosData = 15,     // u64 big-endian position of the first byte, then the bytes
  PosClose = 16,    // u64 big-endian final length of the stream
  PosAck = 17,      // u64 big-endian position up to which everything arrived, flags byte (1: the close too)
};
inline constexpr uint8_t kMaxFrameType = 17;

// The frames that open a stream (every kind of CONNECT).
constexpr bool opens_stream(FrameType t) {
  switch (t) {
    case FrameType::Connect:
    case FrameType::UdpConnect:
    case FrameType::SecureConnect:
    case FrameType::SecureUdpConnect:
    case FrameType::MeshOnionConnect:
    case FrameType::MeshOnionUdpConnect:
    case FrameType::PosConnect:
      return true;
    default:
      return false;
  }
}

std::string_view frame_type_name(FrameType t);
std::optional<FrameType> frame_type_from_byte(uint8_t b);

inline constexpr size_t kFrameHeaderLen = 25;
inline constexpr size_t kFrameTagLen = 16;
using FrameTag = std::array<uint8_t, kFrameTagLen>;

struct Frame {
  FrameTag tag{};
  uint32_t stream_id = 0;
  FrameType frame_type = FrameType::Data;
  Bytes payload;             // zero-copy slice of the opened record
  uint16_t payload_len = 0;  // as the header said
  uint16_t padding_len = 0;  // padding bytes themselves are not kept
};

// What every sender hands to the send-side codec.
struct OutboundFrame {
  uint32_t stream_id = 0;
  FrameType frame_type = FrameType::Data;
  Bytes payload;

  // Encoded size without padding.
  size_t encoded_len() const { return kFrameHeaderLen + payload.size(); }
};

inline constexpr size_t kMaxFramePayload = 0xFFFF;

// Why a frame could not be read or written.
struct FrameError {
  enum class Kind : uint8_t {
    UnknownType,     // parse: the type byte is above 13
    PayloadTooLong,  // write: the payload does not fit the 16-bit length
  };
  Kind kind;
  uint8_t type_byte = 0;   // UnknownType
  size_t payload_len = 0;  // PayloadTooLong

  static FrameError unknown_type(uint8_t b) { return {Kind::UnknownType, b, 0}; }
  static FrameError payload_too_long(size_t n) { return {Kind::PayloadTooLong, 0, n}; }
  // "Unknown FrameType byte: 0xe"; "frame payload of 70000 bytes exceeds 65535".
  std::string message() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Ok(frame): the buffer advanced past header, payload and padding.
// Ok(nullopt): NeedMore, buffer untouched.
// Error: unknown type byte, buffer untouched.
using ParseFrameResult = std::expected<std::optional<Frame>, FrameError>;
ParseFrameResult parse_frame(RecvBuffer& buf);
// The same over an opened record held as Bytes; the payload shares its storage.
ParseFrameResult parse_frame(Bytes& buf);

// The 25-byte frame header alone.
void encode_frame_header(uint32_t stream_id, FrameType type, uint16_t payload_len, const FrameTag& tag,
                         uint16_t padding, std::span<uint8_t, kFrameHeaderLen> out);
// Appends header, payload and `padding` random bytes to `out`; returns the
// appended bytes (valid until `out` changes). The header's payload length is
// the frame's payload_len. A payload over 65535 bytes cannot be described by
// the header: PayloadTooLong, and nothing is appended.
using WriteFrameResult = std::expected<std::span<const uint8_t>, FrameError>;
WriteFrameResult write_frame(const Frame& frame, const FrameTag& tag, uint16_t padding, std::vector<uint8_t>& out);
// The same from the parts of a frame; the payload length is payload.size().
WriteFrameResult write_frame(uint32_t stream_id, FrameType type, std::span<const uint8_t> payload,
                             const FrameTag& tag, uint16_t padding, std::vector<uint8_t>& out);

// First 16 bytes of HMAC-SHA256(key, whole minutes since 1970 as u64 BE), for
// the current wall-clock minute or the one of `now`.
FrameTag minute_auth_tag(std::span<const uint8_t, 32> key);
FrameTag minute_auth_tag(std::span<const uint8_t, 32> key, WallMs now);
FrameTag minute_auth_tag_at(std::span<const uint8_t, 32> key, int64_t unix_seconds);

}  // namespace qv::quvo

template <>
struct fmt::formatter<qv::quvo::FrameError> : fmt::formatter<std::string_view> {
  auto format(const qv::quvo::FrameError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

template <>
struct fmt::formatter<qv::quvo::FrameType> : fmt::formatter<std::string_view> {
  auto format(qv::quvo::FrameType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qv::quvo::frame_type_name(t), ctx);
  }
};
