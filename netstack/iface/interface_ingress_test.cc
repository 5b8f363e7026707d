/*
 * Feeds hand-built packets to a full stack and checks what reaches the sockets, what is sent back
 * and which drop counter moves. Most tests build a Stack, give it addresses or any-IP mode, add a
 * socket and pass packets through exchange(), whose result is the stack's replies; where a packet
 * needs a device checksum mark, inject(), poll() and drain() do the same in steps. Counters add up
 * over the life of a Stack, so a test that reuses one expects running totals, while table-driven
 * tests build a new one per case.
 */
#include <gtest/gtest.h>

#include "netstack/iface/iface_test_util.h"

namespace vastrel {
namespace {

using namespace vastrel::test;

const IpAddress kPeer = ip("192.168.1.5");
const IpAddress kOwn = ip("10.0.0.2");
const IpAddress kPeer6 = ip("fd00::9");
const IpAddress kOwn6 = ip("fd00::2");

// The checks are EXPECT because the fatal ASSERT macros cannot be used in a function that returns
// a value.
Icmpv4Repr parse_icmpv4_reply(const Bytes& p, Ipv4Repr* ip_out = nullptr) {
  auto packet = Ipv4Packet::new_checked(p);
  EXPECT_TRUE(packet);
  auto repr = Ipv4Repr::parse(*packet, kCaps);
  EXPECT_TRUE(repr);
  EXPECT_EQ(repr->next_header, IpProtocol::Icmp);
  if (ip_out) *ip_out = *repr;
  auto icmp = Icmpv4Repr::parse(Icmpv4Packet(packet->payload()), kCaps);
  EXPECT_TRUE(icmp);
  return *icmp;
}

// Total length field of the IPv4 header quoted in an ICMPv4 error packet.
std::size_t quoted_total_len(const Bytes& p) { return read_u16_be(p.data() + 20 + 8 + 2); }

// The ICMPv6 checksum also covers the source and destination addresses, so they are taken from the
// IP header and passed in. The result is a view of p, which must outlive it.
Icmpv6Packet icmpv6_of(const Bytes& p, Ipv6Repr* ip_out = nullptr) {
  Ipv6Packet packet(p);
  auto repr = Ipv6Repr::parse(packet);
  EXPECT_TRUE(repr);
  EXPECT_EQ(repr->next_header, IpProtocol::Icmpv6);
  if (ip_out) *ip_out = *repr;
  Icmpv6Packet icmp(packet.payload());
  EXPECT_TRUE(icmp.verify_checksum(IpAddress(repr->src_addr), IpAddress(repr->dst_addr)));
  return icmp;
}

TEST(InterfaceIngress, AnyIpTakesTcpForEveryAddressAndAnswersUnmatchedWithRst) {
  Stack s;
  s.iface.set_any_ip(true);
  TcpSocket listener(new_ring_buffer(4096), new_ring_buffer(4096));
  const IpAddress target = ip("203.0.113.9");
  ASSERT_TRUE(listener.tcp_listen({target, 80}));
  const SocketHandle h = s.sockets.add(std::move(listener));

  auto out = s.exchange(tcp_syn(kPeer, 40000, target, 80));
  ASSERT_EQ(out.size(), 1u);
  Ipv4Packet synack(out[0]);
  EXPECT_EQ(IpAddress(synack.src_addr()), target);
  TcpPacket seg(synack.payload());
  EXPECT_TRUE(seg.syn() && seg.ack());
  // A SYN takes up one sequence number, so a SYN numbered 1000 is acknowledged with 1001.
  EXPECT_EQ(seg.ack_number(), SeqNumber(1001));
  EXPECT_EQ(s.sockets.get<TcpSocket>(h).state(), TcpState::SynReceived);

  // Port 81 has no listener. The reset must still acknowledge the SYN and come from port 81, or
  // the peer could not match it to its attempt.
  out = s.exchange(tcp_syn(kPeer, 40001, target, 81));
  ASSERT_EQ(out.size(), 1u);
  TcpPacket rst(Ipv4Packet(out[0]).payload());
  EXPECT_TRUE(rst.rst() && rst.ack());
  EXPECT_EQ(rst.ack_number(), SeqNumber(1001));
  EXPECT_EQ(rst.src_port(), 81);
  EXPECT_EQ(s.iface.stats().rx_tcp_unmatched, 1u);
}

TEST(InterfaceIngress, Ipv4DestinationAcceptance) {
  struct Case {
    const char* dst;
    bool default_route;
    bool delivered;
    // The counter expected to read 1 after a drop, or null when the packet is delivered.
    std::uint64_t InterfaceStats::*reason;
  };
  const Case cases[] = {
      {"10.0.0.2", false, true, nullptr},
      {"10.0.0.255", false, true, nullptr},
      {"255.255.255.255", false, true, nullptr},
      {"224.0.0.1", false, true, nullptr},
      {"10.0.0.9", false, false, &InterfaceStats::rx_rejected_no_matching_routes},
      {"10.0.0.9", true, false, &InterfaceStats::rx_rejected_no_assigned_address},
      {"239.1.1.1", false, false, &InterfaceStats::rx_rejected_not_unicast},
  };
  for (const Case& c : cases) {
    Stack s;
    s.add_addr("10.0.0.2", 24);
    if (c.default_route) {
      // The gateway is the stack's own address, which is what lets a packet for a foreign address
      // pass the route check.
      ASSERT_TRUE(s.iface.routes().add_default_ipv4_route(kOwn.v4()));
    }
    const SocketHandle h = s.add_udp(std::nullopt, 9);
    const Bytes data = {1, 2, 3};
    EXPECT_TRUE(s.exchange(udp_packet(kPeer, 1000, ip(c.dst), 9, data)).empty()) << c.dst;
    EXPECT_EQ(s.udp(h).can_recv(), c.delivered) << c.dst;
    if (c.reason) {
      EXPECT_EQ(s.iface.stats().*c.reason, 1u) << c.dst;
    }
  }
}

TEST(InterfaceIngress, BroadcastAndSourceChecks) {
  Stack s;
  s.add_addr("10.0.0.2", 24);
  s.add_addr("10.9.0.1", 31);
  EXPECT_TRUE(s.iface.is_subnet_broadcast_v4(ip("10.0.0.255").v4()));
  EXPECT_TRUE(s.iface.is_subnet_broadcast_v4(ip("255.255.255.255").v4()));
  EXPECT_FALSE(s.iface.is_subnet_broadcast_v4(ip("10.9.0.1").v4()));  // /31: no directed broadcast
  // A /32 has no host bits, so its only address would equal a computed broadcast address; it must
  // still count as an ordinary host.
  Stack host;
  host.add_addr("10.0.0.2", 32);
  EXPECT_FALSE(host.iface.is_subnet_broadcast_v4(ip("10.0.0.2").v4()));

  const SocketHandle h = s.add_udp(std::nullopt, 9);
  const Bytes data = {1};
  // A subnet broadcast address cannot be a sender, so the datagram is dropped although its
  // destination and port are right.
  EXPECT_TRUE(s.exchange(udp_packet(ip("10.0.0.255"), 1000, kOwn, 9, data)).empty());
  EXPECT_EQ(s.iface.stats().rx_bad_source, 1u);
  EXPECT_FALSE(s.udp(h).can_recv());
  // 0.0.0.0 is a valid source (DHCP-style), but never gets an ICMP answer.
  EXPECT_TRUE(s.exchange(udp_packet(ip("0.0.0.0"), 68, kOwn, 9, data)).empty());
  auto got = s.udp(h).udp_socket_recv(Instant::from_micros(0));
  ASSERT_TRUE(got);
  // An application answering it is refused at the socket, before dispatch.
  EXPECT_EQ(s.udp(h).send_slice(data, got->header.endpoint), std::unexpected(UdpSendError::Unaddressable));
  IcmpSocket icmp(IcmpPacketBuffer(2, 256), IcmpPacketBuffer(2, 256));
  EXPECT_FALSE(icmp.icmp_socket_send(data, got->header.endpoint.addr));
  EXPECT_TRUE(s.exchange(udp_packet(ip("0.0.0.0"), 68, kOwn, 10, data)).empty());
}

TEST(InterfaceIngress, TcpFromTheUnspecifiedSourceGetsNoAnswer) {
  // SYN 0.0.0.0:40000 -> 10.0.0.2:80, valid checksums (found by fuzzing: the
  // listener's SYN-ACK to 0.0.0.0 used to stop the process).
  const Bytes syn = {
      0x45, 0x00, 0x00, 0x28, 0x00, 0x00, 0x40, 0x00, 0x40, 0x06,
      0x30, 0xcf, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x02,
      0x9c, 0x40, 0x00, 0x50, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00,
      0x00, 0x00, 0x50, 0x02, 0xfa, 0xf0, 0x0a, 0x78, 0x00, 0x00,
  };
  // Both possible answers are covered: with a listener the SYN would bring a SYN-ACK, without one
  // a reset. Neither may be sent, and the listener must not leave Listen.
  for (const bool listening : {true, false}) {
    Stack s;
    s.iface.set_any_ip(true);
    std::optional<SocketHandle> h;
    if (listening) {
      TcpSocket listener(new_ring_buffer(4096), new_ring_buffer(4096));
      ASSERT_TRUE(listener.tcp_listen({kOwn, 80}));
      h = s.sockets.add(std::move(listener));
    }
    EXPECT_TRUE(s.exchange(syn).empty()) << listening;
    EXPECT_EQ(s.iface.stats().rx_tcp_non_unicast_source, 1u);
    if (h) {
      EXPECT_EQ(s.sockets.get<TcpSocket>(*h).state(), TcpState::Listen);
    }
    // A further poll shows that no answer was left queued for later.
    EXPECT_FALSE(s.poll());
    EXPECT_TRUE(s.drain().empty());
  }
}

// Shared setup for the IPv4 fragment tests: any-IP mode accepts kOwn without assigning it, and one
// UDP socket on port 9 receives whatever is completed.
class Reassembly : public ::testing::Test {
 protected:
  Reassembly() {
    s.iface.set_any_ip(true);
    h = s.add_udp(std::nullopt, 9, 4, 8192);
  }
  // A UDP datagram to port 9 cut into 8-byte aligned pieces.
  std::vector<Bytes> fragments(std::uint16_t ident, std::size_t payload_len, std::size_t piece) {
    const Bytes d = udp_datagram(kPeer, 1000, kOwn, 9, pattern(payload_len, ident));
    std::vector<Bytes> out;
    for (std::size_t off = 0; off < d.size(); off += piece) {
      const std::size_t n = std::min(piece, d.size() - off);
      out.push_back(ipv4_fragment(kPeer, kOwn, IpProtocol::Udp, ident, off,
                                  off + n < d.size(), std::span(d).subspan(off, n)));
    }
    return out;
  }
  // Takes one datagram off the socket, so a second call looks at the next one. False means either
  // that none was waiting or that its bytes differ.
  bool delivered(std::uint16_t ident, std::size_t payload_len) {
    auto d = s.udp(h).udp_socket_recv(s.now);
    if (!d) return false;
    return Bytes(d->payload.begin(), d->payload.end()) == pattern(payload_len, ident);
  }

