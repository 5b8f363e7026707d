#include "core/quiceng/header.h"

#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "core/crypto/primitives.h"

namespace qv::quic {
namespace {

using qv::testing::to_hex;
using qv::testing::from_hex;
using qv::testing::from_hex_array;

// RFC 9001 A.5: ChaCha20 header protection of a short header with an empty
// connection id and a 3-byte packet number.
const auto kHp = from_hex_array<32>("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
const char* kProtected = "4cfe4189655e5cd55c41f69080575d7999c25a5bfb";

TEST(ShortHeader, Rfc9001ChaChaMask) {
  const auto packet = from_hex(kProtected);
  EXPECT_EQ(to_hex(header_protection_mask(packet, 1, kHp)), "aefefe7d03");
}

TEST(ShortHeader, MaskMatchesTheLibraryKeystream) {
  std::array<uint8_t, 32> key;
  std::vector<uint8_t> packet(64);
  for (int run = 0; run < 16; ++run) {
    crypto::random_bytes(key);
    crypto::random_bytes(packet);
    packet[13 + 0] = run == 0 ? 0xff : packet[13];  // a block counter near its top
    packet[13 + 3] = run == 0 ? 0xff : packet[16];
    std::array<uint8_t, 5> want{};
    const uint32_t counter = uint32_t{packet[13]} | uint32_t{packet[14]} << 8 | uint32_t{packet[15]} << 16 |
                             uint32_t{packet[16]} << 24;
    crypto::chacha20_xor(key, counter, std::span<const uint8_t>(packet).subspan(17, 12), want);
    EXPECT_EQ(header_protection_mask(packet, 9, key), want);
  }
}

TEST(ShortHeader, ProtectAndUnprotectRfc9001Example) {
  auto packet = from_hex("4200bff4655e5cd55c41f69080575d7999c25a5bfb");
  protect_short_header(packet, 1, kHp);
  EXPECT_EQ(to_hex(packet), kProtected);

  auto h = unprotect_short_header(packet, 0, kHp);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pn_len, 3u);
  EXPECT_EQ(h->truncated_pn, 0x00bff4u);
  EXPECT_EQ(h->header_len, 4u);
  EXPECT_EQ(h->key_phase, 0);
  EXPECT_EQ(to_hex(packet).substr(0, 8), "4200bff4");

  // One byte short of the sample.
  packet.pop_back();
  EXPECT_FALSE(unprotect_short_header(packet, 0, kHp));
}

TEST(ShortHeader, WrittenLayout) {
  const std::array<uint8_t, 8> cid = {1, 2, 3, 4, 5, 6, 7, 8};
  // Key phase 1, 4-byte number (its low 4 bytes), then a 1-byte number.
  EXPECT_EQ(to_hex(write_short_header(cid, 0x0a0b0c0d0e, 4, 1)), "4701020304050607080b0c0d0e");
  EXPECT_EQ(to_hex(write_short_header(cid, 0x1ff, 1, 0)), "400102030405060708ff");
}

}  // namespace
}  // namespace qv::quic
