// Port-unreachable errors for silent UDP flows and echo replies to pings sent
// into the adapter, byte for byte and with checksums read back.

#include "client/net/flows/icmp.h"

#include <gtest/gtest.h>

#include "netstack/wire/checksum.h"
#include "netstack/wire/icmpv4.h"
#include "netstack/wire/icmpv6.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/ipv6.h"

namespace qv::client {
namespace {

using namespace vastrel;

IpEndpoint ep(const char* a, uint16_t port) { return IpEndpoint{IpAddress::parse(a), port}; }
// The bytes from `from` up to but not including `to`: 12 and 16 give the four bytes of an IPv4
// source address. The range has to lie inside v, which is why the tests assert the packet's size
// first.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return {v.begin() + long(from), v.begin() + long(to)};
}
// 4 or 16 bytes in the order they have on the wire, to compare with a slice of a packet.
std::vector<uint8_t> addr(const char* a) {
  const IpAddress parsed = IpAddress::parse(a);
  auto b = parsed.bytes();
  return {b.begin(), b.end()};
}

TEST(IcmpError, Ipv4PortUnreachableQuotesTheFlowsUdpHeader) {
  auto out = build_icmp_error(ep("10.0.0.1", 51000), ep("100.64.0.7", 443));
  ASSERT_TRUE(out);
  const auto& p = *out;
  // Outer header at 0, ICMP header at 20, quoted IP header at 28 and quoted UDP header at 48,
  // which ends at 56. The offsets below follow from this.
  ASSERT_EQ(p.size(), 56u);
  // 0x45 is version 4 with a header of five 32-bit words, and 0x0038 is the total length, 56.
  EXPECT_EQ(slice(p, 0, 4), (std::vector<uint8_t>{0x45, 0x00, 0x00, 0x38}));
  EXPECT_EQ(p[8], 64);
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(slice(p, 12, 16), addr("100.64.0.7"));
  EXPECT_EQ(slice(p, 16, 20), addr("10.0.0.1"));
  // Type 3 is destination unreachable and code 3 is port unreachable.
  EXPECT_EQ(p[20], 3);
  EXPECT_EQ(p[21], 3);
  EXPECT_EQ(slice(p, 24, 28), (std::vector<uint8_t>{0, 0, 0, 0}));
  // The quoted header gives its own total length: 0x1C = 28, which is 20 bytes of IP header and 8
  // of UDP.
  EXPECT_EQ(slice(p, 28, 32), (std::vector<uint8_t>{0x45, 0x00, 0x00, 0x1C}));
  EXPECT_EQ(p[36], 64);
  EXPECT_EQ(p[37], 17);
  EXPECT_EQ(slice(p, 40, 44), addr("10.0.0.1"));
  EXPECT_EQ(slice(p, 44, 48), addr("100.64.0.7"));
  // Port 51000 is 0xC738 and port 443 is 0x01BB; then come the length 8 and a checksum of 0.
  EXPECT_EQ(slice(p, 48, 56), (std::vector<uint8_t>{0xC7, 0x38, 0x01, 0xBB, 0x00, 0x08, 0x00, 0x00}));

  // Summing data that already holds its correct checksum gives 0xFFFF, so no expected checksum has
  // to be written down.
  EXPECT_EQ(internet_checksum(std::span(p).first(20)), 0xFFFF) << "outer header checksum";
  EXPECT_EQ(internet_checksum(std::span(p).subspan(20)), 0xFFFF) << "ICMP checksum over 36 bytes";
  EXPECT_EQ(internet_checksum(std::span(p).subspan(28, 20)), 0xFFFF) << "quoted header checksum";
  // The stack's own reader, checksums verified, agrees.
  auto icmp = Icmpv4Repr::parse(Icmpv4Packet(std::span(p).subspan(20)), ChecksumCapabilities{});
  ASSERT_TRUE(icmp);
  EXPECT_EQ(icmp->kind, Icmpv4Repr::Kind::DstUnreachable);
  EXPECT_EQ(icmp->header.src_addr, IpAddress::parse("10.0.0.1").v4());
}

TEST(IcmpError, Ipv6PortUnreachableIs96Bytes) {
  auto out = build_icmp_error(ep("fd00::1", 51000), ep("2001:db8::7", 443));
  ASSERT_TRUE(out);
  const auto& p = *out;
  ASSERT_EQ(p.size(), 96u);
  EXPECT_EQ(p[0] >> 4, 6);
  // IPv6 counts only what follows its 40-byte header: 8 of ICMPv6, 40 of quoted header and 8 of
  // UDP make 56.
  EXPECT_EQ(slice(p, 4, 6), (std::vector<uint8_t>{0, 56}));
  EXPECT_EQ(p[6], 58);
  EXPECT_EQ(p[7], 64);
  EXPECT_EQ(slice(p, 8, 24), addr("2001:db8::7"));
  EXPECT_EQ(slice(p, 24, 40), addr("fd00::1"));
  // ICMPv6 has numbers of its own: type 1 is destination unreachable and code 4 is port
  // unreachable.
  EXPECT_EQ(p[40], 1);
  EXPECT_EQ(p[41], 4);
  EXPECT_EQ(p[48] >> 4, 6);
  // The quoted header starts at 48, so its payload length is at 52 and its next header, 17 for
  // UDP, at 54.
  EXPECT_EQ(slice(p, 52, 54), (std::vector<uint8_t>{0, 8}));
  EXPECT_EQ(p[54], 17);
  EXPECT_EQ(slice(p, 56, 72), addr("fd00::1"));
  EXPECT_EQ(slice(p, 72, 88), addr("2001:db8::7"));
  EXPECT_EQ(slice(p, 88, 96), (std::vector<uint8_t>{0xC7, 0x38, 0x01, 0xBB, 0x00, 0x08, 0x00, 0x00}));
  EXPECT_TRUE(transport_checksum_ok(IpAddress::parse("2001:db8::7"), IpAddress::parse("fd00::1"), IpProtocol::Icmpv6,
                                    std::span(p).subspan(40)));
}

TEST(IcmpError, MixedFamiliesGiveNothing) {
  EXPECT_FALSE(build_icmp_error(ep("10.0.0.1", 1000), ep("2001:db8::7", 443)));
  EXPECT_FALSE(build_icmp_error(ep("fd00::1", 1000), ep("100.64.0.7", 443)));
}

// Wraps the payload in a 20-byte header without options and leaves the payload as it is, so a row
// can carry a message that does not fit its protocol.
std::vector<uint8_t> ipv4_packet(const char* src, const char* dst, std::vector<uint8_t> payload,
                                 IpProtocol proto = IpProtocol::Icmp) {
  const Ipv4Repr h{IpAddress::parse(src).v4(), IpAddress::parse(dst).v4(), proto, payload.size(), 64};
  std::vector<uint8_t> out(20 + payload.size());
  h.emit(out, ChecksumCapabilities{});
  std::copy(payload.begin(), payload.end(), out.begin() + 20);
  return out;
}
std::vector<uint8_t> ipv6_packet(const char* src, const char* dst, std::vector<uint8_t> payload) {
  const Ipv6Repr h{IpAddress::parse(src).v6(), IpAddress::parse(dst).v6(), IpProtocol::Icmpv6, payload.size(), 64};
  std::vector<uint8_t> out(40 + payload.size());
  h.emit(out);
  std::copy(payload.begin(), payload.end(), out.begin() + 40);
  return out;
}
// type, code, checksum (filled for v4), identifier 0x1234, sequence 7, data.
std::vector<uint8_t> echo(uint8_t type, std::vector<uint8_t> data) {
  // The checksum bytes start as zero and are filled in after the data has been added, since the
  // sum covers the data too.
  std::vector<uint8_t> m = {type, 0, 0, 0, 0x12, 0x34, 0x00, 0x07};
  for (uint8_t b : data) m.push_back(b);
  write_u16_be(&m[2], uint16_t(~internet_checksum(m)));
  return m;
}

TEST(EchoReply, PingsToAnyAddressAreAnsweredFromThatAddress) {
  // 11 bytes make the message 19 bytes long, so the checksum also has to deal with an odd last
  // byte.
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  auto reply = build_echo_reply_packet(ipv4_packet("10.0.0.1", "93.184.216.34", echo(8, data)));
  ASSERT_TRUE(reply);
  const auto& p = *reply;
  ASSERT_EQ(p.size(), 20u + 8 + data.size());
  EXPECT_EQ(slice(p, 12, 16), addr("93.184.216.34"));
  EXPECT_EQ(slice(p, 16, 20), addr("10.0.0.1"));
  EXPECT_EQ(internet_checksum(std::span(p).first(20)), 0xFFFF);
  // The parser gets the default checksum settings, so a reply with a wrong ICMP checksum would
  // fail here and not just differ in a field.
  auto icmp = Icmpv4Repr::parse(Icmpv4Packet(std::span(p).subspan(20)), ChecksumCapabilities{});
  ASSERT_TRUE(icmp) << "checksum verified by the stack's reader";
  EXPECT_EQ(icmp->kind, Icmpv4Repr::Kind::EchoReply);
  EXPECT_EQ(icmp->ident, 0x1234);
  EXPECT_EQ(icmp->seq_no, 7);
  EXPECT_EQ(std::vector<uint8_t>(icmp->data.begin(), icmp->data.end()), data);
  EXPECT_TRUE(build_echo_reply_packet(ipv4_packet("10.0.0.1", "100.64.0.9", echo(8, {})))) << "8 bytes is enough";

  // IPv6: the checksum covers the reply's real addresses, pinged -> pinger.
  auto v6 = build_echo_reply_packet(ipv6_packet("fd00::1", "2001:4860::8888", echo(128, data)));
  ASSERT_TRUE(v6);
  const auto& q = *v6;
  ASSERT_EQ(q.size(), 40u + 8 + data.size());
  EXPECT_EQ(slice(q, 8, 24), addr("2001:4860::8888"));
  EXPECT_EQ(slice(q, 24, 40), addr("fd00::1"));
  // 129 is the ICMPv6 echo reply; the ICMPv4 one is 0.
  EXPECT_EQ(q[40], 129);
  auto icmp6 = Icmpv6Repr::parse(IpAddress::parse("2001:4860::8888"), IpAddress::parse("fd00::1"),
                                 Icmpv6Packet(std::span(q).subspan(40)), ChecksumCapabilities{});
  ASSERT_TRUE(icmp6);
  EXPECT_EQ(icmp6->kind, Icmpv6Repr::Kind::EchoReply);
  EXPECT_EQ(icmp6->ident, 0x1234);
  EXPECT_EQ(std::vector<uint8_t>(icmp6->data.begin(), icmp6->data.end()), data);
}

TEST(EchoReply, OnlyWholeEchoRequestsToUnicastAddressesAreAnswered) {
  // An echo request without the last byte of its sequence number, one short of the minimum of 8.
  auto seven = echo(8, {});
  seven.pop_back();
  auto fragment = ipv4_packet("10.0.0.1", "93.184.216.34", echo(8, {1, 2, 3, 4, 5, 6, 7, 8}));
  // Sets the more-fragments flag and leaves the offset at 0. The message still starts with a
  // readable echo header, so only the fragment check can turn it away.
  fragment[6] = 0x20;  // more fragments
  // The changed flag makes the header checksum stale. It is made anew over the 20 header bytes, so
  // that the packet is not refused for a bad header instead.
  fragment[10] = fragment[11] = 0;
  write_u16_be(&fragment[10], uint16_t(~internet_checksum(std::span(fragment).first(20))));
  // The rows stay close to a valid request, so that the named reason decides. The timestamp
  // request, for example, is 20 bytes long and passes the length check, and type 8 is an echo
  // request in ICMPv4 but not in ICMPv6.
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
  } rows[] = {
      {"7-byte ICMPv4 message", ipv4_packet("10.0.0.1", "93.184.216.34", seven)},
      {"timestamp request", ipv4_packet("10.0.0.1", "93.184.216.34", echo(13, std::vector<uint8_t>(12)))},
      {"echo reply", ipv4_packet("10.0.0.1", "93.184.216.34", echo(0, {}))},
      {"first fragment", fragment},
      {"broadcast", ipv4_packet("10.0.0.1", "255.255.255.255", echo(8, {}))},
      {"ICMPv4 type 8 inside UDP", ipv4_packet("10.0.0.1", "93.184.216.34", echo(8, {}), IpProtocol::Udp)},
      {"ICMPv6 type 8", ipv6_packet("fd00::1", "2001:4860::8888", echo(8, {}))},
      {"ICMPv6 multicast", ipv6_packet("fd00::1", "ff02::1", echo(128, {}))},
      {"truncated IPv4", std::vector<uint8_t>{0x45, 0, 0, 40}},
      {"empty", {}},
  };
  for (const auto& r : rows) EXPECT_FALSE(build_echo_reply_packet(r.packet)) << r.what;
}

