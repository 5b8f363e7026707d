/*
 * Pins down the gossip wire codec, the encryption around it and the topology report layout with
 * fixed bytes and exact errors. Plain messages go from struct to hex and back through the decoder,
 * while hand-built byte strings probe its limits. The encryption tests share one secret and, where
 * bytes must be reproducible, one nonce; seal_raw takes the sender's place when a test needs a
 * flag that does not match the plaintext. Metrics counters and injected cipher faults live outside
 * the tests, so counters are compared as differences and each fault is armed just before the call
 * it should hit.
 */
#include "core/net/directory/gossip.h"

#include <gtest/gtest.h>

#include <random>

#include "core/crypto/primitives.h"
#include "core/net/directory/metrics.h"
#include "core/net/directory/test_util.h"

namespace qv::directory {
namespace {

using qv::testing::from_hex;
using qv::testing::to_hex;
using testing::signed_descriptor;

// In hex this is 6553f100, which is embedded in kRecord1 and in the expected bytes below, so
// changing it breaks the golden strings.
constexpr uint64_t kNow = 1700000000;
// The minimal descriptor record of descriptor 1 (see the descriptor tests).
constexpr std::string_view kRecord1 =
    "01d1063d3eb73dde2b5a8e626b98a4814800000001c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3e4187ff3"
    "37f617827cd23761762913dbd741142102f248cee2587be1998f6505011f0101000000006553f100000000006553f100000000006553"
    "ff10000100016101bbbb4db665751f7f7bf038cb9cf6292e626e057f4c5b1df1a8db37d6890fd8965091a4f580f9910440975b1888"
    "4896df25dc65a3661e7615216e310ccc332de80f";

// Bytes 00 to 1f. The golden key and ciphertexts below depend on this exact pattern.
std::array<uint8_t, 32> secret() {
  std::array<uint8_t, 32> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}
// Bytes 64 to 6f in hex, easy to spot as the first 12 payload bytes in the golden ciphertexts.
std::array<uint8_t, 12> fixed_nonce() {
  std::array<uint8_t, 12> n;
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(100 + i);
  return n;
}

// Works on hex text, so n counts bytes when s is one two-digit pair: rep("11", 16) is 32 digits
// for a 16-byte id.
std::string rep(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

NodeId id_of(uint8_t b) {
  NodeId id;
  id.fill(b);
  return id;
}

// Compares each encoding with hand-written hex, split into literals at field borders, then decodes
// it again. The IBLT kind is too long to spell out, so it is checked at chosen offsets at the end.
TEST(Gossip, GoldenBytesOfEveryKind) {
  const auto d1 = signed_descriptor(1, kNow);
  const std::string rec = "00b4" + std::string(kRecord1);  // u16 length 180, then the record
  Hash32 root;
  root.fill(0x33);

  // A single item makes the table predictable: its three cells hold the item itself with count 1,
  // and the others stay zero.
  auto table_item = iblt_item_of(d1);
  auto table = *build_iblt(std::span<const IbltItem>(&table_item, 1));

  struct Case {
    GossipMessage msg;
    std::string want;
  };
  // The two hint requests limit their count at different ends: the bridge request's 40 is already
  // written as 0x20, or 32, while the peer request's 200 goes out as c8 and shrinks on reading.
  const std::vector<Case> cases = {
      {gossip::Digest{{{id_of(0x11), 0x0102030405060708}}}, "01" "0001" + rep("11", 16) + "0102030405060708"},
      {gossip::PushWithWants{{d1}, {id_of(0x22)}}, "02" "0001" + rec + "0001" + rep("22", 16)},
      {gossip::Push{{d1}}, "03" "0001" + rec},
      {gossip::PeerHintRequest{200}, "04c8"},  // written unchanged, read as 32
      {gossip::HintReply{}, "050000"},
      {gossip::Encrypted{1, Bytes::copy_from(from_hex(rep("ab", 28)))}, "0601001c" + rep("ab", 28)},
      {gossip::BridgeHintRequest{40, "v1.ab"}, "0720" "0005" "76312e6162"},
      {gossip::MerkleRequest{root, 0x01020304}, "08" + rep("33", 32) + "01020304"},
      {gossip::MerkleReply{true}, "0901"},
      {gossip::ReconcileFailed{}, "0b"},
      {gossip::TopologyReports{{Bytes::copy_from(std::string_view("abc"))}}, "0c01" "0003" "616263"},
      {gossip::TopologyReportsReply{}, "0d00"},
  };
  for (const auto& c : cases) {
    const auto bytes = encode_gossip_message(c.msg);
    EXPECT_EQ(to_hex(bytes.span()), c.want) << "tag " << int(gossip_tag(c.msg));
    auto back = decode_gossip_message(bytes.span());
    ASSERT_TRUE(back.has_value()) << "tag " << int(gossip_tag(c.msg)) << gossip_error_to_string(back.error());
    // Compares tags and not whole messages, because a hint count above 32 does not survive the
    // round trip.
    EXPECT_EQ(gossip_tag(*back), gossip_tag(c.msg));
  }
  EXPECT_EQ(std::get<gossip::PeerHintRequest>(*decode_gossip_message(from_hex("04c8"))).count, 32);
  EXPECT_EQ(std::get<gossip::Push>(*decode_gossip_message(from_hex("030001" + rec))).records[0], d1);

  // The IBLT kind: tag, u16 128, then 76-byte cells in index order.
  const auto iblt_bytes = encode_gossip_message(gossip::IbltTable{table}).to_vector();
  // One tag byte plus 2 + 128 * 76 = 9730 table bytes gives 9731.
  ASSERT_EQ(iblt_bytes.size(), 1 + kIbltWireSize);
  EXPECT_EQ(to_hex(std::span(iblt_bytes).first(3)), "0a0080");
  // The 3 skipped bytes are the tag and the u16 cell count. For descriptor 1 the third index is
  // 76, so its cell starts at 3 + 76 * 76 = 5779.
  const size_t cell = 3 + size_t{iblt_cell_indices(table_item.key)[2]} * kIbltCellWireSize;
  EXPECT_EQ(to_hex(std::span(iblt_bytes).subspan(cell, 4)), "00000001");
  // Offset 52 skips the 4-byte count, the 32-byte key sum and the 16-byte id sum. With one item in
  // the cell, the XOR sum is the plain value.
  EXPECT_EQ(to_hex(std::span(iblt_bytes).subspan(cell + 52, 8)), "000000006553f100");  // value_sum = sequence
  EXPECT_EQ(std::get<gossip::IbltTable>(*decode_gossip_message(iblt_bytes)).table, table);
}

// Feeds the decoder input just past each limit and expects the precise error, which also fixes the
// order of its checks. Inputs sitting exactly on some of the limits follow and must be accepted.
TEST(Gossip, DecodeLimitsAndTexts) {
  auto with_body = [](uint8_t tag, std::vector<uint8_t> body) {
    body.insert(body.begin(), tag);
    return body;
  };
  // Announces 0x0201 = 513 entries but carries none. Getting "digest too long" and not "truncated"
  // shows that the count is checked before entries are read.
  std::vector<uint8_t> digest513 = {1, 0x02, 0x01};
  // No records, then a want count of 0x0101 = 257, one above the limit of 256.
  std::vector<uint8_t> wants257 = {2, 0, 0, 0x01, 0x01};
  // The size is right and the cells are zero, so the count of 127 is the sole reason for refusal.
  std::vector<uint8_t> iblt_bad_count(1 + kIbltWireSize, 0);
  iblt_bad_count[0] = 10;
  iblt_bad_count[2] = 127;
  std::vector<uint8_t> topo9 = {12, 9};
  // One report with an announced length of 0x1001 = 4097. Its bytes are absent, so the length
  // limit has to be applied before the read.
  std::vector<uint8_t> topo_big = {12, 1, 0x10, 0x01};
  std::vector<uint8_t> token1025 = {7, 1, 0x04, 0x01};
  // A lone 0x80 is a continuation byte without a lead byte, which UTF-8 does not allow.
  std::vector<uint8_t> token_bad_utf8 = {7, 1, 0, 1, 0x80};
  // All 27 bytes are present, so the error comes from the minimum of 28, a 12-byte nonce plus a
  // 16-byte tag, and not from truncation.
  std::vector<uint8_t> enc27 = {6, 0, 0, 27};
  enc27.resize(4 + 27);
  // One byte over the 15000 limit, and starting with an unknown tag: the expected TooLarge proves
  // that size is judged before the tag.
  std::vector<uint8_t> huge(15001, 0xFF);
  using K = GossipErrorKind;
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    GossipError want;
    std::string text;
  };
  // The Merkle request lengths 35 and 37 straddle the valid body of 32 + 4 = 36 bytes, and the
  // IBLT lengths 9729 and 9731 straddle 9730.
  const std::vector<Case> cases = {
      {"empty", {}, GossipError::of(K::Empty), "empty gossip message"},
      {"too large before tag", huge, GossipError::of(K::TooLarge), "gossip message too large"},
      {"tag 0", {0}, GossipError::unknown_tag(0), "unknown gossip tag 0"},
      {"tag 14", {14, 1}, GossipError::unknown_tag(14), "unknown gossip tag 14"},
      {"digest 513", digest513, GossipError::malformed("digest too long"), "malformed gossip message: digest too long"},
      {"digest short", {1, 0, 1, 1}, GossipError::malformed("truncated"), "malformed gossip message: truncated"},
      {"wants 257", wants257, GossipError::malformed("want too long"), ""},
      {"push bad batch", {3, 0, 65}, GossipError::malformed("too many records"), ""},
      {"hint empty body", {4}, GossipError::malformed("truncated"), ""},
      {"encrypted empty body", {6}, GossipError::malformed("truncated"), ""},
      {"bridge empty body", {7}, GossipError::malformed("truncated"), ""},
      {"merkle reply empty", {9}, GossipError::malformed("truncated"), ""},
      {"topology empty", {12}, GossipError::malformed("truncated"), ""},
      {"topology reply empty", {13}, GossipError::malformed("truncated"), ""},
      {"encrypted flag 2", {6, 2, 0, 28}, GossipError::malformed("encrypted reply flag"), ""},
      {"encrypted L 27", enc27, GossipError::malformed("encrypted payload too short"), ""},
      {"bridge token 1025", token1025, GossipError::malformed("bridge token too long"), ""},
      {"bridge token utf8", token_bad_utf8, GossipError::malformed("bridge token is not utf-8"), ""},
      {"merkle 35", with_body(8, std::vector<uint8_t>(35)), GossipError::malformed("truncated"), ""},
      {"merkle 37", with_body(8, std::vector<uint8_t>(37)), GossipError::malformed("trailing bytes"), ""},
      {"merkle reply 2", {9, 2}, GossipError::malformed("Merkle reply flag"), ""},
      {"iblt 9729", with_body(10, std::vector<uint8_t>(9729)), GossipError::malformed("invalid IBLT table"), ""},
      {"iblt 9731", with_body(10, std::vector<uint8_t>(9731)), GossipError::malformed("invalid IBLT table"), ""},
      {"iblt count 127", iblt_bad_count, GossipError::malformed("invalid IBLT table"), ""},
      {"reconcile failed + 1", {11, 0}, GossipError::malformed("trailing bytes"), ""},
      {"topology 9", topo9, GossipError::malformed("too many topology reports"), ""},
      {"topology 4097", topo_big, GossipError::of(K::TooLarge), ""},
  };
  for (const auto& c : cases) {
    auto r = decode_gossip_message(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << gossip_error_to_string(r.error());
    // An empty text means the case checks the error value alone, not its wording.
    if (!c.text.empty()) {
      EXPECT_EQ(gossip_error_to_string(r.error()), c.text) << c.name;
    }
  }

  // The largest digest: 512 entries of 24 bytes, a 16-byte id and a u64. They are all zero and
  // therefore equal, so repeated ids are not refused here.
  std::vector<uint8_t> digest512 = {1, 0x02, 0x00};
  digest512.resize(3 + 512 * 24);
  EXPECT_EQ(std::get<gossip::Digest>(*decode_gossip_message(digest512)).entries.size(), 512u);
  std::vector<uint8_t> enc28 = {6, 1, 0, 28};
  enc28.resize(4 + 28);
  EXPECT_TRUE(decode_gossip_message(enc28).has_value());

  // Exactly 15000 bytes: 4 topology reports of 4096, 4096, 4096 and 2702 bytes.
  gossip::TopologyReports full;
  // Tag and count take 2 bytes, four u16 lengths take 8 and the reports 3 * 4096 + 2702 = 14990,
  // which together make 15000.
  for (size_t len : {4096, 4096, 4096, 2702}) full.reports.push_back(Bytes(std::vector<uint8_t>(len, 7)));
  auto bytes = encode_gossip_message(full);
  ASSERT_EQ(bytes.size(), 15000u);
  auto back = decode_gossip_message(bytes.span());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<gossip::TopologyReports>(*back), full);
}

TEST(Gossip, MutatedMessagesNeverReadOutOfBounds) {
  // Random edits of valid messages: decoding either fails cleanly or yields a
  // message whose encoding decodes to the same message.
  const std::vector<GossipMessage> seeds = {
      gossip::Digest{{{id_of(1), 5}, {id_of(2), 6}}},
      gossip::PushWithWants{{signed_descriptor(1, kNow)}, {id_of(3)}},
      gossip::BridgeHintRequest{3, "v1.abc.def"},
      gossip::MerkleRequest{{}, 9},
      gossip::TopologyReports{{Bytes::copy_from(std::string_view("report"))}},
      gossip::Encrypted{0, Bytes(std::vector<uint8_t>(30, 1))},
  };
  // A fixed seed repeats the same edits on each run, so a failing case can be reproduced.
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    // Cycles through the six seeds, giving each one 500 edits.
    auto bytes = encode_gossip_message(seeds[static_cast<size_t>(i) % seeds.size()]).to_vector();
    // Each encoding has at least its tag byte, so the modulus is not zero and the position is
    // valid for erasing. Position 0 changes the tag itself, which can turn one kind into another.
    const size_t at = rng() % bytes.size();
    switch (rng() % 3) {
      case 0: bytes[at] = static_cast<uint8_t>(rng()); break;
      case 1: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
      default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
    }
    auto m = decode_gossip_message(bytes);
    if (!m) continue;
    // Compares messages and not bytes, because decoding may normalise its input: 04c8 reads as a
    // count of 32 and would not encode back to c8.
    auto again = decode_gossip_message(encode_gossip_message(*m).span());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *m);
  }
}

