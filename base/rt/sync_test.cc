/*
 * Exercises wake-ups, ordering and cancellation of Notify, the oneshot and watch channels,
 * Semaphore, Mutex and RwLock through their public calls. Spawned tasks wait or contend while the
 * test body changes state directly, then uses run to join them and read their results. Checks that
 * something must not complete go through passes, whose timeout abandons the op, so they exercise
 * giving up a wait as well. Where a task has to be waiting first, the test sleeps briefly or polls
 * something visible, such as the queue length or a failing try_read.
 */
#include "base/rt/sync.h"

#include <array>
#include <functional>
#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/channel.h"
#include "base/rt/notify.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/test_util.h"
#include "base/rt/watch.h"

namespace qv::rt {
namespace {

using namespace std::chrono_literals;
using testing::run;

// True when `op` completes within a few milliseconds.
template <class W>
bool passes(W&& op) {
  // The op is moved into the timeout and its result dies with this coroutine, so a permit or guard
  // won here is given back and not kept for the caller.
  return run([&]() -> asio::awaitable<bool> {
    auto r = co_await rt::timeout(3ms, std::move(op));
    co_return r.has_value();
  });
}

TEST(Notify, StoresOnlyOneWakeUp) {
  Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(passes(n.notified()));
  // The first passes used up the stored wake-up, so this wait has to time out.
  EXPECT_FALSE(passes(n.notified())) << "two notifies with nobody waiting store one wake-up";
}

TEST(Notify, NotifyWaitersWakesCurrentWaitersOnlyAndStoresNothing) {
  Notify n;
  auto [ready_tx, ready_rx] = channel<int>(2);
  // Each waiter creates its op, reports, then waits: the op counts as waiting.
  auto waiter = [](Notify n, Sender<int> ready) -> asio::awaitable<void> {
    auto op = n.notified();
    EXPECT_TRUE(ready.try_send(1));
    co_await std::move(op);
  };
  // The channel has room for 2, one report per waiter, so neither try_send can find it full.
  auto a = spawn(waiter(n, ready_tx));
  auto b = spawn(waiter(n, ready_tx));
  // Two reports mean both ops exist, which is what makes the notify_waiters below reach both of
  // them.
  run([&]() -> asio::awaitable<void> {
    co_await ready_rx.recv();
    co_await ready_rx.recv();
  });
  n.notify_waiters();
  auto both = run([&]() -> asio::awaitable<bool> {
    // The && skips the second join when the first one timed out, so a failure costs one timeout
    // and not two.
    bool ok = (co_await timeout(5s, a.join())).has_value();
    co_return ok && (co_await timeout(5s, b.join())).has_value();
  });
  EXPECT_TRUE(both);
  EXPECT_FALSE(passes(n.notified())) << "notify_waiters leaves no stored wake-up";
}

TEST(Notify, WakeUpPickedForACancelledWaiterGoesToTheNextOne) {
  Notify n;
  auto [tx, rx] = channel<int>(1);
  // First waiter: parked in a select that another branch (rx) will win.
  auto first = spawn([](Notify n, Receiver<int> rx) -> asio::awaitable<size_t> {
    co_return (co_await select(Biased, rx.recv(), n.notified())).index();
  }(n, std::move(rx)));
  // Gives the first waiter time to park before the second, so that it is the one notify_one picks.
  std::this_thread::sleep_for(2ms);
  auto second = spawn([](Notify n) -> asio::awaitable<void> { co_await n.notified(); }(n));
  std::this_thread::sleep_for(2ms);
  // Make the first waiter's other branch ready and pick it for the wake-up
  // in the same breath: whichever it ends with, the wake-up is not lost.
  ASSERT_TRUE(tx.try_send(1));
  n.notify_one();
  auto idx = run([&]() -> asio::awaitable<size_t> { co_return (co_await first.join()).value(); });
  // Index 0 means the receive won, so the single wake-up must have moved on to the second waiter.
  if (idx == 0) {
    EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return (co_await timeout(1s, second.join())).has_value(); }));
  } else {
    // The first waiter used the wake-up itself, so the second needs one of its own to finish.
    n.notify_one();
    EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return (co_await timeout(1s, second.join())).has_value(); }));
  }
}

