// The engine task over the in-memory Wintun, a recording route backend and a
// scripted channel pair in place of the client runtime loop: restarts and
// their end, the routes of every attempt, stop during a build, a fatal
// rejection, the diagnostics receiver of later attempts, and a task that dies
// of an exception.

#include "client/net/engine/engine_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <set>
#include <thread>

#include "base/rt/rt.h"
#include "client/net/engine_state.h"
#include "client/net/session.h"
#include "client/net/test_log.h"
#include "client/tun/fake_route_system.h"
#include "client/tun/routing.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/runtime/reconnect.h"
#include "core/net/directory/client.h"
#include "core/net/directory/test_util.h"
#include "core/net/mesh/token.h"
#include "platform/tun/fake_wintun.h"
#include "testing/directory/cache_file_reader.h"
#include "node/real_node.h"
#include "tools/log/log.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using net::CommandKind;
using net::EngineCommand;

// Sixty-four hex digits make 32 bytes. The tests that configure node credentials pair it with a
// secret.
const std::string kPublicKey(64, 'a');

// Polls f on the calling thread, with 2 ms between tries. Where f locks a mutex, the caller must
// not already hold it, and must not hold one that the engine's hooks need to make the condition
// true.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    // The deadline is looked at after f has failed, so f runs at least once and a condition that
    // becomes true during the last sleep still counts.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Stands in for the client runtime loop: records every command, answers a
// Connect with "opened", data and "closed" (or "failed" for port 81), and can
// end itself, which closes the engine's event queue.
struct ScriptedRuntime {
  // Commands arrive on the runtime's threads while the test thread reads them, so both sides lock
  // this.
  std::mutex mu;
  std::vector<EngineCommand> commands;
  // The sending end of the current attempt's event queue. It is optional so that it can be
  // dropped, because a queue closes when its last sender is gone.
  std::optional<rt::Sender<EngineCommand>> events;
  int loops = 0;

  // Drops the stored sender. If run is just sending replies it holds a copy, and the queue closes
  // once that copy is gone too.
  void end() {
    std::lock_guard lk(mu);
    events.reset();
  }
  size_t command_count() {
    std::lock_guard lk(mu);
    return commands.size();
  }
  // Takes the shared pointer by value, so the state lives as long as the coroutine does. The loop
  // ends when the command queue is closed and recv yields nothing.
  static asio::awaitable<void> run(std::shared_ptr<ScriptedRuntime> s, rt::Receiver<EngineCommand> rx) {
    for (;;) {
      auto next = rx.recv();
      std::optional<EngineCommand> cmd = co_await std::move(next);
      if (!cmd) co_return;
      std::vector<EngineCommand> replies;
      // The reply depends on the port alone; the command's kind is not looked at. Port 80 gives
      // three events and port 81 one, so the two flows of ProbeFlows produce four.
      for (CommandKind k : cmd->dst_port == 81 ? std::vector<CommandKind>{CommandKind::ConnectFailed}
                                               : std::vector<CommandKind>{CommandKind::ConnectOpened, CommandKind::Data,
                                                                          CommandKind::Close}) {
        EngineCommand ev;
        ev.connection_id = cmd->connection_id;
        ev.kind = k;
        if (k == CommandKind::Data) ev.payload = Bytes::copy_from(std::string_view("hello"));
        replies.push_back(std::move(ev));
      }
      std::optional<rt::Sender<EngineCommand>> tx;
      {
        // The lock ends with this block, before the sends below suspend: a mutex held across
        // co_await would block other threads and could be released on the wrong one. The command
        // is recorded before its replies go out, so whoever sees a reply also finds the command.
        std::lock_guard lk(s->mu);
        s->commands.push_back(*cmd);
        tx = s->events;
      }
      // After end() commands are still recorded but get no answer.
      if (!tx) continue;
      for (auto& r : replies) {
        auto sending = tx->send(std::move(r));
        (void)co_await std::move(sending);
      }
    }
  }
};

