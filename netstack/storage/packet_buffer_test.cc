#include "netstack/storage/packet_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace vastrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Buffer = PacketBuffer<int>;

bool put(Buffer& b, int header, std::size_t n, std::uint8_t fill) {
  auto area = packet_buffer_enqueue(b, n, header);
  if (!area) return false;
  EXPECT_EQ(area->size(), n);
  std::fill(area->begin(), area->end(), fill);
  return true;
}

Bytes bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// 10-byte payload ring holding 2 bytes at 5..6 (write position 7).
Buffer ten_with_two_held_at_five() {
  Buffer b(4, 10);
  EXPECT_TRUE(put(b, 1, 5, 0x11));
  EXPECT_TRUE(put(b, 2, 2, 0x22));
  EXPECT_EQ(b.dequeue()->header, 1);
  return b;
}

TEST(PacketBuffer, DatagramThatWouldWrapGoesToTheFrontBehindPadding) {
  Buffer b = ten_with_two_held_at_five();
  // 4 bytes do not fit in the 3 up to the end: padding, then the datagram at 0.
  auto area = packet_buffer_enqueue(b, 4, 3);
  ASSERT_TRUE(area.has_value());
  std::fill(area->begin(), area->end(), 0x33);
  EXPECT_EQ(b.payload_len(), 2u + 3u + 4u);

  auto first = b.dequeue();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header, 2);
  EXPECT_EQ(bytes(first->payload), Bytes(2, 0x22));
  auto second = b.dequeue();  // the padding is skipped
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header, 3);
  EXPECT_EQ(bytes(second->payload), Bytes(4, 0x33));
  EXPECT_EQ(second->payload.data(), area->data());  // handed out in place
  EXPECT_FALSE(second->received_at.has_value());
  EXPECT_TRUE(b.is_empty());
  EXPECT_EQ(b.payload_len(), 0u);
  EXPECT_FALSE(b.dequeue());
}

TEST(PacketBuffer, RefusesWithoutChangingAnything) {
  struct Case {
    const char* name;
    std::size_t n;
  };
  // 8 bytes are free, 3 up to the end and 5 at the front.
  for (Case c : {Case{"fits nowhere in one piece", 6}, Case{"more than is free", 9},
                 Case{"more than the capacity", 11}}) {
    SCOPED_TRACE(c.name);
    Buffer b = ten_with_two_held_at_five();
    EXPECT_EQ(packet_buffer_enqueue(b, c.n, 9), std::unexpected(PacketBufferError::Full));
    EXPECT_EQ(b.payload_len(), 2u);
    // Still room for what does fit: 3 at the end, then 5 at the front.
    EXPECT_TRUE(put(b, 4, 3, 0x44));
    EXPECT_TRUE(put(b, 5, 5, 0x55));
    EXPECT_EQ(b.dequeue()->header, 2);
    EXPECT_EQ(b.dequeue()->header, 4);
    EXPECT_EQ(bytes(b.dequeue()->payload), Bytes(5, 0x55));
  }
}

TEST(PacketBuffer, OversizedDatagramIsRefusedEvenWhenEmpty) {
  Buffer b(4, 10);
  EXPECT_FALSE(put(b, 1, 11, 0));
  EXPECT_TRUE(b.is_empty());
  EXPECT_TRUE(put(b, 1, 10, 0xaa));  // exactly the capacity fits
  EXPECT_FALSE(put(b, 2, 1, 0));
  EXPECT_TRUE(put(b, 3, 0, 0));  // no byte free, but an empty datagram needs none
  EXPECT_EQ(bytes(b.dequeue()->payload), Bytes(10, 0xaa));
  auto empty = b.dequeue();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->header, 3);
  EXPECT_TRUE(empty->payload.empty());
}

