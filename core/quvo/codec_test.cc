/*
 * Checks the record path end to end: one side's send codec seals batches of frames, the peer's
 * receive codec opens them, and the wire bytes in between are inspected for sizes, headers and
 * padding. The typical test builds a Link, encodes a batch with its tx, walks the records and
 * compares what its rx decodes with what was sent. The two halves stay matched through equal keys
 * and an equal count of records, so records must be opened in the order they were sealed.
 * Hand-made records reach the errors and splits that the encoder does not produce.
 */
#include "core/quvo/codec.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "core/quvo/test_util.h"

namespace qv::quvo {
namespace {

using crypto::DataCipher;
using crypto::KeySlot;
using crypto::RecordCipher;

// Bytes count up from seed * 7, so runs are repeatable and small seeds give different keys: seed 1
// starts at 7, seed 2 at 14.
KeySlot slot_of(uint8_t seed) {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed * 7 + i);
  return KeySlot(a);
}

// Client send codec and the matching server receive codec.
struct Link {
  TxCodec tx;
  RxCodec rx;
};
// Builds both ends with the key slots swapped: slots 1 and 2 are the client's own direction and
// the server's peer direction, slots 3 and 4 the reverse. Only the client's send half and the
// server's receive half are returned.
Link make_link(SizeLadder ladder, DataCipher c = DataCipher::Aes128Gcm) {
  const AuthKey auth(slot_of(9).array());
  auto client = new_codec_pair_with_ladder(RecordCipher(c, slot_of(1), slot_of(2), false),
                                           RecordCipher(c, slot_of(3), slot_of(4), false), auth, ladder);
  auto server = new_codec_pair_with_ladder(RecordCipher(c, slot_of(3), slot_of(4), false),
                                           RecordCipher(c, slot_of(1), slot_of(2), false), auth, ladder);
  // split_codecs returns the receive codec first, so the names follow that order and not the order
  // of Link.
  auto [crx, ctx] = split_codecs(client);
  auto [srx, stx] = split_codecs(server);
  return {std::move(ctx), std::move(srx)};
}

OutboundFrame data_frame(uint32_t stream, size_t len, uint8_t seed = 1) {
  return {stream, FrameType::Data, testing::pattern_bytes(len, seed)};
}

struct RecordInfo {
  uint8_t type;
  uint16_t version;
  // From the record header's length field: plaintext, padding and the 16-byte tag together,
  // without the 5 header bytes.
  size_t body_len;
};
// Walks the records by their 5-byte headers without decrypting. The length is big-endian, so bytes
// 00 c8 give 200 and the next header lies 205 bytes further on.
std::vector<RecordInfo> records_of(const Bytes& wire) {
  std::vector<RecordInfo> out;
  size_t off = 0;
  while (off + 5 <= wire.size()) {
    const size_t len = (size_t{wire[off + 3]} << 8) | wire[off + 4];
    out.push_back({wire[off], static_cast<uint16_t>((wire[off + 1] << 8) | wire[off + 2]), len});
    off += 5 + len;
  }
  // A cut-off body would leave off past the end and stray trailing bytes would leave it short, so
  // equality shows that the wire is whole records and nothing else.
  EXPECT_EQ(off, wire.size());
  return out;
}

std::vector<Frame> decode_all(RxCodec& rx, const Bytes& wire) {
  RecvBuffer read;
  read.append(wire);
  std::vector<Frame> frames;
  auto r = rx.decode_available(read, frames);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  EXPECT_TRUE(read.empty());
  return frames;
}

void expect_same(const std::vector<OutboundFrame>& sent, const std::vector<Frame>& got) {
  // Stops before the loop can index past the shorter list. ASSERT leaves only this helper, so the
  // calling test carries on after a mismatch.
  ASSERT_EQ(sent.size(), got.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].stream_id, sent[i].stream_id);
    EXPECT_EQ(got[i].frame_type, sent[i].frame_type);
    EXPECT_EQ(got[i].payload, sent[i].payload);
  }
}