TEST(EchoReply, AnIcmpSocketAnswersItsEchoRequests) {
  IcmpSocket s(IcmpPacketBuffer(4, 512), IcmpPacketBuffer(4, 512));
  // The same identifier that echo() writes, as a socket bound to an identifier takes the messages
  // that carry it.
  ASSERT_TRUE(s.bind(IcmpEndpoint::of_ident(0x1234)));
  const IpAddress pinger = IpAddress::parse("10.0.0.1");
  const auto request = echo(8, {9, 9});
  auto repr = Icmpv4Repr::parse(Icmpv4Packet(request), ChecksumCapabilities{});
  ASSERT_TRUE(repr);
  // Puts the request into the socket's receive queue as the stack would, without an interface or
  // an IP packet.
  ASSERT_TRUE(s.process_v4(Instant::zero(), pinger, *repr, ChecksumCapabilities{}));
  serve_icmp_echo(s, Instant::zero());
  auto sent = s.peek_tx();
  ASSERT_TRUE(sent);
  // The reply is addressed to the sender of the request.
  EXPECT_EQ(sent->header, pinger);
  const std::vector<uint8_t> msg(sent->payload.begin(), sent->payload.end());
  EXPECT_EQ(msg[0], 0);
  EXPECT_EQ(internet_checksum(msg), 0xFFFF);
  s.pop_tx();
  // One request gives exactly one reply, so the send queue is empty once that is taken off.
  EXPECT_FALSE(s.peek_tx());
}

}  // namespace
}  // namespace qv::client
