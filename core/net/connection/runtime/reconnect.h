#pragma once
// The per-leg connect loop of a client session: staggers the legs' first
// connections, runs the leg, and starts it again 2 s after it ends, until the
// session is over.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/rt/timings.h"
#include "core/net/connection/engine/run.h"

namespace qv::net {

struct LegConnectTimings {
  rt::Millis stagger_unit{1'000};  // leg k waits k x f units, f in [0.6, 1.4)
  rt::Millis pause{2'000};         // between a leg's end and its next run
};

// f = 0.6 + 0.8 r, r from 52 random bits.
double stagger_factor(uint64_t random_bits);

asio::awaitable<void> leg_connect_loop(uint32_t leg_id, ClientLegConfig cfg, LegConnectTimings timings = {});

}  // namespace qv::net
