/*
 * Checks the IPv6 header, extension header and hop-by-hop option code by emitting headers into
 * byte vectors, damaging or cutting them, and parsing them back. The fixed-header tests build on
 * one sample header with a 12-byte payload, so 40 + 12 = 52 is the size most of them turn on. The
 * hop-by-hop tests mostly pass bare option bytes, without the two leading bytes of the extension
 * header.
 */
#include "netstack/wire/ipv6.h"

#include <gtest/gtest.h>

#include <vector>

namespace vastrel {
namespace {

Ipv6Repr sample() {
  return {IpAddress::parse("fd00::1").v6(), IpAddress::parse("fd00::2").v6(), IpProtocol::Udp, 12, 64};
}

TEST(Ipv6, EmitParseRoundTrip) {
  // The 0xEE fill makes a header byte that emit fails to write show up as a wrong value.
  std::vector<uint8_t> buf(52, 0xEE);
  emit_ipv6_header(sample(), buf);
  EXPECT_EQ(buf[0], 0x60);
  EXPECT_EQ(buf[1], 0x00);  // traffic class and flow label cleared
  auto pkt = Ipv6Packet::new_checked(buf);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(pkt->payload().size(), 12u);
  EXPECT_EQ(Ipv6Repr::parse(*pkt), sample());
}

TEST(Ipv6, ChecksAndErrors) {
  std::vector<uint8_t> buf(52);
  emit_ipv6_header(sample(), buf);
  // 39 is one byte short of the fixed header. 51 holds that header but is one short of the 52
  // bytes its length field asks for.
  EXPECT_EQ(Ipv6Packet::new_checked(std::span(buf).first(39)).error(), WireError::Truncated);
  EXPECT_EQ(Ipv6Packet::new_checked(std::span(buf).first(51)).error(), WireError::Truncated);
  auto trailing = buf;
  // The 28 extra bytes must not count as payload, because the length field still says 12.
  trailing.resize(80);
  EXPECT_EQ(Ipv6Packet::new_checked(trailing)->payload().size(), 12u);
  // Puts 4 in the version nibble. The unchecked constructor is used so that the error comes from
  // parse itself.
  buf[0] = 0x40;
  EXPECT_EQ(Ipv6Repr::parse(Ipv6Packet(buf)).error(), WireError::Malformed);
}

TEST(Ipv6, TrafficClassAndFlowLabelSetters) {
  std::vector<uint8_t> buf(40);
  emit_ipv6_header(Ipv6Repr{sample().src_addr, sample().dst_addr, IpProtocol::Tcp, 0, 1}, buf);
  Ipv6PacketMut p(buf);
  p.set_traffic_class(0xB8);
  p.set_flow_label(0xABCDE);
  EXPECT_EQ(p.version(), 6);
  EXPECT_EQ(p.traffic_class(), 0xB8);
  EXPECT_EQ(p.flow_label(), 0xABCDEu);
}

TEST(Ipv6ExtHeader, LengthChecks) {
  // Length byte 1 means (1 + 1) * 8 = 16 bytes, and the vector holds 15.
  std::vector<uint8_t> b = {58, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Ipv6ExtHeader::new_checked(std::span(b).first(7)).error(), WireError::Truncated);
  EXPECT_EQ(Ipv6ExtHeader::new_checked(b).error(), WireError::Truncated);  // needs 16
  b.push_back(0);
  // A seventeenth byte lies past the header, so it becomes the one byte of payload, while data is
  // 16 - 2 = 14 bytes.
  b.push_back(0xAA);
  auto h = Ipv6ExtHeader::new_checked(b);
  ASSERT_TRUE(h);
  auto r = Ipv6ExtHeaderRepr::parse(*h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->next_header, IpProtocol::Icmpv6);
  EXPECT_EQ(r->length, 1);
  EXPECT_EQ(r->data.size(), 14u);
  EXPECT_EQ(h->payload().size(), 1u);
}

TEST(Ipv6HopByHop, ParsesOptions) {
  // Router alert (MLD) then PadN(0): what hosts put before an MLD report.
  std::vector<uint8_t> mld = {0x05, 0x02, 0x00, 0x00, 0x01, 0x00};
  auto r = Ipv6HopByHopRepr::parse(mld);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->count, 2u);
  EXPECT_EQ(r->options[0].kind, Ipv6OptionKind::RouterAlert);
  EXPECT_EQ(r->options[0].router_alert, RouterAlert::MulticastListenerDiscovery);
  EXPECT_EQ(r->options[1].kind, Ipv6OptionKind::PadN);
  EXPECT_EQ(r->options[1].length, 0);

  // Decodes as Pad1, then type 0x9E with two data bytes, then Pad1. The top two bits of 0x9E are
  // 10, which select the failure action checked below.
  std::vector<uint8_t> unknown = {0x00, 0x9E, 0x02, 0xAA, 0xBB, 0x00};
  r = Ipv6HopByHopRepr::parse(unknown);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->count, 3u);
  EXPECT_EQ(r->options[1].kind, Ipv6OptionKind::Unknown);
  EXPECT_EQ(r->options[1].type, 0x9E);
  EXPECT_EQ(r->options[1].failure_action(), Ipv6OptionFailure::DiscardSendAll);
  EXPECT_EQ(r->options[1].data.size(), 2u);
  EXPECT_EQ(r->options[2].kind, Ipv6OptionKind::Pad1);
}

TEST(Ipv6HopByHop, MalformedOptions) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"missing length byte", {0x00, 0x00, 0x00, 0x00, 0x00, 0x1E}},
      {"option overruns header", {0x1E, 0x05, 0x00, 0x00, 0x00, 0x00}},
      {"router alert of 3 bytes", {0x05, 0x03, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ipv6HopByHopRepr::parse(c.data).error(), WireError::Malformed) << c.name;
}

TEST(Ipv6HopByHop, KeepsFirstFourOptions) {
  // Decodes as Pad1, PadN(0), Pad1, Pad1 and a 0x1E option without data. That is more than the
  // four slots, so the count stops at 4.
  std::vector<uint8_t> six_pads = {0x00, 0x01, 0x00, 0x00, 0x00, 0x1E, 0x00};
  auto r = Ipv6HopByHopRepr::parse(six_pads);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 4u);
  EXPECT_EQ(r->options[1].kind, Ipv6OptionKind::PadN);
  // A bad option after the fourth still makes the header malformed.
  std::vector<uint8_t> bad_fifth = {0x00, 0x00, 0x00, 0x00, 0x1E, 0x09};
  EXPECT_FALSE(Ipv6HopByHopRepr::parse(bad_fifth));
}

TEST(Ipv6HopByHop, EmitHeaderPadsAndRoundTrips) {
  Ipv6HopByHopRepr h;
  h.push(Ipv6OptionRepr::router_alert_of(RouterAlert::MulticastListenerDiscovery));
  // Two header bytes and a four-byte router alert make 6, rounded up to 8. The gap is filled by
  // PadN(0), the last two bytes expected below.
  ASSERT_EQ(h.header_len(), 8u);
  std::vector<uint8_t> buf(8, 0xEE);
  h.emit_header(IpProtocol::Icmpv6, buf);
  EXPECT_EQ(buf, (std::vector<uint8_t>{58, 0, 0x05, 0x02, 0x00, 0x00, 0x01, 0x00}));
  auto back = Ipv6HopByHopRepr::parse(Ipv6ExtHeader(buf).data());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->options[0], h.options[0]);
}

}  // namespace
}  // namespace vastrel
