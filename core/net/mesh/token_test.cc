/*
 * Tests the base64url codec, claim parsing and bridge token checks. Most cases start from one
 * valid set of claims, change one thing, sign the result with a fixed seed and check it at a fixed
 * time, so the outcome hangs on that change. Faults in the token text are made after signing,
 * while faults in the claims are made before it, so that the signature still holds and the claim
 * rules decide. One pair of checks reads the real clock.
 */
#include "core/net/mesh/token.h"

#include <gtest/gtest.h>

#include "core/crypto/primitives.h"
#include "core/net/mesh/base64url.h"

namespace qv::mesh {
namespace {

constexpr uint64_t kIssued = 1700000000000;
constexpr uint64_t kExpires = kIssued + 3600000;
// One second into a window of one hour.
constexpr uint64_t kNow = kIssued + 1000;

std::array<uint8_t, 32> seed(uint8_t b) {
  std::array<uint8_t, 32> s;
  s.fill(b);
  return s;
}
// The public half of seed(b): a token signed with seed(1) verifies under key_of(1), the default in
// verify().
std::array<uint8_t, 32> key_of(uint8_t b) { return crypto::ed25519_from_seed(seed(b)).public_key; }

const std::string kNonce = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,255]";

// Arguments are raw JSON text, so strings bring their own quotes and a case can pass null, 7 or an
// object instead. An empty user_id leaves the key out altogether.
std::string claims(std::string user_id = "\"u-42\"", std::string role = "\"bridge\"", uint64_t issued = kIssued,
                   uint64_t expires = kExpires, std::string blind = "false") {
  std::string s = "{";
  if (!user_id.empty()) s += "\"user_id\":" + user_id + ",";
  return s + "\"role\":" + role + ",\"issued_at_ms\":" + std::to_string(issued) +
         ",\"expires_at_ms\":" + std::to_string(expires) + ",\"nonce\":" + kNonce + ",\"blind\":" + blind + "}";
}

bool verify(const std::string& token, uint64_t now = kNow, uint8_t key = 1) {
  return verify_bridge_token_at(token, key_of(key), WallMs(now));
}

TEST(Base64Url, StrictDecoding) {
  // Lengths 0 to 4 cover each remainder modulo 3. The bytes fb ff split into 62, 63 and 60, which
  // gives both URL-safe characters and then '8'.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (auto [plain, text] : vectors) {
    auto bytes = crypto::as_bytes(plain);
    EXPECT_EQ(base64url_encode(bytes), text);
    auto back = base64url_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) << text;
  }
  // "Zh" differs from the valid "Zg" in an unused bit, and a lone "Z" holds 6 bits, too few for a
  // byte. The others bring in standard-alphabet characters, padding or white space.
  for (std::string_view bad : {"Zh", "Zm9", "Zm+", "Zm/", "Zg==", "Zg=", "Z", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
  EXPECT_TRUE(base64url_decode("Zm8").has_value());  // Zm9 differs only in unused bits
}

TEST(BridgeToken, AcceptsValidTokensInBothForms) {
  EXPECT_TRUE(verify(sign_token(claims(), seed(1))));
  const std::string array_form = "[\"u-42\",\"bridge\"," + std::to_string(kIssued) + "," + std::to_string(kExpires) +
                                 "," + kNonce + ",false]";
  EXPECT_TRUE(verify(sign_token(array_form, seed(1))));
  auto parsed = parse_claims(array_form);
  ASSERT_TRUE(parsed.has_value());
  // Both layouts must give equal Claims, field by field.
  EXPECT_EQ(parsed, parse_claims(claims()));
  EXPECT_EQ(parsed->nonce[15], 255);
  EXPECT_EQ(parsed->role, MeshRole::Bridge);
}

TEST(BridgeToken, TokenTextFaults) {
  const std::string good = sign_token(claims(), seed(1));
  const size_t dot2 = good.rfind('.');
  // Skips the three characters of "v1.".
  const std::string payload_part = good.substr(3, dot2 - 3);
  const std::string sig_part = good.substr(dot2 + 1);
  auto sig_bytes = *base64url_decode(sig_part);
  // Encodes the altered bytes afresh, so the text is valid base64url and the fault lies in the
  // signature's length or content.
  auto with_sig = [&](std::vector<uint8_t> sig) { return "v1." + payload_part + "." + base64url_encode(sig); };
  const std::vector<uint8_t> sig63(sig_bytes.begin(), sig_bytes.begin() + 63);
  std::vector<uint8_t> sig65(sig_bytes.begin(), sig_bytes.end());
  sig65.push_back(0);
  // 64 bytes take 86 characters; the last one carries 4 unused bits. Setting
  // one of them keeps the decoded bytes and must still be refused.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string trailing_bits = good;
  // The last character of a 64-byte encoding has an index that is a multiple of 16, so setting the
  // low bit picks its neighbour: 'A' becomes 'B', 'Q' becomes 'R'.
  trailing_bits.back() = alphabet[alphabet.find(good.back()) | 0x01];
  std::string plus_payload = good;
  std::string slash_payload = good;
  // Index 5 falls inside the payload, which starts at 3.
  plus_payload[5] = '+';
  slash_payload[5] = '/';

  struct Case {
    std::string name;
    std::string token;
  };
  // All but the last case break the layout, the encoding or the signature length. The flipped
  // signature is well formed, so it gets as far as the Ed25519 check.
  const std::vector<Case> cases = {
      {"v2", "v2" + good.substr(2)},
      {"V1", "V1" + good.substr(2)},
      {"no signature part", "v1." + payload_part},
      {"four parts", good + "."},
      {"four parts inner", "v1." + payload_part + ".." + sig_part},
      {"signature 63", with_sig(sig63)},
      {"signature 65", with_sig(sig65)},
      {"padding", good + "=="},
      {"padded payload", "v1." + payload_part + "=." + sig_part},
      {"plus", plus_payload},
      {"slash", slash_payload},
      {"trailing bits", trailing_bits},
      {"flipped signature", with_sig([&] { auto s = sig_bytes; s[10] ^= 1; return s; }())},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify(c.token)) << c.name;
  // Shows that the altered token really differs; the next check shows that the unaltered one
  // passes, so the refusals come from the edits.
  EXPECT_NE(trailing_bits, good);
  EXPECT_TRUE(verify(good));
}

TEST(BridgeToken, LengthLimit) {
  // Pad with an unknown key until the token is exactly 1024, then 1025 bytes.
  auto token_with_padding = [](size_t pad) {
    std::string c = claims();
    // Goes in right after the opening brace. Unknown keys are ignored, so the padding changes
    // nothing but the length.
    c.insert(1, "\"pad\":\"" + std::string(pad, 'x') + "\",");
    return sign_token(c, seed(1));
  };
  // "v1.", the second dot and the signature take 3 + 1 + 86 = 90 characters, leaving 934 for the
  // payload, which is 700 bytes of JSON. A pad byte can add two characters, so the assertion below
  // makes sure 1024 was not stepped over.
  size_t pad = 0;
  while (token_with_padding(pad).size() < 1024) ++pad;
  const std::string at_limit = token_with_padding(pad);
  ASSERT_EQ(at_limit.size(), 1024u);
  EXPECT_TRUE(verify(at_limit));
  // 701 bytes of JSON encode to 935 characters, which makes 1025 in all.
  std::string over = token_with_padding(pad + 1);
  while (over.size() < 1025) over = token_with_padding(++pad + 1);
  EXPECT_GT(over.size(), 1024u);
  EXPECT_FALSE(verify(over));
}

TEST(BridgeToken, KeysAndTimes) {
  const std::string token = sign_token(claims(), seed(1));
  EXPECT_FALSE(verify(token, kNow, 2));  // signed by another key
  std::array<uint8_t, 32> small_order{};
  // A one followed by zeros encodes the identity point of the curve, which has order 1.
  small_order[0] = 1;
  EXPECT_FALSE(verify_bridge_token_at(token, small_order, WallMs(kNow)));

  // Both ends of the window are valid, and one millisecond beyond either is not.
  EXPECT_TRUE(verify(token, kIssued));
  EXPECT_TRUE(verify(token, kExpires));
  EXPECT_FALSE(verify(token, kExpires + 1));
  EXPECT_FALSE(verify(token, kIssued - 1));
  EXPECT_FALSE(verify_bridge_token_at(token, key_of(1), std::nullopt));  // clock before 1970
  // At this instant the time test alone would pass, so the refusal comes from the rule that issue
  // must precede expiry.
  EXPECT_FALSE(verify(sign_token(claims("\"u\"", "\"bridge\"", kIssued, kIssued), seed(1)), kIssued));
  // The real clock is far past these claims.
  EXPECT_FALSE(verify_bridge_token(token, key_of(1)));
  // The window spans nearly the whole 64-bit range, so the real clock falls inside it. The upper
  // bound also needs reading as unsigned, as it does not fit an int64_t.
  EXPECT_TRUE(verify_bridge_token(sign_token(claims("\"u\"", "\"bridge\"", 1, UINT64_MAX), seed(1)), key_of(1)));
}

TEST(BridgeToken, ClaimRules) {
  struct Case {
    std::string name;
    std::string payload;
    bool ok;
  };
  // Where a case adds a key in front, substr(1) drops the opening brace of the valid claims. The
  // duplicate role puts "relay" first, so a parser that kept the last value would see "bridge" and
  // accept it. The empty user is marked blind, to show that blindness does not excuse an empty id.
  const std::vector<Case> cases = {
      {"blind without user", claims("", "\"bridge\"", kIssued, kExpires, "true"), true},
      {"blind with null user", claims("null", "\"bridge\"", kIssued, kExpires, "true"), true},
      {"not blind without user", claims("", "\"bridge\"", kIssued, kExpires, "false"), false},
      {"not blind null user", claims("null", "\"bridge\"", kIssued, kExpires, "false"), false},
      {"empty user", claims("\"\"", "\"bridge\"", kIssued, kExpires, "true"), false},
      {"relay", claims("\"u\"", "\"relay\""), false},
      {"exit", claims("\"u\"", "\"exit\""), false},
      {"client", claims("\"u\"", "\"client\""), false},
      {"unknown role", claims("\"u\"", "\"Bridge\""), false},
      {"role as object", claims("\"u\"", "{\"bridge\":null}"), true},
      {"role object two keys", claims("\"u\"", "{\"bridge\":null,\"exit\":null}"), false},
      {"user id number", claims("7"), false},
      {"blind as number", claims("\"u\"", "\"bridge\"", kIssued, kExpires, "1"), false},
      {"duplicate role", "{\"role\":\"relay\"," + claims().substr(1), false},
      {"duplicate unknown key", "{\"x\":1,\"x\":2," + claims().substr(1), false},
      {"unknown key", "{\"x\":{\"y\":[1,2]}," + claims().substr(1), true},
      {"trailing white space", claims() + " \n\t", true},
      {"trailing value", claims() + " 1", false},
      {"trailing garbage", claims() + "x", false},
      {"not json", "bridge", false},
      {"negative time", "{\"user_id\":\"u\",\"role\":\"bridge\",\"issued_at_ms\":-1,\"expires_at_ms\":" +
                            std::to_string(kExpires) + ",\"nonce\":" + kNonce + ",\"blind\":false}",
       false},
      {"fractional time", "{\"user_id\":\"u\",\"role\":\"bridge\",\"issued_at_ms\":1.5,\"expires_at_ms\":" +
                              std::to_string(kExpires) + ",\"nonce\":" + kNonce + ",\"blind\":false}",
       false},
      {"time out of range", "{\"user_id\":\"u\",\"role\":\"bridge\",\"issued_at_ms\":1e999,\"expires_at_ms\":" +
                                std::to_string(kExpires) + ",\"nonce\":" + kNonce + ",\"blind\":false}",
       false},
      {"missing nonce", "{\"user_id\":\"u\",\"role\":\"bridge\",\"issued_at_ms\":1,\"expires_at_ms\":" +
                            std::to_string(kExpires) + ",\"blind\":false}",
       false},
      {"short nonce", "{\"user_id\":\"u\",\"role\":\"bridge\",\"issued_at_ms\":1,\"expires_at_ms\":" +
                          std::to_string(kExpires) + ",\"nonce\":[1,2],\"blind\":false}",
       false},
      {"nonce byte 256", "{\"user_id\":\"u\",\"role\":\"bridge\",\"issued_at_ms\":1,\"expires_at_ms\":" +
                             std::to_string(kExpires) +
                             ",\"nonce\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,256],\"blind\":false}",
       false},
      {"array of five", "[\"u\",\"bridge\",1," + std::to_string(kExpires) + "," + kNonce + "]", false},
      {"array of seven",
       "[\"u\",\"bridge\",1," + std::to_string(kExpires) + "," + kNonce + ",false,1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(sign_token(c.payload, seed(1))), c.ok) << c.name;
}

}  // namespace
}  // namespace qv::mesh
