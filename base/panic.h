#pragma once
// Stopping the program on a programming error: a broken invariant that no
// outside input can cause. The text names the broken condition.

#include <string_view>

namespace qv {

// Writes "panic: <message>" to stderr and aborts.
[[noreturn]] void panic(std::string_view message) noexcept;

}  // namespace qv

#define QV_ASSERT(cond)                                   \
  do {                                                    \
    if (!(cond)) ::qv::panic("assertion failed: " #cond); \
  } while (0)
