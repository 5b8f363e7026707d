#pragma once
// Time of the stack: microseconds of the interface clock.

#include <cstdint>

namespace vastrel {

using Instant = std::int64_t;
using Duration = std::int64_t;

}  // namespace vastrel