  Stack s;
  SocketHandle h;
};

TEST_F(Reassembly, OutOfOrderFragmentsMakeOneDatagram) {
  auto f = fragments(1, 3000, 1200);
  ASSERT_EQ(f.size(), 3u);
  // The last piece comes first and fixes the length at 3008 while the start is still missing.
  // After f[0] only the first 1200 bytes are continuous, so nothing may be delivered until f[1]
  // fills the gap.
  s.exchange(f[2]);
  s.exchange(f[0]);
  EXPECT_FALSE(s.udp(h).can_recv());
  s.exchange(f[1]);
  EXPECT_TRUE(delivered(1, 3000));
  EXPECT_EQ(s.iface.stats().rx_fragments_reassembled, 1u);
}

TEST_F(Reassembly, OneSlotUntilCompletionOrExpiry) {
  auto a = fragments(1, 2000, 1200), b = fragments(2, 2000, 1200);
  s.exchange(a[0]);
  s.exchange(b[0]);
  EXPECT_EQ(s.iface.stats().rx_fragments_no_assembler, 1u);
  s.exchange(a[1]);
  EXPECT_TRUE(delivered(1, 2000));
  // The first b[0] was dropped rather than kept, so it has to be sent again now that the slot is
  // free.
  s.exchange(b[0]);
  s.exchange(b[1]);
  EXPECT_TRUE(delivered(2, 2000));

  // An incomplete packet holds the slot for 60 s.
  auto c = fragments(3, 2000, 1200), d = fragments(4, 2000, 1200);
  s.exchange(c[0]);
  // At exactly the timeout the slot is still held and d[0] is refused; one microsecond later it is
  // free. This pins down which side of the limit expires.
  s.now = Instant::zero() + Interface::kReassemblyTimeout;
  s.exchange(d[0]);
  EXPECT_EQ(s.iface.stats().rx_fragments_no_assembler, 2u);
  s.now = Instant::zero() + Interface::kReassemblyTimeout + Duration::from_micros(1);
  s.exchange(d[0]);
  s.exchange(d[1]);
  EXPECT_TRUE(delivered(4, 2000));
}

TEST_F(Reassembly, ASecondLastFragmentWithAnotherSizeIsDropped) {
  auto f = fragments(5, 2000, 1200);
  // The real last fragment ends at 2008 (1200 + 808) and this one at 2024. The header length and
  // checksum are rewritten so that the packet passes the IPv4 checks and is refused only for the
  // conflicting size.
  Bytes longer_last = f[1];
  longer_last.insert(longer_last.end(), 16, 0);
  Ipv4PacketMut m(longer_last);
  m.set_total_len(std::uint16_t(longer_last.size()));
  m.fill_checksum();
  s.exchange(f[1]);
  s.exchange(longer_last);
  EXPECT_EQ(s.iface.stats().rx_fragments_bad_total_size, 1u);
  // The length set by the first last fragment stands, so the missing start still completes the
  // original datagram.
  s.exchange(f[0]);
  EXPECT_TRUE(delivered(5, 2000));
}

// A device's "checksum verified" mark spares the stack the transport sum:
// a packet whose checksum is wrong is taken when marked and dropped when not.
TEST(InterfaceIngress, DeviceChecksumMarkSkipsOnlyTheTransportSum) {
  struct Case {
    const char* name;
    IpAddress peer, own;
    bool tcp;
  };
  for (const Case& c : {Case{"tcp4", kPeer, kOwn, true}, Case{"tcp6", kPeer6, kOwn6, true},
                        Case{"udp4", kPeer, kOwn, false}, Case{"udp6", kPeer6, kOwn6, false}}) {
    for (bool marked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (marked ? " marked" : " unmarked"));
      Stack s;
      s.add_addr(c.own.is_v4() ? "10.0.0.2" : "fd00::2", c.own.is_v4() ? 24 : 64);
      SocketHandle h{};
      Bytes p;
      const std::size_t ihl = c.own.is_v4() ? kIpv4HeaderLen : kIpv6HeaderLen;
      if (c.tcp) {
        TcpSocket listener(new_ring_buffer(4096), new_ring_buffer(4096));
        ASSERT_TRUE(listener.tcp_listen({c.own, 80}));
        h = s.sockets.add(std::move(listener));
        p = tcp_syn(c.peer, 40000, c.own, 80);
        // Changing the window leaves a SYN the listener would otherwise accept, so the checksum is
        // the only ground for dropping it.
        p[ihl + 14] ^= 0x01;  // the window, under an unchanged checksum
      } else {
        h = s.add_udp(std::nullopt, 9);
        p = udp_packet(c.peer, 1000, c.own, 9, pattern(64));
        p.back() ^= 0x01;
      }
      s.inject(std::move(p), marked);
      s.poll();
      const auto out = s.drain();
      if (c.tcp) {
        EXPECT_EQ(s.sockets.get<TcpSocket>(h).state(), marked ? TcpState::SynReceived : TcpState::Listen);
        EXPECT_EQ(out.size(), marked ? 1u : 0u);
      } else {
        EXPECT_EQ(s.udp(h).can_recv(), marked);
      }
      // The two counters are exclusive here: the packet is either summed and found wrong, or its
      // sum is skipped because of the mark.
      EXPECT_EQ(s.iface.stats().rx_malformed, marked ? 0u : 1u);
      EXPECT_EQ(s.iface.stats().rx_checksum_trusted, marked ? 1u : 0u);
    }
  }
}

// The mark covers the transport sum of the packet it came with: a broken
// IPv4 header is still refused, and a datagram reassembled from marked
// fragments is summed whole.
TEST(InterfaceIngress, DeviceChecksumMarkCoversNeitherTheIpv4HeaderNorReassembly) {
  Stack s;
  s.add_addr("10.0.0.2", 24);
  const SocketHandle h = s.add_udp(std::nullopt, 9);
  Bytes bad_header = udp_packet(kPeer, 1000, kOwn, 9, pattern(16));
  bad_header[8] ^= 0x01;  // TTL under an unchanged header checksum
  s.inject(std::move(bad_header), true);
  s.poll();
  EXPECT_FALSE(s.udp(h).can_recv());
  EXPECT_EQ(s.iface.stats().rx_malformed, 1u);

  // The datagram is 2008 bytes and the flipped byte lies in the second fragment. Both fragments
  // are marked, yet the joined datagram must be summed and dropped.
  Bytes d = udp_datagram(kPeer, 1000, kOwn, 9, pattern(2000));
  d.back() ^= 0x01;
  for (std::size_t off = 0; off < d.size(); off += 1200) {
    const std::size_t n = std::min<std::size_t>(1200, d.size() - off);
    s.inject(ipv4_fragment(kPeer, kOwn, IpProtocol::Udp, 7, off, off + n < d.size(), std::span(d).subspan(off, n)),
             true);
  }
  s.poll();
  // Reassembly itself succeeds and is counted; the failed sum comes afterwards and raises
  // rx_malformed from 1 to 2.
  EXPECT_EQ(s.iface.stats().rx_fragments_reassembled, 1u);
  EXPECT_FALSE(s.udp(h).can_recv());
  EXPECT_EQ(s.iface.stats().rx_malformed, 2u);
  EXPECT_EQ(s.iface.stats().rx_checksum_trusted, 0u);
}

// A packet past the MTU (a whole super-packet from the TUN) is taken as it
// is, and its large buffer goes back to the device for the next read; small
// ones are freed.
TEST(InterfaceIngress, LargePacketIsTakenAndItsBufferRecycled) {
  Stack s;
  s.add_addr("10.0.0.2", 24);
  const SocketHandle h = s.add_udp(std::nullopt, 9, 4, 64 * 1024);
  // The payload is larger than the smallest capacity the device keeps as a spare, so this buffer
  // qualifies for reuse and the 100-byte packet's does not.
  const Bytes big = pattern(kSpareMinCapacity + 3000, 5);
  s.inject(udp_packet(kPeer, 1000, kOwn, 9, big));
  s.inject(udp_packet(kPeer, 1000, kOwn, 9, pattern(100)));
  s.poll();
  auto d = s.udp(h).udp_socket_recv(s.now);
  ASSERT_TRUE(d);
  EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), big);
  EXPECT_EQ(s.device.spare_count(), 1u);
  // The capacity shows that the spare is the large packet's buffer and not a new, smaller one.
  EXPECT_GE(s.device.take_spare().capacity(), big.size());
}