// The flow side as the test sees it: opens two flows through the engine's
// command queue at its first poll, records the events and what it saw of the
// engine, and can be told to throw.
struct TaskProbe {
  std::mutex mu;
  std::vector<std::pair<uint64_t, CommandKind>> events;
  // The per-attempt vectors grow by one entry when make_flows runs, and index 0 is the first
  // engine of the test.
  std::vector<bool> diagnostics_closed;  // per attempt
  std::vector<size_t> polls, diag_outbox;  // per attempt, as the last poll saw them
  std::vector<std::string> stack_addresses;
  std::vector<std::shared_ptr<ExcludedAddressMap>> excluded_maps;  // per attempt
  std::string routes;
  // Stays set once set, and is read under mu at the start of a poll.
  bool throw_in_poll = false;
  int engines = 0;
};

// One instance belongs to one engine and writes to slot attempt_ of the shared probe, so the probe
// can still be read after the engine is gone. The slot must exist before the first poll.
class ProbeFlows final : public EngineFlows {
 public:
  ProbeFlows(std::shared_ptr<TaskProbe> p, size_t attempt) : p_(std::move(p)), attempt_(attempt) {}
  bool retry_pending_downloads(Engine&) override { return false; }
  // Events of all attempts land in one list, without an attempt number.
  void handle_event(Engine&, EngineCommand ev) override {
    std::lock_guard lk(p_->mu);
    p_->events.emplace_back(ev.connection_id, ev.kind);
  }
  void classify_ingress_packet(Engine&, std::span<const uint8_t>) override {}
  // Doubles as the test's pulse of the engine loop: a growing polls entry shows that the loop is
  // still making passes.
  void poll_connection_manager(Engine& e, vastrel::Instant) override {
    {
      std::lock_guard lk(p_->mu);
      // The exception leaves with the lock held, and unwinding releases it, so the test can go on
      // reading the probe.
      if (p_->throw_in_poll) throw std::runtime_error("flow table corrupted");
      ++p_->polls[attempt_];
      p_->diag_outbox[attempt_] = e.diag_outbox.size();
    }
    // The flag belongs to the instance, so a restarted engine opens its own two flows again.
    if (opened_) return;
    opened_ = true;
    // The connection id equals the port, which lets a test tell the flows apart in the event list.
    // Both carry the same payload, since the scripted runtime goes by dst_port.
    for (uint16_t port : {80, 81}) {
      EngineCommand c;
      c.connection_id = port;
      c.dst_port = port;
      c.kind = CommandKind::Connect;
      c.payload = Bytes::copy_from(std::string_view("example.com:80"));
      (void)e.commands.try_send(std::move(c));
    }
  }
  size_t held_download_bytes(vastrel::SocketHandle) const override { return 0; }
  DownloadPipeStats download_pipe_stats() const override { return {}; }

 private:
  std::shared_ptr<TaskProbe> p_;
  size_t attempt_;
  bool opened_ = false;
};

