/*
 * Checks sealing and opening as a pair of ciphers that start from the same key and IV slots, then
 * drives the sequence to its edges. Most cases build a sender and a receiver, pass a record from
 * one to the other, and read the counters to see whether a nonce was used up. The parameterized
 * cases run once per suite, with a narrower group for suites that ratchet. Order matters within a
 * case, since each successful seal or open moves its cipher's counter on by one.
 */
#include "core/crypto/aead/record_cipher.h"

#include <gtest/gtest.h>

namespace qv::crypto {
namespace {

// Bytes step by 5 from the seed, so slot_of(1) runs 1, 6, 11 up to 156 and slot_of(2) differs from
// it at every position. A mix-up of key and IV would therefore show.
KeySlot slot_of(uint8_t seed) {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed + 5 * i);
  return KeySlot(a);
}

// A sealed record: ciphertext followed by the tag.
std::vector<uint8_t> seal(RecordCipher& c, std::vector<uint8_t> msg) {
  const size_t n = msg.size();
  // The buffer grows before the spans are taken, because a resize may move the storage and leave
  // them dangling. With the default 40-byte message the tag then fills bytes 40 to 55.
  msg.resize(n + kTagLen);
  auto r = c.seal_next(MutByteView(msg.data(), n), std::span<uint8_t, kTagLen>(msg.data() + n, kTagLen));
  EXPECT_TRUE(r.has_value());
  return msg;
}

// The record is taken by value, so opening in place changes only a local copy. Callers rely on
// this to present the same record again after a failure.
std::expected<std::vector<uint8_t>, AeadError> open(RecordCipher& c, std::vector<uint8_t> rec) {
  auto r = c.open_next(rec);
  if (!r) return std::unexpected(r.error());
  rec.resize(*r);
  return rec;
}

std::vector<uint8_t> msg(uint8_t seed, size_t n = 40) { return std::vector<uint8_t>(n, seed); }

struct Pair {
  RecordCipher tx;
  RecordCipher rx;
};
// Both ends get identical slots, so they agree on a nonce only while their counters are equal.
Pair make_pair(DataCipher c, bool legacy = false) {
  return {RecordCipher(c, slot_of(1), slot_of(2), legacy), RecordCipher(c, slot_of(1), slot_of(2), legacy)};
}

class RecordCipherTest : public ::testing::TestWithParam<DataCipher> {};

TEST_P(RecordCipherTest, SequenceRoundTripsAndAdvancesCounters) {
  auto [tx, rx] = make_pair(GetParam());
  for (uint8_t i = 0; i < 5; ++i) {
    auto rec = seal(tx, msg(i));
    auto got = open(rx, rec);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, msg(i));
  }
  EXPECT_EQ(tx.counter(), 5u);
  EXPECT_EQ(rx.counter(), 5u);
  EXPECT_EQ(rx.records_since_ratchet(), 5u);
}

TEST_P(RecordCipherTest, FailedOpenConsumesNoNonce) {
  auto [tx, rx] = make_pair(GetParam());
  const auto rec = seal(tx, msg(7));
  // With 40 bytes of message and 16 of tag, the two flipped positions are 55 and 0. Each pass
  // starts from a fresh copy, so just one bit is wrong at a time.
  for (size_t flip : {rec.size() - 1, size_t{0}}) {  // a tag byte, a ciphertext byte
    auto bad = rec;
    bad[flip] ^= 1;
    EXPECT_FALSE(open(rx, bad).has_value());
    EXPECT_EQ(rx.counter(), 0u);
    EXPECT_EQ(rx.records_since_ratchet(), 0u);
  }
  // Fifteen bytes cannot even hold a tag, so this takes the length refusal and not the tag check.
  // The counter must stay put on that path too.
  EXPECT_FALSE(open(rx, std::vector<uint8_t>(15, 0)).has_value());
  EXPECT_EQ(rx.counter(), 0u);
  // The retransmitted valid record still opens with the same counter.
  auto got = open(rx, rec);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, msg(7));
  EXPECT_EQ(rx.counter(), 1u);
}

TEST_P(RecordCipherTest, WrongNonceFails) {
  auto [tx, rx] = make_pair(GetParam());
  seal(tx, msg(1));  // receiver misses record 0
  const auto rec1 = seal(tx, msg(2));
  // The receiver still stands at counter 0 and tries nonce 0 on a record sealed with nonce 1. A
  // lost record thus blocks the direction instead of being skipped.
  EXPECT_FALSE(open(rx, rec1).has_value());
  EXPECT_EQ(rx.counter(), 0u);
}

