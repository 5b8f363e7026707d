#include "netstack/device/queue_device.h"

#include <gtest/gtest.h>

namespace vastrel {
namespace {

Packet pkt(uint32_t n) { return Packet{uint8_t(0x45), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }
uint32_t id(const Packet& p) { return uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

QueueDevice device() { return QueueDevice(DeviceCapabilities{1380, std::nullopt, {}}); }

TEST(PacketQueue, FifoAcrossWrapAndGrowth) {
  auto q = new_packet_queue();
  EXPECT_EQ(q.capacity(), 128u);
  EXPECT_FALSE(pop_packet(q));
  uint32_t next_in = 0, next_out = 0;
  // Move the head into the middle of the ring, then overfill it so that it
  // grows while wrapped.
  // Every third packet carries the checksum mark, which must stay with it.
  auto marked = [](uint32_t n) { return n % 3 == 0; };
  for (; next_in < 100; ++next_in) q.push(pkt(next_in), marked(next_in));
  for (; next_out < 90; ++next_out) ASSERT_EQ(id(*pop_packet(q)), next_out);
  for (; next_in < 400; ++next_in) q.push(pkt(next_in), marked(next_in));
  EXPECT_EQ(q.size(), 310u);
  EXPECT_GE(q.capacity(), 310u);
  for (; next_out < 400; ++next_out) {
    auto p = q.pop_marked();
    ASSERT_TRUE(p);
    ASSERT_EQ(id(p->packet), next_out);
    ASSERT_EQ(p->checksum_verified, marked(next_out));
  }
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(pop_packet(q));
}

TEST(QueueDevice, BoundedReceivePushKeeps128) {
  auto dev = device();
  for (uint32_t i = 0; i < 128; ++i) ASSERT_TRUE(push_packet_bounded(dev, pkt(i)));
  EXPECT_FALSE(push_packet_bounded(dev, pkt(128)));
  EXPECT_EQ(dev.rx_queue().size(), 128u);
  EXPECT_EQ(id(*dev.rx_queue().front()), 0u);
  // Unbounded pushes from the owner still go in.
  push_packet(dev.rx_queue(), pkt(999));
  EXPECT_EQ(dev.rx_queue().size(), 129u);
}

TEST(QueueDevice, FullTransmitQueueStopsReceiveAndTransmit) {
  auto dev = device();
  push_packet_bounded(dev, pkt(1));
  for (uint32_t i = 0; i < 127; ++i) {
    auto tok = dev.transmit();
    ASSERT_TRUE(tok);
    std::move(*tok).consume(20, [](std::span<uint8_t> b) { b[0] = 0x45; });
  }
  // One slot left: a packet may be taken.
  ASSERT_TRUE(dev.has_tx_slot());
  push_packet(dev.tx_queue(), pkt(2));
  EXPECT_FALSE(dev.has_tx_slot());
  EXPECT_FALSE(dev.receive());
  EXPECT_FALSE(dev.transmit());
  EXPECT_EQ(dev.rx_queue().size(), 1u);
  // Draining one transmitted packet frees the way again.
  ASSERT_TRUE(pop_packet(dev.tx_queue()));
  auto got = dev.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(id(*got), 1u);
}

TEST(QueueDevice, TxTokenBuildsExactZeroFilledPacket) {
  auto dev = device();
  EXPECT_EQ(dev.capabilities().mtu, 1380u);
  EXPECT_FALSE(dev.capabilities().max_burst_size);
  EXPECT_EQ(dev.capabilities().checksum.tcp, ChecksumMode::Both);
  auto tok = dev.transmit();
  ASSERT_TRUE(tok);
  size_t seen = 0;
  std::move(*tok).consume(60, [&](std::span<uint8_t> b) {
    seen = b.size();
    for (uint8_t x : b) ASSERT_EQ(x, 0);
    b[0] = 0x60;
  });
  EXPECT_EQ(seen, 60u);
  auto out = pop_packet(dev.tx_queue());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 60u);
  EXPECT_EQ((*out)[0], 0x60);
}

TEST(QueueDevice, RecycleKeepsOnlyLargeBuffersUpToTheLimit) {
  auto dev = device();
  EXPECT_EQ(dev.take_spare().capacity(), 0u);
  dev.recycle(pkt(1));  // an ordinary packet is freed
  EXPECT_EQ(dev.spare_count(), 0u);
  Packet big(kSpareMinCapacity);
  const uint8_t* where = big.data();
  dev.recycle(std::move(big));
  ASSERT_EQ(dev.spare_count(), 1u);
  Packet again = dev.take_spare();
  EXPECT_EQ(again.data(), where);  // the same allocation comes back
  EXPECT_EQ(dev.spare_count(), 0u);
  for (size_t i = 0; i < kSpareLimit + 5; ++i) dev.recycle(Packet(kSpareMinCapacity));
  EXPECT_EQ(dev.spare_count(), kSpareLimit);
}

}  // namespace
}  // namespace vastrel
