/*
 * Tests parse_hex_key32 with keys it must accept and with texts it must refuse, comparing each
 * refusal's complete message.
 */
#include "core/crypto/session/hex_key.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::crypto {
namespace {

TEST(ParseHexKey32, DecodesTrimmedHexOfEitherCase) {
  // Bytes 0 to 15 run from 00 up to ff in lower case and bytes 16 to 31 run back down in upper
  // case, so the indexes checked below cover both cases and both ends.
  const std::string hex = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
  auto k = parse_hex_key32("quvo_secret", " \t" + hex + "\n");
  ASSERT_TRUE(k.has_value()) << k.error().display();
  EXPECT_EQ(k->data()[0], 0x00);
  EXPECT_EQ(k->data()[9], 0x99);
  EXPECT_EQ(k->data()[16], 0xff);
  EXPECT_EQ(k->data()[31], 0x00);
  // Unicode white space around the text is trimmed too (pasted keys).
  auto pasted = parse_hex_key32("quvo_secret", "\u00a0" + hex + "\u3000");
  ASSERT_TRUE(pasted.has_value()) << pasted.error().display();
  EXPECT_EQ(pasted->data()[9], 0x99);
}

TEST(ParseHexKey32, RefusalsNameTheSetting) {
  struct Case {
    std::string text;
    std::string detail;
  };
  // 62 digits decode to 31 bytes and fail on length, while 63 fail earlier on the odd count. Three
  // spaces trim to nothing and count as 0 bytes. The space inside "ab cd" is not trimmed, so it is
  // an invalid character at position 2.
  const Case cases[] = {
      {std::string(62, 'a'), "quvo_static_public: ожидалось 32 байта (64 hex-символа), получено 31"},
      {std::string(66, 'a'), "quvo_static_public: ожидалось 32 байта (64 hex-символа), получено 33"},
      {"   ", "quvo_static_public: ожидалось 32 байта (64 hex-символа), получено 0"},
      {std::string(63, 'a'), "quvo_static_public: ожидался hex, Odd number of digits"},
      {"abg0", "quvo_static_public: ожидался hex, Invalid character 'g' at position 2"},
      {"ab cd", "quvo_static_public: ожидался hex, Invalid character ' ' at position 2"},
  };
  for (const auto& c : cases) {
    auto k = parse_hex_key32("quvo_static_public", c.text);
    ASSERT_FALSE(k.has_value()) << c.text;
    EXPECT_EQ(k.error().code, net::codes::kAuthFailed);
    EXPECT_EQ(k.error().title, "Ошибка конфигурации");
    EXPECT_EQ(k.error().detail, c.detail);
  }
}

}  // namespace
}  // namespace qv::crypto
