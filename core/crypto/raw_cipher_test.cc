/*
 * Compares the raw ChaCha20 keystream and single-block AES with published examples. The ChaCha20
 * tests also check two properties that callers can build on: applying the same keystream twice
 * restores the text, and the counter selects a 64-byte block.
 */
#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "core/crypto/primitives.h"

namespace qv::crypto {
namespace {

using qv::testing::to_hex;
using qv::testing::from_hex;

TEST(ChaCha20, Rfc8439Encryption) {
  auto key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = from_hex("000000000000004a00000000");
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  // The text is 114 bytes, one full 64-byte block and 50 bytes of the next, so a partial last
  // block is covered.
  std::vector<uint8_t> buf(text.begin(), text.end());
  chacha20_xor(key, 1, nonce, buf);
  EXPECT_EQ(to_hex(buf),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e6"
            "5152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b"
            "8eedf2785e42874d");
  // Encryption is an XOR with the keystream, so the same key, counter and nonce undo it.
  chacha20_xor(key, 1, nonce, buf);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), text);
}

TEST(ChaCha20, CounterSelectsBlock) {
  // Keystream at counter 1 equals bytes 64..127 of the keystream at counter 0.
  auto key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = from_hex("000000090000004a00000000");
  // XOR with zeros leaves the keystream itself in the buffers, which lets the two runs be compared
  // directly.
  std::vector<uint8_t> two(128, 0), one(64, 0);
  chacha20_xor(key, 0, nonce, two);
  chacha20_xor(key, 1, nonce, one);
  EXPECT_EQ(to_hex(one),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de"
            "164eb9cbd083e8a2503c4e");
  EXPECT_EQ(std::vector<uint8_t>(two.begin() + 64, two.end()), one);
}

TEST(AesBlock, Fips197Examples) {
  auto pt = from_hex("00112233445566778899aabbccddeeff");
  EXPECT_EQ(to_hex(aes128_encrypt_block(from_hex("000102030405060708090a0b0c0d0e0f"), pt)),
            "69c4e0d86a7b0430d8cdb78070b4c55a");
  // The same plaintext block under a 32-byte key must give a different, equally fixed result,
  // which shows that each function uses its own cipher.
  EXPECT_EQ(to_hex(aes256_encrypt_block(from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), pt)),
            "8ea2b7ca516745bfeafc49904b496089");
}

}  // namespace
}  // namespace qv::crypto
