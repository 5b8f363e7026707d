/*
 * Checks how key texts are trimmed, decoded and refused with an exact error, and that session ids
 * are fresh.
 */
#include "core/net/connection/runtime/peer_connect.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv::net {
namespace {

const std::string k64(64, 'a');

// The first and third rows have both texts wrong, yet the secret is named, so it's checked first.
// The second row's secret passes once its blanks are trimmed, and the bad digit is reported at
// index 63 of the public text.
TEST(ParseNodeKeys, RefusalsNameTheSettingSecretFirst) {
  struct Row {
    std::string secret, pub, detail;
  } rows[] = {
      {std::string(62, 'a'), "zz", "quvo_secret: ожидалось 32 байта (64 hex-символа), получено 31"},
      {"  " + k64 + "\n", std::string(63, 'a') + "g", "quvo_static_public: ожидался hex, Invalid character 'g' at position 63"},
      {"xyz", std::string(62, 'a'), "quvo_secret: ожидался hex, Invalid character 'x' at position 0"},
      {k64, std::string(62, 'b'), "quvo_static_public: ожидалось 32 байта (64 hex-символа), получено 31"},
  };
  for (const auto& r : rows) {
    auto k = parse_node_keys(r.secret, r.pub);
    ASSERT_FALSE(k.has_value()) << r.detail;
    EXPECT_EQ(k.error().code, codes::kAuthFailed);
    EXPECT_EQ(k.error().title, "Ошибка конфигурации");
    EXPECT_EQ(k.error().detail, r.detail);
  }
}

TEST(ParseNodeKeys, TrimmedKeysDecode) {
  // Capital digits decode too: "AA" gives 0xaa. The public text is 62 zeros and "ff", so 0xff is
  // the last byte.
  auto k = parse_node_keys(" " + std::string(64, 'A') + " ", std::string(62, '0') + "ff");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->node_secret.data()[0], 0xaa);
  EXPECT_EQ(k->static_public.data()[31], 0xff);
  EXPECT_TRUE(k->static_key().present());
}

TEST(NewSessionId, ThirtyTwoLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_session_id();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  // A repeated id would leave fewer than 64 in the set.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace qv::net
