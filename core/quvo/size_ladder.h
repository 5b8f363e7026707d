#pragma once
// Per-connection record-size ladder: the ascending body sizes that sealed
// records are padded up to. Shaped from the installed traffic shape's `up`
// sizes when it holds at least 8 of them, random otherwise. Both kinds end
// with 16401.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv::quvo {

inline constexpr uint32_t kLadderTop = 16401;
inline constexpr size_t kMinShapedSizes = 8;

using SizeLadder = std::vector<uint32_t>;

// Where the record layer gets the installed shape's `up` sizes from. The
// shape store installs its reader once; the reader takes a counted reference
// under its lock and returns it (null when no shape is installed or the lock
// is unusable). Without a reader every ladder is random.
using UpSizesReader = std::shared_ptr<const std::vector<uint16_t>> (*)();
void set_up_sizes_reader(UpSizesReader reader);
std::shared_ptr<const std::vector<uint16_t>> read_up_sizes();

SizeLadder random_ladder();
SizeLadder shaped_ladder(std::span<const uint16_t> up);  // up must not be empty
// What a new connection uses: shaped when the installed `up` list holds at
// least 8 sizes, else random.
SizeLadder new_size_ladder();

}  // namespace qv::quvo
