/*
 * Checks siphash and its two fixed-round forms against stored vectors, with key bytes 0 to 15 and
 * messages whose byte i is i.
 */
#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "core/crypto/primitives.h"
#include "core/crypto/testdata/siphash_vectors.h"

namespace qv::crypto {
namespace {

// Writes the lowest byte first, so 1 becomes 0100000000000000.
std::string le_hex(uint64_t v) {
  std::array<uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return qv::testing::to_hex(b);
}

TEST(SipHash, ReferenceVectorsForBothRoundCounts) {
  std::array<uint8_t, 16> key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> msg;
  // Lengths 0..63 cover every tail length with 0..7 full words.
  for (size_t n = 0; n < 64; ++n) {
    SCOPED_TRACE(n);
    ByteView m(msg.data(), n);
    EXPECT_EQ(le_hex(siphash24(key, m)), testdata::kSipHash24[n]);
    EXPECT_EQ(le_hex(siphash(2, 4, key, m)), testdata::kSipHash24[n]);
    EXPECT_EQ(le_hex(siphash13(key, m)), testdata::kSipHash13[n]);
    // Appended after the checks, so pass n hashes exactly n bytes and the first pass covers the
    // empty message.
    msg.push_back(static_cast<uint8_t>(n));
  }
}

}  // namespace
}  // namespace qv::crypto
