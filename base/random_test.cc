#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace qv {
namespace {

TEST(Random, FillsWholeBufferWithFreshBytes) {
  std::array<uint8_t, 64> a{}, b{};
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
  // 64 zero bytes at the tail would mean a short fill.
  EXPECT_TRUE(std::any_of(a.begin() + 32, a.end(), [](uint8_t x) { return x != 0; }));
  EXPECT_NE(random_array<16>(), random_array<16>());
  EXPECT_NE(random_u64(), random_u64());
}

// Draws of padding sizes across several refills of the pool (8 KiB): no
// 16-byte block comes twice (a pool served again or never refilled would
// repeat), and a draw past the pool's limit is whole too.
TEST(RandomPooled, SmallDrawsAcrossRefillsNeverRepeatABlock) {
  std::set<std::array<uint8_t, 16>> blocks;
  for (size_t draw : {16u, 48u, 640u, 1024u, 16u, 4000u, 160u, 16u}) {
    std::vector<uint8_t> out(draw * 8);
    for (size_t i = 0; i < 8; ++i) fill_random_pooled(std::span(out).subspan(i * draw, draw));
    for (size_t off = 0; off + 16 <= out.size(); off += 16) {
      std::array<uint8_t, 16> b;
      std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(off), 16, b.begin());
      EXPECT_TRUE(blocks.insert(b).second) << "block at " << off << " of a run of " << draw << "-byte draws came again";
    }
  }
  // 8 draws of each size: 47 KiB, about 3,000 blocks, past five refills
  // of the pool (the 4,000-byte draws go to the kernel directly).
  EXPECT_EQ(blocks.size(), 8 * (16 + 48 + 640 + 1024 + 16 + 4000 + 160 + 16) / 16);
}

// A forked child draws fresh bytes, not the rest of its parent's pool.
TEST(RandomPooled, AForkedChildDoesNotServeItsParentsPool) {
  std::array<uint8_t, 32> warm;
  fill_random_pooled(warm);  // the pool now holds unserved bytes
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<uint8_t, 32> mine;
    fill_random_pooled(mine);
    const bool ok = ::write(fds[1], mine.data(), mine.size()) == static_cast<ssize_t>(mine.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<uint8_t, 32> theirs{};
  size_t got = 0;
  while (got < theirs.size()) {
    const ssize_t n = ::read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, theirs.size());
  std::array<uint8_t, 32> mine;
  fill_random_pooled(mine);
  EXPECT_NE(mine, theirs);
}

TEST(Random, BelowStaysInRangeAndCoversIt) {
  EXPECT_EQ(random_below(1), 0u);
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = random_below(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  const uint64_t big = (uint64_t{1} << 63) + 3;
  for (int i = 0; i < 100; ++i) ASSERT_LT(random_below(big), big);
}

}  // namespace
}  // namespace qv
