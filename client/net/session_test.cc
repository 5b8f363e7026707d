/*
 * Tests session start, stop, restart and release with a scripted engine in place of the real one.
 * The fixture installs hooks that share the script, the engine's answers and the routing resets
 * with the test. The engine runs on the runtime's threads, so tests poll with eventually for what
 * it does, while failed starts and routing resets happen on the calling thread and are checked at
 * once. The last test leaves sessions out and races threads on the engine state alone.
 */
#include "client/net/session.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "base/rt/rt.h"
#include "client/net/test_log.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Polls about once a millisecond. The last call after the deadline catches a condition that came
// true during the final sleep.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// What one attempt of the stand-in engine does.
enum class Attempt { BuildFails, RunsUntilCancelled, LoopEnds };

// A stand-in for the engine task: writes EngineState as the engine task does
// and asks schedule_session_restart when an attempt fails.
struct StandIn {
  // The engine coroutine and the test thread both reach these fields, so the methods below lock
  // and return copies.
  std::mutex mu;
  std::deque<Attempt> script;
  // Used once the script is empty: a test that sets no script gets failing builds until the
  // restart limit or a cancel.
  Attempt fallback = Attempt::BuildFails;
  // What schedule_session_restart returned, in call order.
  std::vector<bool> restart_answers;
  std::vector<EngineConfig> configs;
  // Counts ended engines, not sessions started; two sessions on one StandIn add to the same
  // number.
  int finished = 0;

  Attempt next() {
    std::lock_guard lk(mu);
    if (script.empty()) return fallback;
    Attempt a = script.front();
    script.pop_front();
    return a;
  }
  void answered(bool b) {
    std::lock_guard lk(mu);
    restart_answers.push_back(b);
  }
  std::vector<bool> answers() {
    std::lock_guard lk(mu);
    return restart_answers;
  }
  int done() {
    std::lock_guard lk(mu);
    return finished;
  }
};

// The shared_ptr is taken by value so that the coroutine frame keeps the StandIn alive after the
// test has ended.
asio::awaitable<void> stand_in_engine(std::shared_ptr<StandIn> s, EngineConfig config, rt::CancellationToken token,
                                      uint64_t generation) {
  {
    // The block ends the lock before the first co_await; a coroutine may resume on another thread,
    // and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lk(s->mu);
    s->configs.push_back(config);
  }
  uint32_t attempts = 0;
  while (true) {
    // Checked before next(), so a cancelled engine uses up no script entry.
    if (token.is_cancelled()) {
      set_engine_state_if_current(generation, EngineState::Idle);
      break;
    }
    // A newer session owns the state now, so this engine leaves without writing any.
    if (!generation_is_current(generation)) break;
    const Attempt a = s->next();
    std::string reason = "engine stopped";
    if (a == Attempt::BuildFails) {
      reason = "Routing setup failed: Interface quil0 not found";
    } else {
      // LoopEnds also reaches Connected, then falls through to the restart below.
      set_engine_state_if_current(generation, EngineState::Connected);
      if (a == Attempt::RunsUntilCancelled) {
        co_await token.cancelled();
        set_engine_state_if_current(generation, EngineState::Idle);
        break;
      }
    }
    // attempts is not set back after a connection, so an engine that ran and ended counts towards
    // the limit like a failed build.
    const bool again = co_await schedule_session_restart(token, attempts, reason, generation);
    s->answered(again);
    if (!again) break;
  }
  std::lock_guard lk(s->mu);
  // Counted after the last state write, so once done() has risen the test knows that this engine
  // will write nothing more.
  ++s->finished;
}

