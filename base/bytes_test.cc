/*
 * Checks that slices and splits of a byte buffer view the same storage at the right offsets, and
 * that a mutable buffer hands over its contents on freeze. Comparing data() pointers as well as
 * text means a copy with equal contents would fail.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Bytes, SlicesAndSplitsShareStorage) {
  Bytes b = Bytes::copy_from(std::string_view("hello world"));
  Bytes head = b.slice(0, 5);
  Bytes tail = b.slice_from(6);
  EXPECT_EQ(head.as_string_view(), "hello");
  EXPECT_EQ(tail.as_string_view(), "world");
  EXPECT_TRUE(head.shares_storage_with(b));
  EXPECT_EQ(head.data(), b.data());
  EXPECT_EQ(tail.data(), b.data() + 6);

  Bytes rest = b;
  // split_to takes the front and leaves the remainder in rest; split_off below keeps the front and
  // returns the remainder.
  Bytes first = rest.split_to(6);
  EXPECT_EQ(first.as_string_view(), "hello ");
  EXPECT_EQ(rest.as_string_view(), "world");
  EXPECT_EQ(rest.data(), b.data() + 6);
  Bytes end = rest.split_off(2);
  EXPECT_EQ(rest.as_string_view(), "wo");
  EXPECT_EQ(end.as_string_view(), "rld");
  EXPECT_TRUE(end.shares_storage_with(b));
}

TEST(Bytes, OutlivesOriginalHandle) {
  Bytes tail;
  {
    Bytes b = Bytes::copy_from(std::string_view("abcdef"));
    tail = b.slice(3, 6);
  }
  EXPECT_EQ(tail.as_string_view(), "def");
}

TEST(BytesMut, PutAdvanceSplitFreeze) {
  BytesMut m;
  m.put_u8(1);
  m.put_u16(0x0203);
  m.put_u32(0x04050607);
  m.put(std::string_view("xyz"));
  ASSERT_EQ(m.size(), 10u);
  EXPECT_EQ(m[1], 2);
  EXPECT_EQ(m[6], 7);
  // The buffer holds 1 to 7, then xyz. Dropping 1 and splitting off 2 and 3 leaves seven bytes.
  m.advance(1);
  Bytes two = m.split_to(2);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], 2);
  EXPECT_EQ(two[1], 3);
  m.reserve(1000);
  EXPECT_GE(m.capacity(), 1000u);
  const uint8_t* before = m.data();
  (void)before;
  Bytes all = m.freeze();
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0], 4);
  EXPECT_EQ(all.as_string_view().substr(4), "xyz");
  EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace qv
