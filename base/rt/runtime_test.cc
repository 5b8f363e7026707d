#include "base/rt/runtime.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/cancel.h"
#include "base/rt/select.h"

namespace qv::rt {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, HasAtLeastTwoWorkersAndTasksRunOnThem) {
  EXPECT_GE(worker_count(), 2u);
  EXPECT_FALSE(on_worker_thread());
  auto body = []() -> asio::awaitable<bool> { co_return on_worker_thread(); };
  EXPECT_TRUE(block_on(body()));
}

TEST(Runtime, JoinYieldsTheTaskValue) {
  auto body = []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    co_return 42;
  };
  auto h = spawn(body());
  auto joiner = [](JoinHandle<int> h) -> asio::awaitable<std::expected<int, JoinError>> { co_return co_await h.join(); };
  auto r = block_on(joiner(h));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(h.is_finished());
}

TEST(Runtime, EscapedExceptionIsLoggedAsPanicAndRuntimeKeepsRunning) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto bad = []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom in task");
  };
  auto h = spawn(bad());
  auto joiner = [](JoinHandle<void> h) -> asio::awaitable<std::expected<std::monostate, JoinError>> {
    co_return co_await h.join();
  };
  auto r = block_on(joiner(h));
  std::string logged = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_panic());
  EXPECT_EQ(r.error().message, "boom in task");
  EXPECT_NE(logged.find("Task panicked: boom in task"), std::string::npos) << logged;

  // Other tasks still run afterwards.
  auto ok = []() -> asio::awaitable<int> { co_return 7; };
  EXPECT_EQ(block_on(ok()), 7);
}

TEST(Runtime, AbortEndsAParkedTaskAsCancelledAndCancelsItsToken) {
  CancellationToken token;
  std::atomic<bool> reached_end{false};
  auto parked = [](std::atomic<bool>* end) -> asio::awaitable<void> {
    co_await sleep_for(10s);
    end->store(true);
  };
  auto h = spawn(parked(&reached_end), token);
  std::this_thread::sleep_for(5ms);
  h.abort();
  auto joiner = [](JoinHandle<void> h) -> asio::awaitable<std::expected<std::monostate, JoinError>> {
    co_return co_await h.join();
  };
  auto r = block_on(joiner(h));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(token.is_cancelled());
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
  auto joiner = [](JoinHandle<int> h) -> asio::awaitable<std::expected<int, JoinError>> { co_return co_await h.join(); };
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
    co_await spawn_blocking([]() -> int { throw std::runtime_error("blocking failed"); });
  };
  EXPECT_THROW(block_on(failing()), std::runtime_error);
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
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled()) << "child of a cancelled token starts cancelled";
}

TEST(CancellationToken, CancelledWakesWaitersFromAnotherThread) {
  CancellationToken parent;
  auto child = parent.child();
  auto waiter = [](CancellationToken t) -> asio::awaitable<void> { co_await t.cancelled(); };
  auto h = spawn(waiter(child));
  std::thread canceller([&] {
    std::this_thread::sleep_for(2ms);
    parent.cancel();
  });
  auto joiner = [](JoinHandle<void> h) -> asio::awaitable<bool> { co_return (co_await h.join()).has_value(); };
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
