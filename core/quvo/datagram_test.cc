/*
 * Client and server codecs are built here from one shared secret, and what one side wraps the
 * other opens, so keys, header layout, epoch changes and replay rules are checked through the
 * public calls. The helpers at the top build the codecs and turn results into plain strings or
 * numbers for the tests. Opening a datagram changes the opener: it uses up the packet number and
 * may adopt a new epoch, so the order of open calls is part of what each test checks. Tests of
 * epoch edges write the sealer's counter or the opener's window directly instead of sending a
 * million datagrams.
 */
#include "core/quvo/datagram.h"

#include <future>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/quiceng/header.h"

namespace qv::quvo {
namespace {

using crypto::DataCipher;
using crypto::SessionPrk;

enum class Shape { Quic, WebRtc, Raw };
const char* shape_name(Shape s) { return s == Shape::Quic ? "quic" : s == Shape::WebRtc ? "webrtc" : "raw"; }
constexpr Shape kShapes[] = {Shape::Quic, Shape::WebRtc, Shape::Raw};
constexpr DataCipher kCiphers[] = {DataCipher::ChaCha20Poly1305, DataCipher::Aes128Gcm, DataCipher::Aes256Gcm,
                                   DataCipher::Aegis128L, DataCipher::Aegis256X4};

// The bytes follow a fixed formula (i = 2 gives 0xa0 ^ 14 = 0xae), so two calls with the same
// cipher return equal secrets, and codecs built apart from them can talk to each other. The
// largest product, 7 * 31 = 217, still fits in a byte.
SessionPrk make_prk(DataCipher c = DataCipher::ChaCha20Poly1305) {
  SessionPrk p;
  p.data_cipher = c;
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xa0 ^ (7 * i));
  p.prk = crypto::SecretArray<32>(b);
  return p;
}

ShapedCodec codec(Shape s, const SessionPrk& prk, DatagramRole role) {
  switch (s) {
    case Shape::Quic: return build_shaped_codec(MimicryEngine::Quic, prk, role);
    case Shape::WebRtc: return build_shaped_codec(MimicryEngine::WebRtc, prk, role);
    case Shape::Raw: return build_raw_codec(prk, role);
  }
  // Each enumerator returns inside the switch; this line gives the function a result for a value
  // outside the enum.
  return build_raw_codec(prk, role);
}

// QUIC-like is 1 first byte + 8 connection id + 4 packet number = 13. RTP-like is 12 fixed + 4
// extension header + 4 extension data = 20. Raw is 16 token + 1 epoch + 4 packet number = 21.
// Tests also use these as the offset of the sealed body.
size_t header_len(Shape s) { return s == Shape::Quic ? 13 : s == Shape::WebRtc ? 20 : 21; }

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Each call uses up one packet number of the sealer and may move it to the next epoch. A failed
// wrap is recorded without ending the test and yields an empty vector.
std::vector<uint8_t> wrap(ShapedSealer& s, std::string_view payload, uint32_t stream = 7,
                          FrameType type = FrameType::UdpData) {
  auto d = wrap_datagram_shape(s, stream, type, bytes_of(payload));
  EXPECT_TRUE(d.has_value());
  return d ? *d : std::vector<uint8_t>{};
}

// Folds both outcomes into one string, so a single comparison checks either the payload or the
// exact error. A successful open marks the number as seen, so a second call with the same datagram
// gives an error string.
std::string open_text(ShapedOpener& o, const std::vector<uint8_t>& d) {
  auto f = open_shaped_datagram(o, d);
  if (!f) return "error: " + f.error();
  return std::string(f->payload.as_string_view());
}

// The packet number and epoch (raw) or key phase (QUIC) or sequence (RTP)
// on the wire, as the accepting side reads them.
struct WireNumbers {
  // As truncated on the wire: 32 bits for raw and QUIC-like, 16 bits for RTP-like.
  uint64_t pn;
  uint8_t epoch_or_phase;
};
WireNumbers wire_numbers(Shape s, const std::vector<uint8_t>& d, ShapedOpener& server_opener) {
  if (s == Shape::Raw) return {uint64_t{d[17]} << 24 | uint64_t{d[18]} << 16 | uint64_t{d[19]} << 8 | d[20], d[16]};
  // The RTP-like header carries no epoch, so the second field is a fixed 0 in this shape.
  if (s == Shape::WebRtc) return {uint64_t{d[2]} << 8 | d[3], 0};
  // Removing header protection rewrites the bytes in place. The work is done on a copy because the
  // caller still has to open the protected datagram.
  std::vector<uint8_t> copy = d;
  auto h = quic::unprotect_short_header(copy, 8, std::get<QuicShapeOpener>(server_opener).hp_key.array());
  EXPECT_TRUE(h.has_value());
  return {h->truncated_pn, h->key_phase};
}

// One codec pair per suite and shape carries both payloads, so the second one also shows that the
// packet number moves on at both ends. The empty payload checks that a frame with only a header
// survives.
TEST(DatagramShapes, RoundTripEveryShapeAndSuiteBothWays) {
  for (DataCipher c : kCiphers) {
    const SessionPrk prk = make_prk(c);
    for (Shape s : kShapes) {
      SCOPED_TRACE(std::string(shape_name(s)) + " " + std::string(crypto::data_cipher_name(c)));
      ShapedCodec client = codec(s, prk, DatagramRole::Client);
      ShapedCodec server = codec(s, prk, DatagramRole::Server);
      for (std::string_view payload : {std::string_view(""), std::string_view("hello datagram")}) {
        auto d = wrap_datagram_shape(client.sealer, 0x01020304, FrameType::UdpData, bytes_of(payload));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->size(), header_len(s) + kDatagramBodyOverhead + payload.size());
        auto f = open_shaped_datagram(server.opener, *d);
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(f->stream_id, 0x01020304u);
        EXPECT_EQ(f->frame_type, FrameType::UdpData);
        EXPECT_EQ(f->payload.as_string_view(), payload);
        EXPECT_EQ(f->padding_len, 0);
        EXPECT_EQ(f->tag, FrameTag{});
        // A client cannot open its own direction.
        EXPECT_FALSE(open_shaped_datagram(client.opener, *d));
      }
      // The same pair is now used in reverse, which checks the server-to-client keys against a
      // different frame type and stream 0.
      auto back = wrap_datagram_shape(server.sealer, 0, FrameType::Heartbeat, bytes_of("PONG"));
      ASSERT_TRUE(back);
      EXPECT_EQ(open_text(client.opener, *back), "PONG");
    }
  }
}

