/*
 * Emits UDP datagrams into memory and reads them back through the checked packet view and the
 * record parser, over IPv4 and IPv6 addresses. A helper sends the same five-byte payload each
 * time, so its datagrams are 13 bytes long: 8 of header and 5 of payload. The tests then change a
 * port, a byte, the length field or the checksum settings and check which stage refuses the
 * result.
 */
#include "netstack/wire/udp.h"

#include <gtest/gtest.h>

#include <vector>

namespace vastrel {
namespace {

const IpAddress kA4 = IpAddress::parse("10.0.0.1"), kB4 = IpAddress::parse("10.0.0.2");
const IpAddress kA6 = IpAddress::parse("fd00::1"), kB6 = IpAddress::parse("fd00::2");
const std::vector<uint8_t> kPayload = {'d', 'n', 's', '?', '!'};

std::vector<uint8_t> datagram(const IpAddress& s, const IpAddress& d, uint16_t sp, uint16_t dp,
                              const ChecksumCapabilities& caps = {}) {
  UdpRepr r{sp, dp};
  std::vector<uint8_t> b(r.buffer_len(kPayload.size()), 0);
  r.emit(b, s, d, kPayload, caps);
  return b;
}

TEST(Udp, RoundTripBothFamilies) {
  for (auto [s, d] : {std::pair{kA4, kB4}, std::pair{kA6, kB6}}) {
    auto b = datagram(s, d, 5353, 53);
    auto pkt = UdpPacket::new_checked(b);
    ASSERT_TRUE(pkt);
    EXPECT_NE(pkt->checksum(), 0);
    auto r = UdpRepr::parse(*pkt, s, d, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (UdpRepr{5353, 53}));
    EXPECT_TRUE(std::ranges::equal(pkt->payload(), kPayload));
  }
}

TEST(Udp, ChecksumRules) {
  ChecksumCapabilities off_tx;
  // Receive-only mode makes the emitter leave the checksum field at zero, while the parser below
  // still verifies with default settings.
  off_tx.udp = ChecksumMode::Rx;
  for (auto [s, d] : {std::pair{kA4, kB4}, std::pair{kA6, kB6}}) {
    // A zero field means "no checksum" and passes verification.
    auto none = datagram(s, d, 1, 53, off_tx);
    EXPECT_EQ(UdpPacket(none).checksum(), 0);
    EXPECT_TRUE(UdpRepr::parse(UdpPacket(none), s, d, {}));
    // A wrong non-zero one does not.
    auto bad = datagram(s, d, 1, 53);
    // Offset 9 is the second payload byte, after the 8-byte header. Flipping one bit there changes
    // the sum while the length and ports stay valid, so only the checksum can fail.
    bad[9] ^= 0x20;
    EXPECT_EQ(UdpRepr::parse(UdpPacket(bad), s, d, {}).error(), WireError::BadChecksum);
    EXPECT_TRUE(UdpRepr::parse(UdpPacket(bad), s, d, ChecksumCapabilities::ignored()));
  }
}

TEST(Udp, PortsAndLengths) {
  // A source port of zero is accepted, but a destination port of zero is malformed.
  auto src0 = datagram(kA4, kB4, 0, 53);
  EXPECT_TRUE(UdpRepr::parse(UdpPacket(src0), kA4, kB4, {}));
  auto dst0 = datagram(kA4, kB4, 53, 0);
  EXPECT_EQ(UdpRepr::parse(UdpPacket(dst0), kA4, kB4, {}).error(), WireError::Malformed);

  auto b = datagram(kA4, kB4, 1, 2);
  EXPECT_EQ(UdpPacket::new_checked(std::span(b).first(7)).error(), WireError::Truncated);
  EXPECT_EQ(UdpPacket::new_checked(std::span(b).first(12)).error(), WireError::Truncated);  // length says 13
  auto short_len = b;
  // A length of 7 cannot even cover the 8-byte header, so the field itself is wrong, and the error
  // is Malformed instead of Truncated.
  write_u16_be(&short_len[4], 7);
  EXPECT_EQ(UdpPacket::new_checked(short_len).error(), WireError::Malformed);
  // Bytes beyond the length field are not the datagram's, checksum included.
  auto padded = b;
  padded.resize(40, 0xCC);
  auto pkt = UdpPacket::new_checked(padded);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(pkt->payload().size(), kPayload.size());
  EXPECT_TRUE(UdpRepr::parse(*pkt, kA4, kB4, {}));
}

TEST(Udp, ComputedZeroIsSentAsAllOnes) {
  // Choose the last two payload bytes so that the checksum computes to 0.
  UdpRepr r{1000, 2000};
  std::vector<uint8_t> payload = {0x12, 0x34, 0x00, 0x00};
  std::vector<uint8_t> b(12);
  // The checksum field has to be zero while the sum is taken, so this first emit computes none.
  r.emit(b, kA4, kB4, payload, ChecksumCapabilities::ignored());
  uint16_t sum = checksum_combine({pseudo_header_checksum(kA4, kB4, IpProtocol::Udp, 12), internet_checksum(b)});
  // The two bytes form one aligned 16-bit word, so adding 0xFFFF - sum brings the total to 0xFFFF,
  // whose complement is 0. A sum of 0x1234, for example, needs 0xEDCB.
  write_u16_be(&payload[2], uint16_t(0xFFFF - sum));
  r.emit(b, kA4, kB4, payload, {});
  // Zero is reserved for "no checksum", so a computed zero goes out as 0xFFFF, which is equal to
  // it in ones' complement arithmetic.
  EXPECT_EQ(UdpPacket(b).checksum(), 0xFFFF);
  EXPECT_TRUE(UdpRepr::parse(UdpPacket(b), kA4, kB4, {}));
}

}  // namespace
}  // namespace vastrel
