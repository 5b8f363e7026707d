#pragma once
// Waits of the send path; tests pass milliseconds.

#include "base/rt/timings.h"

namespace qv::net {

struct SendTimings {
  rt::Millis credit_recheck{1'000};      // a held sender looks at its window again
  rt::Millis credit_warn{2'000};         // stall length before the one warning
  rt::Millis credit_probe{3'000};        // stall length, and spacing per stream, of a probe
  rt::Millis credit_escape{600'000};     // no grant for this long: send regardless
  rt::Millis connect_admission{5'000};   // a CONNECT waits this long for queue room
  rt::Millis ack_queue{5'000};           // acknowledgements and refusals wait this long
};

}  // namespace qv::net