TEST(DatagramShapes, HeadersAsSent) {
  const SessionPrk prk = make_prk();
  // The 16-byte token shows up in all three shapes: whole in the raw prefix, its first 4 bytes as
  // the SSRC and its first 8 as the connection id.
  const auto token = crypto::derive_client_datagram_keys(prk).leg_token;

  ShapedCodec raw = build_raw_codec(prk);
  const auto r = wrap(raw.sealer, "x");
  EXPECT_TRUE(std::equal(token.begin(), token.end(), r.begin()));
  EXPECT_EQ(r[16], 0);
  EXPECT_EQ(r[20], 0);

  ShapedCodec rtp = build_shaped_codec(MimicryEngine::WebRtc, prk);
  // Read before wrapping, since the wrap advances it. The start must stay below 65536: a fresh
  // window takes a 16-bit sequence at face value, so a higher first number would be rebuilt
  // wrongly and fail to open.
  const uint64_t first = sealer_of(rtp.sealer).counter;
  EXPECT_LT(first, 65536u);
  const auto w = wrap(rtp.sealer, "x");
  // 0x90 is version 2 in the top two bits plus the extension bit 0x10; the four extension bytes
  // checked below depend on that bit.
  EXPECT_EQ(w[0], 0x90);
  EXPECT_EQ(w[1], 0x60);
  EXPECT_EQ((uint64_t{w[2]} << 8 | w[3]), first);
  EXPECT_TRUE(std::equal(token.begin(), token.begin() + 4, w.begin() + 8));  // SSRC
  EXPECT_EQ(w[12], 0xbe);
  EXPECT_EQ(w[13], 0xde);
  EXPECT_EQ(w[14], 0x00);
  EXPECT_EQ(w[15], 0x01);
  EXPECT_EQ(w[16], w[5]);  // timestamp bits 23..0 repeated
  EXPECT_EQ(w[17], w[6]);
  EXPECT_EQ(w[18], w[7]);
  EXPECT_EQ(w[19], 0x00);

  ShapedCodec q = build_shaped_codec(MimicryEngine::Quic, prk);
  // Only the server's opener holds the header protection key for the client-to-server direction,
  // so a server codec is built just to unmask the client's header.
  ShapedCodec qs = build_shaped_codec(MimicryEngine::Quic, prk, DatagramRole::Server);
  auto d = wrap(q.sealer, "x");
  EXPECT_TRUE(std::equal(token.begin(), token.begin() + 8, d.begin() + 1));  // connection id
  quic::unprotect_short_header(d, 8, std::get<QuicShapeOpener>(qs.opener).hp_key.array());
  EXPECT_EQ(d[0], 0x43);  // short header, key phase 0, 4-byte packet number
  // The OR is zero only if all four bytes are zero, so this checks for packet number 0.
  EXPECT_EQ(d[9] | d[10] | d[11] | d[12], 0);
}