TEST(Oneshot, DeliversOnceAndReportsEitherSideGone) {
  {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    EXPECT_EQ(rx.try_recv().error(), OneshotTryError::Empty);
    ASSERT_TRUE(std::move(tx).send(std::make_unique<int>(3)));
    // The result type is spelled out because the value is a move-only unique_ptr carried inside an
    // expected.
    auto v = run([&]() -> asio::awaitable<std::expected<std::unique_ptr<int>, OneshotClosed>> { co_return co_await rx.recv(); });
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(**v, 3);
    // Once the value has been taken the channel reports Closed, not Empty as it did before the
    // send.
    EXPECT_EQ(rx.try_recv().error(), OneshotTryError::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto waiting = spawn([](OneshotReceiver<int> rx) -> asio::awaitable<bool> { co_return (co_await rx.recv()).has_value(); }(std::move(rx)));
    // Lets the receiver start waiting, so that dropping the sender has to wake it and not just be
    // noticed on entry.
    std::this_thread::sleep_for(2ms);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(run([&]() -> asio::awaitable<bool> { co_return (co_await waiting.join()).value(); }));
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // With the receiver gone, send fails and hands the value back through the error.
    auto r = std::move(tx).send(9);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 9);
  }
}

TEST(Watch, ChangedSeesNewValuesAndTheWritersEnd) {
  auto [tx, rx] = watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(passes(rx.changed()));
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return co_await rx.changed(); }));
  EXPECT_EQ(rx.get(), 2) << "the latest value, intermediate ones are not queued";
  EXPECT_FALSE(passes(rx.changed())) << "changed() marked the value seen";

  // A second receiver with its own view of what it has seen, so the waiter's progress does not
  // mark anything seen for rx.
  auto rx2 = tx.subscribe();
  auto waiter = spawn([](WatchReceiver<int> r) -> asio::awaitable<std::optional<int>> {
    co_return co_await r.wait_for([](int v) { return v >= 5; });
  }(rx2));
  // The value 3 fails the predicate and must leave the waiter waiting; 5 satisfies it and is what
  // the join returns.
  tx.send(3);
  tx.send(5);
  EXPECT_EQ(run([&]() -> asio::awaitable<std::optional<int>> { co_return (co_await waiter.join()).value(); }), 5);

  // rx last saw 2, so 3, 5 and 6 are all unseen when the sender goes: changed() reports them once
  // as true, then returns false for the end.
  tx.send(6);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return co_await rx.changed(); })) << "an unseen value is still reported";
  EXPECT_FALSE(run([&]() -> asio::awaitable<bool> { co_return co_await rx.changed(); }));
  EXPECT_EQ(run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.wait_for([](int v) { return v > 100; }); }),
            std::nullopt);
}

TEST(Semaphore, AcquireWaitsForPermitsAndCloseFailsWaiters) {
  Semaphore sem(2);
  auto p = sem.try_acquire(2);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  // The op that times out must leave the queue, or try_acquire would go on failing later in this
  // test.
  EXPECT_FALSE(passes(sem.acquire()));
  { auto released = std::move(*p); }
  EXPECT_EQ(sem.available_permits(), 2u);

  // Asks for 3 while 2 are free, so it waits until add_permits(1) brings the total to 3.
  auto big = spawn([](Semaphore s) -> asio::awaitable<size_t> {
    auto p = co_await s.acquire(3);
    co_return p ? p->count() : 0;
  }(sem));
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(big.is_finished());
  sem.add_permits(1);
  EXPECT_EQ(run([&]() -> asio::awaitable<size_t> { co_return (co_await big.join()).value(); }), 3u);

  // The finished task gave its 3 permits back, so all 3 can be taken here; forgetting them leaves
  // 0 and makes the next acquire wait.
  auto forgotten = sem.try_acquire(3);
  ASSERT_TRUE(forgotten);
  forgotten->forget();
  EXPECT_EQ(sem.available_permits(), 0u);

  auto waiter = spawn([](Semaphore s) -> asio::awaitable<bool> { co_return (co_await s.acquire()).has_value(); }(sem));
  std::this_thread::sleep_for(2ms);
  sem.close();
  EXPECT_FALSE(run([&]() -> asio::awaitable<bool> { co_return (co_await waiter.join()).value(); }));
  // Zero permits would always be available, so only the closed flag can make this fail.
  EXPECT_FALSE(sem.try_acquire(0).has_value());
}

