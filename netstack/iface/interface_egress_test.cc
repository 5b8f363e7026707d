/*
 * Exercises the transmit path through whole stacks: datagrams are queued on sockets, the stack is
 * polled, and the packets drained from its device are parsed or injected into a second stack. Two
 * tests that need exact header fields call dispatch_ip() directly. Many expected counts depend on
 * how a poll loops: a round sends one pending fragment at most, and only a packet accepted from a
 * socket starts another round. Draining is also what frees transmit slots, so its place between
 * polls matters.
 */
#include <gtest/gtest.h>

#include "netstack/iface/iface_test_util.h"

namespace vastrel {
namespace {

using namespace vastrel::test;

const IpAddress kPeer = ip("192.168.1.5");
const IpAddress kOwn = ip("10.0.0.2");

// Offsets are in bytes of IP payload, while size is the whole packet with its IP header.
struct Fragment {
  std::uint16_t ident;
  std::size_t offset;
  bool more;
  bool dont_frag;
  std::size_t size;
};

// Also checks the IPv4 header checksum, so each use confirms that the fragment's header was
// finished correctly.
Fragment fragment_of(const Bytes& p) {
  auto v = Ipv4Packet::new_checked(p);
  EXPECT_TRUE(v);
  EXPECT_TRUE(v->verify_checksum());
  return {v->ident(), v->frag_offset(), v->more_frags(), v->dont_frag(), p.size()};
}

// A stack sending UDP from 10.0.0.2 and one receiving (any address) behind it.
struct Pair {
  Stack tx;
  Stack rx;
  SocketHandle rx_socket;
  Pair() {
    tx.add_addr("10.0.0.2", 24);
    // The receiver has no address of its own, so it must accept any destination for kPeer's
    // packets to reach its socket.
    rx.iface.set_any_ip(true);
    rx_socket = rx.add_udp(std::nullopt, 9, 8, 16384);
  }
  // Injects everything before the single poll, so fragments of one datagram are handled together.
  void deliver(const std::vector<Bytes>& packets) {
    for (const Bytes& p : packets) rx.inject(p);
    rx.poll();
  }
};

TEST(InterfaceEgress, UdpDatagramAboveTheMtuLeavesInTwoFragments) {
  Pair p;
  const SocketHandle h = p.tx.add_udp(std::nullopt, 5000);
  // With 8 bytes of UDP header and 20 of IPv4 this makes 1,500 bytes, above the MTU of 1380. The
  // 1,480 bytes behind the IP header split into 1,360 and 120.
  const Bytes payload = pattern(1472);
  ASSERT_TRUE(p.tx.udp(h).send_slice(payload, IpEndpoint{kPeer, 9}));
  // Read before the poll, because sending advances the counter.
  const std::uint16_t ident = p.tx.iface.next_ipv4_ident();
  // One poll is enough: the first round accepts the datagram and sends the first fragment, and the
  // second round's fragment step sends the rest.
  p.tx.poll();
  auto out = p.tx.drain();
  ASSERT_EQ(out.size(), 2u);
  const Fragment a = fragment_of(out[0]), b = fragment_of(out[1]);
  EXPECT_EQ(a.size, 1380u);
  EXPECT_EQ(a.offset, 0u);
  EXPECT_TRUE(a.more);
  EXPECT_EQ(b.size, 140u);
  EXPECT_EQ(b.offset, 1360u);
  EXPECT_FALSE(b.more);
  EXPECT_EQ(a.ident, ident);
  EXPECT_EQ(b.ident, ident);
  EXPECT_FALSE(a.dont_frag || b.dont_frag);
  EXPECT_FALSE(p.tx.iface.fragments_pending());

  p.deliver(out);
  auto got = p.rx.udp(p.rx_socket).udp_socket_recv(Instant::from_micros(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), payload);
}

TEST(InterfaceEgress, ASecondOversizedDatagramWaitsForTheFragmenter) {
  Pair p;
  const SocketHandle h1 = p.tx.add_udp(std::nullopt, 5000), h2 = p.tx.add_udp(std::nullopt, 5001);
  ASSERT_TRUE(p.tx.udp(h1).send_slice(pattern(1472, 1), IpEndpoint{kPeer, 9}));
  // 1,400 octets make 1,428 bytes with headers, so this datagram needs the fragmenter as well.
  ASSERT_TRUE(p.tx.udp(h2).send_slice(pattern(1400, 2), IpEndpoint{kPeer, 9}));
  p.tx.poll();
  auto out = p.tx.drain();
  // Both packets belong to the first datagram. The second is refused in both rounds, because the
  // fragmenter is not released until the next fragment step.
  ASSERT_EQ(out.size(), 2u);
  // This poll first releases the fragmenter, then takes the second datagram and sends both of its
  // fragments.
  p.tx.poll();
  for (Bytes& b : p.tx.drain()) out.push_back(std::move(b));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_GE(p.tx.iface.stats().tx_refused_fragmenter_busy, 1u);
  // Both queues are empty, so the refused datagram was kept until it was accepted and then
  // removed.
  EXPECT_FALSE(p.tx.udp(h1).peek_tx());
  EXPECT_FALSE(p.tx.udp(h2).peek_tx());

  // Delivered in order, both datagrams reassemble whole at the far end.
  p.deliver(out);
  auto first = p.rx.udp(p.rx_socket).udp_socket_recv(Instant::from_micros(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(Bytes(first->payload.begin(), first->payload.end()), pattern(1472, 1));
  auto second = p.rx.udp(p.rx_socket).udp_socket_recv(Instant::from_micros(0));
  ASSERT_TRUE(second);
  EXPECT_EQ(Bytes(second->payload.begin(), second->payload.end()), pattern(1400, 2));
}

TEST(InterfaceEgress, OnlyASocketsEmissionKeepsThePollSendingFragments) {
  // 1,500 bytes at MTU 576: three fragments of 552, 552 and 376 payload bytes.
  Stack tx(576);
  tx.add_addr("10.0.0.2", 24);
  const SocketHandle h = tx.add_udp(std::nullopt, 5000);
  ASSERT_TRUE(tx.udp(h).send_slice(pattern(1472), IpEndpoint{kPeer, 9}));
  EXPECT_TRUE(tx.poll());
  auto out = tx.drain();
  // The first fragment leaves with the socket's emission and the second in the next round. No
  // socket emits in that round, so the loop stops with the third still pending.
  ASSERT_EQ(out.size(), 2u);
  // An MTU of 576 leaves 556 bytes behind the IP header, but fragment offsets count units of 8
  // bytes, so each full fragment carries 552.
  EXPECT_EQ(fragment_of(out[1]).offset, 552u);
  // A pending fragment makes the next poll due at once, whatever time is passed in.
  EXPECT_EQ(tx.iface.poll_at(Instant::from_micros(5), tx.sockets), Instant::from_micros(5));

  // A fragment alone makes the poll return true, although no socket emits.
  EXPECT_TRUE(tx.poll());
  const auto last = tx.drain();
  ASSERT_EQ(last.size(), 1u);
  const Fragment f = fragment_of(last[0]);
  EXPECT_EQ(f.offset, 1104u);
  EXPECT_FALSE(f.more);
  EXPECT_EQ(f.size, 20u + 376);
  // Nothing is left but to reset the finished fragmenter, which does not count as an emission.
  EXPECT_FALSE(tx.poll());
}

TEST(InterfaceEgress, PendingFragmentsWaitForATransmitSlotAndMakeThePollDue) {
  Pair p;
  // Fills all transmit slots but one, so the first fragment takes the last slot and the second
  // finds none.
  for (std::size_t i = 0; i + 1 < kQueueDeviceTxLimit; ++i) push_packet(p.tx.device.tx_queue(), Bytes{0x45});
  const SocketHandle h = p.tx.add_udp(std::nullopt, 5000);
  ASSERT_TRUE(p.tx.udp(h).send_slice(pattern(1472), IpEndpoint{kPeer, 9}));
  p.tx.poll();
  EXPECT_EQ(p.tx.device.tx_queue().size(), kQueueDeviceTxLimit);
  EXPECT_TRUE(p.tx.iface.fragments_pending());
  EXPECT_EQ(p.tx.iface.poll_at(Instant::from_micros(77), p.tx.sockets), Instant::from_micros(77));

  // Emptying the queue frees the slots; the first fragment is its last entry, behind the fillers.
  auto out = p.tx.drain();
  p.tx.poll();
  auto rest = p.tx.drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_FALSE(fragment_of(rest[0]).more);
  // With the last fragment sent there is no work left, so no further poll is requested.
  EXPECT_EQ(p.tx.iface.poll_at(Instant::from_micros(78), p.tx.sockets), std::nullopt);
  // Passes on only the two fragments and leaves the fillers out.
  p.deliver({out.back(), rest[0]});
  EXPECT_TRUE(p.rx.udp(p.rx_socket).can_recv());
}

// Larger than the 1,500 bytes of an Ethernet frame: a 3,000-byte datagram
// leaves in three fragments and is put together whole behind them.
TEST(InterfaceEgress, UdpDatagramOfThreeThousandBytesLeavesInThreeFragments) {
  Pair p;
  const SocketHandle h = p.tx.add_udp(std::nullopt, 5000);
  const Bytes payload = pattern(3000);
  ASSERT_TRUE(p.tx.udp(h).send_slice(payload, IpEndpoint{kPeer, 9}));
  std::vector<Bytes> out;
  // The first poll sends two fragments and the second the last one. The remaining polls would
  // expose any surplus packet.
  for (int i = 0; i < 4; ++i) {
    p.tx.poll();
    for (auto& f : p.tx.drain()) out.push_back(std::move(f));
  }
  ASSERT_EQ(out.size(), 3u);
  // The first two fragments carry 1,360 bytes each, so the third starts at 2720 and holds the last
  // 288 of 3,008.
  EXPECT_EQ(fragment_of(out[2]).offset, 2720u);
  EXPECT_FALSE(fragment_of(out[2]).more);
  // The packet of 3,028 bytes is above the MTU but still within what the fragmenter accepts.
  EXPECT_EQ(p.tx.iface.stats().tx_dropped_ipv4_too_big, 0u);
  p.deliver(out);
  auto got = p.rx.udp(p.rx_socket).udp_socket_recv(Instant::from_micros(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), payload);
}

TEST(InterfaceEgress, OversizedIpv6IsDroppedAndCounted) {
  Stack s;
  s.add_addr("fd00::2", 64);
  const SocketHandle h = s.add_udp(std::nullopt, 5000);
  ASSERT_TRUE(s.udp(h).send_slice(pattern(1352), IpEndpoint{ip("fd00::9"), 9}));  // 1400-byte IPv6
  s.poll();
  EXPECT_TRUE(s.drain().empty());
  EXPECT_EQ(s.iface.stats().tx_dropped_ipv6_too_big, 1u);
  // The drop counts as accepted by the device, so the socket removes the datagram and does not try
  // it again.
  EXPECT_FALSE(s.udp(h).peek_tx());
}

TEST(InterfaceEgress, TcpWindowFieldIsClampedToFourSegments) {
  Stack s;
  s.add_addr("10.0.0.2", 24);
  TcpRepr seg;
  seg.src_port = 80;
  seg.dst_port = 40000;
  seg.ack_number = SeqNumber(1);
  seg.window_len = 20000;
  // The payload length of 0 is only a placeholder, as dispatch_ip() fills in the real one.
  ASSERT_TRUE(s.iface.dispatch_ip(s.device, IpPacketOut{IpRepr::make(kOwn, kPeer, IpProtocol::Tcp, 0, 64), seg}));
  seg.window_len = 5000;
  ASSERT_TRUE(s.iface.dispatch_ip(s.device, IpPacketOut{IpRepr::make(kOwn, kPeer, IpProtocol::Tcp, 0, 64), seg}));
  auto out = s.drain();
  ASSERT_EQ(out.size(), 2u);
  TcpPacket clamped(Ipv4Packet(out[0]).payload()), kept(Ipv4Packet(out[1]).payload());
  // The limit is 5360, so 20000 is cut down to it while 5000 passes unchanged.
  EXPECT_EQ(clamped.window_len(), 4 * (1380 - 20 - 20));
  // The checksum must cover the clamped window, not the one the segment came with.
  EXPECT_TRUE(clamped.verify_checksum(kOwn, kPeer));
  EXPECT_EQ(kept.window_len(), 5000);
}

TEST(InterfaceEgress, Icmpv6BehindHopByHopOptions) {
  Stack s;
  s.add_addr("fd00::2", 64);
  Ipv6HopByHopRepr options;
  options.push(Ipv6OptionRepr::router_alert_of(RouterAlert::MulticastListenerDiscovery));
  // The 2 bytes of options header and 4 of router alert need 2 more to reach a multiple of 8,
  // which an empty PadN supplies.
  options.push(Ipv6OptionRepr::pad_n(0));
  Icmpv6Repr report;
  report.kind = Icmpv6Repr::Kind::Mld;
  report.mld.kind = MldRepr::Kind::Report;
  const IpAddress dst = ip("ff02::16");
  ASSERT_TRUE(s.iface.dispatch_ip(
      s.device, IpPacketOut{IpRepr::make(ip("fd00::2"), dst, IpProtocol::Icmpv6, 0, 1), HopByHopIcmpv6{options, report}}));
  auto out = s.drain();
  ASSERT_EQ(out.size(), 1u);
  Ipv6Packet v(out[0]);
  // The packet was built with ICMPv6 as its protocol; dispatch_ip() replaces that in the IP
  // header, and the options header names ICMPv6 instead.
  ASSERT_EQ(v.next_header(), IpProtocol::HopByHop);
  Ipv6ExtHeader ext(v.payload());
  EXPECT_EQ(ext.next_header(), IpProtocol::Icmpv6);
  EXPECT_EQ(ext.header_len(), 8u);
  Icmpv6Packet icmp(ext.payload());
  EXPECT_EQ(icmp.msg_type(), Icmpv6Message::MldReport);
  EXPECT_TRUE(icmp.verify_checksum(ip("fd00::2"), dst));
}

TEST(InterfaceEgress, IdentificationAdvancesForEveryPacketButTravelsOnlyInFragments) {
  Stack s;
  s.add_addr("10.0.0.2", 24);
  s.add_addr("fd00::2", 64);
  const SocketHandle h = s.add_udp(std::nullopt, 5000);
  const std::uint16_t start = s.iface.next_ipv4_ident();
  ASSERT_TRUE(s.udp(h).send_slice(pattern(10), IpEndpoint{kPeer, 9}));
  ASSERT_TRUE(s.udp(h).send_slice(pattern(10), IpEndpoint{ip("fd00::9"), 9}));
  ASSERT_TRUE(s.udp(h).send_slice(pattern(1472), IpEndpoint{kPeer, 9}));
  s.poll();
  auto out = s.drain();
  // One datagram leaves per pass, in queue order: the small IPv4 one, the IPv6 one, then two
  // fragments.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(fragment_of(out[0]).ident, 0);
  // The two packets before it used up start and start + 1. Both fragments share one number, so the
  // counter ends at start + 3.
  EXPECT_EQ(fragment_of(out[2]).ident, std::uint16_t(start + 2));
  EXPECT_EQ(s.iface.next_ipv4_ident(), std::uint16_t(start + 3));
}

TEST(InterfaceEgress, IcmpWithoutASourceAddressIsDiscarded) {
  Stack s;
  // With only an IPv6 address configured, the IPv4 message finds no source, while the IPv6 one
  // gets as far as being parsed.
  s.add_addr("fd00::2", 64);
  IcmpSocket icmp(IcmpPacketBuffer(4, 512), IcmpPacketBuffer(4, 512));
  const Icmpv4Repr echo = Icmpv4Repr::echo_request(1, 1, {});
  Bytes msg(echo.buffer_len());
  echo.emit(msg, kCaps);
  ASSERT_TRUE(icmp.icmp_socket_send(msg, kPeer));
  ASSERT_TRUE(icmp.icmp_socket_send(Bytes{0x42, 0, 0, 0, 0, 0, 0, 0}, ip("fd00::9")));  // no such ICMPv6 type
  const SocketHandle h = s.sockets.add(std::move(icmp));
  // A discard is no emission: each poll's pass discards one message.
  s.poll();
  EXPECT_EQ(s.iface.stats().tx_dropped_no_source, 1u);
  s.poll();
  EXPECT_TRUE(s.drain().empty());
  EXPECT_EQ(s.iface.stats().tx_dropped_no_source, 1u);
  EXPECT_EQ(s.iface.stats().tx_dropped_malformed_icmp, 1u);
  EXPECT_FALSE(s.sockets.get<IcmpSocket>(h).peek_tx());
}

TEST(InterfaceEgress, IcmpMessagesLeaveWithAFreshChecksumAndHopLimit) {
  Stack s;
  s.add_addr("10.0.0.2", 24);
  IcmpSocket icmp(IcmpPacketBuffer(4, 512), IcmpPacketBuffer(4, 512));
  icmp.set_hop_limit(9);
  const Bytes data = pattern(20);
  const Icmpv4Repr echo = Icmpv4Repr::echo_reply(5, 6, data);
  Bytes msg(echo.buffer_len());
  // Egress does not verify this checksum but writes its own, which the last check confirms.
  echo.emit(msg, ChecksumCapabilities::ignored());  // the owner may leave it 0
  ASSERT_TRUE(icmp.icmp_socket_send(msg, kPeer));
  s.sockets.add(std::move(icmp));
  s.poll();
  auto out = s.drain();
  ASSERT_EQ(out.size(), 1u);
  Ipv4Packet v(out[0]);
  EXPECT_EQ(v.hop_limit(), 9);
  EXPECT_EQ(IpAddress(v.src_addr()), kOwn);
  EXPECT_TRUE(Icmpv4Packet(v.payload()).verify_checksum());
}

TEST(InterfaceEgress, ARefusedSocketGoesFirstInTheNextPass) {
  Stack s;
  s.add_addr("10.0.0.2", 24);
  const SocketHandle a = s.add_udp(std::nullopt, 5000), b = s.add_udp(std::nullopt, 5001);
  for (std::size_t i = 0; i + 1 < kQueueDeviceTxLimit; ++i) push_packet(s.device.tx_queue(), Bytes{0x45});
  ASSERT_TRUE(s.udp(a).send_slice(pattern(10), IpEndpoint{kPeer, 9}));
  ASSERT_TRUE(s.udp(a).send_slice(pattern(10), IpEndpoint{kPeer, 9}));
  ASSERT_TRUE(s.udp(b).send_slice(pattern(10), IpEndpoint{kPeer, 9}));
  EXPECT_TRUE(s.poll());
  // Socket a takes the only free slot in the first round. The second round starts at b, which is
  // refused again, so a's second datagram is not even tried.
  EXPECT_EQ(s.iface.next_egress_index(), b.index);  // b met the full queue
  EXPECT_TRUE(s.udp(b).peek_tx());

  s.drain();
  // Again leaves a single slot, so the packet that gets it shows which socket went first.
  for (std::size_t i = 0; i + 1 < kQueueDeviceTxLimit; ++i) push_packet(s.device.tx_queue(), Bytes{0x45});
  s.poll();
  auto out = s.drain();
  EXPECT_EQ(UdpPacket(Ipv4Packet(out.back()).payload()).src_port(), 5001);
  EXPECT_FALSE(s.udp(b).peek_tx());
  EXPECT_TRUE(s.udp(a).peek_tx());
}

// Two stacks back to back: an active open from one to a listener that takes
// any address on the other, and data both ways.
TEST(InterfaceEgress, TcpBetweenTwoStacks) {
  Stack client(1380, 1), server(1380, 2);
  client.add_addr("10.0.0.2", 24);
  server.iface.set_any_ip(true);
  const IpEndpoint remote{ip("203.0.113.80"), 443};
  TcpSocket listener(new_ring_buffer(65536), new_ring_buffer(65536));
  // Listens without a local address, so the connection takes on whichever address the client
  // dialed.
  ASSERT_TRUE(listener.tcp_listen({std::nullopt, 443}));
  const SocketHandle hs = server.sockets.add(std::move(listener));
  TcpSocket active(new_ring_buffer(65536), new_ring_buffer(65536));
  SocketContext cx = client.iface.context();
  ASSERT_TRUE(active.tcp_connect(cx, remote, IpEndpoint{kOwn, 50000}));
  const SocketHandle hc = client.sockets.add(std::move(active));

  // Both amounts exceed the 65,536-byte buffers, so the transfer completes only if
  // acknowledgements keep freeing space.
  const Bytes up = pattern(300'000, 1), down = pattern(200'000, 2);
  Bytes got_up, got_down;
  std::size_t sent_up = 0, sent_down = 0;
  // The bound on rounds turns a stalled transfer into a failed comparison below instead of an
  // endless loop.
  for (int round = 0; round < 20000 && (got_up.size() < up.size() || got_down.size() < down.size()); ++round) {
    auto& c = client.sockets.get<TcpSocket>(hc);
    auto& sv = server.sockets.get<TcpSocket>(hs);
    // send_slice() may take only part of the data, so its returned count decides where the next
    // round continues.
    if (c.may_send() && sent_up < up.size()) sent_up += *c.send_slice(std::span(up).subspan(sent_up));
    if (sv.may_send() && sent_down < down.size()) sent_down += *sv.send_slice(std::span(down).subspan(sent_down));
    std::uint8_t buf[8192];
    while (sv.can_recv()) got_up.insert(got_up.end(), buf, buf + *sv.recv_slice(buf));
    while (c.can_recv()) got_down.insert(got_down.end(), buf, buf + *c.recv_slice(buf));
    client.poll();
    for (Bytes& p : client.drain()) server.inject(std::move(p));
    server.poll();
    for (Bytes& p : server.drain()) client.inject(std::move(p));
    // Jump to the next time either side wants a poll (never backwards).
    const Instant now = client.now;
    // Takes the earlier of the two stacks' wishes, because both share one clock and neither timer
    // may be skipped.
    std::optional<Instant> next = client.iface.poll_at(now, client.sockets);
    if (auto n2 = server.iface.poll_at(now, server.sockets); n2 && (!next || *n2 < *next)) next = n2;
    // Time moves at least 100 microseconds even if a poll is due now, and 1,000 if neither side
    // asks for one. A timer 5,000 ahead is jumped to directly.
    const Instant t = std::max(now + Duration::from_micros(100), next.value_or(now + Duration::from_micros(1000)));
    client.now = server.now = t;
  }
  EXPECT_EQ(got_up, up);
  EXPECT_EQ(got_down, down);
  // The server has no address configured, so its local end must be the address the client
  // connected to.
  EXPECT_EQ(server.sockets.get<TcpSocket>(hs).tuple()->local.addr, remote.addr);
}

}  // namespace
}  // namespace vastrel
