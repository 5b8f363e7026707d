// The cancellation model: what ends a task, what abort touches, scopes, and
// how long select/timeout wait for children that ignore cancellation.

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/notify.h"
#include "base/rt/runtime.h"
#include "base/rt/scope.h"
#include "base/rt/select.h"
#include "base/rt/sync.h"
#include "base/rt/test_util.h"

namespace qv::rt {
namespace {

using namespace std::chrono_literals;
using testing::run;

// The join result of `h`, or nullopt when it took longer than `limit`.
template <class T>
std::optional<std::expected<detail::TaskValue<T>, JoinError>> join_within(const JoinHandle<T>& h, Clock::duration limit) {
  return run([&]() -> asio::awaitable<std::optional<std::expected<detail::TaskValue<T>, JoinError>>> {
    auto r = co_await timeout(limit, h.join());
    // The outer optional tells whether the join came in time, the inner expected how the task
    // ended, so callers check them in that order.
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  });
}

// Each way a task can be parked, none of which looks at a token.
struct Parked {
  std::string name;
  std::function<asio::awaitable<void>()> make;
};

std::vector<Parked> parked_waits() {
  auto [tx, rx] = channel<int>(1);
  // Receiver is move-only while std::function needs a copyable closure, hence the shared_ptr.
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  // This copy keeps a sender alive after tx goes out of scope; without it recv would complete with
  // nullopt and the task would end by itself.
  auto held = std::make_shared<Sender<int>>(tx);
  Notify notify;
  Mutex mutex;
  // Holding the lock for as long as the closure lives is what makes mutex.lock() wait.
  auto guard = std::make_shared<std::optional<MutexGuard>>(mutex.try_lock());
  return {
      {"channel recv", [shared_rx, held]() -> asio::awaitable<void> { (void)co_await shared_rx->recv(); }},
      {"notified", [notify]() -> asio::awaitable<void> { co_await notify.notified(); }},
      {"sleep", []() -> asio::awaitable<void> { co_await sleep_for(30s); }},
      {"mutex lock", [mutex, guard]() -> asio::awaitable<void> { (void)co_await mutex.lock(); }},
      {"select without the token",
       [notify]() -> asio::awaitable<void> { (void)co_await select(Random, notify.notified(), sleep_for(30s)); }},
      {"spawn_blocking", []() -> asio::awaitable<void> {
         // Longer than the 1 s join limit of the test below, so a join in time shows that the task
         // did not wait for the blocking function to return.
         co_await spawn_blocking([] { std::this_thread::sleep_for(1500ms); });
       }},
  };
}

TEST(Cancellation, CancellingTheSpawnTokenEndsATaskWhateverItWaitsOn) {
  // The vector lives until the loop ends, which the coroutines need: they read their captures
  // through the closures stored in it.
  for (auto& p : parked_waits()) {
    CancellationToken session;
    auto h = spawn(p.make(), session);
    // Gives the task time to start and park, so that the cancel meets a wait in progress and not a
    // task that has yet to run.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(h.is_finished()) << p.name;
    session.cancel();
    auto r = join_within(h, 1s);
    ASSERT_TRUE(r.has_value()) << p.name << ": still running after its token was cancelled";
    ASSERT_FALSE(r->has_value()) << p.name;
    EXPECT_TRUE(r->error().is_cancelled()) << p.name << ": " << r->error().to_string();
  }
}

TEST(Cancellation, ATaskSpawnedUnderACancelledTokenEndsAtItsFirstWait) {
  CancellationToken gone;
  gone.cancel();
  std::atomic<bool> started{false};
  // The flag goes in as a parameter because parameters are kept in the coroutine frame, while
  // captures would die with the temporary lambda.
  auto h = spawn(
      [](std::atomic<bool>* s) -> asio::awaitable<void> {
        s->store(true);
        co_await sleep_for(30s);
      }(&started),
      gone);
  // The body sleeps for 30 s, so a join within 1 s means that the sleep was cut short.
  auto r = join_within(h, 1s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->error().is_cancelled());
}

TEST(Cancellation, AbortCancelsOnlyTheTasksOwnToken) {
  CancellationToken session;
  auto body = []() -> asio::awaitable<void> { co_await sleep_for(30s); };
  // Both tasks get the same spawn token, but each has its own child token, and that child is what
  // abort() cancels.
  auto a = spawn(body(), session);
  auto b = spawn(body(), session);
  a.abort();
  auto ra = join_within(a, 1s);
  ASSERT_TRUE(ra.has_value());
  EXPECT_TRUE(ra->error().is_cancelled());
  EXPECT_TRUE(a.token().is_cancelled());
  EXPECT_FALSE(session.is_cancelled()) << "aborting one task must not cancel the shared session token";
  EXPECT_FALSE(b.token().is_cancelled());
  // Leaves time for a cancel that wrongly spread to the sibling to show up as a finished task.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(b.is_finished()) << "the sibling keeps running";
  session.cancel();
  EXPECT_TRUE(b.token().is_cancelled()) << "a task's token is a child of its spawn token";
  EXPECT_TRUE(join_within(b, 1s).has_value());
}

TEST(Cancellation, ValueReturnedAfterCancelIsKeptAndOtherErrorsArePanics) {
  // A task that sees its token and returns normally keeps its value.
  auto polite = [](CancellationToken t) -> asio::awaitable<int> {
    // Index 0 is the token branch and gives 7; a sleep that ran out would give 0.
    auto r = co_await select(Biased, t.cancelled(), sleep_for(30s));
    co_return r.index() == 0 ? 7 : 0;
  };
  CancellationToken t1;
  // t1 is both the token the body watches and the spawn token, so one cancel wakes the select and
  // also cuts the task's wait. Either may win, which is why the check below accepts the value 7 or
  // a cancelled error.
  auto h1 = spawn(polite(t1), t1);
  std::this_thread::sleep_for(5ms);
  t1.cancel();
  auto r1 = join_within(h1, 1s);
  ASSERT_TRUE(r1.has_value());
  if (r1->has_value()) EXPECT_EQ(**r1, 7);  // the select saw the token before the cut
  else EXPECT_TRUE(r1->error().is_cancelled());

  // An exception other than the cut wait, thrown after abort, is a crash.
  auto throws_on_cancel = []() -> asio::awaitable<void> {
    // The cut wait surfaces in the body as a std::system_error. Replacing it with another
    // exception turns the outcome from cancelled into a panic that carries the new message.
    try {
      co_await sleep_for(30s);
    } catch (const std::system_error&) {
      throw std::runtime_error("cleanup failed");
    }
  };
  auto h2 = spawn(throws_on_cancel());
  std::this_thread::sleep_for(5ms);
  h2.abort();
  auto r2 = join_within(h2, 1s);
  ASSERT_TRUE(r2.has_value());
  ASSERT_FALSE(r2->has_value());
  EXPECT_TRUE(r2->error().is_panic());
  EXPECT_EQ(r2->error().message, "cleanup failed");
}

TEST(Cancellation, BlockOnOnAWorkerFailsLoudly) {
  auto inner = []() -> asio::awaitable<int> { co_return 1; };
  // Capturing by reference works here because inner and outer are named locals that outlive the
  // join below.
  auto outer = [&]() -> asio::awaitable<int> { co_return block_on(inner()); };
  auto h = spawn(outer());
  auto r = join_within(h, 1s);
  ASSERT_TRUE(r.has_value()) << "block_on on a worker must not hang";
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().is_panic());
  // The message is matched by substring, so text around this phrase may change without breaking
  // the test.
  EXPECT_NE(r->error().message.find("block_on on a runtime worker thread"), std::string::npos);
}

TEST(Cancellation, SecondJoinOfATakenResultThrows) {
  auto h = spawn([]() -> asio::awaitable<int> { co_return 3; }());
  // The first value() unwraps the time limit, the second the join result; this join takes the 3
  // out of the task.
  EXPECT_EQ(join_within(h, 1s).value().value(), 3);
  // Joining again is reported as a logic_error thrown from the await, not as a JoinError, and
  // run() passes it on to the caller.
  EXPECT_THROW(run([&]() -> asio::awaitable<void> { (void)co_await h.join(); }), std::logic_error);
}

TEST(TaskScope, CancelAndJoinEndsEveryTaskOfTheScopeOnly) {
  CancellationToken session;
  // tx stays in scope to the end of the test, so the queue never closes and only cancellation can
  // end the receivers.
  auto [tx, rx] = channel<int>(1);
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  TaskScope scope(session);
  std::atomic<int> ended{0};
  for (int i = 0; i < 20; ++i) {
    scope.spawn_detached([](std::shared_ptr<Receiver<int>> r, std::atomic<int>* e) -> asio::awaitable<void> {
      // The destructor counts a task however its coroutine ends, by return, by exception or by its
      // frame being destroyed.
      struct Count {
        std::atomic<int>* e;
        ~Count() { e->fetch_add(1); }
      } c{e};
      (void)co_await r->recv();
    }(shared_rx, &ended));
  }
  // Shares the session but not the scope, so it would end too if cancel_and_join reached up to the
  // parent token.
  auto outsider = spawn([]() -> asio::awaitable<void> { co_await sleep_for(30s); }(), session);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(scope.live(), 20u);
  const auto t0 = Clock::now();
  run([&]() -> asio::awaitable<void> { co_await scope.cancel_and_join(); });
  EXPECT_LT(Clock::now() - t0, 1s);
  // Read straight after the join with no grace period: all 20 bodies must have been unwound by the
  // time cancel_and_join returns.
  EXPECT_EQ(ended.load(), 20) << "no task of the scope outlives cancel_and_join";
  EXPECT_EQ(scope.live(), 0u);
  EXPECT_FALSE(session.is_cancelled());
  EXPECT_FALSE(outsider.is_finished());
  // The session was never cancelled, so without this the task would go on sleeping for up to 30 s.
  outsider.abort();
  (void)tx;
}

TEST(TaskScope, ParentCancellationReachesTheScopesTasks) {
  CancellationToken session;
  TaskScope scope(session);
  auto h = scope.spawn([]() -> asio::awaitable<void> { co_await sleep_for(30s); }());
  session.cancel();
  auto r = join_within(h, 1s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->error().is_cancelled());
  // The one task has already ended, so join_all must complete well within the limit; a scope that
  // lost track of it would time out here.
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return (co_await timeout(1s, scope.join_all())).has_value(); }));
}

