#include "netstack/storage/assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "netstack/storage/ring_buffer.h"

namespace vastrel {
namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

Ranges ranges_of(const Assembler& a, std::size_t origin = 0) {
  Ranges out;
  for (auto r : a.ranges(origin)) out.push_back(r);
  return out;
}

// Builds an assembler from (offset, size) adds that must all succeed.
Assembler with(std::initializer_list<std::pair<std::size_t, std::size_t>> adds) {
  Assembler a = new_assembler();
  for (auto [offset, size] : adds) EXPECT_TRUE(a.add(offset, size).has_value());
  return a;
}

TEST(Assembler, EmptyAndZeroSizedAdds) {
  Assembler a = new_assembler();
  EXPECT_TRUE(a.is_empty());
  EXPECT_EQ(a.to_string(), "[ ]");
  EXPECT_TRUE(a.add(0, 0).has_value());
  EXPECT_TRUE(a.add(7, 0).has_value());
  EXPECT_EQ(a, new_assembler());
  EXPECT_EQ(a.remove_front(), 0u);
  EXPECT_EQ(a.end_offset(), 0u);
}

TEST(Assembler, HoleThenFillDeliversEverything) {
  Assembler a = new_assembler();
  ASSERT_TRUE(a.add(10, 5).has_value());
  EXPECT_EQ(a.contig(0), (Contig{10, 5}));
  EXPECT_EQ(a.to_string(), "[ (10) 5 ]");
  EXPECT_FALSE(a.is_empty());
  EXPECT_EQ(a.end_offset(), 15u);
  EXPECT_EQ(a.remove_front(), 0u);  // the hole is still there
  EXPECT_EQ(a.add_then_remove_front(0, 10), 15u);
  EXPECT_TRUE(a.is_empty());
}

// Each row: ranges already recorded, one add, the ranges (start, end) after it.
TEST(Assembler, AddMergesAndSplits) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<std::size_t, std::size_t>> before;
    std::size_t offset, size;
    Ranges after;
    const char* text;
  };
  const Case cases[] = {
      {"inside a hole, touching nothing", {{10, 5}}, 3, 2, {{3, 5}, {10, 15}}, "[ (3) 2 (5) 5 ]"},
      {"ends where the range starts", {{10, 5}}, 6, 4, {{6, 15}}, "[ (6) 9 ]"},
      {"overlaps the range's start", {{10, 5}}, 8, 4, {{8, 15}}, "[ (8) 7 ]"},
      {"extends the range's end", {{10, 5}}, 15, 3, {{10, 18}}, "[ (10) 8 ]"},
      {"already held", {{10, 5}}, 11, 2, {{10, 15}}, "[ (10) 5 ]"},
      {"beyond the last range", {{10, 5}}, 20, 1, {{10, 15}, {20, 21}}, "[ (10) 5 (5) 1 ]"},
      {"bridges two ranges", {{2, 2}, {8, 2}}, 3, 6, {{2, 10}}, "[ (2) 8 ]"},
      {"exactly fills the gap between two", {{2, 2}, {8, 2}}, 4, 4, {{2, 10}}, "[ (2) 8 ]"},
      {"covers three ranges and more",
       {{2, 1}, {5, 1}, {8, 1}, {20, 1}},
       1,
       12,
       {{1, 13}, {20, 21}},
       "[ (1) 12 (7) 1 ]"},
      {"from the origin", {{4, 2}}, 0, 5, {{0, 6}}, "[ 6 ]"},
      {"shrinks the next hole", {{2, 2}, {10, 2}}, 4, 3, {{2, 7}, {10, 12}}, "[ (2) 5 (3) 2 ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembler a = with(c.before);
    ASSERT_TRUE(a.add(c.offset, c.size).has_value());
    EXPECT_EQ(ranges_of(a), c.after);
    EXPECT_EQ(a.to_string(), c.text);
  }
}

TEST(Assembler, FifthRangeIsRefusedButTheNextExpectedSegmentIsNot) {
  const Assembler four = with({{2, 1}, {4, 1}, {6, 1}, {8, 1}});
  EXPECT_EQ(four.to_string(), "[ (2) 1 (1) 1 (1) 1 (1) 1 ]");

  Assembler a = four;
  EXPECT_EQ(a.add(10, 1), std::unexpected(AssemblerError::TooManyHoles));  // beyond the last
  EXPECT_EQ(a.add(0, 1), std::unexpected(AssemblerError::TooManyHoles));   // inside the first hole
  EXPECT_EQ(a.add_then_remove_front(10, 1), std::unexpected(AssemblerError::TooManyHoles));
  EXPECT_EQ(a, four);  // unchanged by the failures

  // Adjacent additions need no new range.
  EXPECT_TRUE(a.add(9, 1).has_value());
  EXPECT_EQ(ranges_of(a).back(), (std::pair<std::size_t, std::size_t>{8, 10}));

  // In-order data shorter than the first hole is taken: the origin moves on.
  a = four;
  EXPECT_EQ(a.add_then_remove_front(0, 1), 1u);
  EXPECT_EQ(ranges_of(a, 1), (Ranges{{2, 3}, {4, 5}, {6, 7}, {8, 9}}));
  EXPECT_EQ(a.add_then_remove_front(0, 1), 2u);  // fills the rest of the hole and the range
  EXPECT_EQ(ranges_of(a, 3), (Ranges{{4, 5}, {6, 7}, {8, 9}}));
}

