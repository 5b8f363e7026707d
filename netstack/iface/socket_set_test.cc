/*
 * Checks slot numbering, reuse of a freed slot, growth and visiting order, and that bad handles or
 * an overfull fixed set stop the program. The UDP sockets are told apart by their port.
 */
#include "netstack/iface/socket_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace vastrel {
namespace {

UdpSocket udp(std::uint16_t port) {
  UdpSocket s(UdpPacketBuffer(1, 16), UdpPacketBuffer(1, 16));
  (void)s.bind({std::nullopt, port});
  return s;
}

TEST(SocketSet, HandlesAreSlotsAndComeBack) {
  SocketSet set(2);
  const SocketHandle a = set.add(udp(1));
  const SocketHandle b = set.add(udp(2));
  // Slots 0 and 1 are taken, so this one lands in slot 2, beyond the initial capacity.
  const SocketHandle c = set.add(TcpSocket(new_ring_buffer(64), new_ring_buffer(64)));  // grows past 2
  EXPECT_EQ(a.index, 0u);
  EXPECT_EQ(c.index, 2u);
  EXPECT_EQ(c.to_string(), "#2");
  EXPECT_EQ(c.debug_string(), "SocketHandle(2)");
  EXPECT_EQ(set.size(), 3u);

  Socket removed = set.remove(b);
  EXPECT_EQ(std::get<UdpSocket>(removed).endpoint().port, 2);
  EXPECT_EQ(set.size(), 2u);
  const SocketHandle d = set.add(IcmpSocket(IcmpPacketBuffer(1, 8), IcmpPacketBuffer(1, 8)));
  // Slots 0 and 2 were still occupied, which left 1 as the lowest gap.
  EXPECT_EQ(d, b);
  EXPECT_TRUE(std::holds_alternative<IcmpSocket>(set.get(d)));
  EXPECT_EQ(set.get<UdpSocket>(a).endpoint().port, 1);

  std::vector<std::size_t> order;
  // Emptying slot 0 shows that the visit skips gaps and still reports true slot indices.
  set.remove(a);
  set.for_each([&](SocketHandle h, Socket&) { order.push_back(h.index); });
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2}));
}

TEST(SocketSetDeathTest, BadHandlesAndFullFixedSet) {
  SocketSet set(4);
  const SocketHandle h = set.add(udp(1));
  set.remove(h);
  // Index 0 is in range but empty, while index 9 below is out of range; both halves of the handle
  // test are covered.
  EXPECT_DEATH(set.get(h), "handle does not refer to a valid socket");
  EXPECT_DEATH(set.remove(SocketHandle{9}), "handle does not refer to a valid socket");

  SocketSet fixed = SocketSet::fixed(1);
  fixed.add(udp(1));
  EXPECT_DEATH(fixed.add(udp(2)), "adding a socket to a full SocketSet");
}

}  // namespace
}  // namespace vastrel
