#include "base/rt/select.h"

#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <system_error>
#include <tuple>
#include <thread>
#include <type_traits>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/notify.h"
#include "base/rt/runtime.h"
#include "base/rt/test_util.h"

namespace qv::rt {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Three queues that each hold one value: every recv branch is ready.
struct ThreeReady {
  std::array<std::pair<Sender<int>, Receiver<int>>, 3> q{channel<int>(4), channel<int>(4), channel<int>(4)};
  void fill() {
    for (int i = 0; i < 3; ++i) {
      if (q[i].second.len() == 0) {
        EXPECT_TRUE(q[i].first.try_send(i));
      }
    }
  }
};

// The unsafe form does not compile: a plain awaitable, whose completed
// result would be dropped when it loses, is no select branch; drop_if_lost
// takes one only with a reason of some words.
template <class... Bs>
concept Selectable = requires(Bs... bs) { select(Biased, std::move(bs)...); };
template <class B>
concept Whenable = requires(B b) { when(true, std::move(b)); };
template <size_t N>
concept DroppableWith = requires(asio::awaitable<int> a, const char (&why)[N]) { drop_if_lost(why, std::move(a)); };

static_assert(!Selectable<asio::awaitable<int>>);
static_assert(!Selectable<Op<detail::SleepCore>, asio::awaitable<std::optional<int>>>);
static_assert(!Selectable<Op<detail::RecvCore<int>>, asio::awaitable<void>>);
static_assert(!Whenable<asio::awaitable<int>>);
static_assert(Selectable<Op<detail::SleepCore>, Op<detail::RecvCore<int>>>);
static_assert(Selectable<Op<detail::SleepCore>, detail::SpawnCore<int>>);
static_assert(!DroppableWith<1> && !DroppableWith<5> && DroppableWith<20>);
// Long enough is not enough: a reason is some words. `Reason` returns the
// literal, since only a constant can be tried as a reason here.
template <auto Reason>
concept AcceptedReason = requires { typename std::bool_constant<(LossReason(Reason()), true)>; };
static_assert(AcceptedReason<[]() -> decltype(auto) { return "the test stops it"; }>);
static_assert(AcceptedReason<[]() -> decltype(auto) { return "  a late  result   dropped "; }>);
static_assert(!AcceptedReason<[]() -> decltype(auto) { return "xxxxxxxxxxxxxxxxxxxxxxxx"; }>);
static_assert(!AcceptedReason<[]() -> decltype(auto) { return "placeholder_reason todo"; }>);
static_assert(!AcceptedReason<[]() -> decltype(auto) { return "             "; }>);

TEST(Select, BiasedAlwaysPicksTheFirstReadyBranchAndLosersKeepTheirValues) {
  ThreeReady t;
  run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 100; ++round) {
      t.fill();
      auto r = co_await select(Biased, t.q[0].second.recv(), t.q[1].second.recv(), t.q[2].second.recv());
      EXPECT_EQ(r.index(), 0u);
      EXPECT_EQ(std::get<0>(r), 0);
    }
  });
  EXPECT_EQ(t.q[1].second.len(), 1u) << "a losing recv takes nothing";
  EXPECT_EQ(t.q[2].second.len(), 1u);
}

TEST(Select, RandomOrderLetsEveryReadyBranchWin) {
  ThreeReady t;
  std::set<size_t> winners;
  run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 300 && winners.size() < 3; ++round) {
      t.fill();
      auto r = co_await select(Random, t.q[0].second.recv(), t.q[1].second.recv(), t.q[2].second.recv());
      winners.insert(r.index());
      // The winner's value is the one from its own queue.
      std::visit([&](const std::optional<int>& v) { EXPECT_EQ(*v, static_cast<int>(r.index())); }, r);
    }
  });
  EXPECT_EQ(winners.size(), 3u);
  size_t buffered = 0;
  for (auto& [tx, rx] : t.q) buffered += rx.len();
  EXPECT_EQ(buffered, 2u) << "exactly one value taken per select";
}

TEST(Select, RandomOrderSharesWinsEvenlyBetweenReadyBranches) {
  // Branches 0 and 2 are ready, 1 never: each ready one wins about half.
  std::array<int, 3> wins{};
  run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 3000; ++round) {
      auto r = co_await select(Random, ready_if(true), ready_if(false), ready_if(true));
      ++wins[r.index()];
    }
  });
  EXPECT_EQ(wins[1], 0);
  EXPECT_GT(wins[0], 1300) << wins[0] << " / " << wins[2];
  EXPECT_GT(wins[2], 1300) << wins[0] << " / " << wins[2];
}

