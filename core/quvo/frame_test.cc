/*
 * Checks the frame codec from both sides and the minute tag against fixed values. Parser tests
 * mostly feed hand-built headers into a RecvBuffer, so a mistake shared by reader and writer
 * cannot hide there; writer tests look at the raw bytes or parse them back. Several tests also
 * check what must not change: the buffer when a parse yields no frame, and the output vector when
 * a write is refused.
 */
#include "core/quvo/frame.h"

#include <gtest/gtest.h>

#include "core/quvo/test_util.h"

namespace qv::quvo {
namespace {

using testing::from_hex;
using testing::to_hex;

// Builds a header byte by byte without encode_frame_header. The type is a raw byte so that values
// outside FrameType can be sent, and the tag is sixteen 0xAB bytes, easy to recognise after
// parsing.
std::vector<uint8_t> header(uint32_t stream, uint8_t type, uint16_t payload_len, uint16_t padding_len) {
  std::vector<uint8_t> h(16, 0xAB);
  for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<uint8_t>(stream >> s));
  h.push_back(type);
  h.push_back(static_cast<uint8_t>(payload_len >> 8));
  h.push_back(static_cast<uint8_t>(payload_len));
  h.push_back(static_cast<uint8_t>(padding_len >> 8));
  h.push_back(static_cast<uint8_t>(padding_len));
  return h;
}

TEST(Frame, NeedMoreUntilHeaderPayloadAndPaddingArePresent) {
  std::vector<uint8_t> wire = header(9, 1, 10, 5);
  // The bytes count up across payload and padding: 0 to 9 are payload, 10 to 14 padding. A wrong
  // split would therefore show in the payload's hex.
  for (int i = 0; i < 15; ++i) wire.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ(wire.size(), 40u);

  RecvBuffer buf;
  // Each length stops at an edge: nothing, one byte short of the header, the header alone, header
  // and payload without padding, and one byte short of the full 40.
  for (size_t have : {0u, 24u, 25u, 35u, 39u}) {
    SCOPED_TRACE(have);
    RecvBuffer partial;
    partial.append(std::span(wire).first(have));
    auto r = parse_frame(partial);
    // Two layers are checked: the expected holds a value, so this is no error, while the optional
    // inside is empty, so no frame is ready.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(partial.size(), have) << "NeedMore must leave the buffer untouched";
  }
  buf.append(wire);
  auto r = parse_frame(buf);
  ASSERT_TRUE(r.has_value() && r->has_value());
  const Frame& f = **r;
  EXPECT_EQ(f.stream_id, 9u);
  EXPECT_EQ(f.frame_type, FrameType::Data);
  EXPECT_EQ(f.payload_len, 10);
  EXPECT_EQ(f.padding_len, 5);
  EXPECT_EQ(to_hex(f.payload), "00010203040506070809");
  EXPECT_EQ(to_hex(f.tag), "abababababababababababababababab");
  // Empty only if the 5 padding bytes were consumed along with the header and payload.
  EXPECT_TRUE(buf.empty());
}

TEST(Frame, EmptyFrameIsValid) {
  RecvBuffer buf;
  // 25 bytes are a whole frame when both lengths are zero, so this must not be taken for NeedMore.
  buf.append(header(0, 3, 0, 0));
  auto r = parse_frame(buf);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->frame_type, FrameType::Heartbeat);
  EXPECT_TRUE((*r)->payload.empty());
  EXPECT_TRUE(buf.empty());
}

TEST(Frame, TypeBytes) {
  struct Case {
    uint8_t type;
    std::optional<FrameType> parsed;
    std::string_view error;
  };
  // 17 is the highest valid type and 18 the first refused one, so these rows must move when
  // kMaxFrameType does. The error text is compared only in rows without a parsed type.
  const Case cases[] = {
      {0, FrameType::Connect, ""},
      {9, FrameType::SecureConnect, ""},
      {13, FrameType::PeerGossip, ""},
      {14, FrameType::PosConnect, ""},
      {17, FrameType::PosAck, ""},
      {18, std::nullopt, "Unknown FrameType byte: 0x12"},
      {255, std::nullopt, "Unknown FrameType byte: 0xff"},
  };
  for (const auto& c : cases) {
    // The cast makes the trace print a number; a uint8_t would be streamed as a character.
    SCOPED_TRACE(int(c.type));
    RecvBuffer buf;
    buf.append(header(1, c.type, 0, 0));
    auto r = parse_frame(buf);
    if (c.parsed) {
      ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ((*r)->frame_type, *c.parsed);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(buf.size(), 25u) << "an error leaves the buffer untouched";
    }
  }
}

TEST(Frame, TypeNames) {
  EXPECT_EQ(frame_type_name(FrameType::Connect), "Connect");
  EXPECT_EQ(frame_type_name(FrameType::MeshOnionUdpConnect), "MeshOnionUdpConnect");
  EXPECT_EQ(fmt::format("{}", FrameType::PeerGossip), "PeerGossip");
}