TEST(InterfaceIngress, IcmpEchoReachesOnlyItsIdentifierAndIsNeverAnswered) {
  Stack s;
  s.iface.set_any_ip(true);
  IcmpSocket mine(IcmpPacketBuffer(4, 512), IcmpPacketBuffer(4, 512));
  IcmpSocket other(IcmpPacketBuffer(4, 512), IcmpPacketBuffer(4, 512));
  ASSERT_TRUE(mine.bind(IcmpEndpoint::of_ident(7)));
  ASSERT_TRUE(other.bind(IcmpEndpoint::of_ident(8)));
  const SocketHandle hm = s.sockets.add(std::move(mine)), ho = s.sockets.add(std::move(other));

  const Bytes data = pattern(32);
  const Icmpv4Repr echo = Icmpv4Repr::echo_request(7, 1, data);
  Bytes msg(echo.buffer_len());
  echo.emit(msg, kCaps);
  // The destination is not an assigned address, and the empty result shows that the stack sends no
  // echo reply of its own even though it accepted the request.
  EXPECT_TRUE(s.exchange(ipv4_packet(kPeer, ip("198.51.100.1"), IpProtocol::Icmp, msg)).empty());
  auto got = s.sockets.get<IcmpSocket>(hm).recv(Instant::from_micros(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header, kPeer);
  // The socket gets the whole ICMP message, header included, and the sender's address separately.
  EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), msg);
  EXPECT_FALSE(s.sockets.get<IcmpSocket>(ho).can_recv());
}