// Header protection samples 16 bytes that start after a full 4-byte packet number, at offset 1 + 8
// + 4 = 13, so the shortest datagram that can be unmasked has 13 + 16 = 29 bytes. At 28 the header
// is refused; at 29 it parses and the failure moves on to the AEAD.
TEST(DatagramShapes, QuicHeaderNeedsTwentyNineBytes) {
  ShapedCodec server = build_shaped_codec(MimicryEngine::Quic, make_prk(), DatagramRole::Server);
  std::vector<uint8_t> d(28, 0x41);
  auto r = open_shaped_datagram(server.opener, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a decodable QUIC-like short header");
  d.push_back(0x41);
  r = open_shaped_datagram(server.opener, d);
  ASSERT_FALSE(r);
  // Only the start of the text is compared, because the key phase bit that comes out of unmasking
  // these filler bytes decides which epoch the message names.
  EXPECT_TRUE(r.error().starts_with("Datagram AEAD open failed")) << r.error();
}

TEST(DatagramShapes, BodyShorterThanTagIsAFailedOpen) {
  const SessionPrk prk = make_prk();
  for (Shape s : kShapes) {
    SCOPED_TRACE(shape_name(s));
    ShapedCodec client = codec(s, prk, DatagramRole::Client);
    ShapedCodec server = codec(s, prk, DatagramRole::Server);
    auto d = wrap(client.sealer, "");
    // QUIC-like keeps the 29 bytes its sample needs: a bare 16-byte body.
    d.resize(s == Shape::Quic ? 29 : header_len(s) + 15);
    auto r = open_shaped_datagram(server.opener, d);
    ASSERT_FALSE(r);
    // The RTP-like shape words its error differently from the other two, so the test looks for the
    // part they share.
    EXPECT_NE(r.error().find("open failed"), std::string::npos) << r.error();
    if (s != Shape::Quic) {
      d.resize(header_len(s));  // no body at all
      r = open_shaped_datagram(server.opener, d);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("open failed"), std::string::npos) << r.error();
    }
  }
  ShapedCodec raw = build_raw_codec(prk, DatagramRole::Server);
  // One byte short of the 21-byte prefix, so this is refused for its length and not by the AEAD.
  auto r = open_shaped_datagram(raw.opener, std::vector<uint8_t>(20, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "raw datagram shorter than its own prefix");
}

TEST(DatagramShapes, RtpHeaderChecks) {
  const SessionPrk prk = make_prk();
  ShapedCodec client = build_shaped_codec(MimicryEngine::WebRtc, prk);

  // A plain 12-byte header (no extension) is accepted though never sent.
  DatagramSealer server_sealer =
      new_datagram_sealer(crypto::derive_datagram_keys(prk, crypto::DatagramShape::WebRtc),
                          DatagramDirection::ServerToClient);
  // Has to agree with the sequence bytes 0x01 0xf4 in the header below, 0x01f4 = 500. The receiver
  // rebuilds the number from those bytes, and a different counter here would give another nonce
  // and a failed open.
  server_sealer.counter = 500;
  std::vector<uint8_t> header = {0x80, 0x60, 0x01, 0xf4, 0, 0, 0, 1, 9, 9, 9, 9};
  // The header is passed as associated data, so exactly these bytes must precede the body when the
  // datagram is put together.
  auto sealed = seal_datagram(server_sealer, 3, FrameType::UdpData, bytes_of("plain"), header);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->packet_number, 500u);
  EXPECT_EQ(sealed->body.size(), 5 + kDatagramBodyOverhead);
  std::vector<uint8_t> d = header;
  d.insert(d.end(), sealed->body.begin(), sealed->body.end());
  EXPECT_EQ(open_text(client.opener, d), "plain");

  struct Bad {
    const char* name;
    std::vector<uint8_t> datagram;
  };
  std::vector<uint8_t> long_ext(40, 0);
  long_ext[0] = 0x90;
  long_ext[14] = 0xff;
  long_ext[15] = 0xff;  // 16 + 4 x 65535 bytes of header claimed in 40
  std::vector<uint8_t> version1(40, 0);
  // 0x50 has 01 in its top two bits, which is version 1, with the extension bit still set.
  version1[0] = 0x50;
  // With the extension bit set, 12 + 4 = 16 bytes are needed before the extension length can be
  // read; this is one short, as the 11-byte case is for the plain header.
  std::vector<uint8_t> short_ext(15, 0);
  short_ext[0] = 0x90;
  for (const Bad& b : {Bad{"extension past the end", long_ext}, Bad{"version 1", version1},
                       Bad{"11 bytes", std::vector<uint8_t>(11, 0x80)}, Bad{"extension bit, 15 bytes", short_ext}}) {
    SCOPED_TRACE(b.name);
    auto r = open_shaped_datagram(client.opener, b.datagram);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not a version-2 RTP header");
  }
}

