#pragma once
// Test-only: the controllers never read the socket's RTT estimator, so these
// tests, which link no socket, give it an empty definition.

#include "netstack/congestion/controller.h"

namespace vastrel {
struct RttEstimator {};
}  // namespace vastrel

namespace vastrel::test {
inline const RttEstimator kNoRtt{};
}  // namespace vastrel::test
