/*
 * Tests key agreement and signatures with RFC vectors, with freshly generated keys and with inputs
 * that must be refused. The key agreement tests run both sides and expect the same secret; the
 * signature tests sign, verify, then alter one thing at a time. The refusal tests also pin which
 * check answers, by error code or by first verifying the unaltered signature.
 */
#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "core/crypto/primitives.h"

namespace qv::crypto {
namespace {

using qv::testing::to_hex;
using qv::testing::from_hex;
using qv::testing::from_hex_array;

// The known shared secret is checked from both sides, so a mistake that affected both derivations
// equally would still be caught.
TEST(X25519, Rfc7748KeyAgreement) {
  auto alice = x25519_from_secret(from_hex_array<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = x25519_from_secret(from_hex_array<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(to_hex(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto ab = x25519(alice.secret, bob.public_key);
  auto ba = x25519(bob.secret, alice.public_key);
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  EXPECT_EQ(to_hex(ab->array()), shared);
  EXPECT_EQ(to_hex(ba->array()), shared);
}

// Random keys have no expected value, so this relies on properties: two pairs differ, the public
// key can be recomputed from the secret, and both directions agree.
TEST(X25519, GeneratedPairsAgree) {
  auto a = x25519_generate(), b = x25519_generate();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(x25519_public(a.secret), a.public_key);
  auto ab = x25519(a.secret, b.public_key), ba = x25519(b.secret, a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(*ab == *ba);
}

// X25519 clears the low three bits of the secret, making it a multiple of 8. Points whose order
// divides 8 therefore end at zero whatever the secret is, and a random key is enough here.
TEST(X25519, LowOrderPeerAndBadLengthRefused) {
  auto a = x25519_generate();
  // u = 0 and u = 1 are low-order points: every secret maps them to zero.
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    SCOPED_TRACE(u);
    auto r = x25519(a.secret, from_hex(u));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DhError::AllZeroSharedSecret);
  }
  // Two bytes only, so the length check answers with BadPeerKey before any derivation is tried.
  auto r = x25519(a.secret, from_hex("0900"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DhError::BadPeerKey);
}

// All fields are hex: 32 bytes of seed, 32 of public key, 64 of signature, and a message that may
// be empty.
struct EdCase {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// The first case signs an empty message and the second the single byte 0x72. The strict verifier
// test reuses the first, so its message has to stay empty.
const EdCase kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
};

TEST(Ed25519, Rfc8032SignAndVerify) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.pub);
    auto kp = ed25519_from_seed(from_hex_array<32>(c.seed));
    EXPECT_EQ(to_hex(kp.public_key), c.pub);
    auto msg = from_hex(c.msg);
    auto sig = ed25519_sign(kp.seed, msg);
    // Ed25519 signatures are deterministic, so the exact bytes can be compared.
    EXPECT_EQ(to_hex(sig), c.sig);
    EXPECT_TRUE(ed25519_verify(kp.public_key, msg, sig));

    auto other = msg;
    // In the first case this turns the empty message into one zero byte, which must not verify as
    // if it were still empty.
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(kp.public_key, other, sig));
    auto bad = sig;
    // Byte 10 lies in R, the first half of the signature.
    bad[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(kp.public_key, msg, bad));
    // One byte short, so it is refused by the size check before libsodium is called.
    EXPECT_FALSE(ed25519_verify(kp.public_key, msg, ByteView(sig).first(63)));
  }
}

TEST(Ed25519, GeneratedKeySignsAndVerifies) {
  auto kp = ed25519_generate();
  auto sig = ed25519_sign(kp.seed, as_bytes("hello"));
  EXPECT_TRUE(ed25519_verify(kp.public_key, as_bytes("hello"), sig));
}

TEST(Ed25519, StrictVerifierRefusesSmallOrderKeyAndNonCanonicalS) {
  // Identity public key with R = identity and S = 0 satisfies the plain
  // cofactorless equation [S]B = R + [k]A for every message.
  auto identity = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  // Bytes 0 to 31 are R and 32 to 63 are S. Setting byte 0 to 1 encodes the identity point, and S
  // stays 0.
  std::vector<uint8_t> forged(64, 0);
  forged[0] = 1;
  EXPECT_FALSE(ed25519_verify(identity, as_bytes("anything"), forged));

  // A valid signature with S + L in place of S: same value mod L, but not
  // the canonical encoding.
  const auto& c = kRfc8032[0];
  auto sig = from_hex(c.sig);
  auto pub = from_hex(c.pub);
  // Confirms the unaltered signature first, so the refusal at the end can only come from the
  // change to S.
  ASSERT_TRUE(ed25519_verify(pub, {}, sig));
  // The group order L in little-endian, the same byte order as S.
  auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds L to S byte by byte, lowest first. The first step is 0x5f + 0xed = 0x14c: 0x4c is stored
  // and 1 carried. The next is 0xb8 + 0xd3 + 1 = 0x18c, which stores 0x8c and carries 1 again.
  for (size_t i = 0; i < 32; ++i) {
    unsigned v = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // The sum must fit in 32 bytes; a lost carry would change the value mod L and the test would no
  // longer be about encoding.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(pub, {}, sig));
}

}  // namespace
}  // namespace qv::crypto