// Sets the sealer at the last datagram of its epoch; the accepting side is
// told about a nearby number first so a 16-bit sequence rebuilds right.
TEST(DatagramEpochs, SealerMovesToTheNextEpochAfterTwoToTheTwenty) {
  for (Shape s : kShapes) {
    SCOPED_TRACE(shape_name(s));
    const SessionPrk prk = make_prk(DataCipher::Aes128Gcm);
    ShapedCodec client = codec(s, prk, DatagramRole::Client);
    ShapedCodec server = codec(s, prk, DatagramRole::Server);
    sealer_of(client.sealer).counter = kEpochDatagrams - 1;
    opener_of(server.opener).current.window.accept(kEpochDatagrams - 2);

    const auto last = wrap(client.sealer, "last of epoch 0");
    const WireNumbers a = wire_numbers(s, last, server.opener);
    // 2^20 - 1 = 1048575, whose low 16 bits are 0xffff; the other two shapes carry the number
    // whole.
    EXPECT_EQ(a.pn, s == Shape::WebRtc ? 0xffffu : kEpochDatagrams - 1);
    EXPECT_EQ(a.epoch_or_phase, 0);
    EXPECT_EQ(sealer_of(client.sealer).current.epoch, 0);

    // The counter now stands at 2^20, so sealing first moves to epoch 1 and numbering restarts at
    // 0. The raw shape shows this in its epoch byte and QUIC-like in its key phase, while RTP-like
    // shows nothing.
    const auto first = wrap(client.sealer, "first of epoch 1");
    const WireNumbers b = wire_numbers(s, first, server.opener);
    EXPECT_EQ(b.pn, 0u);
    EXPECT_EQ(b.epoch_or_phase, s == Shape::WebRtc ? 0 : 1);
    EXPECT_EQ(sealer_of(client.sealer).current.epoch, 1);
    EXPECT_EQ(sealer_of(client.sealer).counter, 1u);

    EXPECT_EQ(open_text(server.opener, last), "last of epoch 0");
    // The opener is still in epoch 0 here and has to derive epoch 1 itself. For RTP-like it has no
    // hint: sequence 0 is nearest to 1048576 after 1048575, that fails under the current key, and
    // the next epoch's key then opens it.
    EXPECT_EQ(open_text(server.opener, first), "first of epoch 1");
    EXPECT_EQ(opener_of(server.opener).current.epoch, 1);
    EXPECT_EQ(open_text(server.opener, wrap(client.sealer, "second")), "second");
  }
}

