#include "core/quvo/recv_buffer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::quvo
