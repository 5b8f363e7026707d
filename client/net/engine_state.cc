/*
 * Keeps the engine state and session generation in one atomic word that sessions update without a
 * lock. A session takes its number from begin_session_generation and passes it with each later
 * state write, which is refused once a newer session has begun.
 */
#include "client/net/engine_state.h"

namespace qv::client {
namespace {

// Generation in the high 56 bits, state in the low 8.
std::atomic<uint64_t> g_word{0};

// Generation 3 with Connected packs to 0x302; shifting right by 8 gives back 3.
constexpr uint64_t pack(uint64_t generation, EngineState s) { return (generation << 8) | static_cast<uint8_t>(s); }
constexpr uint64_t generation_of(uint64_t w) { return w >> 8; }

}  // namespace

std::string_view engine_state_name(EngineState s) {
  switch (s) {
    case EngineState::Idle: return "Idle";
    case EngineState::Connecting: return "Connecting";
    case EngineState::Connected: return "Connected";
    case EngineState::Failed: return "Failed";
  }
  return "Idle";
}

EngineState engine_state() { return static_cast<EngineState>(g_word.load(std::memory_order_acquire) & 0xff); }

uint64_t session_generation() { return generation_of(g_word.load(std::memory_order_acquire)); }

uint64_t begin_session_generation() {
  uint64_t w = g_word.load(std::memory_order_relaxed);
  uint64_t next;
  // A failed exchange reloads w, so the next number is recomputed and two concurrent starts get
  // different generations.
  do {
    next = pack(generation_of(w) + 1, EngineState::Connecting);
  } while (!g_word.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_relaxed));
  return generation_of(next);
}

bool set_engine_state_if_current(uint64_t generation, EngineState s) {
  uint64_t w = g_word.load(std::memory_order_relaxed);
  // The generation is compared again after each failed exchange, since a new session may have
  // caused the failure.
  do {
    if (generation_of(w) != generation) return false;
  } while (!g_word.compare_exchange_weak(w, pack(generation, s), std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

bool generation_is_current(uint64_t generation) { return session_generation() == generation; }

TrafficCounters& traffic_counters() {
  static TrafficCounters counters;
  return counters;
}

}  // namespace qv::client