TEST(Codec, EmptyBatchEncodesToNothing) {
  auto link = make_link({200, 400, 16401});
  auto r = encode_frame_batch(link.tx, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(link.tx.cipher.counter(), 0u);
}

TEST(Codec, SmallFrameIsPaddedToTheNextRung) {
  auto link = make_link({200, 400, 16401});
  std::vector<OutboundFrame> batch{data_frame(3, 100)};
  auto wire = encode_frame_batch(link.tx, batch);
  ASSERT_TRUE(wire.has_value());
  const auto recs = records_of(*wire);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, 23);
  EXPECT_EQ(recs[0].version, 0x0303);
  EXPECT_EQ(recs[0].body_len, 200u);  // 125 plaintext + 59 padding + 16 tag
  auto frames = decode_all(link.rx, *wire);
  expect_same(batch, frames);
  EXPECT_EQ(frames[0].padding_len, 59);
}

TEST(Codec, RecordBoundaries) {
  struct Case {
    std::vector<size_t> payloads;
    std::vector<size_t> body_lens;  // 0: any padded size
  };
  const Case cases[] = {
      // 8025 + 8360 = 16385 encoded bytes: one record (16401 body, no padding).
      {{8000, 8335}, {16401}},
      // One byte more: two records.
      {{8000, 8336}, {0, 0}},
      // A large frame travels alone and unpadded between padded neighbours.
      {{10, 20000, 10}, {0, 20000 + 25 + 16, 0}},
      // The largest payload the leg writer produces fills a record exactly.
      {{16360}, {16401}},
      {{16361}, {16361 + 25 + 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.payloads.size() << " frames, first " << c.payloads[0]);
    auto link = make_link({200, 400, 16401});
    std::vector<OutboundFrame> batch;
    for (size_t i = 0; i < c.payloads.size(); ++i) batch.push_back(data_frame(static_cast<uint32_t>(2 * i + 1), c.payloads[i], uint8_t(i)));
    auto wire = encode_frame_batch(link.tx, batch);
    ASSERT_TRUE(wire.has_value());
    const auto recs = records_of(*wire);
    ASSERT_EQ(recs.size(), c.body_lens.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      // Zero stands for a padded record whose rung the case leaves open. In {8000, 8336} the first
      // body would be 8025 + 16 = 8041, which this ladder lifts to 16401.
      if (c.body_lens[i] != 0) {
        EXPECT_EQ(recs[i].body_len, c.body_lens[i]) << "record " << i;
      } else {
        EXPECT_TRUE(recs[i].body_len == 200 || recs[i].body_len == 400 || recs[i].body_len == 16401) << recs[i].body_len;
      }
    }
    // The counter moves once per record, not per frame: the two frames of the first case use a
    // single count.
    EXPECT_EQ(link.tx.cipher.counter(), recs.size());
    expect_same(batch, decode_all(link.rx, *wire));
  }
}

TEST(Codec, FramesOfOneBatchShareTheMinuteTag) {
  auto link = make_link(random_ladder());
  // The 20000-byte frame exceeds the record cap and travels alone, so the batch spans three
  // records and the tag is compared across them.
  std::vector<OutboundFrame> batch{data_frame(1, 10), data_frame(3, 20000), data_frame(5, 30)};
  // The tag follows the clock's minute, so it is sampled before and after the encode. If the
  // minute turned in between, either value could be right and the check against it is skipped.
  const auto before = minute_auth_tag(std::span<const uint8_t, 32>(link.tx.auth_key.data(), 32));
  auto wire = encode_frame_batch(link.tx, batch);
  const auto after = minute_auth_tag(std::span<const uint8_t, 32>(link.tx.auth_key.data(), 32));
  ASSERT_TRUE(wire.has_value());
  const auto frames = decode_all(link.rx, *wire);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].tag, frames[1].tag);
  EXPECT_EQ(frames[1].tag, frames[2].tag);
  if (before == after) {
    EXPECT_EQ(frames[0].tag, before);
  }
}

