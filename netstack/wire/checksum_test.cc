/*
 * Checks the word-at-a-time checksum against a plain 16-bit reference sum, then the pseudo header
 * and transport helpers built on it. naive_sum is the yardstick: the pseudo header tests write out
 * the header bytes by hand and sum them with it, so layout and arithmetic are checked together.
 */
#include "netstack/wire/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vastrel {
namespace {

// Straightforward RFC 1071 sum, 16 bits at a time.
uint16_t naive_sum(std::span<const uint8_t> d) {
  // 32 bits are ample here: the longest input is 300 bytes, and 150 words of 0xFFFF stay below
  // 2^24.
  uint32_t acc = 0;
  for (size_t i = 0; i + 1 < d.size(); i += 2) acc += uint32_t(d[i] << 8 | d[i + 1]);
  // An odd last byte is the high half of a word whose low half is zero.
  if (d.size() % 2) acc += uint32_t(d.back() << 8);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(acc);
}

TEST(Checksum, Rfc1071Example) {
  const uint8_t bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words add up to 0x2DDF0; folding the carry gives 0xDDF0 + 2 = 0xDDF2.
  EXPECT_EQ(internet_checksum(bytes), 0xddf2);
}

TEST(Checksum, MatchesNaiveSumForEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(600);
  for (auto& b : buf) b = uint8_t(rng());
  // All-ones data stresses the carries.
  std::vector<uint8_t> ones(600, 0xFF);
  // Eight offsets cover each alignment of a 64-bit load, and the lengths reach the 32-byte loop,
  // the 8-byte loop and the tail in many combinations.
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; len + off <= 300; ++len) {
      std::span<const uint8_t> s(buf.data() + off, len);
      ASSERT_EQ(internet_checksum(s), naive_sum(s)) << "off=" << off << " len=" << len;
      std::span<const uint8_t> o(ones.data() + off, len);
      ASSERT_EQ(internet_checksum(o), naive_sum(o)) << "ones off=" << off << " len=" << len;
    }
  }
}

TEST(Checksum, CombineFoldsCarries) {
  EXPECT_EQ(checksum_combine({0xFFFF, 0x0001}), 0x0001);
  EXPECT_EQ(checksum_combine({0x8000, 0x8000}), 0x0001);
  EXPECT_EQ(checksum_combine({0x1234}), 0x1234);
}

TEST(Checksum, PseudoHeaderMatchesItsByteLayout) {
  // IPv4: src, dst, zero, protocol, 16-bit length.
  auto s4 = IpAddress::parse("192.0.2.1"), d4 = IpAddress::parse("198.51.100.77");
  std::vector<uint8_t> p4 = {192, 0, 2, 1, 198, 51, 100, 77, 0, 17, 0x05, 0xDC};
  EXPECT_EQ(pseudo_header_checksum(s4, d4, IpProtocol::Udp, 1500), naive_sum(p4));
  // IPv6: src, dst, 32-bit length, three zeros, next header.
  auto s6 = IpAddress::parse("fd00::1"), d6 = IpAddress::parse("fd00:abcd::ffff:2");
  std::vector<uint8_t> p6;
  p6.insert(p6.end(), s6.bytes().begin(), s6.bytes().end());
  p6.insert(p6.end(), d6.bytes().begin(), d6.bytes().end());
  for (uint8_t b : {0x00, 0x01, 0x00, 0x10, 0, 0, 0, 58}) p6.push_back(b);
  // The length 0x10010 does not fit in 16 bits, so this fails if the upper half is left out of the
  // sum.
  EXPECT_EQ(pseudo_header_checksum(s6, d6, IpProtocol::Icmpv6, 0x10010), naive_sum(p6));
}

TEST(ChecksumDeathTest, PseudoHeaderOfMixedFamiliesIsAProgrammingError) {
  EXPECT_DEATH(pseudo_header_checksum(IpAddress::parse("10.0.0.1"), IpAddress::parse("fd00::1"), IpProtocol::Udp, 8),
               "panic: internal error: entered unreachable code\n");
}

TEST(Checksum, TransportChecksumVerifies) {
  auto s = IpAddress::parse("10.0.0.1"), d = IpAddress::parse("10.0.0.2");
  std::vector<uint8_t> msg = {0x12, 0x34, 0x00, 0x35, 0x00, 0x0b, 0x00, 0x00, 'a', 'b', 'c'};
  uint16_t c = transport_checksum(s, d, IpProtocol::Udp, msg);
  // The field was zero while the sum was taken. Storing the complement there brings the total to
  // 0xFFFF, which is what the check looks for.
  write_u16_be(&msg[6], c);
  EXPECT_TRUE(transport_checksum_ok(s, d, IpProtocol::Udp, msg));
  msg[8] ^= 1;
  EXPECT_FALSE(transport_checksum_ok(s, d, IpProtocol::Udp, msg));
}

}  // namespace
}  // namespace vastrel
