/*
 * Converts frames to bytes and back, and derives a FrameTag from a key and the clock. Both
 * parse_frame overloads share one template, which consumes nothing until the whole frame is
 * present and its type is known, then slices the payload out. Both write_frame overloads end in
 * write_frame_raw, which appends to the caller's vector, so frames can be laid end to end. Parsing
 * hands the tag back as read; comparing it is left to the caller.
 */
#include "core/quvo/frame.h"

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "base/random.h"
#include "core/crypto/primitives.h"

namespace qv::quvo {

namespace {
// Indexed by the numeric value of FrameType, so the order must follow the enum and there must be
// kMaxFrameType + 1 entries. A new type needs its name here when kMaxFrameType is raised.
constexpr std::string_view kTypeNames[] = {
    "Connect",   "Data",   "Close",         "Heartbeat",        "UdpConnect",       "UdpData",
    "Diag",      "Credit", "Cover",         "SecureConnect",    "SecureUdpConnect", "MeshOnionConnect",
    "MeshOnionUdpConnect", "PeerGossip", "PosConnect",  "PosData",          "PosClose",         "PosAck",
};

inline uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t load_u32(const uint8_t* p) {
  // The top byte is widened before the shift: as a promoted int, a value of 0x80 or more shifted
  // by 24 would not fit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

std::string_view frame_type_name(FrameType t) {
  auto i = static_cast<uint8_t>(t);
  return i <= kMaxFrameType ? kTypeNames[i] : std::string_view("Unknown");
}

std::optional<FrameType> frame_type_from_byte(uint8_t b) {
  if (b > kMaxFrameType) return std::nullopt;
  return static_cast<FrameType>(b);
}

std::string FrameError::message() const {
  switch (kind) {
    case Kind::UnknownType: return fmt::format("Unknown FrameType byte: 0x{:x}", type_byte);
    case Kind::PayloadTooLong: return fmt::format("frame payload of {} bytes exceeds {}", payload_len, kMaxFramePayload);
  }
  return "frame error";
}

namespace {
template <class Buf>
ParseFrameResult parse_frame_in(Buf& buf) {
  if (buf.size() < kFrameHeaderLen) return std::nullopt;
  const uint8_t* p = buf.data();
  const uint16_t payload_len = load_u16(p + 21);
  const uint16_t padding_len = load_u16(p + 23);
  // Padding counts too: with 10 payload and 5 padding bytes, 39 buffered bytes still mean wait and
  // 40 are enough. The sum is done in size_t, so two 16-bit lengths cannot wrap it.
  if (buf.size() < kFrameHeaderLen + payload_len + padding_len) return std::nullopt;
  Frame f;
  std::memcpy(f.tag.data(), p, kFrameTagLen);
  auto type = frame_type_from_byte(p[20]);
  // Returning before the first advance() keeps the buffer intact on error. An unknown type is
  // reported only once its whole frame has arrived.
  if (!type) return std::unexpected(FrameError::unknown_type(p[20]));
  f.frame_type = *type;
  f.stream_id = load_u32(p + 16);
  f.payload_len = payload_len;
  f.padding_len = padding_len;
  // From here the buffer changes, so every header field has been copied out through p already. The
  // payload slice shares the block, which stops RecvBuffer from rewinding to its start when the
  // padding is dropped.
  buf.advance(kFrameHeaderLen);
  f.payload = buf.split_to(payload_len);
  buf.advance(padding_len);
  return f;
}
}  // namespace

ParseFrameResult parse_frame(RecvBuffer& buf) { return parse_frame_in(buf); }
ParseFrameResult parse_frame(Bytes& buf) { return parse_frame_in(buf); }

void encode_frame_header(uint32_t stream_id, FrameType type, uint16_t payload_len, const FrameTag& tag,
                         uint16_t padding, std::span<uint8_t, kFrameHeaderLen> header) {
  std::memcpy(header.data(), tag.data(), kFrameTagLen);
  header[16] = static_cast<uint8_t>(stream_id >> 24);
  header[17] = static_cast<uint8_t>(stream_id >> 16);
  header[18] = static_cast<uint8_t>(stream_id >> 8);
  header[19] = static_cast<uint8_t>(stream_id);
  header[20] = static_cast<uint8_t>(type);
  header[21] = static_cast<uint8_t>(payload_len >> 8);
  header[22] = static_cast<uint8_t>(payload_len);
  header[23] = static_cast<uint8_t>(padding >> 8);
  header[24] = static_cast<uint8_t>(padding);
}

namespace {
WriteFrameResult write_frame_raw(uint32_t stream_id, FrameType type, uint16_t payload_len_field,
                                 std::span<const uint8_t> payload, const FrameTag& tag, uint16_t padding,
                                 std::vector<uint8_t>& out) {
  // Tests the real size, not payload_len_field, which may already be cut: 65536 would show up
  // there as 0.
  if (payload.size() > kMaxFramePayload) return std::unexpected(FrameError::payload_too_long(payload.size()));
  const size_t start = out.size();
  const size_t total = kFrameHeaderLen + payload.size() + padding;
  // At least doubling keeps repeated small appends from reallocating each time: at capacity 100,
  // start 90 and total 30, it reserves 200, not 120.
  if (start + total > out.capacity()) out.reserve(std::max(start + total, 2 * out.capacity()));
  uint8_t header[kFrameHeaderLen];
  encode_frame_header(stream_id, type, payload_len_field, tag, padding, header);
  out.insert(out.end(), header, header + kFrameHeaderLen);
  out.insert(out.end(), payload.begin(), payload.end());
  if (padding > 0) {
    out.resize(out.size() + padding);
    fill_random_pooled({out.data() + out.size() - padding, padding});
  }
  return std::span<const uint8_t>(out.data() + start, total);
}
}  // namespace

WriteFrameResult write_frame(const Frame& frame, const FrameTag& tag, uint16_t padding, std::vector<uint8_t>& out) {
  return write_frame_raw(frame.stream_id, frame.frame_type, frame.payload_len, frame.payload.span(), tag, padding,
                         out);
}

WriteFrameResult write_frame(uint32_t stream_id, FrameType type, std::span<const uint8_t> payload,
                             const FrameTag& tag, uint16_t padding, std::vector<uint8_t>& out) {
  // A longer payload is refused before its length is cut to 16 bits.
  return write_frame_raw(stream_id, type, static_cast<uint16_t>(payload.size()), payload, tag, padding, out);
}

FrameTag minute_auth_tag_at(std::span<const uint8_t, 32> key, int64_t unix_seconds) {
  // Times at or before 1970 count as minute 0, since a negative value cast to unsigned would
  // become a huge minute. Seconds 120 to 179 all give minute 2, and 180 gives 3.
  const uint64_t minutes = unix_seconds > 0 ? static_cast<uint64_t>(unix_seconds) / 60 : 0;
  uint8_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(minutes >> (56 - 8 * i));
  const auto mac = crypto::hmac_sha256(key, crypto::ByteView(m, sizeof m));
  FrameTag tag;
  std::memcpy(tag.data(), mac.data(), kFrameTagLen);
  return tag;
}

FrameTag minute_auth_tag(std::span<const uint8_t, 32> key, WallMs now) {
  return minute_auth_tag_at(key, static_cast<int64_t>(now.ms() / 1000));
}

FrameTag minute_auth_tag(std::span<const uint8_t, 32> key) { return minute_auth_tag(key, wall_now()); }

}  // namespace qv::quvo