TEST(DatagramEpochs, RawEpochChoice) {
  const SessionPrk prk = make_prk(DataCipher::Aegis256X4);
  ShapedCodec client = build_raw_codec(prk);
  ShapedCodec server = build_raw_codec(prk, DatagramRole::Server);
  DatagramOpener& opener = opener_of(server.opener);

  const auto e0 = wrap(client.sealer, "e0");
  const auto e0_late = wrap(client.sealer, "e0 late");
  // A counter at the limit makes the next wrap change epoch, so e1 carries epoch 1 and number 0.
  sealer_of(client.sealer).counter = kEpochDatagrams;
  const auto e1 = wrap(client.sealer, "e1");
  ASSERT_EQ(e1[16], 1);

  // Only the epoch byte is changed. Two ahead of the current epoch is refused by the range check,
  // with a message of its own and not an AEAD error.
  auto two_ahead = e0;
  two_ahead[16] = 2;
  auto r = open_shaped_datagram(server.opener, two_ahead);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Datagram epoch_id out of acceptable range");

  auto bad_tag = e1;
  bad_tag.back() ^= 1;
  r = open_shaped_datagram(server.opener, bad_tag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Datagram AEAD open failed (candidate next epoch)");
  // A derived next epoch is adopted only once a datagram authenticates under it. After the bad tag
  // the current epoch, the previous slot and both key chains must be as before, or one forged
  // datagram could push the opener out of step.
  EXPECT_EQ(opener.current.epoch, 0);
  EXPECT_FALSE(opener.previous);
  EXPECT_EQ(opener.keys.s2c.epoch, 0);
  EXPECT_EQ(opener.keys.c2s.epoch, 0);

  EXPECT_EQ(open_text(server.opener, e0), "e0");
  EXPECT_EQ(open_text(server.opener, e1), "e1");
  EXPECT_EQ(opener.current.epoch, 1);
  EXPECT_EQ(opener.keys.c2s.epoch, 1);
  ASSERT_TRUE(opener.previous);
  EXPECT_EQ(opener.previous->epoch, 0);
  // Late datagram of the previous epoch, once.
  EXPECT_EQ(open_text(server.opener, e0_late), "e0 late");
  // A replay gives the same text as a failed authentication; the error does not tell the two
  // apart.
  EXPECT_EQ(open_text(server.opener, e0_late), "error: Datagram AEAD open failed (previous epoch)");

  sealer_of(client.sealer).counter = kEpochDatagrams;
  EXPECT_EQ(open_text(server.opener, wrap(client.sealer, "e2")), "e2");
  EXPECT_EQ(opener.current.epoch, 2);
  auto e0_again = e0;
  // Number 5 was never used in epoch 0, so a replay cannot be the reason for the refusal. With
  // epoch 2 current only epoch 1 is kept as previous, and epoch 0 is out of range.
  e0_again[20] = 5;
  EXPECT_EQ(open_text(server.opener, e0_again), "error: Datagram epoch_id out of acceptable range");
}

TEST(DatagramEpochs, RtpLateDatagramOfThePreviousEpoch) {
  const SessionPrk prk = make_prk(DataCipher::Aegis128L);
  ShapedCodec client = build_shaped_codec(MimicryEngine::WebRtc, prk);
  ShapedCodec server = build_shaped_codec(MimicryEngine::WebRtc, prk, DatagramRole::Server);
  // Replaces the derived starting sequence with a known low one, so the old datagrams carry 100
  // and 101 and the new epoch starts at 0.
  sealer_of(client.sealer).counter = 100;
  const auto old1 = wrap(client.sealer, "old 1");
  const auto old2 = wrap(client.sealer, "old 2");
  sealer_of(client.sealer).counter = kEpochDatagrams;
  const auto fresh = wrap(client.sealer, "new");
  EXPECT_EQ(open_text(server.opener, old1), "old 1");
  EXPECT_EQ(open_text(server.opener, fresh), "new");
  EXPECT_EQ(opener_of(server.opener).current.epoch, 1);
  // Nothing in the header says that this belongs to epoch 0. It opens only because the previous
  // epoch's key and window are still held, and that window then refuses the second copy.
  EXPECT_EQ(open_text(server.opener, old2), "old 2");
  EXPECT_EQ(open_text(server.opener, old2), "error: RTP-like AEAD open failed for current/next/previous epoch");
}

TEST(DatagramReplay, EachDatagramOpensOnceInEveryShape) {
  const SessionPrk prk = make_prk();
  for (Shape s : kShapes) {
    SCOPED_TRACE(shape_name(s));
    ShapedCodec client = codec(s, prk, DatagramRole::Client);
    ShapedCodec server = codec(s, prk, DatagramRole::Server);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 5; ++i) sent.push_back(wrap(client.sealer, "d" + std::to_string(i)));
    // Out of order, each once.
    for (int i : {3, 0, 4, 1, 2}) EXPECT_EQ(open_text(server.opener, sent[i]), "d" + std::to_string(i));
    for (const auto& d : sent) EXPECT_FALSE(open_shaped_datagram(server.opener, d));
  }
}

