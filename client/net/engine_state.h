#pragma once
// Process-wide engine state, session generation and traffic counters.
//
// The state byte and the generation share one 64-bit word (generation in the
// high 56 bits), so a writer's "is my generation current" check and its write
// are a single compare-and-swap: a superseded session can never overwrite the
// newest one's state.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qv::client {

enum class EngineState : uint8_t { Idle = 0, Connecting = 1, Connected = 2, Failed = 3 };

std::string_view engine_state_name(EngineState s);

EngineState engine_state();
uint64_t session_generation();

// Next generation, with the state set to Connecting in the same step; returns
// the new generation.
uint64_t begin_session_generation();

// Writes `s` only while `generation` is current; returns whether it wrote.
bool set_engine_state_if_current(uint64_t generation, EngineState s);
bool generation_is_current(uint64_t generation);

struct TrafficCounters {
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<uint64_t> rx_packets{0};
  std::atomic<uint64_t> tx_packets{0};
};

// Never reset: the page shows process totals.
TrafficCounters& traffic_counters();

}  // namespace qv::client
