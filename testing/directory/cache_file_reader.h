#pragma once
// A strict reader of the "QUVODIR1" directory cache file, for tests: the
// magic, the count, exactly that many length-prefixed records that decode,
// and nothing after them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/net/directory/descriptor.h"

namespace qv::directory::testing {

std::optional<std::vector<NodeDescriptor>> read_directory_cache(std::span<const uint8_t> file);

}  // namespace qv::directory::testing
