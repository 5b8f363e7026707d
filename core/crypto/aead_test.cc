/*
 * Exercises Aead through seal, open, seal_to and seal_gather on five cipher suites. Fixed vectors
 * pin the exact output for three of them, then the parameterized fixture runs the same behaviour
 * checks on all five, with key and nonce lengths taken from the suite under test. Beyond the
 * vectors, one path is checked against another: open must undo seal, and the copying and gathering
 * seals must match the in-place one. Because seal and open overwrite their buffer, the tests keep
 * or rebuild the plaintext they compare with.
 */
#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "core/crypto/primitives.h"
#include "core/crypto/test_pieces.h"

namespace qv::crypto {
namespace {

using qv::testing::to_hex;
using qv::testing::from_hex;

// One vector, with byte strings in lower-case hex. An empty string stands for zero bytes, and pt
// and ct have equal length because the tag is kept apart.
struct AeadKat {
  AeadAlg alg;
  const char* key;
  const char* nonce;
  const char* ad;
  const char* pt;
  const char* ct;
  const char* tag;
};

const char kSunscreen[] =
    "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64206f6666"
    "657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c642062652069"
    "742e";

const AeadKat kKats[] = {
    // GCM spec test cases 1 and 2 (zero key, zero IV).
    {AeadAlg::Aes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {AeadAlg::Aes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    // GCM spec test case 13 (AES-256, zero key, empty).
    {AeadAlg::Aes256Gcm, "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    // RFC 8439 section 2.8.2.
    {AeadAlg::ChaCha20Poly1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7", kSunscreen,
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
     "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
     "6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
};

TEST(Aead, KnownAnswers) {
  for (const auto& k : kKats) {
    // The expected tag differs in each row, so it identifies the failing vector in the test log.
    SCOPED_TRACE(k.tag);
    Aead aead(k.alg, from_hex(k.key));
    auto nonce = from_hex(k.nonce), ad = from_hex(k.ad);
    auto buf = from_hex(k.pt);
    std::array<uint8_t, 16> tag;
    aead.seal(nonce, ad, buf, tag);
    EXPECT_EQ(to_hex(buf), k.ct);
    EXPECT_EQ(to_hex(tag), k.tag);
    // buf now holds the ciphertext, so open works on the bytes seal has just produced. ASSERT
    // stops here on failure, since comparing the plaintext would then say nothing more.
    ASSERT_TRUE(aead.open(nonce, ad, buf, tag));
    EXPECT_EQ(to_hex(buf), k.pt);
  }
}

class AeadSuite : public ::testing::TestWithParam<AeadAlg> {
 protected:
  // Counts up from 0x40, so key bytes differ from each other and a swapped or repeated half would
  // change the result. A 32-byte key runs from 0x40 to 0x5f.
  std::vector<uint8_t> key() const {
    std::vector<uint8_t> k(aead_key_len(GetParam()));
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x40 + i);
    return k;
  }
  // Nonces differ only in their last byte: for a 12-byte suite, nonce(3) is eleven bytes of 0x11
  // followed by 0x03. This also checks that the final nonce byte is used.
  std::vector<uint8_t> nonce(uint8_t last) const {
    std::vector<uint8_t> n(aead_nonce_len(GetParam()), 0x11);
    n.back() = last;
    return n;
  }
};

TEST_P(AeadSuite, ReusedContextRoundTripsAcrossRecordsAndSizes) {
  // Two contexts built from equal keys: what one seals the other must open, so nothing may depend
  // on state left in the sealing object.
  Aead sealer(GetParam(), key());
  Aead opener(GetParam(), key());
  auto ad = from_hex("17030340");
  // Sizes around the block/rate boundaries of every suite.
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1331, 16401}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> pt(len);
    for (size_t i = 0; i < len; ++i) pt[i] = static_cast<uint8_t>(i * 7 + len);
    auto buf = pt;
    std::array<uint8_t, 16> tag;
    auto n = nonce(static_cast<uint8_t>(len));
    sealer.seal(n, ad, buf, tag);
    // Short buffers are left out because they can encrypt to themselves: an empty one always does,
    // and a single byte does whenever its keystream byte is zero.
    if (len >= 16) {
      EXPECT_NE(buf, pt);
    }
    ASSERT_TRUE(opener.open(n, ad, buf, tag));
    EXPECT_EQ(buf, pt);
    // The same context, switched between directions, gives the same result.
    auto again = pt;
    std::array<uint8_t, 16> tag2;
    opener.seal(n, ad, again, tag2);
    EXPECT_EQ(tag2, tag);
  }
}

TEST_P(AeadSuite, NonceAndAdChangeTheOutput) {
  Aead aead(GetParam(), key());
  std::vector<uint8_t> a(40, 0x5a), b(40, 0x5a), c(40, 0x5a);
  std::array<uint8_t, 16> ta, tb, tc;
  aead.seal(nonce(1), {}, a, ta);
  aead.seal(nonce(2), {}, b, tb);
  aead.seal(nonce(1), as_bytes("x"), c, tc);
  EXPECT_NE(a, b);
  EXPECT_NE(ta, tb);
  // Only the tags are compared for the changed associated data. In GCM and ChaCha20-Poly1305 that
  // data feeds the tag but not the keystream, so a and c hold the same ciphertext there.
  EXPECT_NE(ta, tc);
}

TEST_P(AeadSuite, AnyTamperingFailsAndZeroesThePlaintextArea) {
  Aead aead(GetParam(), key());
  const std::vector<uint8_t> pt(100, 0xa5);
  auto ct = pt;
  std::array<uint8_t, 16> tag;
  auto ad = from_hex("0102030405");
  aead.seal(nonce(9), ad, ct, tag);

  enum What { Tag, Ad, Nonce, Body, Key };
  // Each pass starts from fresh copies and changes exactly one input by one bit, so a rejection
  // can be put down to that input alone.
  for (What w : {Tag, Ad, Nonce, Body, Key}) {
    SCOPED_TRACE(static_cast<int>(w));
    auto buf = ct;
    auto t = tag;
    auto a = ad;
    auto n = nonce(9);
    auto k = key();
    switch (w) {
      // Flips the top bit of the last tag byte, which a comparison that stopped early or dropped
      // high bits would miss.
      case Tag: t[15] ^= 0x80; break;
      case Ad: a[0] ^= 1; break;
      case Nonce: n[0] ^= 1; break;
      case Body: buf[50] ^= 1; break;
      case Key: k[0] ^= 1; break;
    }
    // Built inside the loop because the Key case needs a context with a different key. In the
    // other cases the key equals the sealing one.
    Aead other(GetParam(), k);
    EXPECT_FALSE(other.open(n, a, buf, t));
    // A failed open must leave zeros in the whole buffer, neither the ciphertext nor the
    // unverified plaintext.
    EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0));
  }
  // The context still opens the genuine record after the failures.
  auto buf = ct;
  ASSERT_TRUE(aead.open(nonce(9), ad, buf, tag));
  EXPECT_EQ(buf, pt);
}

TEST_P(AeadSuite, MovedContextKeepsWorking) {
  Aead a(GetParam(), key());
  // Covers both kinds of move: construction here, and below an assignment onto a context that
  // already holds a key. A moved-from object is not used again.
  Aead b = std::move(a);
  std::vector<uint8_t> buf(20, 1);
  std::array<uint8_t, 16> tag;
  b.seal(nonce(0), {}, buf, tag);
  Aead c(GetParam(), key());
  c = std::move(b);
  EXPECT_TRUE(c.open(nonce(0), {}, buf, tag));
  EXPECT_EQ(buf, std::vector<uint8_t>(20, 1));
}

// The out-of-place and gathered seals must give exactly the bytes of the
// in-place seal, and must not write into pieces that lie outside `out`.
TEST_P(AeadSuite, OutOfPlaceAndGatheredSealsMatchInPlace) {
  Aead aead(GetParam(), key());
  const auto n = nonce(3);
  const std::vector<uint8_t> ad{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1331, 16401}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> pt(len);
    for (size_t i = 0; i < len; ++i) pt[i] = static_cast<uint8_t>(i * 131 + 7);
    const auto pt_copy = pt;
    auto want = pt;
    std::array<uint8_t, 16> want_tag, tag;
    aead.seal(n, ad, want, want_tag);

    // The 0xEE fill makes output bytes that were never written show up in the comparison.
    std::vector<uint8_t> out(len, 0xEE);
    aead.seal_to(n, ad, pt, out, tag);
    EXPECT_EQ(out, want);
    EXPECT_EQ(tag, want_tag);
    EXPECT_EQ(pt, pt_copy);

    // Source and destination are the same buffer here, the one full overlap seal_to has to accept.
    auto same = pt;
    aead.seal_to(n, ad, same, same, tag);
    EXPECT_EQ(same, want);
    EXPECT_EQ(tag, want_tag);

    for (unsigned seed : {0u, 1u, 4u, 9u}) {
      SCOPED_TRACE(seed);
      // Refilled for every seed, so correct bytes left by the previous seal cannot hide a missing
      // write.
      std::vector<uint8_t> g(len, 0xEE);
      const auto pieces = test::odd_pieces(pt, g, seed);
      aead.seal_gather(n, ad, pieces, g, tag);
      EXPECT_EQ(g, want);
      EXPECT_EQ(tag, want_tag);
      EXPECT_EQ(pt, pt_copy);
    }
    // Opens the copied ciphertext with the tag from the in-place seal, which ties the two paths
    // together.
    ASSERT_TRUE(aead.open(n, ad, out, want_tag));
    EXPECT_EQ(out, pt);
  }
}

