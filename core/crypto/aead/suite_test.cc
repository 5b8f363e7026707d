/*
 * Pins down the suite tables, the error texts, the nonce layout and the sealing behavior that the
 * record layer builds on. The plain tests compare lookups with fixed values, and the parameterized
 * ones run the same seal and open steps under all five suites. Those steps share a pattern: key a
 * state, seal a patterned message into a vector, alter something or nothing, then open and
 * compare. The last cases cover key prefixes, HKDF expansion and the failures forced by fault
 * injection or a key of the wrong length.
 */
#include "core/crypto/aead/suite.h"

#include <gtest/gtest.h>

#include "core/crypto/aead/kdf.h"

namespace qv::crypto {
namespace {

KeySlot slot_of(uint8_t seed) {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed + 3 * i);
  return KeySlot(a);
}

// Neighboring bytes differ (1, 14, 27 and so on) and the pattern repeats only after 256 bytes, so
// shifted or swapped output would not compare equal.
std::vector<uint8_t> message(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
  return v;
}

TEST(DataCipher, SuiteTable) {
  struct Row {
    DataCipher c;
    uint16_t code;
    size_t key, nonce;
  };
  const Row rows[] = {
      {DataCipher::ChaCha20Poly1305, 0x1303, 32, 12}, {DataCipher::Aes128Gcm, 0x1301, 16, 12},
      {DataCipher::Aes256Gcm, 0x1302, 32, 12},        {DataCipher::Aegis128L, 0x0020, 16, 16},
      {DataCipher::Aegis256X4, 0x0025, 32, 32},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(data_cipher_name(r.c));
    EXPECT_EQ(suite_code(r.c), r.code);
    EXPECT_EQ(suite_key_len(r.c), r.key);
    EXPECT_EQ(suite_nonce_len(r.c), r.nonce);
    // Ties the enumerators to their byte values: each one must survive the trip through its byte.
    EXPECT_EQ(data_cipher_from_byte(static_cast<uint8_t>(r.c)), r.c);
  }
  // 5 is the first byte past the last suite.
  EXPECT_FALSE(data_cipher_from_byte(5).has_value());
}

TEST(CipherPreference, NamesRoundTrip) {
  const std::pair<std::string_view, CipherPreference> rows[] = {
      {"auto", CipherPreference::Auto},
      {"aes-128-gcm", CipherPreference::Aes128Gcm},
      {"aes-256-gcm", CipherPreference::Aes256Gcm},
      {"chacha20-poly1305", CipherPreference::ChaCha20Poly1305},
      {"aegis-128l", CipherPreference::Aegis128L},
      {"aegis-256x4", CipherPreference::Aegis256X4},
  };
  // The row position doubles as the expected byte value, so the rows must stay in enumerator
  // order.
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& [name, pref] = rows[i];
    EXPECT_EQ(parse_cipher_preference(name), pref);
    EXPECT_EQ(cipher_preference_name(pref), name);
    EXPECT_EQ(static_cast<uint8_t>(pref), i);  // the setting's byte value
  }
  // Upper case is refused, as parsing compares the text exactly.
  EXPECT_FALSE(parse_cipher_preference("AES-128-GCM").has_value());
}

TEST(AeadError, DebugTexts) {
  EXPECT_EQ(AeadError::backend(DataCipher::ChaCha20Poly1305).debug(), "ChaCha20Poly1305(Error)");
  EXPECT_EQ(AeadError::backend(DataCipher::Aes256Gcm).debug(), "AesGcm(Unspecified)");
  EXPECT_EQ(AeadError::backend(DataCipher::Aegis128L).debug(), "Aegis(InvalidTag)");
  // backend() yields only InvalidTag for AEGIS, so the other two AEGIS kinds have to be built by
  // hand.
  EXPECT_EQ((AeadError{AeadError::Kind::Aegis, AeadError::AegisKind::MessageTooLong}).debug(), "Aegis(MessageTooLong)");
  EXPECT_EQ((AeadError{AeadError::Kind::Aegis, AeadError::AegisKind::OutputBufferTooSmall}).debug(),
            "Aegis(OutputBufferTooSmall)");
  EXPECT_EQ(AeadError{AeadError::Kind::UnsupportedSuite}.debug(), "UnsupportedSuite");
  // Goes through the fmt formatter, which must give the same text as debug().
  EXPECT_EQ(fmt::format("{}", AeadError{AeadError::Kind::NonceExhausted}), "NonceExhausted");
}