TEST(Frame, BackToBackFramesSkipPadding) {
  const FrameTag tag{};
  std::vector<uint8_t> wire;
  const auto p1 = testing::pattern_bytes(3, 1);
  const auto p2 = testing::pattern_bytes(4, 9);
  // The 7 padding bytes put the second header at offset 25 + 3 + 7 = 35. A parser that left them
  // in place would read random bytes as the next header.
  write_frame(5, FrameType::Data, p1, tag, 7, wire);
  write_frame(6, FrameType::Close, p2, tag, 0, wire);
  ASSERT_EQ(wire.size(), 25u + 3 + 7 + 25 + 4);

  RecvBuffer buf;
  buf.append(wire);
  auto a = parse_frame(buf);
  auto b = parse_frame(buf);
  ASSERT_TRUE(a.has_value() && a->has_value());
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*a)->padding_len, 7);
  EXPECT_EQ((*a)->payload, p1);
  EXPECT_EQ((*b)->stream_id, 6u);
  EXPECT_EQ((*b)->frame_type, FrameType::Close);
  EXPECT_EQ((*b)->payload, p2);
  EXPECT_TRUE(buf.empty());
  // Payloads are slices of the one plaintext block, not copies.
  EXPECT_TRUE((*a)->payload.shares_storage_with((*b)->payload));
}

TEST(Frame, WriterLaysOutHeaderBigEndian) {
  FrameTag tag;
  for (size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out{0xEE};  // writing appends
  const auto payload = from_hex("c0ffee");
  auto written_or = write_frame(0x01020304, FrameType::Credit, payload, tag, 2, out);
  ASSERT_TRUE(written_or);
  const auto written = *written_or;
  ASSERT_EQ(out.size(), 1u + 25 + 3 + 2);
  EXPECT_EQ(written.data(), out.data() + 1);
  // The comparison stops after 25 + 3 bytes because the 2 padding bytes behind them are random.
  // Only their count, 0002, can be predicted.
  EXPECT_EQ(to_hex(written.first(28)), "000102030405060708090a0b0c0d0e0f" "01020304" "07" "0003" "0002" "c0ffee");

  // A datagram frame: zero tag and no padding.
  std::vector<uint8_t> dgram;
  write_frame(7, FrameType::UdpData, payload, FrameTag{}, 0, dgram);
  EXPECT_EQ(to_hex(std::span(dgram).first(16)), std::string(32, '0'));
  EXPECT_EQ(to_hex(std::span(dgram).subspan(23, 2)), "0000");
}

TEST(Frame, WriterTakesHeaderPayloadLengthFromFrame) {
  Frame f;
  f.stream_id = 3;
  f.frame_type = FrameType::Data;
  f.payload = testing::pattern_bytes(5);
  // Set by hand because this overload writes payload_len into the header instead of measuring the
  // payload. The two must agree for the parser to return all 5 bytes.
  f.payload_len = 5;
  std::vector<uint8_t> out;
  write_frame(f, FrameTag{}, 0, out);
  RecvBuffer buf;
  buf.append(out);
  auto r = parse_frame(buf);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->payload, f.payload);
}

TEST(Frame, WriterRefusesPayloadsOver65535Bytes) {
  std::vector<uint8_t> out{0xEE};
  const std::vector<uint8_t> max(65535, 0x11);
  auto ok = write_frame(1, FrameType::Data, max, FrameTag{}, 0, out);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 25u + 65535);

  // 65536 is the smallest refused size. Cut to 16 bits the two lengths would read 0 and 4464, so a
  // check made after the cast would let both through.
  for (size_t len : {65536u, 70000u}) {
    // Back to a single byte on each pass, as the accepted write above left its frame in the vector
    // and the size check below expects 1.
    out.assign(1, 0xEE);
    const std::vector<uint8_t> big(len, 0x22);
    auto r = write_frame(1, FrameType::Data, big, FrameTag{}, 0, out);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error(), FrameError::payload_too_long(len));
    EXPECT_EQ(out.size(), 1u) << "nothing appended";
  }
  EXPECT_EQ(FrameError::payload_too_long(70000).message(), "frame payload of 70000 bytes exceeds 65535");
}

TEST(MinuteAuthTag, KnownValuesAndMinuteBoundary) {
  const std::array<uint8_t, 32> zero{};
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);

  EXPECT_EQ(to_hex(minute_auth_tag_at(zero, 0)), "f375180aba92888401f1919be4a8715a");
  EXPECT_EQ(to_hex(minute_auth_tag_at(zero, -5)), "f375180aba92888401f1919be4a8715a");  // before 1970: minute 0
  // The last second of minute 29000000, which shows that the division drops the remainder instead
  // of rounding up.
  EXPECT_EQ(to_hex(minute_auth_tag_at(zero, 29000000LL * 60 + 59)), "a5f593c4e1e2489d0357b9c7609849e6");
  EXPECT_EQ(to_hex(minute_auth_tag_at(key, 60)), "c432e059c378eef7fe2f1181a4050836");

  // Same minute, same tag; either side of a boundary, different tags.
  EXPECT_EQ(minute_auth_tag_at(key, 120), minute_auth_tag_at(key, 179));
  EXPECT_NE(minute_auth_tag_at(key, 179), minute_auth_tag_at(key, 180));
  // Both calls use minute 2, so only the key can make the tags differ.
  EXPECT_NE(minute_auth_tag_at(key, 120), minute_auth_tag_at(zero, 120));
}

}  // namespace
}  // namespace qv::quvo