TEST(PacketBuffer, FullAndEmptyEdges) {
  Buffer b(2, 100);
  EXPECT_TRUE(b.is_empty());
  EXPECT_FALSE(b.is_full());
  EXPECT_EQ(b.packet_capacity(), 2u);
  EXPECT_EQ(b.payload_capacity(), 100u);
  EXPECT_FALSE(b.peek());

  EXPECT_TRUE(put(b, 1, 0, 0));  // an empty datagram still takes a record
  EXPECT_TRUE(put(b, 2, 7, 0x77));
  EXPECT_TRUE(b.is_full());
  EXPECT_FALSE(put(b, 3, 1, 0));  // no record left, plenty of bytes

  auto peeked = b.peek();
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->header, 1);
  EXPECT_TRUE(peeked->payload.empty());
  EXPECT_EQ(b.dequeue()->header, 1);
  EXPECT_EQ(b.peek()->header, 2);
  EXPECT_EQ(bytes(b.dequeue()->payload), Bytes(7, 0x77));
  EXPECT_TRUE(b.is_empty());
  EXPECT_FALSE(b.dequeue());
}

TEST(PacketBuffer, EmptyPayloadRingStartsOverAtZero) {
  Buffer b(4, 10);
  EXPECT_TRUE(put(b, 1, 7, 1));
  EXPECT_EQ(b.dequeue()->header, 1);
  // Only 3 bytes remain up to the end, but the empty ring starts again at 0.
  EXPECT_TRUE(put(b, 2, 10, 2));
  EXPECT_EQ(bytes(b.dequeue()->payload), Bytes(10, 2));
}

TEST(PacketBuffer, PaddingNeedsASecondRecord) {
  // One record free: the padding would take it and strand the datagram.
  Buffer b(3, 10);
  EXPECT_TRUE(put(b, 1, 5, 1));
  EXPECT_TRUE(put(b, 2, 2, 2));
  EXPECT_EQ(b.dequeue()->header, 1);
  EXPECT_TRUE(put(b, 3, 1, 3));  // payload 5..7, two records in use, one free
  EXPECT_FALSE(put(b, 4, 4, 4));  // needs padding: refused, nothing changed
  EXPECT_EQ(b.payload_len(), 3u);
  EXPECT_TRUE(put(b, 5, 2, 5));  // fits at the end without padding
  EXPECT_EQ(b.dequeue()->header, 2);
  EXPECT_EQ(b.dequeue()->header, 3);
  EXPECT_EQ(bytes(b.dequeue()->payload), Bytes(2, 5));
  EXPECT_FALSE(b.dequeue());
}

// Random traffic against a FIFO model: every datagram comes out whole and in
// order, and a datagram is never refused by a buffer that has room for it at
// the front of an empty payload ring.
TEST(PacketBuffer, RandomTrafficKeepsDatagramsWholeAndInOrder) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
    const std::size_t packets = 1 + below(6), payload = below(64);
    Buffer b(packets, payload);
    std::deque<std::pair<int, Bytes>> model;
    int next = 0;
    for (int step = 0; step < 500; ++step) {
      if (below(1) == 0) {
        const std::size_t n = below(payload / 2 + 2);
        Bytes data(n);
        for (auto& x : data) x = static_cast<std::uint8_t>(rng());
        auto area = packet_buffer_enqueue(b, n, ++next);
        if (area) {
          ASSERT_EQ(area->size(), n);
          std::copy(data.begin(), data.end(), area->begin());
          model.emplace_back(next, data);
        } else {
          if (model.empty()) {
            EXPECT_GT(n, payload) << "refused on an empty buffer";
          }
        }
      } else {
        auto got = b.dequeue();
        ASSERT_EQ(got.has_value(), !model.empty());
        if (got) {
          EXPECT_EQ(got->header, model.front().first);
          EXPECT_EQ(bytes(got->payload), model.front().second);
          model.pop_front();
        }
      }
      ASSERT_EQ(b.is_empty(), model.empty());
      std::size_t held = 0;
      for (auto& [h, d] : model) held += d.size();
      ASSERT_LE(held, b.payload_len());  // plus any padding
    }
  }
}

}  // namespace
}  // namespace vastrel