// Lists the direction of each message kind. An encrypted message hides its content, so its
// direction comes from the flag it carries.
TEST(Gossip, RepliesAndRequests) {
  EXPECT_TRUE(is_reply(gossip::PushWithWants{}));
  EXPECT_TRUE(is_reply(gossip::HintReply{}));
  EXPECT_TRUE(is_reply(gossip::MerkleReply{}));
  EXPECT_TRUE(is_reply(gossip::ReconcileFailed{}));
  EXPECT_TRUE(is_reply(gossip::TopologyReportsReply{}));
  EXPECT_TRUE(is_reply(gossip::Encrypted{1, {}}));
  EXPECT_FALSE(is_reply(gossip::Encrypted{0, {}}));
  EXPECT_FALSE(is_reply(gossip::Digest{}));
  EXPECT_FALSE(is_reply(gossip::Push{}));
  EXPECT_FALSE(is_reply(gossip::PeerHintRequest{}));
  EXPECT_FALSE(is_reply(gossip::BridgeHintRequest{}));
  EXPECT_FALSE(is_reply(gossip::MerkleRequest{}));
  EXPECT_FALSE(is_reply(gossip::IbltTable{}));
  EXPECT_FALSE(is_reply(gossip::TopologyReports{}));
}

// Seals raw plaintext the way the sender does, with a chosen flag.
gossip::Encrypted seal_raw(std::span<const uint8_t> plain, uint8_t flag) {
  // Goes through the same key derivation as the real sender, so decryption authenticates the
  // result and the tests reach the checks behind it.
  const auto key = derive_gossip_key(secret());
  crypto::Aead aead(crypto::AeadAlg::Aes256Gcm, key);
  const auto nonce = fixed_nonce();
  // Sized once: an insert after the nonce trips g++ 12's array-bounds warning under -O2.
  std::vector<uint8_t> payload(nonce.size() + plain.size() + 16);
  // The payload is laid out as nonce, ciphertext, then tag: 12 + plaintext size + 16 bytes.
  std::copy(nonce.begin(), nonce.end(), payload.begin());
  std::copy(plain.begin(), plain.end(), payload.begin() + static_cast<std::ptrdiff_t>(nonce.size()));
  // The associated data is the 19-character label without its terminating NUL, followed by the
  // flag. Both must match what decryption rebuilds, or the tag fails.
  std::array<uint8_t, 20> ad;
  std::copy_n("quvo-peer-gossip-v1", 19, ad.begin());
  ad[19] = flag;
  // Encrypts in place between nonce and tag; an empty plaintext leaves a zero-length middle part.
  aead.seal(nonce, ad, std::span(payload).subspan(12, plain.size()),
            std::span<uint8_t, 16>(payload.data() + 12 + plain.size(), 16));
  return {flag, Bytes(std::move(payload))};
}