TEST(DatagramReplay, TamperedDatagramsAreRefusedAndChangeNothing) {
  const SessionPrk prk = make_prk(DataCipher::Aes256Gcm);
  for (Shape s : kShapes) {
    SCOPED_TRACE(shape_name(s));
    ShapedCodec client = codec(s, prk, DatagramRole::Client);
    ShapedCodec server = codec(s, prk, DatagramRole::Server);
    const auto good = wrap(client.sealer, "intact payload");
    // Header bytes that are authenticated (RTP timestamp and the QUIC-like
    // first byte and number are; the connection id is not, it is rebuilt
    // from what arrived), the frame, the tag.
    std::vector<size_t> positions = {good.size() - 1, header_len(s) + 3, header_len(s) + 30};
    if (s == Shape::Raw) positions.push_back(17);
    if (s == Shape::WebRtc) positions.push_back(5);
    // Byte 10 is the second of the four number bytes. Masking is an XOR, so flipping 0x20 there
    // flips the same bit of the unmasked number: 0 becomes 2^21.
    if (s == Shape::Quic) positions.push_back(10);
    for (size_t pos : positions) {
      auto bad = good;
      bad[pos] ^= 0x20;
      EXPECT_FALSE(open_shaped_datagram(server.opener, bad)) << pos;
    }
    EXPECT_FALSE(opener_of(server.opener).current.window.started());
    // Opening the untouched datagram last proves that none of the forgeries used up its packet
    // number.
    EXPECT_EQ(open_text(server.opener, good), "intact payload");
  }
}

TEST(DatagramReplay, WrongTokenFailsTheRawOpen) {
  const SessionPrk prk = make_prk();
  ShapedCodec client = build_raw_codec(prk);
  ShapedCodec server = build_raw_codec(prk, DatagramRole::Server);
  auto d = wrap(client.sealer, "x");
  // The whole prefix is associated data, so a wrong token shows up as a failed open under the
  // epoch that the intact epoch byte names.
  d[0] ^= 1;
  EXPECT_EQ(open_text(server.opener, d), "error: Datagram AEAD open failed (current epoch)");
}

TEST(DatagramReplay, RtpSequenceWrapsIntoTheNextBlock) {
  const SessionPrk prk = make_prk();
  ShapedCodec client = build_shaped_codec(MimicryEngine::WebRtc, prk);
  ShapedCodec server = build_shaped_codec(MimicryEngine::WebRtc, prk, DatagramRole::Server);
  // The wire carries 0xfffe, 0xffff, 0, 1. Once 65535 is the largest, sequence 0 is rebuilt as
  // 65536, one ahead, rather than 0, which is 65535 behind.
  sealer_of(client.sealer).counter = 65534;
  for (const char* p : {"65534", "65535", "65536", "65537"}) EXPECT_EQ(open_text(server.opener, wrap(client.sealer, p)), p);
  EXPECT_EQ(opener_of(server.opener).current.window.largest(), 65537u);
}

TEST(ReplayWindow, RebuildsTruncatedNumbersNearTheLargest) {
  struct Case {
    uint64_t largest;
    uint64_t truncated;
    unsigned bits;
    uint64_t want;
  };
  // The candidate in the largest number's own block is compared with its neighbours. With largest
  // 0x1ffff0 and 8 bits 0x05, 0x1fff05 is 235 behind but 0x200005 only 21 ahead, so the latter
  // wins. With largest 70000 and 65535, the same block gives 131071, 61071 ahead, so 65535 in the
  // block below is chosen.
  for (const Case& c : {Case{0, 40000, 16, 40000}, Case{65535, 0, 16, 65536}, Case{70000, 65535, 16, 65535},
                        Case{70000, 4464, 16, 70000}, Case{0x1ffff0, 0x05, 8, 0x200005},
                        Case{0x200005, 0xf0, 8, 0x1ffff0}, Case{0, 0xfffff, 32, 0xfffff},
                        Case{0x1'0000'0005, 0xffffffff, 32, 0xffffffff}}) {
    ReplayWindow w;
    // Largest 0 stands for a window that has accepted nothing yet.
    if (c.largest) w.accept(c.largest);
    EXPECT_EQ(w.reconstruct(c.truncated, c.bits), c.want) << c.largest << " " << c.truncated;
  }
}