class EngineTaskTest : public ::testing::Test {
 protected:
  // Everything has to be in place before start(), because the engine task reads these process-wide
  // settings on its own thread. The lambdas capture the fakes by shared pointer, so they stay
  // usable for as long as the hooks stay installed.
  void SetUp() override {
    tun::clear_routing_state_for_test();
    // The first address is the gateway that the bypass test expects to find again as
    // physical_gateway.
    routes_->default_answer = route::DefaultRoute{"192.168.1.1", "192.168.1.10", 25};
    tun::set_process_route_system(routes_);
    // The library name is ignored and the same fake comes back on each load, so adapters of
    // successive attempts are counted together.
    tun::set_wintun_loader([f = wintun_](std::string_view) -> std::expected<std::shared_ptr<platform::tun::Wintun>, std::string> {
      return f;
    });
    SessionHooks sh;
    sh.prepare_logging = [] { testing::LogCapture::get(); };
    // Three short delays for three restarts. Being under a second, they appear as "in 0s" in the
    // log lines the tests look for.
    sh.timings = RestartTimings{{5ms, 5ms, 5ms}};
    sh.engine = run_engine_thread;
    install_session_hooks(std::move(sh));

    EngineTaskHooks h;
    // This hook captures the fixture itself, which is why TearDown waits for the engine to leave
    // its running states.
    h.spawn_session_tasks = [this](SessionTaskArgs a) {
      // Must come before the push below, which moves the arguments away.
      if (real_legs_) start_legs(a);
      std::lock_guard lk(mu_);
      sessions_.push_back(std::move(a));
    };
    h.spawn_runtime_loop = [rt_ = runtime_](RuntimeLoopArgs a) {
      {
        std::lock_guard lk(rt_->mu);
        // Stored before the coroutine is spawned, so that the first command already finds a
        // sender. A restart replaces the sender of the attempt before it.
        rt_->events = std::move(a.events);
        ++rt_->loops;
      }
      auto task = ScriptedRuntime::run(rt_, std::move(a.commands));
      rt::spawn_detached(std::move(task));
    };
    // Called once for an engine being built, which makes it the place to count engines and to add
    // the attempt's slots.
    h.make_flows = [p = probe_](Engine& e) -> std::unique_ptr<EngineFlows> {
      std::lock_guard lk(p->mu);
      ++p->engines;
      p->excluded_maps.push_back(e.excluded_addresses);
      // Tells a closed receiver from an empty one. The first try_recv must bring no value, and the
      // error of the second must be Closed; an open queue without events reports another error and
      // gives false.
      p->diagnostics_closed.push_back(e.diagnostics && !e.diagnostics->try_recv() &&
                                      e.diagnostics->try_recv().error() == rt::TryRecvError::Closed);
      p->polls.push_back(0);
      p->diag_outbox.push_back(0);
      // The slot was pushed just above, so the index is the new size less one: the first engine
      // gets 0, the second 1.
      return std::make_unique<ProbeFlows>(p, p->polls.size() - 1);
    };
    h.route_system = [r = routes_] { return std::static_pointer_cast<route::RouteSystem>(r); };
    // Keeps the arguments instead of resolving names, so the tests can compare them without
    // network traffic.
    h.spawn_dns_bypass = [this](DnsBypassArgs a) {
      std::lock_guard lk(mu_);
      bypasses_.push_back(std::move(a));
    };
    h.load_blocklist = [](const EngineConfig&) { return std::make_shared<const Blocklist>(); };
    h.loop_timings = EngineLoopTimings{};
    install_engine_task_hooks(std::move(h));
    // The capture is shared by the whole process. Taking its lines here lets the counts of a test
    // start from its own output.
    logs_.take();
  }
  void TearDown() override {
    // Prints the captured log, without trace and debug lines, and the recorded route steps when a
    // test has failed.
    if (HasFailure()) {
      for (const auto& l : logs_.take())
        if (l.find("\"TRACE\"") == std::string::npos && l.find("\"DEBUG\"") == std::string::npos) std::cerr << l;
      for (const auto& l : routes_->take()) std::cerr << "plan: " << l << "\n";
    }
    // Some tests have already released their session, and a moved-from session must not be
    // released twice.
    if (session_.valid()) release_session(std::move(session_));
    // The engine task runs on other threads and its hooks reach into this fixture, so destruction
    // has to wait. The result is not checked: a timeout here adds no test failure.
    eventually([] { return engine_state() != EngineState::Connected && engine_state() != EngineState::Connecting; });
    // Put back after the wait, so that an attempt still under way does not load the real driver.
    tun::set_wintun_loader([](std::string_view lib) { return platform::tun::load_wintun(lib); });
  }
  // Fills in a remote address when the caller left it empty, and overwrites decoy_sni whatever it
  // was. A test that starts twice releases the first session before the second call.
  void start(ClientStartOptions o = {}) {
    if (o.remote_address.empty()) o.remote_address = "198.51.100.7:443";
    o.decoy_sni = "example.com";
    session_ = start_session(privacy_, std::move(o));
  }
  size_t routing_applications() {
    size_t n = 0;
    // This route covers the lower half of the IPv4 space, one of the two halves that together
    // stand in for a default route. One application adds it once, so counting it counts
    // applications.
    for (const auto& l : routes_->take()) n += l.starts_with("route change 0.0.0.0 mask 128.0.0.0");
    return n;
  }
  // Returns a copy taken under the lock, or null before the first attempt. The copied muxer still
  // refers to the live session: tests read its over flag after the engine is gone, and can set it
  // to end the engine.
  std::shared_ptr<SessionTaskArgs> last_session() {
    std::lock_guard lk(mu_);
    return sessions_.empty() ? nullptr : std::make_shared<SessionTaskArgs>(sessions_.back());
  }