TEST(NonceXor, CounterLandsInTheSuitesLastEightBytes) {
  const KeySlot zero;
  const struct {
    DataCipher c;
    // First byte the counter reaches, which is the nonce length less 8: 12 gives 4, 16 gives 8 and
    // 32 gives 24.
    size_t first;
  } rows[] = {{DataCipher::ChaCha20Poly1305, 4}, {DataCipher::Aes128Gcm, 4}, {DataCipher::Aes256Gcm, 4},
              {DataCipher::Aegis128L, 8},        {DataCipher::Aegis256X4, 24}};
  for (const auto& r : rows) {
    SCOPED_TRACE(data_cipher_name(r.c));
    // The number's bytes are 1 to 8 in order, so a wrong offset and a wrong byte order would both
    // show up.
    const NonceSlot n = xor_packet_number_nonce(zero, 0x0102030405060708ULL, r.c);
    for (size_t i = 0; i < n.size(); ++i) {
      const uint8_t want = (i >= r.first && i < r.first + 8) ? static_cast<uint8_t>(i - r.first + 1) : 0;
      EXPECT_EQ(n[i], want) << "byte " << i;
    }
  }
  // XOR, not overwrite.
  const NonceSlot n = xor_packet_number_nonce(slot_of(0x10), 0, DataCipher::Aes128Gcm);
  // Number 0 must give back the whole 32-byte slot, including the bytes past the 12 that
  // AES-128-GCM reads.
  EXPECT_EQ(n, slot_of(0x10).array());
}

class SuiteTest : public ::testing::TestWithParam<DataCipher> {};

TEST_P(SuiteTest, SealOpenRoundTrip) {
  const auto st = *new_aead_cipher(GetParam(), slot_of(1));
  const NonceSlot nonce = xor_packet_number_nonce(slot_of(2), 7, GetParam());
  // Covers an empty message, which seals to a bare tag, a single byte, one 16-byte block, and two
  // longer sizes that are not multiples of 16.
  for (size_t len : {0u, 1u, 16u, 1315u, 16385u}) {
    SCOPED_TRACE(len);
    const auto msg = message(len);
    auto buf = msg;
    ASSERT_TRUE(seal_record(st, nonce, {}, buf).has_value());
    ASSERT_EQ(buf.size(), len + kTagLen);
    // Short ciphertext can equal its plaintext: an empty one always does, and a single byte does
    // by chance about once in 256. From 16 bytes on a match is negligible.
    if (len >= 16) {
      EXPECT_NE(std::vector<uint8_t>(buf.begin(), buf.begin() + len), msg);
    }
    ASSERT_TRUE(aead_open(st, nonce, {}, buf).has_value());
    EXPECT_EQ(buf, msg);
  }
}

TEST_P(SuiteTest, TamperedTagAdOrNonceFailsAndZeroesPlaintext) {
  const auto st = *new_aead_cipher(GetParam(), slot_of(1));
  const NonceSlot nonce = xor_packet_number_nonce(slot_of(2), 0, GetParam());
  const std::vector<uint8_t> ad = {1, 2, 3, 4};
  auto sealed = message(100);
  ASSERT_TRUE(seal_record(st, nonce, ad, sealed).has_value());

  enum What { Tag, Ciphertext, Ad, Nonce };
  for (What w : {Tag, Ciphertext, Ad, Nonce}) {
    SCOPED_TRACE(int(w));
    // Every case starts from fresh copies, so exactly one input is wrong each time.
    auto buf = sealed;
    auto a = ad;
    NonceSlot n = nonce;
    if (w == Tag) buf.back() ^= 1;
    if (w == Ciphertext) buf[3] ^= 0x80;
    if (w == Ad) a[0] ^= 1;
    // Changes the last nonce byte the suite reads, index 11 for a 12-byte nonce. A byte further on
    // would be ignored and the open would succeed.
    if (w == Nonce) n[suite_nonce_len(GetParam()) - 1] ^= 1;
    auto r = aead_open(st, n, a, buf);
    ASSERT_FALSE(r.has_value());
    // The error is the same whichever input was altered, so a caller cannot tell the causes apart.
    EXPECT_EQ(r.error(), AeadError::backend(GetParam()));
    // The buffer is still 116 bytes long after the failure. Its first 100 must be zero, so that no
    // unverified plaintext is left for a caller to use.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), std::vector<uint8_t>(100, 0));
  }
  // The untouched record still opens, which shows that the failures came from the alterations and
  // not from the setup.
  auto ok = sealed;
  EXPECT_TRUE(aead_open(st, nonce, ad, ok).has_value());
}

TEST_P(SuiteTest, NonceBytesBeyondTheSuiteLengthAreIgnored) {
  const auto st = *new_aead_cipher(GetParam(), slot_of(1));
  NonceSlot nonce{};
  auto a = message(64), b = message(64);
  ASSERT_TRUE(seal_record(st, nonce, {}, a).has_value());
  // Byte 31 lies outside the nonce for four suites. AEGIS-256X4 reads all 32 bytes, so there the
  // nonce stays unchanged and the test only shows that sealing is repeatable.
  if (suite_nonce_len(GetParam()) < kSlotLen) nonce[kSlotLen - 1] = 0xFF;
  ASSERT_TRUE(seal_record(st, nonce, {}, b).has_value());
  EXPECT_EQ(a, b);
}

