#pragma once
// Sizes a leg socket's send or receive buffer to the measured
// bandwidth-delay product.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/rt/runtime.h"

namespace qv::net {

enum class TunerKind : uint8_t { SendBuffer, ReceiveBuffer };

inline constexpr uint64_t kTunerStart = 524'288;
inline constexpr uint64_t kTunerMin = 262'144;
inline constexpr uint64_t kTunerMax = 8'388'608;
// Bytes that wake a tuner at rest. Less in a step is a rate that cannot grow
// a buffer at its floor (that takes a bandwidth-delay product of 0.6 x
// kTunerMin), so heartbeats and a trickle leave it asleep.
inline constexpr uint64_t kTunerWakeBytes = 16'384;

struct SocketBufferTuner {
  explicit SocketBufferTuner(TunerKind k, rt::Clock::time_point now = rt::Clock::now()) : kind(k), last_sample(now) {}

  TunerKind kind;
  uint64_t current = kTunerStart;
  rt::Clock::time_point last_sample;
  uint64_t bytes = 0;
  double peak = 0.0;
  bool has_rtt = false;
  uint32_t rtt_ms = 0;
  rt::Clock::time_point rtt_at{};

  void add(uint64_t n) { bytes += n; }
  // Nothing counted since the last step, and steps without bytes can change
  // nothing: there is no rtt to size by, or the decaying peak can neither
  // grow the size nor shrink it (the floor is within 70 % of it). A writer
  // stops its steps here until it writes again.
  bool at_rest() const;
  // Steps start again at `now` after a rest: the steps it skipped, one a
  // period, would only have decayed the peak. Bytes counted meanwhile stay.
  void wake(rt::Clock::time_point now, rt::Clock::duration period);
  bool due(rt::Clock::time_point now) const { return now - last_sample >= std::chrono::milliseconds(250); }
  // One tuning step with the process-wide minimum rtt (250 and 0 mean
  // unknown); the new size to set on the socket, if it changed.
  std::optional<uint64_t> run(uint32_t min_rtt_ms, rt::Clock::time_point now = rt::Clock::now());
};

}  // namespace qv::net