TEST(GossipEncryption, KnownAnswers) {
  // Independently computed: HKDF-SHA256 and AES-256-GCM from a reference library.
  EXPECT_EQ(to_hex(derive_gossip_key(secret())), "1ff16fd4745aaf85b4627f7845eea68d36221cf841ff814486d37cf4b8070c4c");
  // The two-byte plaintext 0901 gives a payload of 12 + 2 + 16 = 30 bytes, the 001e in the
  // expected header. The byte before it is the reply flag, 01 here and 00 for the request below.
  auto reply = encrypt_gossip_message_with_nonce(secret(), gossip::MerkleReply{true}, fixed_nonce());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(to_hex(encode_gossip_message(*reply).span()),
            "0601001e6465666768696a6b6c6d6e6f0ea890718f60c9ecc27e6ee7a29d58582f70");
  auto request = encrypt_gossip_message_with_nonce(secret(), gossip::PeerHintRequest{7}, fixed_nonce());
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(to_hex(encode_gossip_message(*request).span()),
            "0600001e6465666768696a6b6c6d6e6f03ae955b6fd62d1b18ffe7db8caeb63b5d94");
}

TEST(GossipEncryption, RoundTripSetsTheReplyFlag) {
  // The counters are shared by the whole process and other tests move them too, so each pass reads
  // them first and expects a step of exactly one.
  auto& m = directory_metrics();
  const std::vector<GossipMessage> msgs = {gossip::Push{{signed_descriptor(1, kNow)}}, gossip::HintReply{},
                                           gossip::MerkleRequest{}, gossip::ReconcileFailed{}};
  for (const auto& msg : msgs) {
    const uint64_t out_before = m.gossip_encrypted_outbound_total.load();
    const uint64_t in_before = m.gossip_encrypted_inbound_total.load();
    auto enc = encrypt_gossip_message(secret(), msg);
    ASSERT_TRUE(enc.has_value());
    // The sender derives the flag from the inner message, which lets the receiver tell requests
    // from replies before decrypting.
    EXPECT_EQ(enc->reply_flag, is_reply(msg) ? 1 : 0);
    EXPECT_EQ(is_reply(*enc), is_reply(msg));
    // Through the wire, as the peer receives it.
    auto wire = decode_gossip_message(encode_gossip_message(*enc).span());
    auto dec = decrypt_gossip_message(secret(), std::get<gossip::Encrypted>(*wire));
    ASSERT_TRUE(dec.has_value()) << gossip_error_to_string(dec.error());
    EXPECT_EQ(*dec, msg);
    EXPECT_EQ(m.gossip_encrypted_outbound_total.load(), out_before + 1);
    EXPECT_EQ(m.gossip_encrypted_inbound_total.load(), in_before + 1);
  }
  // Fresh nonces: the same message never encrypts the same way twice.
  EXPECT_NE(encrypt_gossip_message(secret(), msgs[0])->payload, encrypt_gossip_message(secret(), msgs[0])->payload);
}