TEST(InterfaceIngress, UnknownProtocolsGetIcmpErrors) {
  Stack s;
  s.add_addr("10.0.0.2", 24);
  s.add_addr("fd00::2", 64);
  auto out = s.exchange(ipv4_packet(kPeer, kOwn, IpProtocol(47), pattern(1000)));
  ASSERT_EQ(out.size(), 1u);
  // The error is cut to 576 bytes: 20 of IP header, 8 of ICMP header, the 20-byte quoted header
  // and the first 528 of the 1000 payload bytes.
  EXPECT_EQ(out[0].size(), 20u + 8 + 20 + 528);
  Ipv4Repr reply_ip;
  Icmpv4Repr icmp = parse_icmpv4_reply(out[0], &reply_ip);
  EXPECT_EQ(IpAddress(reply_ip.dst_addr), kPeer);
  EXPECT_EQ(IpAddress(reply_ip.src_addr), kOwn);
  EXPECT_EQ(icmp.kind, Icmpv4Repr::Kind::DstUnreachable);
  EXPECT_EQ(icmp.reason, std::uint8_t(Icmpv4DstUnreachable::ProtoUnreachable));
  const Bytes sent = pattern(1000);
  EXPECT_EQ(Bytes(icmp.data.begin(), icmp.data.end()), Bytes(sent.begin(), sent.begin() + 528));
  EXPECT_EQ(quoted_total_len(out[0]), 1020u);  // as received, not the quoted length

  // Fewer than 8 payload bytes cannot make an error that receivers parse.
  EXPECT_TRUE(s.exchange(ipv4_packet(kPeer, kOwn, IpProtocol(47), pattern(7))).empty());
  EXPECT_EQ(s.iface.stats().tx_icmp_error_short_quote, 1u);
  // Eight bytes is the shortest payload that is still answered, just above the seven refused
  // before.
  out = s.exchange(ipv4_packet(kPeer, kOwn, IpProtocol(47), pattern(8)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse_icmpv4_reply(out[0]).data.size(), 8u);

  out = s.exchange(ipv6_packet(kPeer6, kOwn6, IpProtocol::Ipv6NoNxt, pattern(16)));
  ASSERT_EQ(out.size(), 1u);
  Icmpv6Packet pp = icmpv6_of(out[0]);
  EXPECT_EQ(pp.msg_type(), Icmpv6Message::ParamProblem);
  EXPECT_EQ(pp.msg_code(), std::uint8_t(Icmpv6ParamProblem::UnrecognizedNxtHdr));
  // The pointer is 40 because the fixed IPv6 header is 40 bytes long.
  EXPECT_EQ(pp.param_problem_ptr(), 40u);
}

TEST(InterfaceIngress, UnknownHopByHopOptions) {
  struct Case {
    std::uint8_t type;
    const char* dst;
    bool delivered;
    bool answered;
  };
  // The top two bits of an option type say what to do when it is unknown: 00 (0x1E) skips it, 01
  // (0x5E) drops silently, 10 (0x9E) drops and answers even for multicast, and 11 (0xDE) drops and
  // answers only if the destination was not multicast.
  const Case cases[] = {
      {0x1E, "fd00::2", true, false},  {0x5E, "fd00::2", false, false}, {0x9E, "fd00::2", false, true},
      {0x9E, "ff02::1", false, true},  {0xDE, "fd00::2", false, true},  {0xDE, "ff02::1", false, false},
  };
  for (const Case& c : cases) {
    Stack s;
    s.add_addr("fd00::2", 64);
    const SocketHandle h = s.add_udp(std::nullopt, 9);
    const Bytes udp = udp_datagram(kPeer6, 1000, ip(c.dst), 9, pattern(10));
    // One hop-by-hop header of 8 bytes: next header, a length of 0 (meaning no bytes past the
    // first 8), then the option's type, its length 4 and four data bytes.
    Bytes payload = {std::uint8_t(IpProtocol::Udp), 0, c.type, 4, 0, 0, 0, 0};
    payload.insert(payload.end(), udp.begin(), udp.end());
    auto out = s.exchange(ipv6_packet(kPeer6, ip(c.dst), IpProtocol::HopByHop, payload));
    EXPECT_EQ(s.udp(h).can_recv(), c.delivered) << int(c.type) << " " << c.dst;
    ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << int(c.type) << " " << c.dst;
    if (!c.answered) continue;
    Ipv6Repr reply_ip;
    Icmpv6Packet pp = icmpv6_of(out[0], &reply_ip);
    EXPECT_EQ(pp.msg_type(), Icmpv6Message::ParamProblem);
    EXPECT_EQ(pp.msg_code(), std::uint8_t(Icmpv6ParamProblem::UnrecognizedOption));
    EXPECT_EQ(pp.param_problem_ptr(), 40u);
    EXPECT_EQ(IpAddress(reply_ip.src_addr), kOwn6);  // never from the multicast address
  }
}

// IPv6 fragments are put together as IPv4 ones are: in any order, one
// datagram to the socket, with the headers around the fragment header
// followed to the transport.
TEST(InterfaceIngress, Ipv6FragmentsMakeOneDatagramThroughTheHeaderChain) {
  const IpProtocol opts = IpProtocol::Ipv6Opts;
  struct Case {
    const char* what;
    std::vector<Ipv6Ext> before, after;  // around the fragment header
    std::vector<int> order;
  };
  const Case cases[] = {
      {"plain, in order", {}, {}, {0, 1, 2}},
      {"plain, last first", {}, {}, {2, 1, 0}},
      {"hop-by-hop and routing before", {ipv6_options(IpProtocol::HopByHop), ipv6_routing(0)}, {}, {1, 0, 2}},
      {"destination options after", {}, {ipv6_options(opts)}, {0, 2, 1}},
      {"every kind", {ipv6_options(IpProtocol::HopByHop), ipv6_options(opts), ipv6_routing(0)}, {ipv6_options(opts)},
       {2, 0, 1}},
  };
  // The UDP datagram is 3008 bytes, so steps of 1232 (a multiple of 8) always give three
  // fragments, with or without the options header in front.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stack s;
    s.add_addr("fd00::2", 64);
    const SocketHandle h = s.add_udp(std::nullopt, 9, 4, 8192);
    // The fragmentable part: what follows the fragment header, then UDP.
    Bytes part;
    const Bytes udp = udp_datagram(kPeer6, 1000, kOwn6, 9, pattern(3000, 3));
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      // Each header's first byte names what follows it, so the last one has to name UDP. The 0
      // after it is the length field.
      part.push_back(std::uint8_t(i + 1 < c.after.size() ? c.after[i + 1].type : IpProtocol::Udp));
      part.push_back(0);
      part.insert(part.end(), c.after[i].body.begin(), c.after[i].body.end());
    }
    part.insert(part.end(), udp.begin(), udp.end());
    // The fragment header must name whatever starts the fragmentable part: the first header after
    // it, or UDP when there is none.
    const IpProtocol first = c.after.empty() ? IpProtocol::Udp : c.after[0].type;
    std::vector<Bytes> frags;
    for (std::size_t off = 0; off < part.size(); off += 1232) {
      const std::size_t n = std::min<std::size_t>(1232, part.size() - off);
      // The headers before the fragment header are repeated in each fragment, while those after it
      // are part of the data being cut.
      auto exts = c.before;
      exts.push_back(ipv6_fragment_header(off, off + n < part.size(), 0xA1B2C3D4));
      frags.push_back(ipv6_chain(kPeer6, kOwn6, exts, first, std::span(part).subspan(off, n)));
    }
    ASSERT_EQ(frags.size(), 3u);
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      // Checked before each fragment, the last one too, so a partial datagram that was delivered
      // early would be caught.
      EXPECT_EQ(s.udp(h).can_recv(), false) << "before fragment " << i;
      s.exchange(frags[std::size_t(c.order[i])]);
    }
    auto d = s.udp(h).udp_socket_recv(s.now);
    ASSERT_TRUE(d);
    EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), pattern(3000, 3));
    EXPECT_FALSE(s.udp(h).can_recv()) << "one datagram, not its parts";
    EXPECT_EQ(s.iface.stats().rx_fragments_reassembled, 1u);
  }
}

