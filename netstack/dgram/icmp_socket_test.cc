/*
 * Checks the ICMP socket from both sides: binding and sending as its owner, and matching and
 * delivering messages as the stack. QuotedError builds the ICMPv4 errors, whose quoted transport
 * headers are then shortened or given bad length fields to show which ones a port binding refuses.
 * No network is involved; messages go straight to the accept and process calls.
 */
#include "netstack/dgram/icmp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vastrel {
namespace {

const IpAddress kLocal = IpAddress::parse("10.0.0.2");
const IpAddress kRemote = IpAddress::parse("192.168.1.5");
const ChecksumCapabilities kCaps{};

// Both buffers take four messages, which the tests fill to provoke a refusal on the fifth.
IcmpSocket make_socket() { return IcmpSocket(IcmpPacketBuffer(4, 512), IcmpPacketBuffer(4, 512)); }

// An ICMPv4 error quoting the first `quoted` bytes of a datagram from `sport`
// of protocol `proto` (a 20-byte TCP header, or a UDP header of a 100-byte
// datagram).
struct QuotedError {
  std::vector<std::uint8_t> transport;
  Icmpv4Repr repr;
  // Leaving quoted at 0 selects a whole header: 20 bytes for TCP, 8 for UDP.
  QuotedError(IpProtocol proto, std::uint16_t sport, std::size_t quoted = 0)
      : transport(quoted ? quoted : proto == IpProtocol::Tcp ? 20 : 8, 0) {
    std::vector<std::uint8_t> header(20, 0);
    write_u16_be(header.data(), sport);
    // The upper four bits count 32-bit words, so 5 means 20 bytes. The UDP length of 100 exceeds
    // the quote on purpose, as errors may cut the datagram short.
    if (proto == IpProtocol::Tcp)
      header[12] = 0x50;  // data offset 5
    else
      write_u16_be(header.data() + 4, 100);
    // Copies no more than both sides hold: a 4-byte quote gets only the ports, and a 23-byte one
    // ends in three zero bytes.
    std::copy_n(header.begin(), std::min(header.size(), transport.size()), transport.begin());
    // The local address is the source here, because an ICMP error quotes a packet that this side
    // sent.
    Ipv4Repr h{kLocal.v4(), kRemote.v4(), proto, transport.size(), 64};
    repr = Icmpv4Repr::dst_unreachable(Icmpv4DstUnreachable::PortUnreachable, h, transport);
  }
};

TEST(IcmpSocket, BindAndSend) {
  IcmpSocket s = make_socket();
  EXPECT_EQ(s.bind(IcmpEndpoint::unspecified()).error(), IcmpBindError::Unaddressable);
  EXPECT_EQ(s.bind(IcmpEndpoint::udp({std::nullopt, 0})).error(), IcmpBindError::Unaddressable);
  // The two refused binds left the socket unbound, so this one succeeds.
  ASSERT_TRUE(s.bind(IcmpEndpoint::of_ident(7)));
  EXPECT_EQ(s.bind(IcmpEndpoint::of_ident(8)).error(), IcmpBindError::InvalidState);

  const std::vector<std::uint8_t> msg(16, 0xAB);
  EXPECT_EQ(s.icmp_socket_send(msg, IpAddress::parse("0.0.0.0")).error(), IcmpSendError::Unaddressable);
  EXPECT_EQ(s.icmp_socket_send(msg, IpAddress::parse("::")).error(), IcmpSendError::Unaddressable);
  // Refused sends leave the transmit buffer empty, so the socket still waits for ingress only.
  EXPECT_FALSE(s.peek_tx());
  EXPECT_EQ(s.socket_poll_at(), PollAt::ingress());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.icmp_socket_send(msg, kRemote));
  EXPECT_EQ(s.icmp_socket_send(msg, kRemote).error(), IcmpSendError::BufferFull);
  EXPECT_EQ(s.socket_poll_at(), PollAt::now());
  EXPECT_EQ(s.peek_tx()->header, kRemote);
}

