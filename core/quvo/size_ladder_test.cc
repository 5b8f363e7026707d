#include "core/quvo/size_ladder.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace qv::quvo {
namespace {

void expect_well_formed(const SizeLadder& l) {
  ASSERT_GE(l.size(), 2u);
  EXPECT_GE(l.front(), 96u);
  EXPECT_LE(l.front(), 512u);
  EXPECT_EQ(l.back(), kLadderTop);
  EXPECT_TRUE(std::adjacent_find(l.begin(), l.end(), std::greater_equal<>()) == l.end()) << "strictly ascending";
}

TEST(SizeLadder, RandomLadderSteps) {
  for (int round = 0; round < 50; ++round) {
    const auto l = random_ladder();
    expect_well_formed(l);
    for (size_t i = 1; i + 1 < l.size(); ++i) {
      const uint32_t step = l[i] - l[i - 1];
      EXPECT_GE(step, 24u);
      EXPECT_LE(step, 640u);
    }
    EXPECT_LE(l[l.size() - 2], 16400u);
  }
}

TEST(SizeLadder, ShapedLadderPassesThroughEveryAnchor) {
  // One distinct up size: the anchors are e and that size (unless e is larger).
  const std::vector<uint16_t> up(10, 5000);
  for (int round = 0; round < 50; ++round) {
    const auto l = shaped_ladder(up);
    expect_well_formed(l);
    EXPECT_TRUE(std::binary_search(l.begin(), l.end(), 5000u));
    for (size_t i = 1; i < l.size(); ++i) EXPECT_LE(l[i] - l[i - 1], 640u);
  }
  // Sizes outside [e, 16401] are clamped into it.
  const std::vector<uint16_t> tiny(8, 17);
  for (int round = 0; round < 20; ++round) expect_well_formed(shaped_ladder(tiny));
  const std::vector<uint16_t> huge(8, 65000);
  for (int round = 0; round < 20; ++round) expect_well_formed(shaped_ladder(huge));
}

std::shared_ptr<const std::vector<uint16_t>> g_installed;
std::shared_ptr<const std::vector<uint16_t>> installed_reader() { return g_installed; }

TEST(SizeLadder, NewLadderUsesAnInstalledShapeOfAtLeastEightSizes) {
  set_up_sizes_reader(&installed_reader);
  g_installed = std::make_shared<std::vector<uint16_t>>(8, 9000);
  for (int round = 0; round < 20; ++round) {
    const auto l = new_size_ladder();
    EXPECT_TRUE(std::binary_search(l.begin(), l.end(), 9000u));
  }
  // Seven sizes do not shape: the ladder is random, so 9000 is rarely a rung.
  g_installed = std::make_shared<std::vector<uint16_t>>(7, 9000);
  int hits = 0;
  for (int round = 0; round < 20; ++round) {
    const auto l = new_size_ladder();
    expect_well_formed(l);
    hits += std::binary_search(l.begin(), l.end(), 9000u);
  }
  EXPECT_LT(hits, 10);
  set_up_sizes_reader(nullptr);
  g_installed.reset();
  EXPECT_EQ(read_up_sizes(), nullptr);
}

}  // namespace
}  // namespace qv::quvo
