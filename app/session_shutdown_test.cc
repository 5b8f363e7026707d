// The program's last step: session control ends the engine's runtime, so
// that no runtime thread is left for static destruction. A program of its
// own, since the runtime cannot be used again once it has ended.

#include <gtest/gtest.h>

#include "app/client_session_control.h"
#include "testing/app/process_size.h"

namespace qv::app {
namespace {

TEST(ClientSessionControl, ShutdownEndsTheRuntimeThatSessionStartMade) {
  auto control = client_session_control();
  const long before = qv::testing::process_size().threads;
  // No session: no runtime was made, and ending makes none.
  control->shutdown();
  EXPECT_EQ(qv::testing::process_size().threads, before);

  StartRequest r;
  r.remote_address = "no address";
  r.cache_path = ".";
  auto session = control->start_session(false, std::move(r));
  // The start failed at once, but its runtime runs.
  EXPECT_EQ(control->engine_state(), static_cast<uint8_t>(EngineStateByte::Failed));
  EXPECT_GE(qv::testing::process_size().threads, before + 2);
  control->release_session(std::move(session));

  control->shutdown();
  EXPECT_LE(qv::testing::process_size().threads, before);
}

}  // namespace
}  // namespace qv::app
