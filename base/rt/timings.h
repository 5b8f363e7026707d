#pragma once
// Long waits (70 s, 120 s, 10 min, ...) are never literals inside a
// component: each component takes them through a small timings struct of
// std::chrono::milliseconds fields whose defaults are the production values.
// Tests hand in a struct with millisecond values instead; there is no fake
// clock.
//
//   struct ReaperTimings {
//     rt::Millis idle_stop{120'000};   // stop after this long without legs and streams
//     rt::Millis tick{1'000};
//   };
//   asio::awaitable<void> backlog_reaper(Muxer m, ReaperTimings t = {});
//
//   // test:
//   backlog_reaper(m, {.idle_stop = 50ms, .tick = 5ms});
//
// Rules: one struct per component, named <Component>Timings, aggregate with
// default member initialisers (so designated initialisers work), fields named
// after what they bound; durations compared and stored as Millis; the struct
// is passed by value at construction or spawn time and not changed later.

#include <chrono>

namespace qv::rt {

using Millis = std::chrono::milliseconds;

}  // namespace qv::rt
