// Session control over the process's routing, with a recording route backend
// and an engine stand-in that applies routing as the engine task does.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/rt/rt.h"
#include "client/net/session.h"
#include "client/net/test_log.h"
#include "client/tun/fake_route_system.h"
#include "client/tun/routing.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;

TEST(SessionRouting, StopDuringTheBuildLeavesNoRoutesAndEndsTheEngine) {
  auto fake = std::make_shared<tun::testing::FakeRouteSystem>();
  fake->default_answer = route::DefaultRoute{"192.168.1.1", "192.168.1.10", 25};
  tun::set_process_route_system(fake);

  auto reached_routing = std::make_shared<std::promise<void>>();
  auto may_apply = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<std::string>>();
  SessionHooks h;
  h.prepare_logging = [] {
    testing::LogCapture::get();
    log::logger().set_log_level("error");
  };
  h.timings = RestartTimings{{1ms, 1ms, 1ms}};
  h.engine = [=](EngineConfig config, rt::CancellationToken token, uint64_t generation) -> asio::awaitable<void> {
    uint32_t attempts = 0;
    reached_routing->set_value();
    // The build goes on while the session is stopped.
    auto wait_for_go = [f = may_apply->get_future()]() mutable { f.wait(); };  // named: see g++ 12 and co_await
    auto go = rt::spawn_blocking(std::move(wait_for_go));  // its by-value argument too
    co_await std::move(go);
    auto applied = tun::apply_windows_routing(*tun::process_route_system(), config, generation);
    std::string outcome = applied ? "applied" : "Routing setup failed: " + applied.error();
    if (!applied) {
      const bool again = co_await schedule_session_restart(token, attempts, outcome, generation);
      outcome += again ? " / restart" : " / end";
    }
    ended->set_value(outcome);
  };
  install_session_hooks(std::move(h));

  std::atomic<bool> privacy{false};
  ClientStartOptions o;
  o.remote_address = "198.51.100.7:443";
  o.killswitch_enabled = true;
  ClientSession s = start_session(privacy, o);
  reached_routing->get_future().wait();
  stop_session(s);
  const auto reset_plan = fake->take();
  ASSERT_FALSE(reset_plan.empty());
  EXPECT_EQ(reset_plan.front(), "route delete 0.0.0.0 mask 128.0.0.0");

  may_apply->set_value();
  auto f = ended->get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "Routing setup failed: the session was stopped / end");
  EXPECT_TRUE(fake->take().empty());  // nothing was routed after the stop
  EXPECT_EQ(engine_state(), EngineState::Idle);

  // The release resets again, still without touching the engine's routes.
  release_session(std::move(s));
  const auto second = fake->take();
  EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const std::string& l) { return l.starts_with("route add"); }), 0);
}

}  // namespace
}  // namespace qv::client