struct Reset {
  std::string remote;
  bool killswitch;
  uint64_t generation;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture is shared by the tests; taking its lines here keeps earlier ones out of this
    // test's counts.
    LogCapture::get().take();
    install(RestartTimings{{2ms, 2ms, 2ms}});
  }

  // The lambdas hold shared_ptrs, not this, because the installed hooks are process-wide and
  // outlive the fixture. A second call changes the timings and keeps the same script and reset
  // list.
  void install(RestartTimings t) {
    SessionHooks h;
    h.engine = [s = stand_in](EngineConfig c, rt::CancellationToken tok, uint64_t gen) {
      return stand_in_engine(s, std::move(c), std::move(tok), gen);
    };
    h.prepare_logging = [] {
      LogCapture::get();
      log::logger().set_log_level("error");
    };
    h.reset_routing = [r = resets, mu = resets_mu](const std::string& remote, bool ks, uint64_t gen) {
      std::lock_guard lk(*mu);
      r->push_back({remote, ks, gen});
    };
    h.timings = t;
    install_session_hooks(std::move(h));
  }

  std::vector<Reset> reset_calls() {
    std::lock_guard lk(*resets_mu);
    return *resets;
  }

  static ClientStartOptions options() {
    ClientStartOptions o;
    o.remote_address = "198.51.100.7:443";
    o.decoy_sni = "cdn.example.net";
    o.killswitch_enabled = true;
    return o;
  }

  std::atomic<bool> privacy{false};
  std::shared_ptr<StandIn> stand_in = std::make_shared<StandIn>();
  std::shared_ptr<std::vector<Reset>> resets = std::make_shared<std::vector<Reset>>();
  std::shared_ptr<std::mutex> resets_mu = std::make_shared<std::mutex>();
};

TEST_F(SessionTest, StartRunsTheEngineAndStopResetsRouting) {
  stand_in->script = {Attempt::RunsUntilCancelled};
  privacy = true;
  ClientSession s = start_session(privacy, options());
  EXPECT_EQ(s.remote_address(), "198.51.100.7:443");
  EXPECT_TRUE(s.killswitch_enabled());
  EXPECT_EQ(s.generation(), session_generation());
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  {
    std::lock_guard lk(stand_in->mu);
    ASSERT_EQ(stand_in->configs.size(), 1u);
    EXPECT_TRUE(stand_in->configs[0].strong_privacy);
    EXPECT_EQ(stand_in->configs[0].remote_address, "198.51.100.7:443");
  }
  stop_session(s);
  EXPECT_TRUE(s.cancel_token().is_cancelled());
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Idle; }));
  // No polling needed: stop_session runs the reset on this thread before it returns.
  ASSERT_EQ(reset_calls().size(), 1u);
  EXPECT_EQ(reset_calls()[0].remote, "198.51.100.7:443");
  EXPECT_TRUE(reset_calls()[0].killswitch);
  // Stopped then released: the routing is reset twice.
  release_session(std::move(s));
  ASSERT_EQ(reset_calls().size(), 2u);
}

TEST_F(SessionTest, SecondStartOwnsTheStateFromThenOn) {
  stand_in->script = {Attempt::RunsUntilCancelled};
  ClientSession first = start_session(privacy, options());
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  // The first engine is Connected and has taken its entry already, so this script is for the
  // second one.
  stand_in->script = {Attempt::BuildFails};
  // Ten seconds hold the second engine in Connecting while the first one is cancelled.
  install(RestartTimings{{10s, 10s, 10s}});
  ClientSession second = start_session(privacy, options());
  EXPECT_EQ(second.generation(), first.generation() + 1);
  ASSERT_TRUE(eventually([&] { return LogCapture::get().count("Session restart 1/3 in 10s") == 1; }));
  EXPECT_EQ(engine_state(), EngineState::Connecting);
  // The first engine notices its cancellation but may no longer write Idle.
  first.cancel_token().cancel();
  // Waiting for the first engine to end shows that its Idle write was refused, not merely still to
  // come.
  ASSERT_TRUE(eventually([&] { return stand_in->done() == 1; }));
  EXPECT_EQ(engine_state(), EngineState::Connecting);
  stop_session(second);
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Idle; }));
}