// Changes one input of the authenticated decryption at a time. The untouched message is decrypted
// first, so the later failures can be put down to the change.
TEST(GossipEncryption, TamperingFailsAuthentication) {
  const auto good = *encrypt_gossip_message_with_nonce(secret(), gossip::MerkleRequest{{}, 5}, fixed_nonce());
  ASSERT_TRUE(decrypt_gossip_message(secret(), good).has_value());
  // Flips one bit in a copy, leaving the shared good message intact for the other cases.
  auto flip = [&](size_t at) {
    auto p = good.payload.to_vector();
    p[at] ^= 0x01;
    return gossip::Encrypted{good.reply_flag, Bytes(std::move(p))};
  };
  const size_t n = good.payload.size();
  auto other_secret = secret();
  other_secret[31] ^= 1;
  struct Case {
    std::string name;
    gossip::Encrypted msg;
    std::array<uint8_t, 32> key;
  };
  // The offsets follow the payload layout. The plaintext is 1 + 32 + 4 = 37 bytes, so n is 65, the
  // ciphertext starts at 12 and the tag at 49. The flag case leaves the payload alone and fails
  // because the flag is part of the associated data.
  const Case cases[] = {
      {"nonce", flip(0), secret()},
      {"ciphertext", flip(12), secret()},
      {"tag first", flip(n - 16), secret()},
      {"tag last", flip(n - 1), secret()},
      {"associated flag", gossip::Encrypted{1, good.payload}, secret()},
      {"other secret", good, other_secret},
  };
  for (const auto& c : cases) {
    auto r = decrypt_gossip_message(c.key, c.msg);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), GossipError::malformed("gossip authentication failed")) << c.name;
  }
  // 27 bytes cannot hold nonce and tag and are refused by size; 28 bytes pass that check and reach
  // authentication with an empty ciphertext.
  EXPECT_EQ(decrypt_gossip_message(secret(), gossip::Encrypted{0, Bytes(std::vector<uint8_t>(27))}).error(),
            GossipError::malformed("encrypted payload too short"));
  EXPECT_EQ(decrypt_gossip_message(secret(), gossip::Encrypted{0, Bytes(std::vector<uint8_t>(28))}).error(),
            GossipError::malformed("gossip authentication failed"));
}