TEST(Mutex, SerialisesCriticalSectionsAcrossAwaits) {
  Mutex m;
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto max_inside = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 16; ++i) {
    // State is passed as parameters, which live in the coroutine frame; captures would belong to
    // the lambda object, which is gone after this statement.
    hs.push_back(spawn([](Mutex m, std::shared_ptr<std::atomic<int>> in, std::shared_ptr<std::atomic<int>> mx) -> asio::awaitable<void> {
      for (int k = 0; k < 20; ++k) {
        auto g = co_await m.lock();
        int now = in->fetch_add(1) + 1;
        // Raises the shared maximum to now. A failed exchange reloads seen, so the loop ends once
        // the stored maximum is at least now.
        int seen = mx->load();
        while (now > seen && !mx->compare_exchange_weak(seen, now)) {
        }
        // Suspends with the lock held so that other tasks get to run and would show up in the
        // inside count if the lock let them in.
        co_await yield_now();
        in->fetch_sub(1);
      }
    }(m, inside, max_inside)));
  }
  run([&]() -> asio::awaitable<void> {
    for (auto& h : hs) EXPECT_TRUE((co_await h.join()).has_value());
  });
  EXPECT_EQ(max_inside->load(), 1);
  EXPECT_TRUE(m.try_lock().has_value());
}

// Under contention every task gets about its share: the releasing task can
// not take the lock or permit straight back while others wait. The test holds
// the lock and the permit until every task is queued, so a task that starts
// late on a loaded machine does not count as unfair.
TEST(FairLocks, MutexAndSemaphoreHandOverInArrivalOrder) {
  constexpr int kTasks = 8;
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(std::atomic<bool>*, std::atomic<uint64_t>*, std::atomic<int>*)> body;
  };
  Mutex mutex;
  Semaphore sem(1);
  // The coroutines reach mutex and sem through the closures stored here, so this vector has to
  // outlive the tasks; each round joins its tasks before the next begins.
  const std::vector<Case> cases = {
      {"mutex",
       [mutex](std::atomic<bool>* stop, std::atomic<uint64_t>* count,
               std::atomic<int>* started) -> asio::awaitable<void> {
         started->fetch_add(1);
         while (!stop->load()) {
           auto g = co_await mutex.lock();
           count->fetch_add(1);
           co_await yield_now();  // hold it across a suspension
         }
       }},
      {"semaphore",
       [sem](std::atomic<bool>* stop, std::atomic<uint64_t>* count,
               std::atomic<int>* started) -> asio::awaitable<void> {
         started->fetch_add(1);
         while (!stop->load()) {
           auto p = co_await sem.acquire();
           count->fetch_add(1);
           co_await yield_now();
         }
       }},
  };
  for (const auto& c : cases) {
    std::atomic<bool> stop{false};
    std::array<std::atomic<uint64_t>, kTasks> counts{};
    std::atomic<int> started{0};
    // Both are taken in both rounds, though each body waits on just one. This succeeds again in
    // the second round because the first round's tasks have ended and released theirs.
    std::optional<MutexGuard> held_lock = mutex.try_lock();
    std::optional<SemaphorePermit> held_permit = sem.try_acquire();
    ASSERT_TRUE(held_lock && held_permit);
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn(c.body(&stop, &counts[i], &started)));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (started.load() < kTasks && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // The wait above gives up after 10 seconds, so this tells a slow start apart from unfair
    // sharing.
    EXPECT_EQ(started.load(), kTasks) << c.name;
    std::this_thread::sleep_for(20ms);  // the last one from its count to its wait
    held_lock.reset();
    held_permit.reset();
    std::this_thread::sleep_for(300ms);
    stop = true;
    // The tasks hold pointers to stop, counts and started, which are local to this round, so every
    // task must be joined before they go out of scope.
    run([&]() -> asio::awaitable<void> {
      for (auto& t : tasks) (void)co_await t.join();
    });
    uint64_t total = 0, fewest = UINT64_MAX, most = 0;
    for (auto& n : counts) {
      total += n.load();
      fewest = std::min<uint64_t>(fewest, n.load());
      most = std::max<uint64_t>(most, n.load());
    }
    // The bounds allow a factor of two either way: with a total of 800 over 8 tasks the fair share
    // is 100, and each count must lie between 50 and 200.
    const double fair = static_cast<double>(total) / kTasks;
    EXPECT_GT(total, 0u) << c.name;
    EXPECT_GE(static_cast<double>(fewest), fair / 2) << c.name << ": fewest " << fewest << " of fair " << fair;
    EXPECT_LE(static_cast<double>(most), fair * 2) << c.name << ": most " << most << " of fair " << fair;
  }
}

