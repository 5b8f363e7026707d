/*
 * Tests reading and writing IPv4 headers against one fixed header and a table of length errors.
 * Several tests copy that header, add filler payload, change a field or the size, and look at the
 * resulting view or record. The fixed bytes include a valid checksum, so a test that changes a
 * field must refill it or expect a mismatch.
 */
#include "netstack/wire/ipv4.h"

#include <gtest/gtest.h>

#include <vector>

namespace vastrel {
namespace {

// A well-known header: 192.168.0.1 -> 192.168.0.199, UDP, DF, TTL 64, total 115.
const std::vector<uint8_t> kHeader = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                      0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};

// A payload of 95 makes the buffer 115 bytes, the total length stored in the header (0x73); a
// smaller one would fail new_checked.
std::vector<uint8_t> packet_with_payload(size_t payload) {
  std::vector<uint8_t> p = kHeader;
  p.resize(20 + payload, 0xAB);
  return p;
}

TEST(Ipv4, ParsesKnownHeader) {
  auto buf = packet_with_payload(95);
  auto pkt = Ipv4Packet::new_checked(buf);
  ASSERT_TRUE(pkt);
  EXPECT_TRUE(pkt->verify_checksum());
  EXPECT_TRUE(pkt->dont_frag());
  EXPECT_FALSE(pkt->more_frags());
  auto repr = Ipv4Repr::parse(*pkt, {});
  ASSERT_TRUE(repr);
  EXPECT_EQ(repr->src_addr.to_string(), "192.168.0.1");
  EXPECT_EQ(repr->dst_addr.to_string(), "192.168.0.199");
  EXPECT_EQ(repr->next_header, IpProtocol::Udp);
  EXPECT_EQ(repr->payload_len, 95u);
  EXPECT_EQ(repr->hop_limit, 64);
}

TEST(Ipv4, EmitReproducesKnownHeader) {
  Ipv4Repr r{IpAddress::parse("192.168.0.1").v4(), IpAddress::parse("192.168.0.199").v4(), IpProtocol::Udp, 95, 64};
  // The 0xEE filler shows that emit writes all 20 bytes and does not rely on a zeroed buffer.
  std::vector<uint8_t> out(20, 0xEE);
  emit_ipv4_header(r, out, {});
  EXPECT_EQ(out, kHeader);
  ChecksumCapabilities no_tx;
  // With Rx the checksum is not computed, so the value left by the first emit must be overwritten
  // with 0.
  no_tx.ipv4 = ChecksumMode::Rx;
  emit_ipv4_header(r, out, no_tx);
  EXPECT_EQ(read_u16_be(&out[10]), 0);
}

TEST(Ipv4, LengthChecks) {
  struct Case {
    const char* name;
    size_t buf_len;
    uint8_t ihl;
    uint16_t total;
    std::optional<WireError> want;
  } cases[] = {
      {"short buffer", 19, 5, 19, WireError::Truncated},
      {"ihl below 5", 40, 4, 40, WireError::Malformed},
      {"header beyond buffer", 40, 15, 40, WireError::Truncated},
      {"total below header", 40, 5, 19, WireError::Malformed},
      {"total beyond buffer", 40, 5, 41, WireError::Truncated},
      {"options skipped", 40, 6, 40, std::nullopt},
      {"exact", 20, 5, 20, std::nullopt},
  };
  // ihl counts 4-byte words: 15 claims 60 bytes in a 40-byte buffer, and 6 leaves 40 - 24 = 16
  // bytes of payload.
  for (const auto& c : cases) {
    std::vector<uint8_t> b(c.buf_len, 0);
    if (b.size() >= 4) {
      b[0] = uint8_t(0x40 | c.ihl);
      write_u16_be(&b[2], c.total);
    }
    auto r = Ipv4Packet::new_checked(b);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->payload().size(), size_t(c.total - c.ihl * 4)) << c.name;
    }
  }
}

TEST(Ipv4, TrailingPaddingIsCutAtTotalLength) {
  auto buf = packet_with_payload(95);
  buf.resize(buf.size() + 20, 0x55);
  auto pkt = Ipv4Packet::new_checked(buf);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(pkt->payload().size(), 95u);
  EXPECT_EQ(pkt->payload().data(), buf.data() + 20);
  EXPECT_EQ(Ipv4Repr::parse(*pkt, {})->payload_len, 95u);
}

TEST(Ipv4, ChecksumVerifiedOnlyWhenTheModeSaysSo) {
  auto buf = packet_with_payload(95);
  // Corrupts only the stored checksum; the lengths stay valid, so the unchecked view below can
  // still be read.
  buf[10] ^= 0x01;
  Ipv4Packet pkt(buf);
  EXPECT_EQ(Ipv4Repr::parse(pkt, {}).error(), WireError::BadChecksum);
  ChecksumCapabilities tx_only;
  tx_only.ipv4 = ChecksumMode::Tx;
  EXPECT_TRUE(Ipv4Repr::parse(pkt, tx_only));
  EXPECT_TRUE(Ipv4Repr::parse(pkt, ChecksumCapabilities::ignored()));
}

TEST(Ipv4, FragmentSettersKeepOtherBits) {
  auto buf = packet_with_payload(95);
  Ipv4PacketMut pkt(buf);
  pkt.set_ident(0xBEEF);
  pkt.set_dont_frag(false);
  pkt.set_more_frags(true);
  // Stored as 1360 / 8 = 170 (0x00AA); together with the more-fragments bit, bytes 6 and 7 hold
  // 0x20AA.
  pkt.set_frag_offset(1360);
  pkt.fill_checksum();
  EXPECT_EQ(pkt.ident(), 0xBEEF);
  EXPECT_FALSE(pkt.dont_frag());
  EXPECT_TRUE(pkt.more_frags());
  EXPECT_EQ(pkt.frag_offset(), 1360);
  EXPECT_TRUE(pkt.verify_checksum());
  // Comes after the checksum test, because changing a flag makes the stored checksum stale.
  pkt.set_more_frags(false);
  EXPECT_EQ(pkt.frag_offset(), 1360);
}

TEST(Ipv4DeathTest, EmitIntoShortBuffer) {
  // One byte short; the default payload_len of 0 passes the other assertion, so only the size
  // check can fire.
  std::vector<uint8_t> out(19);
  EXPECT_DEATH(emit_ipv4_header(Ipv4Repr{}, out, {}), "assertion failed");
}

}  // namespace
}  // namespace vastrel
