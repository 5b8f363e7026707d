#pragma once
// Shared helpers of the muxer tests.

#include <chrono>
#include <string>
#include <thread>

#include "core/net/connection/muxer/muxer.h"

namespace qv::net::testing {

using namespace std::chrono_literals;

// Every wait of a Muxer shortened to milliseconds.
inline MuxerTimings fast_timings() {
  return MuxerTimings{.reaper_tick = 2ms,
                      .idle_stop = 60ms,
                      .held_max_age = 40ms,
                      .closing_grace = 40ms,
                      .stall_floor = 30ms,
                      .stall_cap = 60ms};
}

// Polls `pred` from the test thread until it holds or `limit` passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline Bytes bytes(std::string_view s) { return Bytes::copy_from(s); }
inline std::string text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

}  // namespace qv::net::testing