TEST(IcmpSocket, AcceptsByBinding) {
  const std::vector<std::uint8_t> data = {1, 2};
  const Icmpv4Repr echo = Icmpv4Repr::echo_request(7, 1, data);
  const Icmpv4Repr other_echo = Icmpv4Repr::echo_request(8, 1, data);
  const QuotedError udp_err(IpProtocol::Udp, 5000), tcp_err(IpProtocol::Tcp, 5000);
  // Four quoted bytes include the matching source port but not the UDP length, so the quote is
  // refused.
  const QuotedError udp_err_other_port(IpProtocol::Udp, 5001), short_quote(IpProtocol::Udp, 5000, 4);

  IcmpSocket ident = make_socket();
  ASSERT_TRUE(ident.bind(IcmpEndpoint::of_ident(7)));
  EXPECT_TRUE(ident.accepts_v4(kLocal, echo));
  EXPECT_FALSE(ident.accepts_v4(kLocal, other_echo));
  EXPECT_FALSE(ident.accepts_v4(kLocal, udp_err.repr));

  IcmpSocket udp_any = make_socket();
  ASSERT_TRUE(udp_any.bind(IcmpEndpoint::udp({std::nullopt, 5000})));
  // Bound without an address, the socket accepts an error sent to any destination.
  EXPECT_TRUE(udp_any.accepts_v4(IpAddress::parse("203.0.113.1"), udp_err.repr));
  EXPECT_FALSE(udp_any.accepts_v4(kLocal, tcp_err.repr));
  EXPECT_FALSE(udp_any.accepts_v4(kLocal, udp_err_other_port.repr));
  EXPECT_FALSE(udp_any.accepts_v4(kLocal, short_quote.repr));
  EXPECT_FALSE(udp_any.accepts_v4(kLocal, echo));

  IcmpSocket tcp_bound = make_socket();
  ASSERT_TRUE(tcp_bound.bind(IcmpEndpoint::tcp({kLocal, 5000})));
  EXPECT_TRUE(tcp_bound.accepts_v4(kLocal, tcp_err.repr));
  EXPECT_FALSE(tcp_bound.accepts_v4(IpAddress::parse("10.0.0.3"), tcp_err.repr));

  // The quoted transport header must parse: ports alone are not enough.
  QuotedError tcp_bad_offset(IpProtocol::Tcp, 5000);
  // Offset 4 means 16 bytes, below the 20-byte minimum of a TCP header.
  tcp_bad_offset.transport[12] = 0x40;
  QuotedError tcp_options_cut(IpProtocol::Tcp, 5000, 23);
  // Offset 6 claims a 24-byte header, one byte more than the 23 quoted.
  tcp_options_cut.transport[12] = 0x60;
  // Both quotes contain the source port yet fall short of the 20-byte header.
  const QuotedError tcp_8(IpProtocol::Tcp, 5000, 8), tcp_19(IpProtocol::Tcp, 5000, 19);
  QuotedError udp_bad_length(IpProtocol::Udp, 5000);
  // A UDP length counts its own 8-byte header, so 7 is impossible.
  write_u16_be(udp_bad_length.transport.data() + 4, 7);
  const struct {
    const char* name;
    const IcmpSocket& socket;
    const Icmpv4Repr& repr;
  } refused[] = {
      {"8 bytes of TCP", tcp_bound, tcp_8.repr},
      {"19 bytes of TCP", tcp_bound, tcp_19.repr},
      {"TCP data offset 4", tcp_bound, tcp_bad_offset.repr},
      {"TCP options cut", tcp_bound, tcp_options_cut.repr},
      {"UDP length 7", udp_any, udp_bad_length.repr},
  };
  for (const auto& c : refused) EXPECT_FALSE(c.socket.accepts_v4(kLocal, c.repr)) << c.name;

  IcmpSocket unbound = make_socket();
  EXPECT_FALSE(unbound.accepts_v4(kLocal, echo));

  Icmpv6Repr echo6;
  echo6.kind = Icmpv6Repr::Kind::EchoReply;
  // An identifier binding looks only at the kind and the identifier, so the other fields keep
  // their defaults.
  echo6.ident = 7;
  EXPECT_TRUE(ident.accepts_v6(IpAddress::parse("fd00::2"), echo6));
  echo6.ident = 9;
  EXPECT_FALSE(ident.accepts_v6(IpAddress::parse("fd00::2"), echo6));
}

TEST(IcmpSocket, ReceivedMessageIsReemittedWithItsSource) {
  IcmpSocket s = make_socket();
  ASSERT_TRUE(s.bind(IcmpEndpoint::of_ident(7)));
  const std::vector<std::uint8_t> data(100, 0x5A);
  const Icmpv4Repr echo = Icmpv4Repr::echo_request(7, 3, data);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.process_v4(Instant::from_micros(0), kRemote, echo, kCaps), i < 4) << i;

  auto got = s.recv(Instant::from_micros(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header, kRemote);
  // The owner receives the whole ICMP message: an 8-byte echo header plus 100 data bytes.
  ASSERT_EQ(got->payload.size(), 108u);
  Icmpv4Packet view(got->payload);
  // The message was written anew by process_v4, so its checksum must hold and parsing it must give
  // back an equal echo.
  EXPECT_TRUE(view.verify_checksum());
  auto parsed = Icmpv4Repr::parse(view, kCaps);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, echo);
}

}  // namespace
}  // namespace vastrel