// Headers before the transport in one whole packet: which are passed over,
// which drop it.
TEST(InterfaceIngress, Ipv6ExtensionHeaderChains) {
  const IpProtocol opts = IpProtocol::Ipv6Opts;
  struct Case {
    const char* what;
    std::vector<Ipv6Ext> chain;
    bool delivered;
  };
  // A lone fragment is complete by itself and is passed on without waiting for others, but a
  // second fragment header in the same packet drops it. Routing headers pass only when no segments
  // are left. Option types 0x1E and 0x5E differ in the two top bits, which select skipping or
  // discarding.
  const Case cases[] = {
      {"destination options", {ipv6_options(opts)}, true},
      {"routing with no segments left", {ipv6_routing(0)}, true},
      {"hop-by-hop, routing, options", {ipv6_options(IpProtocol::HopByHop), ipv6_routing(0), ipv6_options(opts)}, true},
      {"a lone fragment", {ipv6_fragment_header(0, false, 7)}, true},
      {"options, lone fragment, options", {ipv6_options(opts), ipv6_fragment_header(0, false, 7), ipv6_options(opts)},
       true},
      {"unknown option to skip", {ipv6_options(opts, 0x1E)}, true},
      {"unknown option to discard", {ipv6_options(opts, 0x5E)}, false},
      {"routing with segments left", {ipv6_routing(2)}, false},
      {"two fragment headers", {ipv6_fragment_header(0, false, 7), ipv6_fragment_header(0, false, 8)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stack s;
    s.add_addr("fd00::2", 64);
    const SocketHandle h = s.add_udp(std::nullopt, 9);
    const Bytes udp = udp_datagram(kPeer6, 1000, kOwn6, 9, pattern(10));
    // The replies are ignored: this test is only about delivery, and some of the drops may be
    // answered.
    s.exchange(ipv6_chain(kPeer6, kOwn6, c.chain, IpProtocol::Udp, udp));
    EXPECT_EQ(s.udp(h).can_recv(), c.delivered);
  }
}

TEST(InterfaceIngress, UdpToAnUnboundPortIsAnsweredWithPortUnreachable) {
  Stack s;
  s.add_addr("10.0.0.2", 24);
  s.add_addr("fd00::2", 64);
  auto out = s.exchange(udp_packet(kPeer, 1000, kOwn, 9, pattern(1000)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 576u);
  Icmpv4Repr icmp = parse_icmpv4_reply(out[0]);
  EXPECT_EQ(icmp.reason, std::uint8_t(Icmpv4DstUnreachable::PortUnreachable));
  EXPECT_EQ(read_u16_be(icmp.data.data() + 2), 9);  // the quoted destination port
  // The quoted header keeps the original length of 1028 (20 + 8 + 1000) although the quote itself
  // is cut short.
  EXPECT_EQ(quoted_total_len(out[0]), 1028u);

  // Broadcasts to an unbound port must stay unanswered, or one packet could draw replies from each
  // host on the network.
  EXPECT_TRUE(s.exchange(udp_packet(kPeer, 1000, ip("10.0.0.255"), 9, pattern(10))).empty());
  EXPECT_TRUE(s.exchange(udp_packet(kPeer, 1000, ip("255.255.255.255"), 9, pattern(10))).empty());

  out = s.exchange(udp_packet(kPeer6, 1000, kOwn6, 9, pattern(1500)));
  ASSERT_EQ(out.size(), 1u);
  // The IPv6 error is cut to 1280 bytes, the smallest MTU an IPv6 link may have.
  EXPECT_EQ(out[0].size(), 40u + 1240);
  Icmpv6Packet unreach = icmpv6_of(out[0]);
  EXPECT_EQ(unreach.msg_type(), Icmpv6Message::DstUnreachable);
  EXPECT_EQ(unreach.msg_code(), std::uint8_t(Icmpv6DstUnreachable::PortUnreachable));
  // Four counts the two answered datagrams and also the two broadcasts, which are counted though
  // not answered.
  EXPECT_EQ(s.iface.stats().rx_udp_unreachable, 4u);
}

TEST(InterfaceIngress, SourceSelection) {
  Stack s;
  // With no address assigned the families differ: IPv4 returns nothing, while IPv6 falls back to
  // loopback, so only IPv4 callers must handle an empty result.
  EXPECT_FALSE(s.iface.get_source_address_ipv4(kPeer.v4()));
  EXPECT_EQ(s.iface.get_source_address_ipv6(kPeer6.v6()), Ipv6Address::loopback());
  s.add_addr("10.0.0.2", 24);
  s.add_addr("192.168.1.1", 24);
  EXPECT_EQ(IpAddress(*s.iface.get_source_address_ipv4(kPeer.v4())), ip("192.168.1.1"));
  EXPECT_EQ(IpAddress(*s.iface.get_source_address_ipv4(ip("8.8.8.8").v4())), kOwn);

  Stack v6;
  v6.add_addr("fe80::1", 64);
  v6.add_addr("2001:db8::1", 64);
  // The destination is outside both /64 prefixes. The global address is chosen over the link-local
  // one, although that was added first.
  EXPECT_EQ(IpAddress(v6.iface.get_source_address_ipv6(ip("2001:db8:1::5").v6())), ip("2001:db8::1"));
  EXPECT_EQ(IpAddress(v6.iface.get_source_address_ipv6(ip("fe80::7").v6())), ip("fe80::1"));
  EXPECT_EQ(IpAddress(v6.iface.get_source_address_ipv6(ip("fe80::1").v6())), ip("fe80::1"));
  // Loopback is answered with itself although it was never assigned.
  EXPECT_EQ(IpAddress(v6.iface.get_source_address_ipv6(ip("::1").v6())), ip("::1"));
}

TEST(InterfaceIngressDeathTest, ProgrammingErrors) {
  Stack s;
  // EXPECT_DEATH runs its statement in a child process, so the Stack here is unchanged and can be
  // used again by the next checks.
  EXPECT_DEATH(s.add_addr("224.0.0.1", 4), "IP address 224.0.0.1 is not unicast");
  EXPECT_DEATH(s.iface.get_source_address_ipv6(Ipv6Address{}),
               "panic: assertion failed: !dst_addr\\.is_unspecified\\(\\)\n");
  const IpPacketOut to_nowhere{IpRepr::make(kOwn, ip("0.0.0.0"), IpProtocol::Udp, 0, 64),
                               UdpPayload{UdpRepr{1, 2}, {}}};
  // Dispatch treats an unspecified destination as a caller's error and ends the process, so such
  // packets have to be refused earlier, as the UDP and ICMP sockets do on send.
  EXPECT_DEATH(s.iface.dispatch_ip(s.device, to_nowhere),
               "panic: assertion failed: !ip_repr\\.dst_addr\\(\\)\\.is_unspecified\\(\\)\n");
}

}  // namespace
}  // namespace vastrel
