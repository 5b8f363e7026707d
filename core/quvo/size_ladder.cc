#include "core/quvo/size_ladder.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/random.h"

namespace qv::quvo {

namespace {
std::atomic<UpSizesReader> g_reader{nullptr};

// Uniform integer in [a, b].
uint64_t uniform(uint64_t a, uint64_t b) { return a + random_below(b - a + 1); }
}  // namespace

void set_up_sizes_reader(UpSizesReader reader) { g_reader.store(reader, std::memory_order_release); }

std::shared_ptr<const std::vector<uint16_t>> read_up_sizes() {
  auto reader = g_reader.load(std::memory_order_acquire);
  return reader ? reader() : nullptr;
}

SizeLadder random_ladder() {
  SizeLadder ladder;
  uint64_t a = uniform(96, 512);
  while (a <= kLadderTop - 1) {
    ladder.push_back(static_cast<uint32_t>(a));
    const double f = static_cast<double>(random_u64() >> 12) * 0x1p-52;
    const uint64_t c = uniform(256, 640);
    const auto raw = static_cast<uint64_t>(static_cast<double>(a) * (0.07 + 0.27 * f));
    a += std::clamp<uint64_t>(raw, 24, c);
  }
  ladder.push_back(kLadderTop);
  return ladder;
}

SizeLadder shaped_ladder(std::span<const uint16_t> up) {
  const uint64_t e = uniform(96, 512);
  const uint64_t n = uniform(24, 48);
  std::vector<uint64_t> anchors;
  anchors.reserve(n + 1);
  for (uint64_t i = 0; i < n; ++i) {
    anchors.push_back(std::clamp<uint64_t>(up[random_below(up.size())], e, kLadderTop));
  }
  anchors.push_back(e);
  std::sort(anchors.begin(), anchors.end());
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
  anchors.push_back(kLadderTop);  // the last target

  SizeLadder ladder{static_cast<uint32_t>(e)};
  uint64_t c = e;
  for (size_t i = 1; i < anchors.size(); ++i) {
    const uint64_t u = anchors[i];
    for (;;) {
      const uint64_t v = uniform(256, 640);
      if (u > c && v < u - c) {
        c += uniform(v / 2, v);
        ladder.push_back(static_cast<uint32_t>(c));
      } else {
        if (c < u) ladder.push_back(static_cast<uint32_t>(u));
        c = u;
        break;
      }
    }
  }
  ladder.erase(std::unique(ladder.begin(), ladder.end()), ladder.end());
  return ladder;
}

SizeLadder new_size_ladder() {
  // Hold the reference only while drawing the ladder.
  if (auto up = read_up_sizes(); up && up->size() >= kMinShapedSizes) return shaped_ladder(*up);
  return random_ladder();
}

}  // namespace qv::quvo
