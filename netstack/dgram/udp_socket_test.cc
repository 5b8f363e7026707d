/*
 * Checks the socket alone, with no interface: the tests call accepts and process directly with
 * hand-built headers, and read the send queue through peek_tx and pop_tx. Time is passed in as
 * Instant values, so staleness is tested to the microsecond without waiting.
 */
#include "netstack/dgram/udp_socket.h"

#include <gtest/gtest.h>

#include <vector>

namespace vastrel {
namespace {

const IpAddress kLocal = IpAddress::parse("10.0.0.2");
const IpAddress kRemote = IpAddress::parse("192.168.1.5");

// Both directions get the same limits, `packets` records and `bytes` of payload; the oversized
// send below relies on the 64-byte default.
UdpSocket make_socket(std::size_t packets = 4, std::size_t bytes = 64) {
  return UdpSocket(UdpPacketBuffer(packets, bytes), UdpPacketBuffer(packets, bytes));
}

// `len` counts UDP payload bytes only; the UDP header is added here, so the IP length covers both.
IpRepr ip_to(const IpAddress& dst, std::size_t len = 0) {
  return IpRepr::make(kRemote, dst, IpProtocol::Udp, kUdpHeaderLen + len, 64);
}

TEST(UdpSocket, BindAndSendRefusals) {
  UdpSocket s = make_socket();
  EXPECT_EQ(s.bind({std::nullopt, 0}).error(), UdpBindError::Unaddressable);
  const std::vector<std::uint8_t> data = {1, 2, 3};
  // Unbound: nothing can be sent.
  EXPECT_EQ(s.send_slice(data, IpEndpoint{kRemote, 53}).error(), UdpSendError::Unaddressable);
  ASSERT_TRUE(s.bind({std::nullopt, 5353}));
  // With the socket now bound, the same error can only come from the destination: an unspecified
  // address here, port 0 next.
  EXPECT_EQ(s.send_slice(data, IpEndpoint{IpAddress(), 53}).error(), UdpSendError::Unaddressable);
  EXPECT_EQ(s.send_slice(data, IpEndpoint{kRemote, 0}).error(), UdpSendError::Unaddressable);
  // Refused sends must queue nothing, or the socket would ask to be polled at once.
  EXPECT_EQ(s.socket_poll_at(), PollAt::ingress());
  ASSERT_TRUE(s.send_slice(data, IpEndpoint{kRemote, 53}));
  EXPECT_EQ(s.socket_poll_at(), PollAt::now());
  // A datagram larger than the payload buffer never fits.
  EXPECT_EQ(s.send_slice(std::vector<std::uint8_t>(65), IpEndpoint{kRemote, 53}).error(), UdpSendError::BufferFull);

  auto out = s.peek_tx();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->header.endpoint, (IpEndpoint{kRemote, 53}));
  EXPECT_EQ(std::vector<std::uint8_t>(out->payload.begin(), out->payload.end()), data);
  // peek_tx leaves the datagram queued, so pop_tx is needed before the queue reads as empty.
  s.pop_tx();
  EXPECT_FALSE(s.peek_tx());
  s.unbind();
  EXPECT_FALSE(s.is_open());
}

TEST(UdpSocket, Accepts) {
  struct Case {
    const char* name;
    std::optional<IpAddress> bound;
    IpAddress dst;
    std::uint16_t dst_port;
    bool broadcast;
    bool want;
  };
  const IpAddress other = IpAddress::parse("10.0.0.9");
  const Case cases[] = {
      {"any address, port 53", std::nullopt, IpAddress::parse("203.0.113.9"), 53, false, true},
      {"other port", std::nullopt, kLocal, 54, false, false},
      {"bound address matches", kLocal, kLocal, 53, false, true},
      {"bound address differs", kLocal, other, 53, false, false},
      {"interface broadcast", kLocal, IpAddress::parse("10.0.0.255"), 53, true, true},
      {"multicast", kLocal, IpAddress::parse("224.0.0.251"), 53, false, true},
      {"ipv6 multicast", IpAddress::parse("fd00::2"), IpAddress::parse("ff02::fb"), 53, false, true},
  };
  for (const Case& c : cases) {
    UdpSocket s = make_socket();
    ASSERT_TRUE(s.bind({c.bound, 53}));
    // Keeps source and destination in one family, as an IP header holds addresses of a single
    // version.
    const IpAddress src = c.dst.is_v4() ? kRemote : IpAddress::parse("fd00::9");
    const IpRepr ip = IpRepr::make(src, c.dst, IpProtocol::Udp, 8, 64);
    EXPECT_EQ(s.accepts(ip, UdpRepr{1000, c.dst_port}, c.broadcast), c.want) << c.name;
  }
  UdpSocket unbound = make_socket();
  // Port 0 equals the unbound socket's own port, so only the explicit zero check rejects it.
  EXPECT_FALSE(unbound.accepts(ip_to(kLocal), UdpRepr{1000, 0}, false));

  // With a remote port set only that peer's datagrams are taken.
  UdpSocket one_peer = make_socket();
  ASSERT_TRUE(one_peer.bind({kLocal, 53}));
  one_peer.set_remote_port(1000);
  EXPECT_TRUE(one_peer.accepts(ip_to(kLocal), UdpRepr{1000, 53}, false));
  EXPECT_FALSE(one_peer.accepts(ip_to(kLocal), UdpRepr{1001, 53}, false));
}

TEST(UdpSocket, FullReceiveBufferKeepsWhatItHolds) {
  UdpSocket s = make_socket(2, 64);
  ASSERT_TRUE(s.bind({std::nullopt, 53}));
  for (std::uint8_t i = 0; i < 3; ++i) {
    const std::vector<std::uint8_t> payload(10, i);
    // Three 10-byte payloads would fit in 64 bytes, so the third is refused by the limit of two
    // records.
    const bool taken = s.process(Instant::from_micros(0), ip_to(kLocal, 10), UdpRepr{std::uint16_t(1000 + i), 53}, payload);
    EXPECT_EQ(taken, i < 2);
  }
  for (std::uint8_t i = 0; i < 2; ++i) {
    auto d = s.udp_socket_recv(Instant::from_micros(0));
    ASSERT_TRUE(d);
    // Ports 1000 and 1001 come back in arrival order, which shows that the refused datagram
    // displaced neither.
    EXPECT_EQ(d->header.endpoint, (IpEndpoint{kRemote, std::uint16_t(1000 + i)}));
    EXPECT_EQ(d->header.local_address, kLocal);
    EXPECT_EQ(d->payload[0], i);
  }
  EXPECT_FALSE(s.udp_socket_recv(Instant::from_micros(0)));
}

TEST(UdpSocket, StaleStampedDatagramsAreSkipped) {
  UdpSocket s = make_socket(4, 64);
  ASSERT_TRUE(s.bind({std::nullopt, 53}));
  const std::vector<std::uint8_t> payload = {7};
  // Unstamped datagrams are delivered however late they are read.
  s.process(Instant::from_micros(0), ip_to(kLocal, 1), UdpRepr{1, 53}, payload);
  EXPECT_TRUE(s.udp_socket_recv(Instant::from_micros(10'000'000)));

  // The stamp is taken when a datagram is processed, so this must be on before the next two
  // arrive.
  s.set_stamp_receive_time(true);
  s.process(Instant::from_micros(1'000'000), ip_to(kLocal, 1), UdpRepr{1, 53}, payload);
  s.process(Instant::from_micros(1'000'001), ip_to(kLocal, 1), UdpRepr{2, 53}, payload);
  // The first is exactly 21 ms old at this time, the second 1 us younger.
  auto d = s.udp_socket_recv(Instant::from_micros(1'021'000));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->header.endpoint.port, 2);
  // The previous call discarded the first datagram and did not just pass over it, so nothing is
  // left.
  EXPECT_FALSE(s.udp_socket_recv(Instant::from_micros(1'021'000)));

  // A receive time too far in the future is also stale.
  s.process(Instant::from_micros(2'000'000), ip_to(kLocal, 1), UdpRepr{3, 53}, payload);
  // The reader's clock is 1,978,998 us; adding the 21,001 us skew gives 1,999,999, one short of
  // the stamp.
  EXPECT_FALSE(s.udp_socket_recv(Instant::from_micros(2'000'000 - 21'002)));
}

}  // namespace
}  // namespace vastrel
