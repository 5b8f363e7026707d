#include "core/quvo/recv_buffer.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/quvo/test_util.h"

namespace qv::quvo {
namespace {

TEST(RecvBuffer, SlicesSurviveLaterWritesAndGrowth) {
  RecvBuffer buf(8);
  const auto first = testing::pattern_bytes(6, 1);
  buf.append(first);
  Bytes head = buf.split_to(4);
  // Forces compaction or reallocation while `head` still shares the block.
  const auto more = testing::pattern_bytes(100, 50);
  buf.append(more);
  EXPECT_EQ(head, first.slice(0, 4));
  ASSERT_EQ(buf.size(), 102u);
  EXPECT_EQ(Bytes::copy_from(buf.span().first(2)), first.slice(4, 6));
  EXPECT_EQ(Bytes::copy_from(buf.span().subspan(2)), more);
}

TEST(RecvBuffer, ReusesItsBlockOnceSlicesAreGone) {
  RecvBuffer buf(64);
  buf.append(testing::pattern_bytes(40));
  { Bytes s = buf.split_to(40); }
  const uint8_t* before = buf.prepare(60).data();
  buf.commit(60);
  EXPECT_EQ(buf.size(), 60u);
  EXPECT_EQ(buf.prepare(4).data(), before + 60);
}

// A block whose slices outlive the buffer's move to a fresh block is kept
// for the next buffer that needs one of its size, with its bytes untouched
// until the last slice is gone.
TEST(RecvBuffer, BlocksGoBackToThePoolWhenTheLastSliceIsGone) {
  constexpr size_t kCap = 12'345;  // a size no other test uses
  const size_t pooled = pooled_block_bytes();
  std::optional<Bytes> held;
  const uint8_t* first_block = nullptr;
  {
    RecvBuffer buf(kCap);
    first_block = buf.data();
    buf.append(testing::pattern_bytes(kCap, 3));
    held = buf.split_to(100);
    buf.append(testing::pattern_bytes(10, 4));  // the rest moves to a fresh block
  }
  EXPECT_EQ(pooled_block_bytes(), pooled + kCap) << "the buffer's own block went back";
  EXPECT_EQ(*held, testing::pattern_bytes(kCap, 3).slice(0, 100));
  held.reset();
  EXPECT_EQ(pooled_block_bytes(), pooled + 2 * kCap) << "and the sliced one once its slice was dropped";
  RecvBuffer again(kCap);
  EXPECT_EQ(pooled_block_bytes(), pooled + kCap);
  RecvBuffer third(kCap);
  EXPECT_EQ(pooled_block_bytes(), pooled);
  EXPECT_TRUE(again.data() == first_block || third.data() == first_block);
}

}  // namespace
}  // namespace qv::quvo
