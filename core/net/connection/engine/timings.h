#pragma once
// Waits of a serving leg's reader and writer; tests pass milliseconds.

#include "base/rt/timings.h"

namespace qv::net {

struct LegTimings {
  rt::Millis heartbeat_unit{3'000};        // PING spacing step (k x unit, 30 % jitter)
  rt::Millis write_deadline_min{20'000};   // lower bound of a write's deadline
  rt::Millis write_deadline_max{60'000};   // upper bound of a write's deadline
  rt::Millis tuner_tick{250};              // socket-buffer tuner period
  rt::Millis drain_grace{5'000};           // a removed leg's reader waits this long for the peer's end
  rt::Millis reorder_wait{5'000};          // a stream's frames on a new leg wait this long for the old one's end
};

}  // namespace qv::net
