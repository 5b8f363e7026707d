/*
 * Runs HPKE end to end, first against published vectors and then with random ephemeral keys. Fixed
 * seeds make the first run reproducible, so enc, ciphertexts and exported values can be compared
 * byte for byte while one sender and one recipient move in step through 257 messages. The second
 * run has no fixed bytes to compare, so it checks the round trip and the errors for mismatched or
 * malformed input.
 */
#include "base/testing/hex.h"
#include "core/crypto/hpke.h"

#include <gtest/gtest.h>

#include <string>


namespace qv::crypto {
namespace {

using qv::testing::to_hex;
using qv::testing::from_hex;

// RFC 9180 A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305.
const char kInfo[] = "4f6465206f6e2061204772656369616e2055726e";
const char kIkmE[] = "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b";
const char kIkmR[] = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
const char kPt[] = "4265617574792069732074727574682c20747275746820626561757479";

struct SealedAt {
  uint64_t seq;
  const char* ct;
};
// Entries must be in rising seq order because the loop walks them with a single index. 255 and 256
// straddle the carry into the counter's second byte.
const SealedAt kSealed[] = {
    {0, "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"},
    {1, "6b53c051e4199c518de79594e1c4ab18b96f081549d45ce015be002090bb119e85285337cc95ba5f59992dc98c"},
    {2, "71146bd6795ccc9c49ce25dda112a48f202ad220559502cef1f34271e0cb4b02b4f10ecac6f48c32f878fae86b"},
    {4, "63357a2aa291f5a4e5f27db6baa2af8cf77427c7c1a909e0b37214dd47db122bb153495ff0b02e9e54a50dbe16"},
    {255, "18ab939d63ddec9f6ac2b60d61d36a7375d2070c9b683861110757062c52b8880a5f6b3936da9cd6c23ef2a95c"},
    {256, "7a4a13e9ef23978e2c520fd4d2e757514ae160cd0cd05e556ef692370ca53076214c0c40d4c728d6ed9e727a5b"},
};

// Gives each message its own associated data: aad(4) is the 7 bytes "Count-4".
std::vector<uint8_t> aad(uint64_t seq) {
  std::string s = "Count-" + std::to_string(seq);
  return {s.begin(), s.end()};
}

TEST(Hpke, Rfc9180BaseModeVector) {
  auto eph = hpke_derive_key_pair(from_hex(kIkmE));
  auto rcpt = hpke_derive_key_pair(from_hex(kIkmR));
  EXPECT_EQ(to_hex(eph.secret.array()), "f4ea2ecb740cb31bee828acf969673a370ce3813cb55ff4c6f2739cb94dd0d96");
  EXPECT_EQ(to_hex(eph.public_key), "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  EXPECT_EQ(to_hex(rcpt.secret.array()), "8057e45d9b07b6bd78cdc931b18be2d6f2edcef4624d66955a380dc772046638");
  EXPECT_EQ(to_hex(rcpt.public_key), "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a");

  auto sender = hpke_setup_base_sender_with(rcpt.public_key, from_hex(kInfo), from_hex(kIkmE));
  ASSERT_TRUE(sender.has_value());
  // The sender gets the same seed as eph above, so enc must equal that pair's public key.
  EXPECT_EQ(to_hex(sender->enc), "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  auto recipient = hpke_setup_base_recipient(sender->enc, rcpt.secret, from_hex(kInfo));
  ASSERT_TRUE(recipient.has_value());

  const auto pt = from_hex(kPt);
  size_t next = 0;
  // Messages without a vector are sealed and opened too, since that is the only way to advance the
  // private counters to 255 and 256.
  for (uint64_t seq = 0; seq <= 256; ++seq) {
    auto ct = sender->context.seal(aad(seq), pt);
    ASSERT_TRUE(ct.has_value());
    // The bound is tested first because next equals the table size once the last vector has
    // matched.
    if (next < std::size(kSealed) && kSealed[next].seq == seq) {
      EXPECT_EQ(to_hex(*ct), kSealed[next].ct) << "seq " << seq;
      ++next;
    }
    if (seq == 3) {
      // A forged message fails and does not use up the recipient's sequence number.
      auto bad = *ct;
      // One flipped ciphertext bit is enough to make the tag check fail. The untouched message is
      // opened next at the same sequence number.
      bad[0] ^= 1;
      auto refused = recipient->open(aad(seq), bad);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), HpkeError::OpenFailed);
    }
    auto opened = recipient->open(aad(seq), *ct);
    ASSERT_TRUE(opened.has_value()) << "seq " << seq;
    EXPECT_EQ(*opened, pt);
  }
  // Catches vectors that were never compared: an entry out of order would hold next back and
  // silently skip the rest.
  EXPECT_EQ(next, std::size(kSealed));

  struct Export {
    const char* context;
    const char* value;
  } exports[] = {
      {"", "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e"},
      {"00", "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69"},
      {"54657374436f6e74657874", "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"},
  };
  // Exporting after 257 messages shows that the values do not depend on the sequence number. The
  // contexts "" and "00" differ by a single zero byte and must still give different values.
  for (const auto& e : exports) {
    std::array<uint8_t, 32> a, b;
    sender->context.export_secret(from_hex(e.context), a);
    recipient->export_secret(from_hex(e.context), b);
    EXPECT_EQ(to_hex(a), e.value);
    EXPECT_EQ(to_hex(b), e.value);
  }
}

TEST(Hpke, RandomEphemeralRoundTripAndRefusals) {
  // The seed is 9 bytes here, as key derivation does not require a 32-byte one.
  auto rcpt = hpke_derive_key_pair(as_bytes("recipient"));
  auto s1 = hpke_setup_base_sender(rcpt.public_key, as_bytes("info"));
  auto s2 = hpke_setup_base_sender(rcpt.public_key, as_bytes("info"));
  ASSERT_TRUE(s1 && s2);
  // With the same recipient and info, only a fresh ephemeral key can make the two enc values
  // differ.
  EXPECT_NE(s1->enc, s2->enc);
  auto ct = s1->context.seal({}, as_bytes("capsule"));
  ASSERT_TRUE(ct.has_value());

  // Wrong info gives a different context; the message does not open.
  auto wrong = hpke_setup_base_recipient(s1->enc, rcpt.secret, as_bytes("other"));
  // Setup succeeds even with the wrong info, because nothing is authenticated until a message is
  // opened.
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(wrong->open({}, *ct).has_value());

  auto r = hpke_setup_base_recipient(s1->enc, rcpt.secret, as_bytes("info"));
  ASSERT_TRUE(r.has_value());
  // 15 bytes is one short of a tag. The refusal leaves the counter at 0, so the full message opens
  // right after.
  EXPECT_EQ(r->open({}, ByteView(*ct).first(15)).error(), HpkeError::OpenFailed);
  auto pt = r->open({}, *ct);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(std::string(pt->begin(), pt->end()), "capsule");

  // Low-order and short keys are refused on both sides.
  std::array<uint8_t, 32> zero{};
  // An all-zero key has the right length, so it passes the size check and is refused only because
  // the exchange yields an all-zero secret.
  EXPECT_EQ(hpke_setup_base_sender(zero, {}).error(), HpkeError::BadKey);
  EXPECT_EQ(hpke_setup_base_recipient(zero, rcpt.secret, {}).error(), HpkeError::BadKey);
  EXPECT_EQ(hpke_setup_base_sender(ByteView(rcpt.public_key).first(31), {}).error(), HpkeError::BadKey);
}

}  // namespace
}  // namespace qv::crypto