TEST(Select, WakesOnAValueSentLaterAndReportsTheWinnersValue) {
  CancellationToken token;
  auto [tx, rx] = channel<int>(1);
  std::thread later([tx = tx] {
    std::this_thread::sleep_for(3ms);
    EXPECT_TRUE(tx.try_send(11));
  });
  auto r = run([&]() -> asio::awaitable<std::variant<std::monostate, std::optional<int>, std::monostate>> {
    co_return co_await select(Biased, token.cancelled(), rx.recv(), sleep_for(5s));
  });
  later.join();
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 11);
}

TEST(Select, CancelledTokenBranchBeatsReadyDataWhenFirst) {
  CancellationToken token;
  token.cancel();
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto idx = run([&]() -> asio::awaitable<size_t> { co_return (co_await select(Biased, token.cancelled(), rx.recv())).index(); });
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(rx.len(), 1u);
}

TEST(Select, LosingDropIfLostBranchIsCancelledAndAwaitedBeforeSelectReturns) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto slow = [](std::shared_ptr<std::atomic<int>> f) -> asio::awaitable<int> {
    struct Mark {
      std::shared_ptr<std::atomic<int>> f;
      ~Mark() { f->fetch_add(1); }
    } mark{f};
    co_await sleep_for(10s);
    co_return 1;
  };
  auto r = run([&]() -> asio::awaitable<size_t> {
    auto s = co_await select(Biased, drop_if_lost("the test stops it", slow(finished)), sleep_for(2ms));
    // The child has already unwound when select returns.
    EXPECT_EQ(finished->load(), 1);
    co_return s.index();
  });
  EXPECT_EQ(r, 1u);

  // A drop_if_lost branch that wins hands its value over.
  auto quick = []() -> asio::awaitable<int> { co_return 5; };
  auto v = run([&]() -> asio::awaitable<int> {
    auto s = co_await select(Biased, drop_if_lost("the test stops it", quick()), sleep_for(5s));
    co_return std::get<0>(s);
  });
  EXPECT_EQ(v, 5);
}

TEST(Select, DropIfLostBranchFromACoroutineOffAnyStrand) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto slow = [](std::shared_ptr<std::atomic<int>> f) -> asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<std::atomic<int>> f;
      ~Mark() { f->fetch_add(1); }
    } mark{f};
    co_await sleep_for(10s);
  };
  auto body = [](asio::awaitable<void> child, std::shared_ptr<std::atomic<int>> f) -> asio::awaitable<size_t> {
    auto s = co_await select(Biased, drop_if_lost("the test stops it", std::move(child)), sleep_for(2ms));
    EXPECT_EQ(f->load(), 1);
    co_return s.index();
  };
  // Started on the bare pool executor, not through spawn.
  auto fut = asio::co_spawn(executor(), body(slow(finished), finished), asio::use_future);
  EXPECT_EQ(fut.get(), 1u);
}

TEST(Select, TimeoutYieldsValueOrElapsed) {
  auto [tx, rx] = channel<int>(1);
  auto elapsed = run([&]() -> asio::awaitable<bool> { co_return !(co_await timeout(2ms, rx.recv())).has_value(); });
  EXPECT_TRUE(elapsed);
  ASSERT_TRUE(tx.try_send(3));
  auto got = run([&]() -> asio::awaitable<std::optional<int>> { co_return (co_await timeout(1s, rx.recv())).value(); });
  EXPECT_EQ(got, 3);
  // A ready op wins even against a zero timeout: the op is checked first.
  ASSERT_TRUE(tx.try_send(4));
  auto zero = run([&]() -> asio::awaitable<bool> { co_return (co_await timeout(0ms, rx.recv())).has_value(); });
  EXPECT_TRUE(zero);
  auto plain = []() -> asio::awaitable<void> { co_await sleep_for(1ms); };
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return (co_await timeout(5s, plain())).has_value(); }));
}

// A plain awaitable that completes after the timer won but before its
// cancellation reached it is returned, not dropped as Elapsed. With a 0 ms
// timer the child has not run when the timer wins; it runs (and returns
// at once) ahead of its cancellation on the same strand.
TEST(Select, TimeoutNeverDropsACompletedResult) {
  auto quick = []() -> asio::awaitable<int> { co_return 7; };
  auto got = run([&]() -> asio::awaitable<std::expected<int, Elapsed>> { co_return co_await timeout(0ms, quick()); });
  ASSERT_TRUE(got.has_value()) << "the completed result was dropped";
  EXPECT_EQ(*got, 7);
  // One that is really stopped still gives Elapsed.
  auto stopped = []() -> asio::awaitable<int> {
    co_await sleep_for(10s);
    co_return 1;
  };
  EXPECT_FALSE(run([&]() -> asio::awaitable<bool> { co_return (co_await timeout(1ms, stopped())).has_value(); }));
}