// Covers the checks made after authentication succeeds. The mismatched flags need seal_raw,
// because the normal encryptor derives the flag from the message.
TEST(GossipEncryption, InnerMessageRules) {
  // An authentic empty plaintext decodes as Empty.
  EXPECT_EQ(decrypt_gossip_message(secret(), seal_raw({}, 0)).error(), GossipError::of(GossipErrorKind::Empty));
  // A reply sealed as a request, and a request sealed as a reply.
  const auto hint_reply = encode_gossip_message(gossip::HintReply{});
  EXPECT_EQ(decrypt_gossip_message(secret(), seal_raw(hint_reply.span(), 0)).error(),
            GossipError::malformed("encrypted reply marker mismatch"));
  const auto digest = encode_gossip_message(gossip::Digest{});
  EXPECT_EQ(decrypt_gossip_message(secret(), seal_raw(digest.span(), 1)).error(),
            GossipError::malformed("encrypted reply marker mismatch"));
  // Nested: the inner Encrypted carries the same flag, and is still refused.
  auto inner = *encrypt_gossip_message(secret(), gossip::Digest{});
  // Encrypting an already encrypted message succeeds, so the refusal of nesting happens on the
  // receiving side.
  auto outer = encrypt_gossip_message(secret(), inner);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->reply_flag, 0);
  EXPECT_EQ(decrypt_gossip_message(secret(), *outer).error(), GossipError::malformed("nested encrypted message"));
  // This message is both nested and wrongly flagged. The expected error shows that the reply
  // marker is compared before nesting is refused.
  const auto inner_reply = encode_gossip_message(*encrypt_gossip_message(secret(), gossip::MerkleReply{}));
  EXPECT_EQ(decrypt_gossip_message(secret(), seal_raw(inner_reply.span(), 0)).error(),
            GossipError::malformed("encrypted reply marker mismatch"));
}