TEST_P(SuiteTest, ShortBufferFails) {
  const auto st = *new_aead_cipher(GetParam(), slot_of(1));
  // One byte less than a tag, the longest input that the length check refuses.
  std::vector<uint8_t> buf(15, 0);
  EXPECT_FALSE(aead_open(st, NonceSlot{}, {}, buf).has_value());
}

std::string suite_name(const ::testing::TestParamInfo<DataCipher>& i) { return std::string(data_cipher_name(i.param)); }

INSTANTIATE_TEST_SUITE_P(AllSuites, SuiteTest,
                         ::testing::Values(DataCipher::ChaCha20Poly1305, DataCipher::Aes128Gcm, DataCipher::Aes256Gcm,
                                           DataCipher::Aegis128L, DataCipher::Aegis256X4),
                         suite_name);

TEST(SuiteKeys, Aes128UsesOnlyTheFirstSixteenKeyBytes) {
  std::array<uint8_t, 32> k1{}, k2{};
  for (size_t i = 0; i < 32; ++i) k1[i] = k2[i] = static_cast<uint8_t>(i);
  // Byte 20 lies past the 16 bytes AES-128-GCM keys from, so the two slots give it the same key.
  k2[20] ^= 0xFF;
  auto a = message(48), b = message(48);
  ASSERT_TRUE(seal_record(*new_aead_cipher(DataCipher::Aes128Gcm, KeySlot(k1)), NonceSlot{}, {}, a).has_value());
  ASSERT_TRUE(seal_record(*new_aead_cipher(DataCipher::Aes128Gcm, KeySlot(k2)), NonceSlot{}, {}, b).has_value());
  EXPECT_EQ(a, b);
  auto c = message(48);
  // AES-256-GCM reads the full slot, changed byte included, and gives different output for the
  // same message and nonce.
  ASSERT_TRUE(seal_record(*new_aead_cipher(DataCipher::Aes256Gcm, KeySlot(k2)), NonceSlot{}, {}, c).has_value());
  EXPECT_NE(a, c);
}

TEST(Hkdf, SlotExpansionZeroExtends) {
  const HkdfPrk prk(slot_of(9));
  // Asks for 12 bytes in a 32-byte slot. They must equal the direct 12-byte expansion, and bytes
  // 12 to 31 must be zero.
  const auto slot = prk.expand_into_slot("quvo-stream-aead-iv", 12);
  const auto direct = prk.expand<12>("quvo-stream-aead-iv");
  EXPECT_TRUE(std::equal(direct.array().begin(), direct.array().end(), slot.array().begin()));
  for (size_t i = 12; i < 32; ++i) EXPECT_EQ(slot.array()[i], 0) << i;
  // RFC 5869 test case 1 through extract and expand.
  std::vector<uint8_t> ikm(22, 0x0b), salt, info;
  // Builds the 13 salt bytes 0x00 to 0x0c; the next loop builds the 10 info bytes 0xf0 to 0xf9.
  for (uint8_t i = 0; i <= 0x0c; ++i) salt.push_back(i);
  for (uint8_t i = 0xf0; i <= 0xf9; ++i) info.push_back(i);
  const auto okm = hkdf_from_prk(hkdf_extract_prk(salt, ikm)).expand<32>(ByteView(info));
  // The first 32 bytes of the expected output are enough, because a shorter HKDF expansion is a
  // prefix of a longer one.
  const uint8_t want[] = {0x3c, 0xb2, 0x5f, 0x25, 0xfa, 0xac, 0xd5, 0x7a, 0x90, 0x43, 0x4f, 0x64, 0xd0, 0x36, 0x2f, 0x2a,
                          0x2d, 0x2d, 0x0a, 0x90, 0xcf, 0x1a, 0x5a, 0x4c, 0x5d, 0xb0, 0x2d, 0x56, 0xec, 0xc4, 0xc5, 0xbf};
  EXPECT_TRUE(std::equal(std::begin(want), std::end(want), okm.array().begin()));
}

TEST(SuiteKeys, RefusedKeyIsTheSuitesBackendError) {
  inject_fault_for_test(InjectedFault::AeadKeySetup);
  auto st = new_aead_cipher(DataCipher::Aes256Gcm, KeySlot{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().debug(), "AesGcm(Unspecified)");
  // The first call used up the fault, so this one succeeds and later tests start without a pending
  // failure.
  EXPECT_TRUE(new_aead_cipher(DataCipher::Aes256Gcm, KeySlot{})) << "one injected fault, one failure";
}

TEST(HkdfDeathTest, PrkOfAnotherLengthStops) {
  // One byte short of the required 32. The view carries its length only at run time, so the
  // constructor has to stop the program itself.
  const std::vector<uint8_t> short_prk(31, 1);
  EXPECT_DEATH(HkdfPrk{ByteView(short_prk)}, "32-byte PRK is always a valid HKDF-SHA256 PRK");
}

}  // namespace
}  // namespace qv::crypto