TEST_P(RecordCipherTest, BothSidesStayInStepAcrossTheRatchetEdge) {
  auto [tx, rx] = make_pair(GetParam());
  // Starts at 1048574. Records 0 and 1 raise the count to 2^20, record 2 finds the ratchet due and
  // restarts from 0, and records 2 to 5 leave the count at 4.
  const uint64_t start = kRatchetInterval - 2;
  tx.set_counters_for_test(start, start);
  rx.set_counters_for_test(start, start);
  // This has to be a copy: iv() returns a reference to the member that the ratchet replaces, so a
  // reference would compare equal to itself.
  const KeySlot iv_before = tx.iv();
  for (uint8_t i = 0; i < 6; ++i) {
    auto rec = seal(tx, msg(i));
    auto got = open(rx, rec);
    ASSERT_TRUE(got.has_value()) << "record " << int(i);
    EXPECT_EQ(*got, msg(i));
  }
  const bool ratchets = GetParam() != DataCipher::ChaCha20Poly1305;
  if (ratchets) {
    // Two records before the edge, then the ratchet: counters restart at 0.
    EXPECT_EQ(tx.counter(), 4u);
    EXPECT_EQ(tx.records_since_ratchet(), 4u);
    EXPECT_FALSE(tx.iv() == iv_before);
  } else {
    // ChaCha20-Poly1305 passes the interval without renewing anything, so the count simply runs on
    // to 1048580 under the same IV.
    EXPECT_EQ(tx.counter(), start + 6);
    EXPECT_EQ(tx.records_since_ratchet(), start + 6);
    EXPECT_TRUE(tx.iv() == iv_before);
  }
  EXPECT_EQ(rx.counter(), tx.counter());
}

// The gathered seal takes the same nonces, counts and ratchets as seal_next
// and gives the same records, across the ratchet edge.
TEST_P(RecordCipherTest, GatheredSealMatchesInPlaceAcrossTheRatchetEdge) {
  // Both ciphers seal here. Identical starting state means every record must come out byte for
  // byte the same.
  auto [a, b] = make_pair(GetParam());
  const uint64_t start = kRatchetInterval - 2;
  a.set_counters_for_test(start, start);
  b.set_counters_for_test(start, start);
  // Payloads of 7, 107, 207 and 307 bytes follow a 25-byte head. Two records fall before the
  // ratchet and two after it in the suites that have one.
  for (uint8_t i = 0; i < 4; ++i) {
    const std::vector<uint8_t> head(25, static_cast<uint8_t>(0xA0 + i));
    const auto payload = msg(i, 100 * i + 7);
    std::vector<uint8_t> plain = head;
    plain.insert(plain.end(), payload.begin(), payload.end());
    const auto want = seal(a, plain);

    std::vector<uint8_t> rec(plain.size() + kTagLen);
    std::copy(head.begin(), head.end(), rec.begin());  // staged in place, like a frame header
    // Covers both placements a piece may have: the head already sits where its ciphertext goes,
    // and the payload lies outside the output.
    const ByteView pieces[] = {ByteView(rec.data(), head.size()), payload};
    ASSERT_TRUE(b.seal_next_gather(pieces, MutByteView(rec.data(), plain.size()),
                                   std::span<uint8_t, kTagLen>(rec.data() + plain.size(), kTagLen))
                    .has_value());
    EXPECT_EQ(rec, want) << "record " << int(i);
  }
  EXPECT_EQ(b.counter(), a.counter());
  EXPECT_TRUE(b.iv() == a.iv());
}

// Leaves out ChaCha20-Poly1305, for which ratchet_due() is false at any count.
class RatchetingSuiteTest : public ::testing::TestWithParam<DataCipher> {};

TEST_P(RatchetingSuiteTest, RatchetedSideCannotTalkToAnUnratchetedOne) {
  auto [tx, rx] = make_pair(GetParam());
  tx.ratchet_stream_keys();
  EXPECT_EQ(tx.counter(), 0u);
  const auto rec = seal(tx, msg(3));
  // Both counters are 0 here, so only the renewed key material can cause the refusal. The failed
  // open leaves the receiver at 0, which lets the same record open once it has ratcheted too.
  EXPECT_FALSE(open(rx, rec).has_value());
  rx.ratchet_stream_keys();
  EXPECT_EQ(rx.counter(), 0u);
  EXPECT_TRUE(open(rx, rec).has_value());
}

// GoogleTest accepts only letters, digits and underscores in these names, which the cipher names
// satisfy.
std::string suite_name(const ::testing::TestParamInfo<DataCipher>& i) { return std::string(data_cipher_name(i.param)); }

INSTANTIATE_TEST_SUITE_P(AllSuites, RecordCipherTest,
                         ::testing::Values(DataCipher::ChaCha20Poly1305, DataCipher::Aes128Gcm, DataCipher::Aes256Gcm,
                                           DataCipher::Aegis128L, DataCipher::Aegis256X4),
                         suite_name);
INSTANTIATE_TEST_SUITE_P(AllSuites, RatchetingSuiteTest,
                         ::testing::Values(DataCipher::Aes128Gcm, DataCipher::Aes256Gcm, DataCipher::Aegis128L,
                                           DataCipher::Aegis256X4),
                         suite_name);

