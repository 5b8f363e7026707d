/*
 * Checks the hash, MAC and key derivation functions against fixed digests, then the containers
 * that hold secrets. Inputs are decoded with from_hex or viewed with as_bytes, and digests are
 * compared as hex text so that a mismatch is readable. Where a function has a whole and a split
 * form, or a combined and a stepwise form, one result is expected of both, which ties the forms
 * together.
 */
#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "core/crypto/primitives.h"

namespace qv::crypto {
namespace {

using qv::testing::to_hex;
using qv::testing::from_hex;

TEST(Sha256, KnownDigestWholeAndInParts) {
  const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), abc);
  // The empty middle part must add nothing: "a", "" and "bc" feed the same three bytes as "abc",
  // so part boundaries leave no mark on the digest.
  EXPECT_EQ(to_hex(sha256({as_bytes("a"), as_bytes(""), as_bytes("bc")})), abc);
  EXPECT_EQ(to_hex(sha256(ByteView{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacSha256, Rfc4231Cases) {
  auto key1 = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  EXPECT_EQ(to_hex(hmac_sha256(key1, as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  const char* jefe = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))), jefe);
  // The parts of 11 and 17 bytes join to the same 28-byte message as above.
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), {as_bytes("what do ya "), as_bytes("want for nothing?")})), jefe);
  // Empty key and message.
  EXPECT_EQ(to_hex(hmac_sha256(ByteView{}, ByteView{})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

struct HkdfCase {
  const char* ikm;
  const char* salt;
  const char* info;
  const char* prk;
  const char* okm;
};

TEST(Hkdf, Rfc5869Cases) {
  const HkdfCase cases[] = {
      // Case 1.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Case 3: empty salt and info.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Both cases share one ikm, so the prk is what tells them apart in a failure message.
    SCOPED_TRACE(c.prk);
    auto ikm = from_hex(c.ikm), salt = from_hex(c.salt), info = from_hex(c.info);
    SecretArray<32> prk = hkdf_extract(salt, ikm);
    EXPECT_EQ(to_hex(prk.array()), c.prk);
    // 42 bytes take two 32-byte HMAC blocks with the second cut to 10, so both chaining and
    // truncation are exercised.
    std::vector<uint8_t> okm(42);
    hkdf_expand(prk.view(), info, okm);
    EXPECT_EQ(to_hex(okm), c.okm);
    std::vector<uint8_t> okm2(42);
    hkdf(salt, ikm, info, okm2);
    EXPECT_EQ(okm2, okm);
  }
}

TEST(Hkdf, EmptyInputKeyingMaterialIsHmacOfNothing) {
  // Extract(salt = none, IKM = empty) is HMAC with a zero key over nothing.
  EXPECT_EQ(to_hex(hkdf_extract({}, {}).array()), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hkdf, ExpandArrayIsPrefixConsistent) {
  auto prk = from_hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  auto info = from_hex("f0f1f2f3f4f5f6f7f8f9");
  // HKDF does not mix in the output length, so 16 bytes from the prk and info of case 1 must be
  // the first 16 of its 42.
  SecretArray<16> k16 = hkdf_expand_array<16>(prk, info);
  EXPECT_EQ(to_hex(k16.array()), "3cb25f25faacd57a90434f64d0362f2a");
}

TEST(Secrets, ConstantTimeEqualityAndWipe) {
  EXPECT_TRUE(ct_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(ct_equal(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(ct_equal(as_bytes("abc"), as_bytes("ab")));
  EXPECT_TRUE(ct_equal({}, {}));

  // The odd one out differs only in its last byte, which a comparison that stopped early would
  // miss.
  SecretArray<4> a(as_bytes("wxyz")), b(as_bytes("wxyz")), c(as_bytes("wxy!"));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);

  SecretBytes s(as_bytes("secret"));
  SecretBytes t;
  t = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(std::string(t.data(), t.data() + t.size()), "secret");
  t.clear();
  EXPECT_TRUE(t.empty());

  auto r1 = random_array<32>(), r2 = random_array<32>();
  // Two honest 32-byte draws collide with probability 2^-256, so equality here means the generator
  // is broken.
  EXPECT_NE(r1, r2);
}

TEST(SecretsDeathTest, WrongSizeAborts) {
  // The abort happens in a child process, and the pattern is matched against what it wrote to
  // stderr.
  EXPECT_DEATH(SecretArray<32>(as_bytes("short")), "secret of 32 bytes");
}

}  // namespace
}  // namespace qv::crypto