// timeout over children: ours end on cancellation, so the bound holds; a
// child that shields itself from cancellation is waited for to its end, and
// what it completed with is the answer.
TEST(Timeout, BoundedOverKitChildrenAndWaitsForChildrenThatIgnoreCancellation) {
  // Gives back whether the child's result arrived and how long timeout took to return, since the
  // two cases below differ in both.
  auto elapsed_of = [](auto make) {
    return run([&]() -> asio::awaitable<std::pair<bool, Clock::duration>> {
      const auto t0 = Clock::now();
      auto r = co_await timeout(50ms, make());
      co_return std::pair{r.has_value(), Clock::now() - t0};
    });
  };
  // The thread's 3 s sleep cannot be interrupted, so returning in under 2 s shows that timeout
  // gave up on the blocking call instead of waiting it out.
  auto [blocking_ok, blocking_took] =
      elapsed_of([] { return spawn_blocking([] { std::this_thread::sleep_for(3s); }); });
  EXPECT_FALSE(blocking_ok);
  EXPECT_LT(blocking_took, 2s) << "timeout(50 ms, spawn_blocking(3 s)) is bounded by its timer";

  auto [shielded_ok, shielded_took] = elapsed_of([]() -> asio::awaitable<void> {
    // From here on the coroutine's awaits ignore cancellation, so the stop sent when the 50 ms
    // timer fires has no effect on the wait below.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    co_await t.async_wait(asio::use_awaitable);
  });
  // The timer fires at 50 ms and the child ends at 200 ms, yet the result counts as a success
  // because the child did complete.
  EXPECT_TRUE(shielded_ok) << "the shielded child completed after its stop: its result is not lost";
  EXPECT_GE(shielded_took, 200ms) << "timeout returns only once the shielded child ended";
}

}  // namespace
}  // namespace qv::rt