TEST(Codec, RandomBatchesRoundTripWithRecordsOnLadderRungs) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const SizeLadder ladder = round % 2 ? random_ladder() : shaped_ladder(std::vector<uint16_t>{300, 1500, 4000, 9000});
    // Thirty rounds give each of the five suites six turns, and since the ladder alternates by
    // parity, each suite meets both kinds.
    auto link = make_link(ladder, static_cast<DataCipher>(round % 5));  // every suite
    std::vector<OutboundFrame> batch;
    const size_t n = 1 + random_below(20);
    for (size_t i = 0; i < n; ++i) {
      const bool big = random_below(10) == 0;
      // Lengths from 16361 pass 16385 once the 25 header bytes are added, so roughly one frame in
      // ten takes the lone-record path. The others can share records, and may be empty.
      const size_t len = big ? 16361 + random_below(30000) : random_below(3000);
      batch.push_back({static_cast<uint32_t>(random_below(100)), static_cast<FrameType>(random_below(14)),
                       testing::pattern_bytes(len, uint8_t(i))});
    }
    auto wire = encode_frame_batch(link.tx, batch);
    ASSERT_TRUE(wire.has_value());
    for (const auto& rec : records_of(*wire)) {
      if (rec.body_len > kMaxPaddedBody) continue;  // unpadded: a lone large frame or a full record
      EXPECT_TRUE(std::binary_search(ladder.begin(), ladder.end(), rec.body_len)) << rec.body_len;
    }
    // Feed the bytes in uneven reads: cuts land inside headers, records and frames.
    RecvBuffer read;
    std::vector<Frame> frames;
    size_t off = 0;
    while (off < wire->size()) {
      // Decoding has to stop at an incomplete record and resume on the next call, while frames cut
      // earlier must keep their payloads as the buffer goes on filling.
      const size_t chunk = std::min(wire->size() - off, size_t{1} + random_below(7000));
      read.append(wire->span().subspan(off, chunk));
      off += chunk;
      ASSERT_TRUE(link.rx.decode_available(read, frames).has_value());
    }
    expect_same(batch, frames);
  }
}

TEST(Codec, PaddingChoice) {
  // Rungs measure the sealed body, so the 16-byte tag counts: 125 + 16 = 141 leaves 59 to reach
  // 200, while 185 + 16 = 201 has just missed that rung and goes to 400.
  const SizeLadder ladder{200, 400, 16401};
  struct Case {
    size_t plaintext, padding;
  } cases[] = {
      {125, 59},       // to 200
      {184, 0},        // exact rung
      {185, 199},      // to 400
      {16384, 1},      // to 16401, within the 16385 cap
      {16385, 0},      // body 16401: exact
      {16386, 0},      // body above 16400: never padded
  };
  for (const auto& c : cases) EXPECT_EQ(ladder_padding(ladder, c.plaintext), c.padding) << c.plaintext;
  // No rung above: no padding.
  EXPECT_EQ(ladder_padding(SizeLadder{100}, 500), 0u);
  // The cap: padding never takes the plaintext past 16385.
  EXPECT_EQ(ladder_padding(SizeLadder{16401}, 10), 16375u);
}

TEST(Codec, BothSidesStayInStepAcrossTheRatchet) {
  for (DataCipher c : {DataCipher::Aes128Gcm, DataCipher::ChaCha20Poly1305}) {
    SCOPED_TRACE(crypto::data_cipher_name(c));
    auto link = make_link({200, 400, 16401}, c);
    // One short of the interval, so the first of the three records uses the last count before the
    // ratchet and the other two fall after it.
    const uint64_t start = crypto::kRatchetInterval - 1;
    link.tx.cipher.set_counters_for_test(start, start);
    link.rx.cipher.set_counters_for_test(start, start);
    for (int i = 0; i < 3; ++i) {
      std::vector<OutboundFrame> batch{data_frame(1, 50, uint8_t(i))};
      auto wire = encode_frame_batch(link.tx, batch);
      ASSERT_TRUE(wire.has_value());
      expect_same(batch, decode_all(link.rx, *wire));
    }
    // With AES-GCM the counter restarts when the key ratchets, so the two records after it leave
    // 2. With ChaCha20-Poly1305 it simply runs on to start + 3.
    const uint64_t want = c == DataCipher::ChaCha20Poly1305 ? start + 3 : 2;
    EXPECT_EQ(link.tx.cipher.counter(), want);
    EXPECT_EQ(link.rx.cipher.counter(), want);
  }
}

