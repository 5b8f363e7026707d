/*
 * Signs data with generated keys in both signature forms and checks that minisign_verify accepts
 * the result, then changes one thing at a time and expects the error of the step that should
 * notice it.
 */
#include "app/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/app/minisign_keys.h"

namespace qv::app {
namespace {

using qv::testing::MinisignKey;

TEST(Minisign, VerifiesWhatTheMinisignToolSigned) {
  MinisignKey key, other;
  const std::string data = "package bytes\x00\x01\x02 and more";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed25519 over the file" : "over its BLAKE2b-512 hash");
    std::string sig = key.sign(data, legacy);
    EXPECT_TRUE(minisign_verify(key.public_b64(), sig, data));

    std::string flipped = data;
    // One changed bit leaves the key id intact, so the failure must come from the data's
    // signature.
    flipped[3] ^= 0x01;
    EXPECT_EQ(minisign_verify(key.public_b64(), sig, flipped).error(), "signature verification failed");
    EXPECT_EQ(minisign_verify(key.public_b64(), other.sign(data, legacy), data).error(),
              "the signature was made with another key");
  }
}

TEST(Minisign, TrustedCommentIsCovered) {
  MinisignKey key;
  const std::string data = "abc";
  std::string file = *base64_decode(key.sign(data, false));
  // 18 is the newline plus the 17 characters of the prefix, so at is the comment's first
  // character.
  size_t at = file.find("\ntrusted comment: ") + 18;
  // Choosing between two letters makes sure the byte really changes.
  file[at] = file[at] == 'x' ? 'y' : 'x';
  EXPECT_EQ(minisign_verify(key.public_b64(), MinisignKey::b64(file), data).error(),
            "the trusted comment's signature is invalid");
  EXPECT_FALSE(minisign_verify("not base64!", key.sign(data, false), data));
  EXPECT_FALSE(minisign_verify(key.public_b64(), MinisignKey::b64("one line"), data));
}

}  // namespace
}  // namespace qv::app