TEST(ReplayWindow, WindowEdges) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(3000));
  EXPECT_FALSE(w.accept(3000));
  // 953 is 2047 behind and the oldest number still tracked; 952 is 2048 behind and refused even
  // though it was never seen.
  EXPECT_TRUE(w.accept(3000 - 2047));
  EXPECT_FALSE(w.accept(3000 - 2047));
  EXPECT_FALSE(w.accept(3000 - 2048));
  EXPECT_EQ(w.largest(), 3000u);

  // A move forward below 2048 clears exactly the bits it passes over: 0..10
  // seen, then 2050 re-uses the slots of 0, 1 and 2.
  ReplayWindow v;
  for (uint64_t n = 0; n <= 10; ++n) ASSERT_TRUE(v.accept(n));
  EXPECT_TRUE(v.accept(2050));
  EXPECT_TRUE(v.accept(2048));
  EXPECT_TRUE(v.accept(2049));
  EXPECT_FALSE(v.accept(10));  // 2040 behind and seen
  EXPECT_FALSE(v.accept(2));   // too old

  // A jump of 2048 or more clears everything.
  ReplayWindow j;
  for (uint64_t n = 90; n <= 100; ++n) ASSERT_TRUE(j.accept(n));
  EXPECT_TRUE(j.accept(100 + 2048 + 5));
  // Runs from 106, the oldest number the window now covers, in steps of 7. The first accept shows
  // that the slot was empty, the second that it is now marked.
  for (uint64_t n = 2153 - 2047; n < 2153; n += 7) {
    EXPECT_TRUE(j.accept(n)) << n;
    EXPECT_FALSE(j.accept(n)) << n;
  }
  // 2138 shares its slot with 90, seen before the jump, and the loop above does not reach it. It
  // is accepted only if the old mark was cleared.
  EXPECT_TRUE(j.accept(90 + 2048));
}

// Packet numbers at the very top of the u64 range: accepting them ends, and
// a number that would pass 2^64 - 1 is refused instead of wrapping.
TEST(ReplayWindow, TopOfTheRangeEndsAndNeverWraps) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Run on a thread of its own so that a loop that never ends fails here
  // instead of hanging the suite; the window outlives an abandoned thread.
  auto w = std::make_shared<ReplayWindow>();
  std::packaged_task<bool()> top([w] { return w->accept(kMax - 1) && w->accept(kMax) && !w->accept(kMax); });
  // Must be taken before the task is moved into the thread, after which `top` no longer holds it.
  auto done = top.get_future();
  std::thread(std::move(top)).detach();
  // This has to be a fatal assertion: `done.get()` below would block for good if the accept never
  // returned.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "accept(2^64 - 1) did not return";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(w->largest(), kMax);
  EXPECT_TRUE(w->accept(kMax - 2047));
  EXPECT_FALSE(w->accept(kMax - 2048));

  // Largest 2^64 - 6: a truncated number below it by half a block or more
  // would be read as the next block, past the end of the range.
  ReplayWindow v;
  ASSERT_TRUE(v.accept(kMax - 5));
  // The largest ends in 0xfa = 250 and 0x10 = 16 is 234 behind it, more than half of 256, so the
  // nearest match lies in the next block, which does not exist. The 32-bit case works the same
  // way.
  EXPECT_EQ(v.reconstruct(0x10, 8), std::nullopt);
  EXPECT_EQ(v.reconstruct(0x10, 32), std::nullopt);
  EXPECT_EQ(v.reconstruct(0xfe, 8), kMax - 1);  // near the largest: no step at all
  EXPECT_EQ(v.reconstruct(0xff, 8), kMax);

  // The refusal reaches the open: a datagram whose number would wrap does
  // not open and leaves the window as it was.
  const SessionPrk prk = make_prk();
  ShapedCodec client = build_raw_codec(prk);
  ShapedCodec server = build_raw_codec(prk, DatagramRole::Server);
  ASSERT_TRUE(opener_of(server.opener).current.window.accept(kMax - 5));
  const auto d = wrap(client.sealer, "late");  // packet number 0, read as a block past the top
  EXPECT_EQ(open_text(server.opener, d), "error: Datagram AEAD open failed (current epoch)");
  EXPECT_EQ(opener_of(server.opener).current.window.largest(), kMax - 5);
}

