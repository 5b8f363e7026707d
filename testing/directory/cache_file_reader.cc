/*
 * Parses the cache image in one forward pass and returns all its records or nullopt, never a
 * partial list.
 */
#include "testing/directory/cache_file_reader.h"

#include <algorithm>
#include <string_view>

#include "core/net/directory/wire.h"

namespace qv::directory::testing {

std::optional<std::vector<NodeDescriptor>> read_directory_cache(std::span<const uint8_t> file) {
  constexpr std::string_view kMagic = "QUVODIR1";
  // Twelve bytes cover the 8-byte magic and the 4-byte count, so the unchecked r.u32 below has its
  // bytes; a count of 0 gives an empty list.
  if (file.size() < 12 || !std::equal(kMagic.begin(), kMagic.end(), file.begin())) return std::nullopt;
  wire::Reader r(file.subspan(8));
  uint32_t n = 0;
  r.u32(n);
  std::vector<NodeDescriptor> out;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t len = 0;
    std::span<const uint8_t> rec;
    if (!r.u16(len) || !r.take(len, rec)) return std::nullopt;
    auto d = decode_descriptor_record(rec);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

}  // namespace qv::directory::testing