TEST(Codec, TamperedRecordFailsAndConsumesNoNonce) {
  auto link = make_link({200, 400, 16401});
  std::vector<OutboundFrame> batch{data_frame(1, 100)};
  auto wire = encode_frame_batch(link.tx, batch);
  ASSERT_TRUE(wire.has_value());
  auto bad = wire->to_vector();
  // Offset 40 lies in the payload, which starts at 5 + 25 = 30. bad is a copy, so the sealed
  // original stays intact for the second attempt.
  bad[40] ^= 0x01;
  RecvBuffer read;
  read.append(bad);
  std::vector<Frame> frames;
  auto r = link.rx.decode_available(read, frames);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "AEAD Decrypt Failed");
  EXPECT_EQ(r.error().action, TlsAction::Drop);
  // The original was sealed with count 0 and can be opened below only because the failed open left
  // the counter there.
  EXPECT_EQ(link.rx.cipher.counter(), 0u);
  EXPECT_TRUE(link.rx.plaintext.empty());
  // The original record still opens.
  expect_same(batch, decode_all(link.rx, *wire));
}

TEST(Codec, ReceiveErrors) {
  auto link = make_link({200, 400, 16401});
  {
    // A handshake record after the handshake.
    RecvBuffer read;
    // Type 22, length 2, both body bytes present: the record is complete, so it is refused for its
    // type and not held back as unfinished.
    read.append(testing::from_hex("16030300020102"));
    std::vector<Frame> frames;
    auto r = link.rx.decode_available(read, frames);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "Expected AppData record");
    EXPECT_EQ(r.error().stage, TlsStage::ApplicationData);
    EXPECT_EQ(testing::to_hex(r.error().data), "16030300020102");
  }
  {
    // An application-data record too short to hold a sealed frame fails at
    // once instead of waiting for bytes that never complete it.
    RecvBuffer read;
    read.append(testing::from_hex("1703030005aabbccddee"));
    std::vector<Frame> frames;
    auto r = link.rx.decode_available(read, frames);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().action, TlsAction::Drop);
  }
  {
    // A bad content type keeps its own (non-drop) error.
    RecvBuffer read;
    read.append(testing::from_hex("3003030005aabbccddee"));
    std::vector<Frame> frames;
    auto r = link.rx.decode_available(read, frames);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "This is not ContentType");
    EXPECT_EQ(r.error().action, TlsAction::Redirect);
  }
}

TEST(Codec, UnknownFrameTypeAfterOpenDropsThePlaintext) {
  auto link = make_link({200, 400, 16401});
  // A good frame followed by one with type byte 18, the first this build does not know, sealed as one record.
  std::vector<uint8_t> plain;
  write_frame(1, FrameType::Data, testing::pattern_bytes(5), FrameTag{}, 0, plain);
  write_frame(1, FrameType::Data, testing::pattern_bytes(5), FrameTag{}, 0, plain);
  // The first frame takes 25 + 5 = 30 bytes and the type sits at offset 20 of a frame header, so
  // this is index 50. It is changed before sealing, so the record still authenticates and the
  // error comes from the frame parser.
  plain[25 + 5 + 20] = 18;
  const size_t n = plain.size();
  plain.resize(n + 16);
  ASSERT_TRUE(link.tx.cipher.seal_next(crypto::MutByteView(plain.data(), n),
                                       std::span<uint8_t, 16>(plain.data() + n, 16)).has_value());
  std::vector<uint8_t> wire{23, 3, 3, static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())};
  wire.insert(wire.end(), plain.begin(), plain.end());

  RecvBuffer read;
  read.append(wire);
  std::vector<Frame> frames;
  auto r = link.rx.decode_available(read, frames);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Frame parse error");
  EXPECT_EQ(r.error().action, TlsAction::Drop);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_TRUE(link.rx.plaintext.empty());
}