// Work that goes on after its stop: a timer wait with cancellation turned
// off, then `result`.
template <class T>
asio::awaitable<T> ignores_its_stop(std::chrono::milliseconds d, T result) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return result;
}

// The timer wins and stops the op, which completes anyway (as a write that
// finished just as its deadline's stop was posted): its value is the answer,
// not Elapsed. A failure after the stop may be the stop's doing: Elapsed.
TEST(Select, TimeoutReturnsAValueCompletedAfterTheStop) {
  using Written = std::tuple<std::error_code, size_t>;
  auto value = run([]() -> asio::awaitable<std::expected<int, Elapsed>> {
    co_return co_await timeout(1ms, ignores_its_stop(50ms, 42));
  });
  ASSERT_TRUE(value.has_value()) << "a value completed after the stop was dropped";
  EXPECT_EQ(*value, 42);
  auto written = run([]() -> asio::awaitable<std::expected<Written, Elapsed>> {
    co_return co_await timeout(1ms, ignores_its_stop(50ms, Written{std::error_code{}, 1200}));
  });
  ASSERT_TRUE(written.has_value()) << "a write that completed is reported stuck";
  EXPECT_EQ(std::get<1>(*written), 1200u);

  const std::error_code reset = asio::error::connection_reset;
  EXPECT_FALSE(run([&]() -> asio::awaitable<bool> {
    co_return (co_await timeout(1ms, ignores_its_stop(50ms, Written{reset, 0}))).has_value();
  }));
  EXPECT_FALSE(run([&]() -> asio::awaitable<bool> {
    co_return (co_await timeout(1ms, ignores_its_stop(50ms, std::expected<int, int>(std::unexpect, 1)))).has_value();
  }));
  // An asio wait that honours its stop ends aborted: Elapsed.
  EXPECT_FALSE(run([]() -> asio::awaitable<bool> {
    auto wait = []() -> asio::awaitable<std::tuple<std::error_code>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      co_return co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    };
    co_return (co_await timeout(1ms, wait())).has_value();
  }));
}

// The deadline whatever the work does: spawned, its join loses to the timer
// at once, and the value waits for a later join. The task ignores stops and
// ends only when told.
TEST(Select, TimeoutOverAJoinKeepsTheDeadlineAndTheValue) {
  Notify go;
  auto h = spawn([](Notify& go) -> asio::awaitable<int> {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await go.notified();
    co_return 9;
  }(go));
  auto [timed_out, running_then] = run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto r = co_await timeout(5ms, h.join());
    co_return std::pair{!r.has_value(), !h.is_finished()};
  });
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(running_then);
  go.notify_one();
  EXPECT_EQ(run([&]() -> asio::awaitable<int> { co_return (co_await h.join()).value(); }), 9);
}

TEST(Select, AbortedTaskParkedInSelectEndsAndStopsItsChildren) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto slow = [](std::shared_ptr<std::atomic<int>> f) -> asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<std::atomic<int>> f;
      ~Mark() { f->fetch_add(1); }
    } mark{f};
    co_await sleep_for(10s);
  };
  auto [tx, rx] = channel<int>(1);
  auto body = [](Receiver<int> rx, asio::awaitable<void> child) -> asio::awaitable<void> {
    co_await select(Random, rx.recv(), drop_if_lost("the test stops it", std::move(child)));
  };
  auto h = spawn(body(std::move(rx), slow(finished)));
  std::this_thread::sleep_for(3ms);
  h.abort();
  auto r = run([&]() -> asio::awaitable<std::expected<std::monostate, JoinError>> { co_return co_await h.join(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(finished->load(), 1);
  EXPECT_TRUE(tx.is_closed()) << "the receiver moved into the task is released with it";
}

TEST(Select, DisabledAndReadyIfBranches) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto idx = run([&]() -> asio::awaitable<size_t> {
    co_return (co_await select(Biased, when(false, rx.recv()), ready_if(false), ready_if(true))).index();
  });
  EXPECT_EQ(idx, 2u);
  EXPECT_EQ(rx.len(), 1u);
  auto idx2 = run([&]() -> asio::awaitable<size_t> {
    co_return (co_await select(Biased, ready_if(false), when(true, rx.recv()), sleep_for(5s))).index();
  });
  EXPECT_EQ(idx2, 1u);
}

TEST(Select, LosingNotifiedKeepsTheStoredWakeUp) {
  Notify n;
  n.notify_one();
  auto first = run([&]() -> asio::awaitable<size_t> { co_return (co_await select(Biased, ready_if(true), n.notified())).index(); });
  EXPECT_EQ(first, 0u);
  auto passed = run([&]() -> asio::awaitable<bool> { co_return (co_await timeout(0ms, n.notified())).has_value(); });
  EXPECT_TRUE(passed) << "the stored wake-up survived the lost select";
}

}  // namespace
}  // namespace qv::rt
