/*
 * Fixes the index arithmetic of the ring buffer by placing a ring at a chosen read position and
 * fill level, then checking the counts returned and the order of the bytes that come out. ring_at
 * builds the starting state, seq supplies counting bytes so that a misplaced byte shows as a wrong
 * value, and drain empties the ring for comparison. The final test applies random operations to a
 * ring and to a simple model side by side, and compares the two after each step.
 */
#include "netstack/storage/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <vector>

namespace vastrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Values count up from `first` and wrap modulo 256 through the cast: seq(3, 40) is 40, 41, 42, and
// seq(0) is empty.
Bytes seq(std::size_t n, std::uint8_t first = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Moves the read position to `read_at` with `held` elements held (held bytes
// are first + 0, first + 1, ...).
RingBuffer<std::uint8_t> ring_at(std::size_t capacity, std::size_t read_at, std::size_t held,
                                 std::uint8_t first = 1) {
  auto ring = new_ring_buffer(capacity);
  // Queueing and dropping `read_at` zero bytes moves the read position and leaves zeros behind.
  // `read_at` must not exceed the capacity, or the enqueue falls short and the position check
  // below fails.
  ring.enqueue_slice(Bytes(read_at));
  ring.dequeue_allocated(read_at);
  // Written as out-of-order data so that the empty ring keeps its read position.
  EXPECT_EQ(ring.write_unallocated(0, seq(held, first)), held);
  // The write above only placed the bytes in free room; this call is what makes them count as
  // held.
  EXPECT_EQ(ring.enqueue_unallocated(held), held);
  // The modulo maps read_at == capacity to index 0 and makes a nonzero capacity a precondition of
  // this helper.
  EXPECT_EQ(ring.read_at(), read_at % capacity);
  return ring;
}

Bytes drain(RingBuffer<std::uint8_t>& ring) {
  // Sized before the dequeue, because len() shrinks with it. One dequeue_slice call must hand over
  // everything, even when the held bytes wrap.
  Bytes out(ring.len());
  EXPECT_EQ(ring.dequeue_slice(out), out.size());
  return out;
}

TEST(RingBuffer, NewIsZeroFilledAndEmpty) {
  auto ring = new_ring_buffer(5);
  EXPECT_EQ(ring.capacity(), 5u);
  EXPECT_TRUE(ring.is_empty());
  EXPECT_FALSE(ring.is_full());
  EXPECT_EQ(ring.window(), 5u);
  // Marks all five slots as held without writing them, so the drain below shows what the storage
  // was created with.
  EXPECT_EQ(ring.enqueue_unallocated(5), 5u);
  EXPECT_EQ(drain(ring), Bytes(5, 0));
}

TEST(RingBuffer, ContiguousWindowAndEnqueueManyStopAtStorageEnd) {
  // Capacity 4 holding 3 with read_at 2: the write position is 1, one free slot.
  auto ring = ring_at(4, 2, 3);
  EXPECT_EQ(ring.write_position(), 1u);
  EXPECT_EQ(ring.window(), 1u);
  EXPECT_EQ(ring.contiguous_window(), 1u);
  // Three slots are asked for but one is free, so the span is short. The slot counts as held once
  // the call returns, and the caller fills it afterwards.
  auto slots = ring.enqueue_many(3);
  ASSERT_EQ(slots.size(), 1u);
  slots[0] = 9;
  EXPECT_TRUE(ring.is_full());
  EXPECT_EQ(ring.enqueue_many(1).size(), 0u);
  EXPECT_EQ(ring.enqueue_one(), nullptr);
  EXPECT_EQ(drain(ring), (Bytes{1, 2, 3, 9}));
}

TEST(RingBuffer, EnqueueManyOnEmptyRingRestartsAtZero) {
  auto ring = ring_at(8, 5, 0);
  EXPECT_EQ(ring.contiguous_window(), 3u);  // before: only up to the end
  // With the ring empty at read position 5, a contiguous run would be indices 5 to 7. Moving the
  // read position to 0 first makes all 8 slots one run.
  auto slots = ring.enqueue_many(8);
  EXPECT_EQ(slots.size(), 8u);
  EXPECT_EQ(ring.read_at(), 0u);
  EXPECT_TRUE(ring.is_full());
}

TEST(RingBuffer, DequeueContiguousStopsAtStorageEnd) {
  auto ring = ring_at(6, 4, 5);  // held at 4,5,0,1,2
  // The request for 10 is cut at the end of storage, giving indices 4 and 5. The read position
  // then wraps to 0, so a second call is needed for the other three.
  auto first = ring.dequeue_contiguous(10);
  EXPECT_EQ(Bytes(first.begin(), first.end()), (Bytes{1, 2}));
  EXPECT_EQ(ring.read_at(), 0u);
  auto second = ring.dequeue_contiguous(10);
  EXPECT_EQ(Bytes(second.begin(), second.end()), (Bytes{3, 4, 5}));
  EXPECT_TRUE(ring.is_empty());
  EXPECT_EQ(ring.dequeue_contiguous(1).size(), 0u);
}

TEST(RingBuffer, OneAtATimeWraps) {
  auto ring = new_ring_buffer<int>(3);
  // Two elements per round on three slots make the pair start at index 0, then 2, then 1, so some
  // pairs are split across the end of storage.
  for (int round = 0; round < 5; ++round) {
    *ring.enqueue_one() = round;
    *ring.enqueue_one() = round + 100;
    EXPECT_EQ(*ring.dequeue_one(), round);
    EXPECT_EQ(*ring.dequeue_one(), round + 100);
  }
  EXPECT_EQ(ring.dequeue_one(), nullptr);
}

TEST(RingBuffer, SlicesCopyInTwoPiecesAcrossTheEnd) {
  auto ring = ring_at(8, 6, 1);  // one held at index 6
  // Of the bytes 2 to 11 only 2 to 8 are taken; the return value is how a caller learns of the
  // short write.
  EXPECT_EQ(ring.enqueue_slice(seq(10, 2)), 7u);  // 7 free: 1 up to the end, 6 from 0
  EXPECT_TRUE(ring.is_full());
  Bytes out(3);
  // The read wraps as well, taking indices 6, 7 and 0.
  EXPECT_EQ(ring.dequeue_slice(out), 3u);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  EXPECT_EQ(drain(ring), (Bytes{4, 5, 6, 7, 8}));
}

TEST(RingBuffer, UnallocatedWritesLandPastTheHeldBytes) {
  auto ring = ring_at(8, 5, 2);  // held at 5,6; write position 7; 6 free
  // The window is 8 - 2 = 6, so from offset 2 there is room for 6 - 2 = 4 of the ten bytes: 20 to
  // 23.
  EXPECT_EQ(ring.write_unallocated(2, seq(10, 20)), 4u);  // offsets 2..5 = indices 1..4
  EXPECT_EQ(ring.write_unallocated(6, seq(1)), 0u);       // offset >= window
  // Writing ahead leaves the length alone, whatever the offset.
  EXPECT_EQ(ring.len(), 2u);
  EXPECT_EQ(ring.write_unallocated(0, seq(2, 10)), 2u);   // indices 7, 0
  // The request is capped at the window of 6, which takes in the two bytes at offsets 0 and 1 and
  // the four written ahead earlier.
  EXPECT_EQ(ring.enqueue_unallocated(100), 6u);
  EXPECT_TRUE(ring.is_full());

  auto piece = ring.read_allocated(1, 100);  // index 6 to the end of storage
  EXPECT_EQ(Bytes(piece.begin(), piece.end()), (Bytes{2, 10}));
  // Offset 3 is index (5 + 3) mod 8 = 0, past the wrap, so this piece is contiguous. Peeking does
  // not consume, as the unchanged length below confirms.
  piece = ring.read_allocated(3, 2);
  EXPECT_EQ(Bytes(piece.begin(), piece.end()), (Bytes{11, 20}));
  EXPECT_EQ(ring.read_allocated(8, 1).size(), 0u);
  EXPECT_EQ(ring.len(), 8u);

  EXPECT_EQ(ring.dequeue_allocated(3), 3u);
  EXPECT_EQ(ring.read_at(), 0u);
  EXPECT_EQ(drain(ring), (Bytes{11, 20, 21, 22, 23}));
  EXPECT_EQ(ring.dequeue_allocated(1), 0u);
}

TEST(RingBuffer, ResizeUnwrapsAndNeverDropsHeldBytes) {
  struct Case {
    std::size_t capacity, read_at, held, requested, expected_capacity;
  };
  // Expected capacity is the larger of the requested size and the held length: holding 5 and
  // asking for 2 gives 5.
  const Case cases[] = {
      {8, 6, 5, 16, 16},  // grow a wrapped ring
      {8, 6, 5, 2, 5},    // shrink below the held length keeps exactly the held bytes
      {8, 6, 5, 5, 5},
      {8, 3, 0, 0, 0},    // empty to nothing
      {4, 1, 3, 4, 4},    // same capacity: untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.read_at << "/" << c.held << " -> "
                                    << c.requested);
    auto ring = ring_at(c.capacity, c.read_at, c.held);
    const std::size_t read_at_before = ring.read_at();
    ring_buffer_resize(ring, c.requested);
    EXPECT_EQ(ring.capacity(), c.expected_capacity);
    // A change of capacity moves the held bytes to the start of storage, so the read position
    // becomes 0. An unchanged capacity keeps the old position.
    EXPECT_EQ(ring.read_at(), c.expected_capacity == c.capacity ? read_at_before : 0u);
    EXPECT_EQ(ring.len(), c.held);
    // The held bytes come first, in order; the rest of the storage is zero.
    ring.enqueue_unallocated(ring.window());
    Bytes expected = seq(c.held);
    // Pads with zeros up to the new capacity. In the untouched case the spare slot is zero because
    // ring_at passed zeros through it.
    expected.resize(c.expected_capacity, 0);
    EXPECT_EQ(drain(ring), expected);
  }
}

TEST(RingBuffer, ResizeCarriesOutOfOrderBytesWhenAsked) {
  auto ring = ring_at(8, 6, 2);  // held at 6,7
  ring.write_unallocated(3, seq(2, 50));  // free offsets 3,4 = indices 3,4
  // The carry counts from the write position, so 5 covers the unwritten gap at offsets 0 to 2 as
  // well as the two bytes at 3 and 4. The capacity becomes max(4, 2 + 5) = 7.
  ring_buffer_resize(ring, 4, /*carry=*/5);
  EXPECT_EQ(ring.capacity(), 7u);  // held 2 + carried 5
  EXPECT_EQ(ring.len(), 2u);
  // Filling the gap after the resize joins it to the carried bytes, which must still sit at
  // offsets 3 and 4.
  ring.write_unallocated(0, seq(3, 40));
  ring.enqueue_unallocated(5);
  EXPECT_EQ(drain(ring), (Bytes{1, 2, 40, 41, 42, 50, 51}));

  // Carry is bounded by the free room.
  auto full = ring_at(4, 2, 4);
  // A full ring has no free room, so the carry of 10 counts as 0 and the capacity is max(1, 4) =
  // 4.
  ring_buffer_resize(full, 1, 10);
  EXPECT_EQ(full.capacity(), 4u);
}

TEST(RingBuffer, ZeroCapacityRing) {
  auto ring = new_ring_buffer(0);
  // With no slots the ring is empty and full at once, so neither state can be taken as the
  // opposite of the other.
  EXPECT_TRUE(ring.is_empty());
  EXPECT_TRUE(ring.is_full());
  EXPECT_EQ(ring.enqueue_slice(seq(3)), 0u);
  EXPECT_EQ(ring.enqueue_many(3).size(), 0u);
  EXPECT_EQ(ring.dequeue_contiguous(3).size(), 0u);
  EXPECT_EQ(ring.write_unallocated(0, seq(3)), 0u);
  EXPECT_EQ(ring.dequeue_allocated(3), 0u);
  EXPECT_EQ(ring.read_allocated(0, 3).size(), 0u);
  EXPECT_EQ(ring.enqueue_one(), nullptr);
  EXPECT_EQ(ring.dequeue_one(), nullptr);
  // The calls above answer with zero, an empty span or null, but an index into no storage has no
  // valid value, so this one must abort.
  EXPECT_DEATH((void)ring.ring_index(0), "");
}

// Random operations against a model: a deque of the held bytes plus the bytes
// written ahead into the free room (offset from the write position -> byte).
TEST(RingBuffer, RandomOperationsMatchModel) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // The upper bound is included: below(1) is 0 or 1, and the first capacity is therefore 1 to
    // 32.
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
    auto ring = new_ring_buffer(1 + below(31));
    std::deque<std::uint8_t> held;
    std::map<std::size_t, std::uint8_t> ahead;
    std::uint8_t next = 0;
    auto fresh = [&](std::size_t n) {
      Bytes b(n);
      for (auto& x : b) x = ++next;
      return b;
    };
    // Written-ahead bytes move with the write position.
    auto advance_ahead = [&](std::size_t k) {
      // Keys are offsets from the write position, so when it moves by k = 2 the entry at offset 5
      // becomes offset 3. Entries under k are dropped, since those slots are now held.
      std::map<std::size_t, std::uint8_t> moved;
      for (auto [off, byte] : ahead)
        if (off >= k) moved[off - k] = byte;
      ahead = std::move(moved);
    };

    for (int step = 0; step < 400; ++step) {
      // Taken before the operation. A resize makes it stale, so the checks after the switch ask
      // the ring again.
      const std::size_t cap = ring.capacity();
      switch (below(7)) {
        case 0: {  // enqueue slice
          // An empty ring restarts at 0, so bytes written ahead are no longer tracked.
          if (ring.is_empty()) ahead.clear();
          // Up to two bytes more than the capacity, so that short writes are exercised too.
          Bytes data = fresh(below(cap + 2));
          const std::size_t n = ring.enqueue_slice(data);
          EXPECT_EQ(n, std::min(data.size(), cap - held.size()));
          held.insert(held.end(), data.begin(), data.begin() + n);
          advance_ahead(n);
          break;
        }
        case 1: {  // dequeue slice
          Bytes out(below(cap + 2));
          const std::size_t n = ring.dequeue_slice(out);
          // ASSERT stops here on a mismatch, because the loop below pops n bytes from the model
          // and must not run past its end.
          ASSERT_EQ(n, std::min(out.size(), held.size()));
          for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(out[i], held.front());
            held.pop_front();
          }
          break;
        }
        case 2: {  // dequeue contiguous
          auto piece = ring.dequeue_contiguous(below(cap + 2));
          // The model does not track where storage wraps, so the length has only an upper bound;
          // the contents are still compared in full.
          EXPECT_LE(piece.size(), held.size());
          for (auto byte : piece) {
            EXPECT_EQ(byte, held.front());
            held.pop_front();
          }
          break;
        }
        case 3: {  // write ahead, sometimes at the write position, then mark held
          const std::size_t offset = below(cap);
          Bytes data = fresh(below(cap));
          const std::size_t n = ring.write_unallocated(offset, data);
          const std::size_t room = cap - held.size();
          // With capacity 8, 5 held and offset 1, the room is 3 and at most 2 bytes fit. An offset
          // at or past the room takes nothing.
          EXPECT_EQ(n, offset >= room ? 0 : std::min(data.size(), room - offset));
          for (std::size_t i = 0; i < n; ++i) ahead[offset + i] = data[i];
          // Counts the known bytes directly after the held ones. With offsets 0, 1 and 3 written
          // the run is 2; marking more would make a byte held whose value the model does not know.
          std::size_t run = 0;
          while (ahead.contains(run)) ++run;
          const std::size_t k = ring.enqueue_unallocated(below(run));
          for (std::size_t i = 0; i < k; ++i) held.push_back(ahead[i]);
          advance_ahead(k);
          break;
        }
        case 4: {  // peek then drop
          // The offset may equal the held length, where the only acceptable piece is an empty one.
          const std::size_t offset = below(held.size());
          auto piece = ring.read_allocated(offset, below(cap));
          EXPECT_LE(offset + piece.size(), held.size());
          for (std::size_t i = 0; i < piece.size(); ++i) EXPECT_EQ(piece[i], held[offset + i]);
          const std::size_t asked = below(cap);
          const std::size_t k = ring.dequeue_allocated(asked);
          EXPECT_EQ(k, std::min(asked, held.size()));
          held.erase(held.begin(), held.begin() + k);
          break;
        }
        case 5: {  // resize, carrying the bytes written ahead up to the first unknown one
          std::size_t carry = 0;
          while (ahead.contains(carry)) ++carry;
          const std::size_t requested = below(40);
          ring_buffer_resize(ring, requested, carry);
          EXPECT_EQ(ring.capacity(), std::max(requested, held.size() + carry));
          // Bytes beyond the first gap were not asked to be carried, so the model forgets them and
          // expects nothing of those slots.
          std::erase_if(ahead, [&](const auto& kv) { return kv.first >= carry; });
          break;
        }
        case 6: {  // one-element operations
          if (below(1) == 0) {
            if (ring.is_empty()) {
              EXPECT_EQ(ring.dequeue_one(), nullptr);
            } else {
              EXPECT_EQ(*ring.dequeue_one(), held.front());
              held.pop_front();
            }
          } else if (auto* slot = ring.enqueue_one()) {
            *slot = ++next;
            held.push_back(next);
            // The new element took the slot at offset 0, replacing any byte written ahead there.
            advance_ahead(1);
          } else {
            // A null slot is acceptable only when the ring is full.
            EXPECT_EQ(held.size(), cap);
          }
          break;
        }
      }
      ASSERT_EQ(ring.len(), held.size());
      ASSERT_EQ(ring.window(), ring.capacity() - held.size());
      ASSERT_LE(ring.contiguous_window(), ring.window());
      // A resize can leave a ring of capacity 0, which has no valid index; otherwise the read
      // position must stay inside the storage.
      ASSERT_TRUE(ring.capacity() == 0 || ring.read_at() < ring.capacity());
    }
    std::vector<std::uint8_t> rest(held.begin(), held.end());
    EXPECT_EQ(drain(ring), rest);
  }
}

}  // namespace
}  // namespace vastrel