TEST(Assembler, RangesFollowTheOrigin) {
  const Assembler a = with({{3, 2}, {9, 1}});
  EXPECT_EQ(ranges_of(a, 1000), (Ranges{{1003, 1005}, {1009, 1010}}));
  EXPECT_EQ(a.end_offset(), 10u);
}

// Reference: one flag per byte from the origin. A byte count of runs above four
// is exactly when the assembler must refuse.
struct Model {
  std::vector<bool> have;

  std::size_t runs_after(std::size_t offset, std::size_t size) const {
    std::vector<bool> h = have;
    if (h.size() < offset + size) h.resize(offset + size);
    std::fill(h.begin() + offset, h.begin() + offset + size, true);
    std::size_t runs = 0;
    for (std::size_t i = 0; i < h.size(); ++i) runs += h[i] && (i == 0 || !h[i - 1]);
    return runs;
  }
  void add(std::size_t offset, std::size_t size) {
    if (have.size() < offset + size) have.resize(offset + size);
    std::fill(have.begin() + offset, have.begin() + offset + size, true);
  }
  std::size_t remove_front() {
    std::size_t n = 0;
    while (n < have.size() && have[n]) ++n;
    have.erase(have.begin(), have.begin() + n);
    return n;
  }
  Ranges ranges() const {
    Ranges out;
    for (std::size_t i = 0; i < have.size(); ++i) {
      if (!have[i]) continue;
      std::size_t j = i;
      while (j < have.size() && have[j]) ++j;
      out.push_back({i, j});
      i = j;
    }
    return out;
  }
};

TEST(Assembler, RandomAddsMatchModel) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
    Assembler a;
    Model m;
    for (int step = 0; step < 200; ++step) {
      const std::size_t offset = below(3) == 0 ? 0 : below(60);
      const std::size_t size = below(12);
      const Assembler before = a;
      switch (below(2)) {
        case 0: {
          const bool fits = size == 0 || m.runs_after(offset, size) <= 4;
          auto r = a.add(offset, size);
          ASSERT_EQ(r.has_value(), fits) << offset << "+" << size << " on " << before.to_string();
          if (fits) m.add(offset, size);
          break;
        }
        case 1: {
          const auto first = m.ranges();
          const std::size_t first_hole = first.empty() ? 0 : first[0].first;
          const bool fits = size == 0 || (offset == 0 && size < first_hole) ||
                            m.runs_after(offset, size) <= 4;
          auto r = a.add_then_remove_front(offset, size);
          ASSERT_EQ(r.has_value(), fits) << offset << "+" << size << " on " << before.to_string();
          if (fits) {
            m.add(offset, size);
            EXPECT_EQ(*r, m.remove_front());
          }
          break;
        }
        case 2:
          EXPECT_EQ(a.remove_front(), m.remove_front());
          break;
      }
      ASSERT_EQ(ranges_of(a), m.ranges()) << "after " << offset << "+" << size << " on "
                                          << before.to_string();
      ASSERT_EQ(a.is_empty(), m.ranges().empty());
    }
  }
}

// The receive path of a TCP socket: segments arrive out of order, overlapping
// and repeated; the assembler tracks them, the ring holds them, a reader drains
// the ring and the ring is resized now and then, carrying the out-of-order
// bytes. The bytes read must be the stream sent.
TEST(Assembler, ReceivePathWithRingDeliversTheStream) {
  for (std::uint32_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
    std::vector<std::uint8_t> stream(3000);
    for (auto& b : stream) b = static_cast<std::uint8_t>(rng());

    auto rx = new_ring_buffer(64);
    Assembler assembler;
    std::size_t consumed = 0;  // bytes read out by the application
    std::vector<std::uint8_t> received;
    for (int step = 0; step < 100000 && received.size() < stream.size(); ++step) {
      const std::size_t next_expected = consumed + rx.len();
      switch (below(5)) {
        case 0:
        case 1:
        case 2: {  // a segment near the next expected byte, trimmed to the window
          const std::size_t start =
              std::min(stream.size(), below(2) == 0 ? next_expected : next_expected + below(40));
          const std::size_t offset = start - next_expected;
          if (offset >= rx.window()) break;
          const std::size_t size =
              std::min({below(20), rx.window() - offset, stream.size() - start});
          auto r = assembler.add_then_remove_front(offset, size);
          if (!r) break;  // dropped; a retransmission brings it again
          std::span<const std::uint8_t> payload(stream.data() + start, size);
          ASSERT_EQ(rx.write_unallocated(offset, payload), size);
          ASSERT_EQ(rx.enqueue_unallocated(*r), *r);
          break;
        }
        case 3: {  // the application reads
          std::vector<std::uint8_t> out(below(30));
          const std::size_t n = rx.dequeue_slice(out);
          received.insert(received.end(), out.begin(), out.begin() + n);
          consumed += n;
          break;
        }
        case 4: {  // resize, keeping what the assembler holds
          ring_buffer_resize(rx, 16 + below(100), assembler.end_offset());
          break;
        }
      }
      ASSERT_LE(assembler.end_offset(), rx.window());
    }
    ASSERT_EQ(received.size(), stream.size());
    EXPECT_EQ(received, stream);
  }
}

}  // namespace
}  // namespace vastrel
