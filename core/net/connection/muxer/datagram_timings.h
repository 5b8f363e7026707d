#pragma once
// Waits of a session's datagram leg: its path probe, its keep-alive and its
// supervisor. Defaults are the product's; tests pass milliseconds.

#include <array>
#include <vector>

#include "base/rt/timings.h"

namespace qv::net {

struct DatagramProbeTimings {
  // Offsets from the probe's start (after the Initials) of its four PINGs.
  std::array<rt::Millis, 4> ping_schedule{rt::Millis{0}, rt::Millis{300}, rt::Millis{800}, rt::Millis{1'500}};
  rt::Millis deadline{3'000};
};

struct DatagramTransportTimings {
  rt::Millis keepalive_min{15'000};     // a PING after this much silence from this side
  rt::Millis keepalive_spread{10'000};  // ... plus up to this much more
};

struct DatagramSupervisorConfig {
  std::vector<rt::Millis> backoff{rt::Millis{5'000}, rt::Millis{15'000}, rt::Millis{45'000}, rt::Millis{135'000},
                                  rt::Millis{300'000}};
  rt::Millis tick{3'000};
  rt::Millis ping_after{8'000};     // silence from which every tick sends a PING
  rt::Millis dead_after{20'000};    // silence from which the leg is rebuilt
  rt::Millis no_leg_grace{10'000};  // time without a leg before a build
};

struct DatagramTimings {
  DatagramProbeTimings probe{};
  DatagramTransportTimings transport{};
  DatagramSupervisorConfig supervisor{};
};

}  // namespace qv::net