TEST(Semaphore, LargeRequestAtTheHeadIsNotOvertakenAndALeavingHeadLetsOthersThrough) {
  Semaphore sem(0);
  // Each request is in the queue before the next one comes.
  auto queued = [&](size_t n) {
    for (int i = 0; i < 10'000 && sem.queued() < n; ++i) std::this_thread::sleep_for(1ms);
    return sem.queued() == n;
  };
  auto big = spawn([](Semaphore s) -> asio::awaitable<size_t> { co_return (co_await s.acquire(3))->count(); }(sem));
  ASSERT_TRUE(queued(1));
  auto small = spawn([](Semaphore s) -> asio::awaitable<size_t> { co_return (co_await s.acquire(1))->count(); }(sem));
  ASSERT_TRUE(queued(2));
  // The head wants 3 and only 2 are free, so granting stops there although the request for 1
  // behind it would fit.
  sem.add_permits(2);
  // Permits are handed out inside add_permits: one granted to the small
  // request would have left the queue already.
  EXPECT_EQ(sem.queued(), 2u) << "the small request waits behind the big one";
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(small.is_finished()) << "the small request waits behind the big one";
  EXPECT_FALSE(sem.try_acquire(1).has_value()) << "nor can anyone take the permits past the queue";
  // Aborting the task cancels its acquire, which unlinks the head and runs the granting again: the
  // small request now gets 1 of the 2 permits.
  big.abort();
  EXPECT_EQ(run([&]() -> asio::awaitable<size_t> { co_return (co_await timeout(2s, small.join()))->value(); }), 1u);
  EXPECT_EQ(sem.available_permits(), 2u) << "the small task took one and gave it back when it ended";
}

TEST(Watch, ChangedOpOutlivesItsReceiver) {
  auto [tx, rx] = watch<int>(0);
  auto reader = std::make_unique<WatchReceiver<int>>(tx.subscribe());
  (void)rx;
  // The op is made from a receiver that is destroyed before the send, so completing it must not
  // need the receiver object.
  auto op = reader->changed();
  reader.reset();
  tx.send(1);
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return co_await std::move(op); }));
}

TEST(RwLock, WriterExcludesReadersAndOtherWriters) {
  RwLock l;
  // Declared outside the block so that the handle is still there to join after r1 and r2 have been
  // released.
  JoinHandle<void> writer;
  {
    auto r1 = l.try_read();
    auto r2 = l.try_read();
    ASSERT_TRUE(r1 && r2) << "readers share";
    EXPECT_FALSE(l.try_write().has_value());
    // A waiting writer holds back new readers.
    writer = spawn([](RwLock l) -> asio::awaitable<void> { auto w = co_await l.write(); }(l));
    bool held_back = false;
    // A try_read that succeeds drops its guard at once. With r1 and r2 held, readers goes from 2
    // to 3 and back and never reaches 0, so the writer cannot slip in.
    for (int i = 0; i < 2000 && !held_back; ++i) {
      held_back = !l.try_read().has_value();
      if (!held_back) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(held_back);
    EXPECT_FALSE(writer.is_finished());
  }
  // Leaving the block released both readers, and the last one out woke the writer.
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await writer.join()).has_value()); });
  auto w = l.try_write();
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(l.try_read().has_value());
  EXPECT_FALSE(l.try_write().has_value());
  // The waiting read has to time out while w is held; unlike try_read, it goes through the queue
  // and is then cancelled.
  EXPECT_FALSE(passes(l.read()));
  { auto released = std::move(*w); }
  EXPECT_TRUE(l.try_read().has_value());

  // Under contention a writer never overlaps anyone.
  auto readers = std::make_shared<std::atomic<int>>(0);
  auto writers = std::make_shared<std::atomic<int>>(0);
  auto violations = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> hs;
  // Every third task writes, which makes 4 writers and 8 readers, each taking the lock 20 times.
  for (int i = 0; i < 12; ++i) {
    hs.push_back(spawn([](RwLock l, bool write, std::shared_ptr<std::atomic<int>> rd, std::shared_ptr<std::atomic<int>> wr,
                          std::shared_ptr<std::atomic<int>> bad) -> asio::awaitable<void> {
      for (int k = 0; k < 20; ++k) {
        if (write) {
          auto g = co_await l.write();
          // Each side raises its own counter before it looks at the other's, so if a reader and a
          // writer overlap at least one of them sees it.
          if (wr->fetch_add(1) != 0 || rd->load() != 0) bad->fetch_add(1);
          co_await yield_now();
          wr->fetch_sub(1);
        } else {
          auto g = co_await l.read();
          rd->fetch_add(1);
          if (wr->load() != 0) bad->fetch_add(1);
          // Yields with the read guard held, giving a writer the chance to run while a reader is
          // inside.
          co_await yield_now();
          rd->fetch_sub(1);
        }
      }
    }(l, i % 3 == 0, readers, writers, violations)));
  }
  run([&]() -> asio::awaitable<void> {
    for (auto& h : hs) EXPECT_TRUE((co_await h.join()).has_value());
  });
  EXPECT_EQ(violations->load(), 0);
}

}  // namespace
}  // namespace qv::rt