TEST(GossipEncryption, SizeLimit) {
  // Plaintext of P bytes gives a payload of P + 28; 14996 is the most that fits.
  auto topo_of_size = [](size_t plain) {
    gossip::TopologyReports m;
    for (int i = 0; i < 3; ++i) m.reports.push_back(Bytes(std::vector<uint8_t>(4096, 1)));
    m.reports.push_back(Bytes(std::vector<uint8_t>(plain - 2 - 3 * 4098 - 2, 1)));
    return m;
  };
  auto fits = encrypt_gossip_message(secret(), topo_of_size(14968));
  // The envelope adds a tag, a flag and a u16 length: 4 + 14968 + 28 = 15000. One more plaintext
  // byte goes over the limit.
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(encode_gossip_message(*fits).size(), 15000u);
  EXPECT_EQ(encrypt_gossip_message(secret(), topo_of_size(14969)).error(), GossipError::of(GossipErrorKind::TooLarge));
}

TEST(GossipEncryption, CipherFailuresAreErrors) {
  // Sealed before any fault is armed, since the decryption checks below need a valid message.
  const auto sealed = *encrypt_gossip_message(secret(), gossip::Digest{});
  crypto::inject_fault_for_test(crypto::InjectedFault::AeadKeySetup);
  EXPECT_EQ(encrypt_gossip_message(secret(), gossip::Digest{}).error(), GossipError::malformed("gossip key"));
  // Armed again because the encryption above used up the first fault.
  crypto::inject_fault_for_test(crypto::InjectedFault::AeadKeySetup);
  EXPECT_EQ(decrypt_gossip_message(secret(), sealed).error(), GossipError::malformed("gossip key"));
  crypto::inject_fault_for_test(crypto::InjectedFault::AeadSeal);
  EXPECT_EQ(encrypt_gossip_message(secret(), gossip::Digest{}).error(),
            GossipError::malformed("gossip encryption failed"));
  EXPECT_TRUE(decrypt_gossip_message(secret(), sealed)) << "faults are one-shot";
}