TEST_F(SessionTest, RestartLimitSetsFailedAfterThreeRestarts) {
  // Four attempts for three restarts: the first three are each answered true, and the fourth finds
  // attempts at 3 and gets false.
  stand_in->script = {Attempt::BuildFails, Attempt::LoopEnds, Attempt::BuildFails, Attempt::LoopEnds};
  ClientSession s = start_session(privacy, options());
  ASSERT_TRUE(eventually([&] { return stand_in->done() == 1; }));
  EXPECT_EQ(engine_state(), EngineState::Failed);
  EXPECT_EQ(stand_in->answers(), (std::vector<bool>{true, true, true, false}));
  auto& log = LogCapture::get();
  // The 2 ms waits are cut to whole seconds, hence 0s.
  EXPECT_EQ(log.count("Session restart 1/3 in 0s: Routing setup failed: Interface quil0 not found"), 1u);
  EXPECT_EQ(log.count("Session restart 2/3 in 0s: engine stopped"), 1u);
  EXPECT_EQ(log.count("Session restart 3/3 in 0s: Routing setup failed"), 1u);
  EXPECT_EQ(log.count("Session restart limit reached after 3 attempts; last reason: engine stopped"), 1u);
}

TEST_F(SessionTest, CancelDuringRestartWaitGivesIdleAtOnce) {
  // Far above the 2 s bound below, so only the cancel can end the wait in time.
  install(RestartTimings{{30s, 30s, 30s}});
  ClientSession s = start_session(privacy, options());
  ASSERT_TRUE(eventually([&] { return LogCapture::get().count("Session restart 1/3 in 30s") == 1; }));
  EXPECT_EQ(engine_state(), EngineState::Connecting);
  const auto t0 = std::chrono::steady_clock::now();
  stop_session(s);
  ASSERT_TRUE(eventually([&] { return stand_in->done() == 1; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(engine_state(), EngineState::Idle);
  EXPECT_EQ(stand_in->answers(), std::vector<bool>{false});
}

// The old session is not cancelled: its 1 s wait runs out in full, and the generation check after
// it turns the restart down.
TEST_F(SessionTest, RestartWaitEndingAfterANewerStartWritesNothing) {
  install(RestartTimings{{1s, 1s, 1s}});
  ClientSession old_session = start_session(privacy, options());
  ASSERT_TRUE(eventually([&] { return LogCapture::get().count("Session restart 1/3") == 1; }));
  // A StandIn of its own keeps the new engine's count and answers apart from the old one's.
  auto parked = std::make_shared<StandIn>();
  parked->fallback = Attempt::RunsUntilCancelled;
  SessionHooks h;
  h.engine = [parked](EngineConfig c, rt::CancellationToken tok, uint64_t gen) {
    return stand_in_engine(parked, std::move(c), std::move(tok), gen);
  };
  // Must be given, as installing overwrites the timings; the two functions left empty keep the
  // fixture's versions.
  h.timings = RestartTimings{{1s, 1s, 1s}};
  install_session_hooks(std::move(h));
  ClientSession newer = start_session(privacy, options());
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  ASSERT_TRUE(eventually([&] { return stand_in->done() == 1; }));
  EXPECT_EQ(stand_in->answers(), std::vector<bool>{false});
  EXPECT_EQ(engine_state(), EngineState::Connected);
  stop_session(newer);
  ASSERT_TRUE(eventually([&] { return parked->done() == 1; }));
}

TEST_F(SessionTest, BadStartsFailWithoutEngineAndStillReset) {
  struct Case {
    std::optional<std::string> profile;
    std::string remote;
    std::string logged;
  };
  // The first two cases stop at the profile although their address is good, the others at the
  // address. IPv6 needs brackets: in 2001:db8::7:443 the 443 could be one more group of the
  // address. Port 0 and host names are refused too.
  const std::vector<Case> cases{
      {"[]", "198.51.100.7:443", "Invalid embedded browser profile: the profile list is empty"},
      {"{not json", "198.51.100.7:443", "Invalid embedded browser profile: "},
      {std::nullopt, "2001:db8::7:443", "Invalid remote address '2001:db8::7:443': invalid socket address syntax"},
      {std::nullopt, "[2001:db8::7]:0", "Invalid remote address '[2001:db8::7]:0': invalid port 0"},
      {std::nullopt, "node.example.net:443", "Invalid remote address 'node.example.net:443'"},
  };
  for (const Case& c : cases) {
    LogCapture::get().take();
    ClientStartOptions o = options();
    o.browser_profile_json = c.profile;
    o.remote_address = c.remote;
    // Each round adds two resets, one by the stop and one when s is dropped at the end of the loop
    // body, so before is 0, then 2, then 4.
    const size_t before = reset_calls().size();
    ClientSession s = start_session(privacy, o);
    // Set inside start_session, so it can be read without waiting.
    EXPECT_EQ(engine_state(), EngineState::Failed) << c.remote;
    EXPECT_EQ(s.remote_address(), "");
    EXPECT_TRUE(s.killswitch_enabled());
    EXPECT_EQ(LogCapture::get().count(c.logged), 1u) << c.logged;
    stop_session(s);
    EXPECT_TRUE(s.cancel_token().is_cancelled());
    ASSERT_EQ(reset_calls().size(), before + 1);
    EXPECT_EQ(reset_calls().back().remote, "");
    EXPECT_EQ(reset_calls().back().generation, s.generation());
  }
  // An empty list shows that no engine was started for any case.
  std::lock_guard lk(stand_in->mu);
  EXPECT_TRUE(stand_in->configs.empty());
}

TEST_F(SessionTest, LastReleaseWithoutStopCancelsAndResetsOnce) {
  stand_in->script = {Attempt::RunsUntilCancelled};
  ClientSession s = start_session(privacy, options());
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  ClientSession slot_copy = s;  // the plugin's slot and a stats loop both hold it
  // A copy of the token outlives the session data, so it can still be asked after the drop.
  const rt::CancellationToken token = s.cancel_token();
  // slot_copy still holds a reference, so nothing may happen yet.
  release_session(std::move(s));
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(reset_calls().empty());
  release_session(std::move(slot_copy));
  // The drop runs inside the last release, on this thread, so the token and the reset can be
  // checked at once.
  EXPECT_TRUE(token.is_cancelled());
  ASSERT_EQ(reset_calls().size(), 1u);
  EXPECT_EQ(reset_calls()[0].remote, "198.51.100.7:443");
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Idle; }));
  EXPECT_EQ(LogCapture::get().count("Session dropped"), 0u);  // info level is filtered after start
}