  // The product's leg connect loops to the session's remote address; they end
  // with the session.
  static void start_legs(const SessionTaskArgs& a) {
    for (uint32_t i = 0; i < a.legs; ++i) {
      auto leg = net::leg_connect_loop(i, session_leg_config(a, i));
      rt::spawn_detached(std::move(leg));
    }
  }

  // Off unless a test has a real node to connect to. It is atomic because the hook reads it before
  // taking mu_.
  std::atomic<bool> real_legs_{false};
  testing::LogCapture& logs_ = testing::LogCapture::get();
  std::shared_ptr<tun::testing::FakeRouteSystem> routes_ = std::make_shared<tun::testing::FakeRouteSystem>();
  std::shared_ptr<platform::tun::FakeWintun> wintun_ = std::make_shared<platform::tun::FakeWintun>();
  std::shared_ptr<ScriptedRuntime> runtime_ = std::make_shared<ScriptedRuntime>();
  std::shared_ptr<TaskProbe> probe_ = std::make_shared<TaskProbe>();
  std::mutex mu_;
  std::vector<SessionTaskArgs> sessions_;
  std::vector<DnsBypassArgs> bypasses_;
  std::atomic<bool> privacy_{false};
  ClientSession session_;
};

TEST_F(EngineTaskTest, RunsTheEngineOverTheScriptedRuntimeAndStopsWithIdle) {
  ClientStartOptions o;
  // Over the limit on purpose: bound_tunnel_legs cuts 12 down to 10.
  o.tunnel_legs = 12;
  // Well-formed hex of the right length, so node_keys gets built; compare the "not hex" secret
  // further down.
  o.node_secret = std::string(64, '1');
  o.node_public_key = kPublicKey;
  start(o);
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  EXPECT_EQ(logs_.count("Starting VPN Engine thread..."), 1u);
  // Removing a leftover adapter fails here and is logged once, yet the engine still reaches
  // Connected.
  EXPECT_EQ(logs_.count("Не удалось очистить старый Wintun-адаптер quil0"), 1u);
  EXPECT_EQ(logs_.count("Engine successfully built. Stack IP: [redacted] | Killswitch: false"), 1u);
  EXPECT_EQ(logs_.count("Node credentials absent"), 0u);
  auto s = last_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->legs, 10u) << "at most 10 legs";
  EXPECT_EQ(s->node_keys != nullptr, true);
  EXPECT_EQ(s->muxer.acks_supported->load(), 0) << "a peer with keys may acknowledge CONNECTs";
  EXPECT_EQ(s->session_id.size(), 32u);
  EXPECT_EQ(routing_applications(), 1u);

  // Two flows through the scripted runtime: every command recorded, kinds 5,
  // 2, 3 and 6 back to the flow side.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(probe_->mu);
    return probe_->events.size() >= 4;
  }));
  {
    std::lock_guard lk(probe_->mu);
    // The order is fixed: the command for port 80 is queued first, and the scripted runtime sends
    // all replies to one command before it takes the next.
    const std::vector<std::pair<uint64_t, CommandKind>> want = {{80, CommandKind::ConnectOpened},
                                                                {80, CommandKind::Data},
                                                                {80, CommandKind::Close},
                                                                {81, CommandKind::ConnectFailed}};
    EXPECT_EQ(probe_->events, want);
  }
  // Needs no wait, because a command is recorded before its replies and all four replies have been
  // seen.
  EXPECT_EQ(runtime_->command_count(), 2u);

  stop_session(session_);
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Idle; }));
  EXPECT_TRUE(eventually([&] { return logs_.count("Engine task shutting down via token") == 1; }));
  EXPECT_TRUE(eventually([&] { return wintun_->open_adapters() == 0; })) << "the engine and its adapter are gone";
  // The test's own copy of the muxer makes the flag readable after the engine has been destroyed.
  EXPECT_TRUE(s->muxer.is_session_over()) << "dropping the engine ends the session's leg tasks";
}

TEST_F(EngineTaskTest, TheBypassTaskFillsTheMapTheDnsAnswersReadAndRunsOnlyForAList) {
  start();
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  {
    // Read without polling: the second half of the test relies likewise on the hook having run by
    // the time Connected is visible.
    std::lock_guard lk(mu_);
    EXPECT_TRUE(bypasses_.empty()) << "no excluded domains, no task";
  }
  stop_session(session_);
  release_session(std::move(session_));
  // Without this wait the Connected check after the second start could be met by the first
  // session.
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Idle; }));

  ClientStartOptions o;
  o.excluded_domains = {"Example.ORG", "shop.test"};
  start(o);
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  std::lock_guard lk(mu_);
  ASSERT_EQ(bypasses_.size(), 1u);
  const DnsBypassArgs& a = bypasses_[0];
  // The names arrive as typed, with their upper-case letters.
  EXPECT_EQ(a.domains, (std::vector<std::string>{"Example.ORG", "shop.test"}));
  EXPECT_EQ(a.physical_gateway, "192.168.1.1");
  EXPECT_EQ(a.generation, session_.generation());
  EXPECT_EQ(a.resolver, "1.1.1.1:53");
  // Both mutexes are held from here on, mu_ first. The hooks take one of them at a time, so this
  // order cannot deadlock with them.
  std::lock_guard plk(probe_->mu);
  ASSERT_FALSE(probe_->excluded_maps.empty());
  EXPECT_EQ(a.addresses, probe_->excluded_maps.back()) << "one map, shared with the engine's DNS answers";
}

TEST_F(EngineTaskTest, CreationFailureRestartsThreeTimesThenFails) {
  // The failure stays set, so the first attempt and the three restarts all meet it: 4 attempts
  // with 2 lines each make the 8 below.
  wintun_->set_failure(platform::tun::FakeWintun::Op::Create, platform::tun::WinError{5, "Access is denied."});
  start();
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Failed; }));
  EXPECT_EQ(logs_.count("\"Failed to create TUN device: Failed to create adapter quil0: Access is denied.\""), 8u)
      << "four attempts, each logged by the adapter layer and the task";
  for (const char* line : {"Session restart 1/3 in 0s: Failed to create adapter quil0: Access is denied.",
                           "Session restart 2/3 in 0s:", "Session restart 3/3 in 0s:",
                           "Session restart limit reached after 3 attempts; last reason: Failed to create adapter"})
    EXPECT_EQ(logs_.count(line), 1u) << line;
  EXPECT_EQ(runtime_->loops, 0) << "nothing was built";
}

TEST_F(EngineTaskTest, ABadNodeSecretFailsTheBuildAfterTheRoutesAndEveryRestartAppliesThemAgain) {
  ClientStartOptions o;
  // The secret is parsed after the routes are applied, so each failing attempt has already changed
  // routing.
  o.node_secret = "not hex";
  o.node_public_key = kPublicKey;
  start(o);
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Failed; }));
  EXPECT_EQ(routing_applications(), 4u) << "the first attempt and three restarts";
  EXPECT_EQ(logs_.count("Failed to build VPN Engine: Bad node credentials:"), 4u);
  EXPECT_EQ(logs_.count("Session restart limit reached after 3 attempts; last reason: Bad node credentials:"), 1u);
  EXPECT_EQ(wintun_->created_guids().size(), 4u) << "a new adapter for every attempt";
  // Polled, because Failed can be visible before the last adapter is closed.
  EXPECT_TRUE(eventually([&] { return wintun_->open_adapters() == 0; })) << "a failed build drops its adapter";
}

TEST_F(EngineTaskTest, StopDuringTheBuildEndsIdleWithTheRoutesReset) {
  // A two-way handshake with the build: reached tells the test that the build is inside its first
  // route step, and go lets it continue.
  auto reached = std::make_shared<std::promise<void>>();
  auto go = std::make_shared<std::promise<void>>();
  auto go_future = std::make_shared<std::shared_future<void>>(go->get_future().share());
  std::atomic<bool> first{true};
  routes_->before_step = [&, reached, go_future](const std::string&) {
    // Blocks the first step and lets later ones pass. A second set_value on the same promise would
    // throw.
    if (first.exchange(false)) {
      reached->set_value();
      go_future->wait();
    }
  };
  start();
  reached->get_future().wait();
  // The stop cancels the token at once; its routing reset waits for the build
  // and then undoes it.
  std::thread stopper([&] { stop_session(session_); });
  // Once the token is seen cancelled, the rest of the build is certain to run under a cancelled
  // token.
  ASSERT_TRUE(eventually([&] { return session_.cancel_token().is_cancelled(); }));
  go->set_value();
  stopper.join();
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Idle; }));
  EXPECT_TRUE(eventually([&] { return logs_.count("Engine task shutting down via token") == 1; }));
  EXPECT_EQ(logs_.count("Engine built successfully, starting loop..."), 1u) << "the build is not interrupted";
  EXPECT_EQ(logs_.count("Session restart"), 0u);
  EXPECT_FALSE(tun::routing_state_view().owner) << "nothing of the session's routing is left";
  EXPECT_TRUE(tun::routing_state_view().ledger.empty());
  // The callback refers to the local variable first, so it is removed before that goes out of
  // scope.
  routes_->before_step = nullptr;
}

TEST_F(EngineTaskTest, ARoutingErrorThatSaysTheSessionStoppedEndsIdleWithoutARestart) {
  auto reached = std::make_shared<std::promise<void>>();
  auto go = std::make_shared<std::promise<void>>();
  auto go_future = go->get_future().share();
  // A fresh set with one member filled in. The others are empty and fall back to their defaults,
  // so this test does not use the probe or the scripted runtime.
  EngineTaskHooks h;
  h.load_blocklist = [reached, go_future](const EngineConfig&) {
    // Serves a single build: a second one would throw from set_value.
    reached->set_value();
    go_future.wait();
    return std::make_shared<const Blocklist>();
  };
  install_engine_task_hooks(std::move(h));
  start();
  reached->get_future().wait();
  // Resets routing for this session's generation while the build is held before its routing step.
  // The token is left alone, so the routing error is the only sign of a stop that the build gets.
  tun::reset_windows_routing(*routes_, session_.remote_address(), false, session_.generation());
  EXPECT_EQ(engine_state(), EngineState::Connecting);
  go->set_value();
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Idle; }));
  // Shows that Idle came from the routing error and not from a cancelled token.
  EXPECT_FALSE(session_.cancel_token().is_cancelled());
  EXPECT_EQ(logs_.count("Session restart"), 0u);
  EXPECT_EQ(logs_.count("Failed to build VPN Engine"), 0u);
}

TEST_F(EngineTaskTest, AnEndedLoopRestartsWithAClosedDiagnosticsReceiverAndAFatalRejectionFails) {
  start();
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  EXPECT_EQ(logs_.count("Node credentials absent: анонимный хендшейк, сервер не аутентифицируется"), 1u);
  auto first = last_session();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->muxer.acks_supported->load(), 2) << "without keys the peer sends no CONNECT acknowledgements";
  // Two recorded commands prove that the runtime hook has stored its sender, so end() further down
  // has something to drop.
  ASSERT_TRUE(eventually([&] { return runtime_->command_count() >= 2; }));
  // The first engine of the process snapshots an event (no leg: it stays
  // queued). Run in one process with the other tests, an earlier test's
  // engine was the first.
  bool first_of_process = false;
  {
    std::lock_guard lk(probe_->mu);
    // An open receiver marks the first engine of the process; later engines are given a closed
    // one.
    first_of_process = !probe_->diagnostics_closed[0];
  }
  net::emit_diagnostics_event(net::diag::Heartbeat{});
  if (first_of_process) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(probe_->mu);
      return probe_->diag_outbox[0] >= 1;
    }));
  }

  // The runtime loop ends: the engine loop follows and the session restarts.
  runtime_->end();
  ASSERT_TRUE(eventually([&] { return logs_.count("Session restart 1/3 in 0s: engine stopped") == 1; }));
  EXPECT_EQ(logs_.count("Engine loop ended unexpectedly; scheduling session restart"), 1u);
  // Waiting for the second engine first keeps the Connected check below from being met by the
  // first run, and makes slot 1 of the probe exist.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(probe_->mu);
    return probe_->engines == 2;
  }));
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  {
    std::lock_guard lk(probe_->mu);
    EXPECT_TRUE(probe_->diagnostics_closed[1]) << "only one engine of the process receives diagnostics";
  }
  // An event of the second run makes no snapshot, pass after pass.
  size_t polls_before = 0;
  {
    std::lock_guard lk(probe_->mu);
    polls_before = probe_->polls[1];
  }
  net::emit_diagnostics_event(net::diag::Heartbeat{});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(probe_->mu);
    // Five more passes after the event give the engine ample chance to pick it up, so the empty
    // outbox checked next means something.
    return probe_->polls[1] >= polls_before + 5;
  }));
  {
    std::lock_guard lk(probe_->mu);
    EXPECT_EQ(probe_->diag_outbox[1], 0u);
  }
  auto second = last_session();
  ASSERT_TRUE(second);
  EXPECT_NE(second->session_id, first->session_id);
  // Ended by the teardown of the first engine; the flag of the second session is separate.
  EXPECT_TRUE(first->muxer.is_session_over());

  // The server rejects the token: no restart, Failed.
  net::mark_session_over(second->muxer);
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Failed; }));
  EXPECT_EQ(logs_.count("Session marked fatal (server rejected auth token) — shutting down engine"), 1u);
  EXPECT_EQ(logs_.count("Session ended after a fatal server rejection; retries disabled"), 1u);
  // The restart above was number 1, so a further one would be logged as 2/3.
  EXPECT_EQ(logs_.count("Session restart 2/3"), 0u);
}

TEST_F(EngineTaskTest, AnEngineThatDiesOfAnExceptionLeavesFailedNotConnected) {
  start();
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  {
    std::lock_guard lk(probe_->mu);
    // Takes effect at the next poll. The exception passes the restart logic by and ends the task
    // itself.
    probe_->throw_in_poll = true;
  }
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Failed; }));
  // The escaped exception's line may follow the state write.
  EXPECT_TRUE(eventually([&] { return logs_.count("flow table corrupted") == 1u; }));
}