// Every bit of the QUIC-like first byte is authenticated as it arrived: the
// form, fixed and spin bits (sent in the clear) and the reserved bits (under
// header protection) cannot be changed in transit.
TEST(DatagramShapes, QuicFirstByteIsAuthenticatedWhole) {
  const SessionPrk prk = make_prk(DataCipher::Aegis128L);
  ShapedCodec client = codec(Shape::Quic, prk, DatagramRole::Client);
  ShapedCodec server = codec(Shape::Quic, prk, DatagramRole::Server);
  const auto good = wrap(client.sealer, "first byte");
  // The key phase bit 0x04 and the number length bits 0x03 are not in this list; they also feed
  // the choice of epoch and the length of the packet number.
  for (uint8_t bit : {0x80, 0x40, 0x20, 0x10, 0x08}) {
    auto bad = good;
    bad[0] ^= bit;
    EXPECT_EQ(open_text(server.opener, bad), "error: Datagram AEAD open failed (current epoch)") << int{bit};
  }
  EXPECT_FALSE(opener_of(server.opener).current.window.started());
  EXPECT_EQ(open_text(server.opener, good), "first byte");
}

// The normal wrap path only seals well-formed frames, so this test seals its own plaintexts with
// the server-to-client keys. They authenticate, and the failure comes from the frame parser.
TEST(Datagram, PlaintextThatIsNotOneFrame) {
  const SessionPrk prk = make_prk(DataCipher::ChaCha20Poly1305);
  const DatagramKeys keys = crypto::derive_datagram_keys(prk, crypto::DatagramShape::Raw);
  ShapedCodec client = build_raw_codec(prk);
  const crypto::EpochKeys epoch = crypto::epoch_keys_for_chain(keys.s2c);
  const auto aead = *crypto::new_aead_cipher(epoch.cipher, epoch.key);

  // Builds the 21-byte prefix first, because it is the associated data, then seals in place so
  // that `plaintext` ends up holding ciphertext and tag. That parameter is a copy, which lets the
  // caller go on editing the same frame between calls.
  auto sealed_raw = [&](uint32_t pn, std::vector<uint8_t> plaintext) {
    std::vector<uint8_t> d(keys.leg_token.begin(), keys.leg_token.end());
    d.push_back(0);
    for (int i = 3; i >= 0; --i) d.push_back(static_cast<uint8_t>(pn >> (8 * i)));
    const auto nonce = crypto::xor_packet_number_nonce(epoch.iv, pn, epoch.cipher);
    EXPECT_TRUE(crypto::seal_record(aead, nonce, std::span<const uint8_t>(d.data(), 21), plaintext));
    d.insert(d.end(), plaintext.begin(), plaintext.end());
    return d;
  };
  std::vector<uint8_t> frame(25, 0);
  frame[20] = 99;  // no such frame type
  // Each call takes a new packet number. The window records a number once the body authenticates,
  // before the frame is parsed, so reusing 1 would fail as a replay and hide the parse error.
  EXPECT_EQ(open_text(client.opener, sealed_raw(1, frame)), "error: Datagram frame parse error");
  frame[20] = 1;
  frame[22] = 10;  // claims 10 payload bytes, has none
  EXPECT_EQ(open_text(client.opener, sealed_raw(2, frame)), "error: Datagram plaintext did not contain a full frame");
  frame[22] = 0;
  frame.push_back(0xee);  // bytes after the frame are ignored
  auto f = open_shaped_datagram(client.opener, sealed_raw(3, frame));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, FrameType::Data);
  EXPECT_TRUE(f->payload.empty());
}

TEST(DatagramDeathTest, RefusedEpochKeyStopsWithItsText) {
  const SessionPrk prk = make_prk(DataCipher::Aes128Gcm);
  const DatagramKeys keys = crypto::derive_datagram_keys(prk, crypto::DatagramShape::Raw);
  // The statement runs in a child process, so the injected fault ends with it and does not reach
  // other tests. The last argument is matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        crypto::inject_fault_for_test(crypto::InjectedFault::AeadKeySetup);
        new_datagram_opener(crypto::epoch_keys_for_chain(keys.s2c));
      },
      "negotiated datagram AEAD has a fixed-size key");
}

}  // namespace
}  // namespace qv::quvo