INSTANTIATE_TEST_SUITE_P(All, AeadSuite,
                         ::testing::Values(AeadAlg::ChaCha20Poly1305, AeadAlg::Aes128Gcm, AeadAlg::Aes256Gcm,
                                           AeadAlg::Aegis128L, AeadAlg::Aegis256X4),
                         [](const auto& info) {
                           // The returned text becomes part of the test name, so it must be unique
                           // and use only letters, digits and underscores. A suite added to the
                           // list above without a case here would be called Unknown.
                           switch (info.param) {
                             case AeadAlg::ChaCha20Poly1305: return std::string("ChaCha20Poly1305");
                             case AeadAlg::Aes128Gcm: return std::string("Aes128Gcm");
                             case AeadAlg::Aes256Gcm: return std::string("Aes256Gcm");
                             case AeadAlg::Aegis128L: return std::string("Aegis128L");
                             case AeadAlg::Aegis256X4: return std::string("Aegis256X4");
                           }
                           return std::string("Unknown");
                         });

// Literal sizes are needed because the fixture asks these same functions for its lengths and would
// follow a wrong answer.
TEST(Aead, SizesPerSuite) {
  EXPECT_EQ(aead_key_len(AeadAlg::ChaCha20Poly1305), 32u);
  EXPECT_EQ(aead_key_len(AeadAlg::Aes128Gcm), 16u);
  EXPECT_EQ(aead_key_len(AeadAlg::Aegis128L), 16u);
  EXPECT_EQ(aead_nonce_len(AeadAlg::Aegis128L), 16u);
  EXPECT_EQ(aead_nonce_len(AeadAlg::Aegis256X4), 32u);
  EXPECT_EQ(aead_nonce_len(AeadAlg::Aes256Gcm), 12u);
}

// EXPECT_DEATH runs its statement in a child process and matches the text printed on stderr, so
// the parent carries on with its objects intact. The first case passes 32 key bytes where 16 are
// expected, the second a 16-byte nonce where the vectors above use 12.
TEST(AeadDeathTest, WrongKeyOrNonceLengthAborts) {
  EXPECT_DEATH(Aead(AeadAlg::Aes128Gcm, std::vector<uint8_t>(32)), "wrong length");
  Aead a(AeadAlg::Aes128Gcm, std::vector<uint8_t>(16));
  std::array<uint8_t, 16> tag;
  std::vector<uint8_t> buf(4);
  EXPECT_DEATH(a.seal(std::vector<uint8_t>(16), {}, buf, tag), "wrong length");
}

}  // namespace
}  // namespace qv::crypto
