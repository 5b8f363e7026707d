/*
 * Drives network_change_watcher with scripted probe results instead of a real network, using 20 ms
 * ticks and a 100 ms outage limit. Each scenario starts a watcher on a fresh session, waits until
 * the script has been used up and then checks whether the legs were reset. A last test checks that
 * the watcher ends with its session and does not keep it alive, and the first pins the log texts.
 */
#include "core/net/connection/runtime/network_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/rt/rt.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/test_util.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

TEST(NetworkWatch, OptionalTexts) {
  EXPECT_EQ(optional_address_text(std::nullopt), "None");
  EXPECT_EQ(optional_address_text(asio::ip::make_address("192.168.1.20")), "Some(192.168.1.20)");
  EXPECT_EQ(optional_gap_text(std::nullopt), "None");
  EXPECT_EQ(optional_gap_text(10500ms), "Some(10.5s)");
  EXPECT_EQ(optional_gap_text(3s), "Some(3s)");
  EXPECT_EQ(optional_gap_text(std::chrono::nanoseconds(2'500'000)), "Some(2.5ms)");
}

// A probe scripted per tick: an address text, or "" for a failure.
struct Script {
  // Guards the position, which the watcher advances while the test thread polls it.
  std::mutex mu;
  std::vector<std::string> steps;
  size_t at = 0;
  std::expected<asio::ip::address, std::string> next() {
    std::lock_guard lk(mu);
    // Past the end the last step repeats, so with three steps the sixth call still returns the
    // third. The list must not be empty, or the size minus one would wrap.
    const std::string s = steps[std::min(at, steps.size() - 1)];
    ++at;
    if (s.empty()) return std::unexpected(std::string("no route"));
    return asio::ip::make_address(s);
  }
};

// The start probe takes the first step and the loop's first tick the second. In the long outage,
// failures fall at about 0 to 100 ms and the address returns near 120 ms, over the limit; the
// short one lasts about 20 ms.
TEST(NetworkWatch, ResetsOnChangeAndLongOutageOnly) {
  struct Row {
    const char* name;
    std::vector<std::string> steps;  // first entry is the start probe
    bool reset;
  } rows[] = {
      {"address change", {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2"}, true},
      {"long outage, same address", {"10.0.0.1", "", "", "", "", "", "", "10.0.0.1"}, true},
      {"short outage", {"10.0.0.1", "", "10.0.0.1", "10.0.0.1"}, false},
      {"first probe fails", {"", "10.0.0.1", "10.0.0.1"}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Muxer m = rt::block_on([]() -> asio::awaitable<Muxer> { co_return create_muxer("n", testing::fast_timings()); }());
    auto script = std::make_shared<Script>();
    script->steps = r.steps;
    // Taken before the watcher starts, so it stands for the legs a reset would cancel.
    const auto gen0 = m.current_leg_generation();
    // The lambda shares ownership of the script because the detached watcher may still call it
    // after this loop turn.
    rt::spawn_detached(network_change_watcher(WeakMuxer(m), [script] { return script->next(); },
                                              NetworkWatchTimings{20ms, 100ms}));
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lk(script->mu);
      // The position moves inside the probe, before the watcher acts on the result. Waiting for
      // two further probes guarantees that the tick which took the last step has finished.
      return script->at > r.steps.size() + 1;
    }));
    EXPECT_EQ(gen0.is_cancelled(), r.reset);
    // The watcher stores at least 1, so zero means that no reset was recorded.
    EXPECT_EQ(m.network_reset_ms->load() != 0, r.reset);
    // Lets the detached watcher end at its next tick.
    mark_session_over(m);
  }
}

TEST(NetworkWatch, EndsWithItsSessionAndLetsItGo) {
  auto script = std::make_shared<Script>();
  script->steps = {"10.0.0.1"};
  WeakMuxer w;
  rt::JoinHandle<void> task;
  {
    Muxer m = rt::block_on([]() -> asio::awaitable<Muxer> { co_return create_muxer("e", testing::fast_timings()); }());
    w = WeakMuxer(m);
    task = rt::spawn(network_change_watcher(w, [script] { return script->next(); }, NetworkWatchTimings{20ms, 100ms}));
    mark_session_over(m);
  }
  EXPECT_TRUE(testing::eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(testing::eventually([&] { return !w.upgrade(); }));
}

}  // namespace
}  // namespace qv::net
