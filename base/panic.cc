/*
 * Prints the message by length, as a string_view may lack a terminator, then aborts.
 */
#include "base/panic.h"

#include <cstdio>
#include <cstdlib>

namespace qv {

void panic(std::string_view message) noexcept {
  std::fprintf(stderr, "panic: %.*s\n", int(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv
