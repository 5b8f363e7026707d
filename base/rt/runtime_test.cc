/*
 * Exercises the runtime from a plain thread that is not a worker. Coroutines are started with
 * spawn or block_on, and task results mostly come back through a small joiner coroutine that
 * block_on waits for. The runtime is process-wide and nothing here shuts it down, so the tests
 * share its workers and its turn counter. Short sleeps give tasks time to park, while long timers
 * and give-up limits are there so that a broken wake-up or cancellation shows as a failed check.
 * The last tests cover tokens, partly without running any task.
 */
#include "base/rt/runtime.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/notify.h"
#include "base/rt/select.h"
#include "testing/legpair/log_capture.h"

namespace qv::rt {
namespace {

using namespace std::chrono_literals;

// Only errors: the panic line is what the tests read.
std::string captured_log() {
  // A function-local static is initialised once, so the filter is set on the first call only. A
  // test that reads the log therefore calls this once before it triggers the error.
  static const bool filtered = [] {
    legpair::set_capture_filter("error");
    return true;
  }();
  (void)filtered;
  return legpair::captured_log();
}

TEST(Runtime, HasAtLeastTwoWorkersAndTasksRunOnThem) {
  EXPECT_GE(worker_count(), 2u);
  EXPECT_FALSE(on_worker_thread());
  // Asks from inside a task, because t_worker is thread-local and reads -1 on the test's own
  // thread.
  auto body = []() -> asio::awaitable<bool> { co_return on_worker_thread(); };
  EXPECT_TRUE(block_on(body()));
}

TEST(Runtime, JoinYieldsTheTaskValue) {
  auto body = []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    co_return 42;
  };
  auto h = spawn(body());
  // The handle can be passed by reference because block_on holds the caller, and with it `h`,
  // until this coroutine has finished.
  auto joiner = [](const JoinHandle<int>& h) -> asio::awaitable<std::expected<int, JoinError>> { co_return co_await h.join(); };
  auto r = block_on(joiner(h));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(h.is_finished());
}

TEST(Runtime, EscapedExceptionIsLoggedAsPanicAndRuntimeKeepsRunning) {
  (void)captured_log();
  auto bad = []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    // With the task's own token not cancelled, run_task files this as Panic. It logs before it
    // calls finish(), so the line is already written when the joiner wakes and the log is read.
    throw std::runtime_error("boom in task");
  };
  auto h = spawn(bad());
  auto joiner = [](const JoinHandle<void>& h) -> asio::awaitable<std::expected<std::monostate, JoinError>> {
    co_return co_await h.join();
  };
  auto r = block_on(joiner(h));
  std::string logged = captured_log();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_panic());
  EXPECT_EQ(r.error().message, "boom in task");
  EXPECT_NE(logged.find("Task panicked: boom in task"), std::string::npos) << logged;
  EXPECT_NE(logged.find("quillvane_core::rt"), std::string::npos) << logged;
  EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;

  // Other tasks still run afterwards.
  auto ok = []() -> asio::awaitable<int> { co_return 7; };
  EXPECT_EQ(block_on(ok()), 7);
}

TEST(Runtime, AbortEndsAParkedTaskAsCancelledAndCancelsOnlyItsOwnToken) {
  CancellationToken token;
  std::atomic<bool> reached_end{false};
  auto parked = [](std::atomic<bool>* end) -> asio::awaitable<void> {
    co_await sleep_for(10s);
    end->store(true);
  };
  auto h = spawn(parked(&reached_end), token);
  std::this_thread::sleep_for(5ms);
  // Cancels the task's own token, whose hook posts the signal to the task's strand. The sleep then
  // throws operation_aborted, and run_task reports Cancelled because it finds both that error and
  // the cancelled flag.
  h.abort();
  auto joiner = [](const JoinHandle<void>& h) -> asio::awaitable<std::expected<std::monostate, JoinError>> {
    co_return co_await h.join();
  };
  auto r = block_on(joiner(h));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(h.token().is_cancelled());
  EXPECT_FALSE(token.is_cancelled()) << "the token given to spawn may be shared by siblings";
  EXPECT_FALSE(reached_end.load());
  h.abort();  // finished: no-op
}

TEST(Runtime, CooperativeTaskSeesItsTokenOnAbort) {
  CancellationToken token;
  auto worker = [](CancellationToken t) -> asio::awaitable<int> {
    auto r = co_await select(Biased, t.cancelled(), sleep_for(10s));
    co_return static_cast<int>(r.index());
  };
  auto h = spawn(worker(token), token);
  std::this_thread::sleep_for(2ms);
  h.abort();
  auto joiner = [](const JoinHandle<int>& h) -> asio::awaitable<std::expected<int, JoinError>> { co_return co_await h.join(); };
  auto r = block_on(joiner(h));
  // Either the token branch won or the wait was cut; never the 10 s timer.
  if (r) {
    EXPECT_EQ(*r, 0);
  } else {
    EXPECT_TRUE(r.error().is_cancelled());
  }
}

TEST(Runtime, BlockOnRethrowsAndSpawnBlockingRunsOffTheWorkers) {
  auto thrower = []() -> asio::awaitable<int> {
    throw std::logic_error("sync caller sees this");
    // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
    // would leave the call to thrower() itself and never pass through block_on's promise.
    co_return 0;
  };
  EXPECT_THROW(block_on(thrower()), std::logic_error);

  auto body = []() -> asio::awaitable<std::pair<bool, bool>> {
    bool pool_thread_is_worker = co_await spawn_blocking([] { return on_worker_thread(); });
    bool back_on_worker = on_worker_thread();
    co_return std::pair{pool_thread_is_worker, back_on_worker};
  };
  auto [in_pool, back] = block_on(body());
  EXPECT_FALSE(in_pool);
  EXPECT_TRUE(back);

  auto failing = []() -> asio::awaitable<void> {
    // The exception crosses two threads: the pool stores it in the shared state, the coroutine
    // rethrows it, and block_on's promise carries it to the test thread.
    co_await spawn_blocking([]() -> int { throw std::runtime_error("blocking failed"); });
  };
  EXPECT_THROW(block_on(failing()), std::runtime_error);
}

TEST(Runtime, IntervalTicksOnScheduleAndSkipsMissedTicks) {
  struct Seen {
    std::vector<int64_t> ticks;  // deadlines in periods since the first
    bool overdue_was_before_wakeup = false;
    bool next_after_wakeup = false;
  };
  auto r = block_on([]() -> asio::awaitable<Seen> {
    Seen s;
    const auto first = Clock::now();
    Interval iv(5ms, first);
    auto at = [&](Clock::time_point t) {
      // tick() yields the planned deadline and not the time of waking, so the remainder is exactly
      // zero however late the task runs.
      EXPECT_EQ((t - first) % 5ms, Clock::duration::zero()) << "ticks keep the schedule's phase";
      return static_cast<int64_t>((t - first) / 5ms);
    };
    for (int i = 0; i < 3; ++i) s.ticks.push_back(at(co_await iv.tick()));
    // Example: after ticks at 0, 5 and 10 ms the next is due at 15. Waking at 33, the overdue tick
    // returns 15; advance() moves to 20, then adds 5 * (13 / 5 + 1) = 15 and lands on 35. The
    // ticks are then 0, 1, 2, 3 and 7.
    co_await sleep_for(23ms);
    auto woke = Clock::now();
    auto overdue = co_await iv.tick();
    s.overdue_was_before_wakeup = overdue < woke;
    auto next = co_await iv.tick();
    s.next_after_wakeup = next > woke;
    s.ticks.push_back(at(overdue));
    s.ticks.push_back(at(next));
    co_return s;
  }());
  ASSERT_EQ(r.ticks.size(), 5u);
  EXPECT_EQ(r.ticks[0], 0) << "the first tick is due at once";
  // Checks only the order, since a slow machine may skip more periods than the example.
  for (size_t i = 1; i < r.ticks.size(); ++i) EXPECT_GT(r.ticks[i], r.ticks[i - 1]);
  EXPECT_TRUE(r.overdue_was_before_wakeup) << "one missed tick is still delivered";
  EXPECT_TRUE(r.next_after_wakeup) << "the other missed ticks are skipped, not burst";
}

// Tasks woken together from a worker resume on its thread once its handler
// is done, but a worker with more than one of them queued still hands the
// others to idle workers: two woken tasks that each wait for the other to be
// running meet, instead of one waiting for ever behind the other.
TEST(Runtime, TasksWokenTogetherFromAWorkerRunSideBySide) {
  Notify go;
  std::atomic<int> armed{0};
  std::atomic<int> running{0};
  auto meet = [](Notify& go, std::atomic<int>& armed, std::atomic<int>& running) -> asio::awaitable<bool> {
    auto woken = go.notified();
    // Counted before the co_await, so the notification may arrive between the two. The test needs
    // it to reach an op that was made but not yet awaited.
    armed.fetch_add(1);
    co_await std::move(woken);
    running.fetch_add(1);
    const auto give_up = Clock::now() + 5s;
    // Spins without awaiting and so keeps its worker thread busy; the other task can only be
    // counted from a different thread.
    while (running.load() < 2) {
      if (Clock::now() > give_up) co_return false;
    }
    co_return true;
  };
  // Spawned off the runtime, the two tasks take consecutive turns and land on different workers,
  // as there are at least two.
  auto a = spawn(meet(go, armed, running));
  auto b = spawn(meet(go, armed, running));
  while (armed.load() < 2) std::this_thread::yield();
  // Notifying from a task makes both wake-ups come from one worker thread.
  block_on(spawn([](Notify& go) -> asio::awaitable<void> {
             go.notify_waiters();
             co_return;
           }(go)).join());
  auto both = block_on([](JoinHandle<bool>& a, JoinHandle<bool>& b) -> asio::awaitable<std::pair<bool, bool>> {
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair{ra.value_or(false), rb.value_or(false)};
  }(a, b));
  EXPECT_TRUE(both.first && both.second) << "a woken task never saw the other one run";
}

// Tasks whose waits are always ready at once still let timers and other
// tasks run: more busy tasks than workers, and a 1 ms sleep ends promptly.
TEST(Runtime, BusyTasksWithReadyOpsDoNotStarveTimers) {
  std::atomic<bool> stop{false};
  std::vector<JoinHandle<void>> busy;
  // Taken in turn, this puts a busy task on each worker: with 4 workers, 6 tasks, two of the
  // workers getting a second one.
  for (unsigned i = 0; i < worker_count() + 2; ++i) {
    // The closure is a temporary that dies while the task runs, so `stop` goes in as a parameter,
    // which the coroutine frame keeps.
    busy.push_back(spawn([](std::atomic<bool>* stop) -> asio::awaitable<void> {
      auto [tx, rx] = channel<int>(1);
      while (!stop->load(std::memory_order_relaxed)) {
        (void)co_await tx.send(1);
        (void)co_await rx.recv();
      }
    }(&stop)));
  }
  std::this_thread::sleep_for(5ms);
  // Without yielding the sleep would never run: a watchdog ends the busy loop.
  std::thread watchdog([&] {
    // Gives up after about 3 s (300 * 10 ms), so starvation fails the 500 ms check below instead
    // of hanging.
    for (int i = 0; i < 300 && !stop.load(); ++i) std::this_thread::sleep_for(10ms);
    stop = true;
  });
  const auto t0 = Clock::now();
  block_on(sleep_for(1ms));
  const auto took = Clock::now() - t0;
  stop = true;
  watchdog.join();
  // The tasks hold a pointer to the local `stop`, so they must end before the test returns.
  block_on([](std::vector<JoinHandle<void>>& busy) -> asio::awaitable<void> {
    for (auto& b : busy) (void)co_await b.join();
  }(busy));
  EXPECT_LT(took, 500ms);
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  auto a = parent.child();
  auto b = parent.child();
  auto grandchild = a.child();

  b.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(a.is_cancelled());

  parent.cancel();
  // Read straight after cancel() with no wait, so the whole tree has to be marked before cancel()
  // returns.
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled()) << "child of a cancelled token starts cancelled";
}

TEST(CancellationToken, CancelledWakesWaitersFromAnotherThread) {
  CancellationToken parent;
  auto child = parent.child();
  auto waiter = [](CancellationToken t) -> asio::awaitable<void> { co_await t.cancelled(); };
  // Spawned without a token, so cancelling `child` completes the awaited op and leaves the task's
  // own token alone. The join yields a value, not Cancelled.
  auto h = spawn(waiter(child));
  std::thread canceller([&] {
    std::this_thread::sleep_for(2ms);
    parent.cancel();
  });
  auto joiner = [](const JoinHandle<void>& h) -> asio::awaitable<bool> { co_return (co_await h.join()).has_value(); };
  EXPECT_TRUE(block_on(joiner(h)));
  canceller.join();

  // Already cancelled: completes at once.
  auto again = [](CancellationToken t) -> asio::awaitable<void> { co_await t.cancelled(); };
  block_on(again(child));
}

TEST(CancellationToken, CancelOnDropCancelsUnlessDisarmed) {
  CancellationToken a, b;
  { CancelOnDrop g(a); }
  {
    CancelOnDrop g(b);
    (void)g.disarm();
  }
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
}

}  // namespace
}  // namespace qv::rt