// Seals `plain` as one application-data record with the link's send cipher.
std::vector<uint8_t> seal_raw_record(Link& link, std::vector<uint8_t> plain) {
  // Makes room for the tag behind the plaintext, which need not be whole frames. Each call uses
  // the next nonce, so calls must be made in the order in which the records will be opened.
  const size_t n = plain.size();
  plain.resize(n + 16);
  EXPECT_TRUE(link.tx.cipher.seal_next(crypto::MutByteView(plain.data(), n),
                                       std::span<uint8_t, 16>(plain.data() + n, 16)).has_value());
  std::vector<uint8_t> wire{23, 3, 3, static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())};
  wire.insert(wire.end(), plain.begin(), plain.end());
  return wire;
}

TEST(Codec, RecordsOpenWhereTheyLieInTheReadBuffer) {
  for (int c = 0; c < 5; ++c) {
    SCOPED_TRACE(c);
    auto link = make_link({200, 400, 16401}, static_cast<DataCipher>(c));
    // The first frame fills a record by itself (16360 + 25 = 16385) and the other two share the
    // second, so the storage check between frames 0 and 2 reaches across records.
    std::vector<OutboundFrame> batch{data_frame(1, 16360, 1), data_frame(3, 1200, 2), data_frame(5, 7, 3)};
    auto wire = encode_frame_batch(link.tx, batch);
    ASSERT_TRUE(wire.has_value());
    // The capacity holds both records and the pointer is taken after the append, so no growth
    // moves the bytes before the comparison.
    RecvBuffer read(64 * 1024);
    read.append(*wire);
    const uint8_t* first_record = read.data();
    std::vector<Frame> frames;
    ASSERT_TRUE(link.rx.decode_available(read, frames).has_value());
    expect_same(batch, frames);
    // No copy of the body: the first payload is the read buffer's own bytes,
    // right behind the record and frame headers.
    EXPECT_EQ(frames[0].payload.data(), first_record + kRecordHeaderLen + kFrameHeaderLen);
    EXPECT_TRUE(frames[0].payload.shares_storage_with(frames[2].payload));
    EXPECT_TRUE(link.rx.plaintext.empty());
  }
}

TEST(Codec, FrameSplitAcrossRecordsIsJoined) {
  auto link = make_link({200, 400, 16401});
  std::vector<uint8_t> plain;
  ASSERT_TRUE(write_frame(7, FrameType::Data, testing::pattern_bytes(300, 4), FrameTag{}, 3, plain));
  ASSERT_TRUE(write_frame(9, FrameType::Close, testing::pattern_bytes(2, 5), FrameTag{}, 0, plain));
  // Cut inside the first frame's payload, then inside the second frame's header.
  const size_t cut1 = 100, cut2 = 25 + 300 + 3 + 10;
  // The frames take 328 and 27 bytes. The records carry bytes 0 to 99, 100 to 337 and 338 to 354,
  // so the second one ends 10 bytes into the second frame's header. The third is sealed in turn
  // but delivered later.
  std::vector<uint8_t> wire = seal_raw_record(link, {plain.begin(), plain.begin() + cut1});
  auto second = seal_raw_record(link, {plain.begin() + cut1, plain.begin() + cut2});
  auto third = seal_raw_record(link, {plain.begin() + cut2, plain.end()});
  wire.insert(wire.end(), second.begin(), second.end());

  RecvBuffer read;
  read.append(wire);
  std::vector<Frame> frames;
  ASSERT_TRUE(link.rx.decode_available(read, frames).has_value());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].stream_id, 7u);
  EXPECT_EQ(frames[0].payload, testing::pattern_bytes(300, 4));
  EXPECT_EQ(frames[0].padding_len, 3);
  EXPECT_FALSE(link.rx.plaintext.empty()) << "the start of the second frame waits";

  read.append(third);
  ASSERT_TRUE(link.rx.decode_available(read, frames).has_value());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].frame_type, FrameType::Close);
  EXPECT_EQ(frames[1].payload, testing::pattern_bytes(2, 5));
  EXPECT_TRUE(link.rx.plaintext.empty());
  EXPECT_TRUE(read.empty());
}