// A loopback node with a directory holding one listed descriptor and one
// bridge. With hint settings the engine starts the hint task on the session's
// legs; with a bridge token it is the bridge variant, which alone learns the
// bridge. Each fills its cache file with what it learned.
TEST_F(EngineTaskTest, HintSettingsStartTheHintTaskThatFillsTheCacheFileFromTheNode) {
  using directory::testing::seed_of;
  node::NodeConfig nc;
  nc.allow_local_targets = true;
  // The bridge token below is signed with the same seed, which is what lets this node accept it.
  nc.directory_seed = crypto::SecretArray<32>(seed_of(700));
  nc.swarm_secret = crypto::SecretArray<32>(seed_of(701));
  node::RealNode node(nc);
  auto ex = node.directory();
  const uint64_t now = directory::unix_now_secs();
  const auto listed = directory::testing::signed_descriptor(1, now, "10.9.0.1");
  auto bridge_draft = directory::testing::draft(2, now, "10.9.0.2");
  bridge_draft.flags = directory::kFlagListed | directory::kFlagBridge;
  // The flags were changed after the draft was made, so the descriptor is signed again, with the
  // same key number 2 as the draft.
  const auto bridge = directory::testing::resign(bridge_draft, 2);
  {
    std::lock_guard lk(ex->state->mu);
    // The descriptors carry private addresses, which the store takes only with this set. The
    // client's store needs it too.
    ex->state->store.allow_private = true;
    // A batch never carries bridges: one by one.
    for (const auto& d : {listed, bridge})
      ASSERT_EQ(directory::merge_descriptor(ex->state->store, d, now).kind, directory::MergeKind::Inserted);
  }
  // The token counts in milliseconds: issued one minute (60,000) before now, expiring one hour
  // (3,600,000) after it.
  const uint64_t ms = now * 1000;
  const std::string token = mesh::sign_token(
      "{\"user_id\":\"u\",\"role\":\"bridge\",\"issued_at_ms\":" + std::to_string(ms - 60'000) +
          ",\"expires_at_ms\":" + std::to_string(ms + 3'600'000) +
          ",\"nonce\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],\"blind\":false}",
      seed_of(700));
  // Set before start(), because the session hook reads it when it runs.
  real_legs_ = true;
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("engine_hints_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  struct Row {
    std::optional<std::string> bridge_token;
    // Expected contents of the cache file: the listed descriptor and the node's own for a peer,
    // plus the bridge's for the row with a token.
    std::set<directory::NodeId> cached;
  } rows[] = {{std::nullopt, {listed.node_id, ex->own_node_id}},
              {token, {listed.node_id, ex->own_node_id, bridge.node_id}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bridge_token ? "bridge" : "peer");
    const auto path = dir / (row.bridge_token ? "bridge.bin" : "peer.bin");
    auto hints = std::make_shared<directory::HintTaskConfig>();
    hints->cache_path = path;
    hints->bridge_token = row.bridge_token;
    // With an hour between rounds, the file shows what the first round brought.
    hints->interval = std::chrono::hours(1);
    hints->timings.first_delay = 10ms;
    hints->timings.no_leg_wait = 20ms;
    // A new store for each row, so nothing learned as a peer can show up in the bridge's result.
    hints->store = std::make_shared<directory::SharedDescriptorStore>();
    hints->store->store.allow_private = true;
    ClientStartOptions o;
    o.remote_address = node.address();
    o.tunnel_legs = 1;
    o.directory_hints = hints;
    start(o);
    // The appearance of the final name is taken as a complete file; the check for the temporary
    // name below belongs to this.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
    std::ifstream f(path, std::ios::binary);
    // Stream buffer iterators deliver the raw bytes, whereas formatted extraction would skip
    // whitespace values.
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    auto records = directory::testing::read_directory_cache(bytes);
    ASSERT_TRUE(records);
    std::set<directory::NodeId> got;
    for (const auto& d : *records) got.insert(d.node_id);
    EXPECT_EQ(got, row.cached);
    EXPECT_FALSE(std::filesystem::exists(directory::cache_tmp_path(path)));
    stop_session(session_);
    release_session(std::move(session_));
    // The next row starts another session, and its engine must not overlap with this one.
    ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Idle; }));
  }
  real_legs_ = false;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::client
