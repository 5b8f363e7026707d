// Tasks of a finished test may still be parked or sleeping: the runtime ends
// once, after the last test (it cannot start again), and before exit, while
// OpenSSL and the log's static objects are still there.
#include <gtest/gtest.h>

#include "base/rt/runtime.h"

namespace {

struct RuntimeShutdown : ::testing::Environment {
  void TearDown() override { qv::rt::shutdown(); }
};
[[maybe_unused]] const auto* const g_runtime_shutdown = ::testing::AddGlobalTestEnvironment(new RuntimeShutdown);

}  // namespace
