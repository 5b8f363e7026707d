#pragma once
// Test helper: runs a coroutine lambda on the runtime and waits for it.

#include <utility>

#include "base/rt/runtime.h"

namespace qv::rt::testing {

// The lambda object outlives the coroutine because block_on waits here.
template <class F>
auto run(F&& f) {
  return block_on(f());
}

}  // namespace qv::rt::testing