// Writers of superseded generations race the start of the newest one; the
// newest state must never be overwritten.
TEST(EngineStateRace, StaleWritersNeverChangeTheNewestState) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      // Neither value is Connected, so one stale write that got through would show.
      const EngineState mine = i % 2 ? EngineState::Failed : EngineState::Idle;
      while (!stop.load(std::memory_order_relaxed)) {
        // Only odd generations are written by these "old sessions".
        const uint64_t g = session_generation();
        // A new generation may begin between the read of g and this call; the call has to notice
        // that and write nothing.
        if (g % 2 == 1) set_engine_state_if_current(g, mine);
      }
    });
  }
  int violations = 0;
  for (int round = 0; round < 500; ++round) {
    uint64_t g = begin_session_generation();
    // Each begin adds one. If g comes out as 4, a second call makes it 5, which the writers
    // accept, and newest is then 6.
    if (g % 2 == 0) g = begin_session_generation();  // an odd one for the writers
    std::this_thread::yield();
    const uint64_t newest = begin_session_generation();
    ASSERT_EQ(newest % 2, 0u);
    set_engine_state_if_current(newest, EngineState::Connected);
    // Repeated reads give a writer that was caught between its check and its write time to show
    // up.
    for (int k = 0; k < 20; ++k) {
      // newest is even, so no writer aims at it: any other state here comes from a stale write.
      if (engine_state() != EngineState::Connected || session_generation() != newest) ++violations;
    }
  }
  stop = true;
  // The writers use locals of this test by reference, so they must end before it returns.
  for (auto& t : writers) t.join();
  EXPECT_EQ(violations, 0);
}

}  // namespace
}  // namespace qv::client