// Checks the report layout at fixed offsets, then that parsing gives back the same report and
// refuses altered ones.
TEST(TopologyReport, BodyLayoutAndParse) {
  TopologyReport r;
  r.network_id.fill(0x44);
  r.descriptor = signed_descriptor(1, kNow);
  r.generated_at = kNow;
  r.expires_at = kNow + 60;
  r.entries.push_back({id_of(0x55), true, false, std::nullopt, kNow - 5});
  r.entries.push_back({id_of(0x66), true, true, 1234, kNow - 1});
  // A filler and not a real signature. The report still parses below, so parsing alone does not
  // vouch for the signer.
  r.signature.fill(0x77);
  const auto body = encode_topology_report_body(r).to_vector();
  // The 37 fixed bytes are the leading byte, network id (16), record length (2), two times (16)
  // and entry count (2). Each entry takes 16 + 1 + 4 + 8 = 29.
  ASSERT_EQ(body.size(), 37 + 180 + 2 * 29u);
  EXPECT_EQ(to_hex(std::span(body).first(19)), "01" + rep("44", 16) + "00b4");
  EXPECT_EQ(to_hex(std::span(body).subspan(19, 180)), kRecord1);
  // The record ends at 199 and the two 8-byte times follow, so the count sits at 215 and the first
  // entry at 217.
  EXPECT_EQ(to_hex(std::span(body).subspan(199 + 16, 2)), "0002");
  // The missing optional value is written as ffffffff, and the last 8 bytes are kNow - 5.
  EXPECT_EQ(to_hex(std::span(body).subspan(217, 29)), rep("55", 16) + "01" "ffffffff" "000000006553f0fb");
  const auto full = encode_topology_report(r);
  EXPECT_EQ(full.size(), body.size() + 64);
  EXPECT_EQ(parse_topology_report(full.span()), r);
  auto sm = topology_signing_message(r);
  EXPECT_EQ(sm.as_string_view().substr(0, 25), "quvo-operator-topology-v1");
  // The signed bytes are the 25-character label and the body, without the 64 signature bytes.
  EXPECT_EQ(sm.size(), 25 + body.size());

  auto bad_flags = full.to_vector();
  // Clears the flags byte behind the first entry's 16-byte id; an entry with no flag set is
  // refused.
  bad_flags[217 + 16] = 0;
  EXPECT_FALSE(parse_topology_report(bad_flags).has_value());
  auto longer = full.to_vector();
  longer.push_back(0);
  EXPECT_FALSE(parse_topology_report(longer).has_value());
}

}  // namespace
}  // namespace qv::directory