TEST(RecordCipher, FirstRecordUsesTheIvItself) {
  RecordCipher c(DataCipher::Aes256Gcm, slot_of(1), slot_of(2), false);
  auto n0 = c.next_record_nonce();
  auto n1 = c.next_record_nonce();
  ASSERT_TRUE(n0 && n1);
  EXPECT_EQ(*n0, slot_of(2).array());
  // Number 1 touches only the last byte of the 12-byte nonce: byte 11 goes from 0x39 to 0x38.
  EXPECT_EQ(*n1, xor_packet_number_nonce(slot_of(2), 1, DataCipher::Aes256Gcm));
  EXPECT_EQ(c.counter(), 2u);
}

TEST(RecordCipher, NonceExhaustionStopsTheDirection) {
  RecordCipher c(DataCipher::ChaCha20Poly1305, slot_of(1), slot_of(2), false);
  // Sets the counter to 2^64 - 2. ChaCha20-Poly1305 is used because no ratchet would reset it.
  c.set_counters_for_test(~uint64_t{0} - 1, 0);
  auto rec = seal(c, msg(1));  // the last usable nonce
  EXPECT_EQ(c.counter(), ~uint64_t{0});
  std::vector<uint8_t> buf(32);
  auto r = c.seal_next(MutByteView(buf.data(), 16), std::span<uint8_t, kTagLen>(buf.data() + 16, kTagLen));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "NonceExhausted");
  // The refused call must not advance the counter: a wrap to 0 would bring back nonces already
  // used with this key.
  EXPECT_EQ(c.counter(), ~uint64_t{0});
}

TEST(RecordCipher, Aes128KeySlotTailFeedsOnlyTheRatchet) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  auto k2 = k;
  // Byte 31 lies past the 16 bytes AES-128 keys from, yet it belongs to the traffic secret, which
  // starts as the whole slot. The records therefore match until the first ratchet and differ after
  // it.
  k2[31] ^= 0x55;
  RecordCipher a(DataCipher::Aes128Gcm, KeySlot(k), slot_of(2), false);
  RecordCipher b(DataCipher::Aes128Gcm, KeySlot(k2), slot_of(2), false);
  EXPECT_EQ(seal(a, msg(9)), seal(b, msg(9)));
  a.ratchet_stream_keys();
  b.ratchet_stream_keys();
  EXPECT_NE(seal(a, msg(9)), seal(b, msg(9)));
}

TEST(RecordCipher, LegacyModeUsesTheNonceAsAssociatedData) {
  auto [tx, rx] = make_pair(DataCipher::ChaCha20Poly1305, /*legacy=*/true);
  EXPECT_TRUE(tx.legacy());
  const auto rec = seal(tx, msg(4));

  // A non-legacy receiver with the same keys refuses it...
  RecordCipher plain(DataCipher::ChaCha20Poly1305, slot_of(1), slot_of(2), false);
  // Key and nonce agree, but this receiver passes empty associated data, so the tag does not
  // verify.
  EXPECT_FALSE(open(plain, rec).has_value());
  // ...a raw open with the first 12 nonce bytes as AD accepts it...
  auto raw = rec;
  const NonceSlot nonce = xor_packet_number_nonce(slot_of(2), 0, DataCipher::ChaCha20Poly1305);
  EXPECT_TRUE(aead_open(*new_aead_cipher(DataCipher::ChaCha20Poly1305, slot_of(1)), nonce, ByteView(nonce.data(), 12), raw)
                  .has_value());
  // ...and so does a legacy receiver.
  EXPECT_TRUE(open(rx, rec).has_value());

  // Legacy mode exists only for ChaCha20-Poly1305.
  EXPECT_FALSE(RecordCipher(DataCipher::Aes128Gcm, slot_of(1), slot_of(2), true).legacy());
}

// Key material of fixed size is refused only by a broken backend; the
// program then stops with the text that says which derivation it was.
TEST(RecordCipherDeathTest, RefusedFixedSizeKeysStopWithTheirTexts) {
  // The fault is injected inside the statement, which runs in the child process, so it cannot leak
  // into later tests.
  EXPECT_DEATH(
      {
        inject_fault_for_test(InjectedFault::AeadKeySetup);
        RecordCipher c(DataCipher::Aes128Gcm, slot_of(1), slot_of(2), false);
      },
      "fixed-size AEAD key is valid: AesGcm\\(Unspecified\\)");
  // The cipher is built before the fault is set. Otherwise the constructor would meet it first and
  // stop with the other text.
  EXPECT_DEATH(
      {
        RecordCipher c(DataCipher::Aegis256X4, slot_of(1), slot_of(2), false);
        inject_fault_for_test(InjectedFault::AeadKeySetup);
        c.ratchet_stream_keys();
      },
      "fixed-size AEAD rekey material is valid");
  EXPECT_DEATH(
      {
        RecordCipher c(DataCipher::Aes256Gcm, slot_of(1), slot_of(2), false);
        inject_fault_for_test(InjectedFault::HkdfExpand);
        c.ratchet_stream_keys();
      },
      "fixed-length HKDF-expand cannot fail");
}

}  // namespace
}  // namespace qv::crypto