TEST(Codec, OversizedFrameIsRefusedNotTruncated) {
  auto link = make_link({200, 400, 16401});
  // 65495 + 25 + 16 = 65536, one more than the 16-bit length field of a record can state.
  std::vector<OutboundFrame> batch{data_frame(1, 10), data_frame(1, 65535 - 25 - 16 + 1)};
  auto r = encode_frame_batch(link.tx, batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Encryption failed");
  // The largest that fits still goes.
  std::vector<OutboundFrame> ok{data_frame(1, 65535 - 25 - 16)};
  auto wire = encode_frame_batch(link.tx, ok);
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(records_of(*wire)[0].body_len, 65535u);
}

// Payloads are encrypted straight from their buffers; the record must be
// byte for byte what writing the frames out and sealing in place gives, for
// every suite, with empty and odd-sized payloads, after earlier bytes in
// `out`, and into either kind of buffer.
TEST(Codec, RecordMatchesFramesWrittenOutAndSealedInPlace) {
  const FrameTag tag{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<OutboundFrame> frames{data_frame(1, 0), data_frame(2, 1, 3), data_frame(3, 31, 4),
                                          data_frame(4, 1331, 5), data_frame(5, 0), data_frame(6, 7, 6)};
  for (int c = 0; c < 5; ++c) {
    SCOPED_TRACE(c);
    auto link = make_link({200, 400, 16401}, static_cast<DataCipher>(c));
    // Built from the same slots, this link starts with the same keys and counter. Both must seal
    // the same number of records in the same order to use equal nonces.
    auto reference = make_link({200, 400, 16401}, static_cast<DataCipher>(c));
    std::vector<uint8_t> want{0x77, 0x78};
    // Two records: all six frames, with 1370 payload + 150 header + 16 tag bytes = 1536, so length
    // bytes 06 00; then the first frame alone, whose empty payload gives 41.
    for (size_t n : {frames.size(), size_t{1}}) {
      std::vector<uint8_t> plain;
      for (size_t i = 0; i < n; ++i) {
        write_frame(frames[i].stream_id, frames[i].frame_type, frames[i].payload, tag, 0, plain);
      }
      const size_t len = plain.size();
      plain.resize(len + 16);
      ASSERT_TRUE(reference.tx.cipher.seal_next(crypto::MutByteView(plain.data(), len),
                                                std::span<uint8_t, 16>(plain.data() + len, 16)).has_value());
      want.insert(want.end(), {23, 3, 3, static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())});
      want.insert(want.end(), plain.begin(), plain.end());
    }

    WireBuffer wire{0x77, 0x78};
    ASSERT_TRUE(build_tls_record(link.tx, tag, frames, 0, wire).has_value());
    // The bytes move to a plain vector so that the second record goes through the other overload
    // and lands behind the first.
    std::vector<uint8_t> plain_vec(wire.begin(), wire.end());
    ASSERT_TRUE(build_tls_record(link.tx, tag, std::span(frames).first(1), 0, plain_vec).has_value());
    EXPECT_EQ(plain_vec, want);
  }
}

TEST(CodecDeathTest, SplittingTwiceStops) {
  auto link = make_link({200, 400, 16401});
  CodecPair empty;
  // With both halves missing the receive one is reported, so it is checked first. That is why the
  // pair below must hold an rx to reach the second message.
  EXPECT_DEATH(split_codecs(empty), "RxCodec missing");
  CodecPair only_rx;
  only_rx.rx.emplace(std::move(link.rx));
  EXPECT_DEATH(split_codecs(only_rx), "TxCodec missing");
}

}  // namespace
}  // namespace qv::quvo
