// Process exit with tasks still parked: selects over primitives that outlive
// the runtime, channels with parked receivers and senders, and wake-ups sent
// from the main thread. Built twice: once calling rt::shutdown() at the end of
// the test (as a program's main does), once leaving the runtime to static
// destruction, after the main thread's thread-locals are gone. Under ASan the
// frames are not recycled, so a freed wait node or frame is reported.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/notify.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/sync.h"

namespace qv::rt {
namespace {

using namespace std::chrono_literals;

// Primitives that outlive the runtime (static storage, built before it).
struct Survivors {
  Notify notify;
  CancellationToken token;
  Semaphore sem{0};
  std::optional<Sender<int>> tx;
  std::optional<Receiver<int>> rx;
};
Survivors* g_survivors = nullptr;

// Destroyed before the survivors and after the runtime: uses every wait list
// that parked selects were linked into.
struct PokeAtExit {
  ~PokeAtExit() {
    if (!g_survivors) return;
    g_survivors->notify.notify_waiters();
    g_survivors->notify.notify_one();
    g_survivors->token.cancel();
    g_survivors->sem.add_permits(4);
    if (g_survivors->tx) (void)g_survivors->tx->try_send(1);
    g_survivors->rx.reset();
    g_survivors->tx.reset();
  }
};

Survivors g_storage;
PokeAtExit g_poke;

asio::awaitable<void> parked_select(Survivors* s) {
  (void)co_await select(Random, s->notify.notified(), s->token.cancelled(), s->sem.acquire(),
                        sleep_for(1h));
}

asio::awaitable<void> parked_receiver(std::shared_ptr<Receiver<int>> rx) {
  for (;;) {
    auto v = co_await rx->recv();
    if (!v) co_return;
  }
}

asio::awaitable<void> parked_sender(Sender<int> tx) {
  for (;;) {
    auto sent = co_await tx.send(0);
    if (!sent) co_return;
  }
}

TEST(RuntimeExit, ParkedTasksAtExitLeaveNothingLinked) {
  g_survivors = &g_storage;
  Survivors& s = g_storage;
  {
    auto [tx, rx] = channel<int>(1);
    s.tx.emplace(tx);
    s.rx.emplace(std::move(rx));
  }
  for (int i = 0; i < 8; ++i) spawn_detached(parked_select(&s));

  // A receiver parked on a queue whose sender the main thread wakes; one more
  // parked for good.
  auto [wtx, wrx] = channel<int>(8);
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(wrx));
  spawn_detached(parked_receiver(shared_rx));
  // Senders parked on a full queue that is never read.
  auto [ftx, frx] = channel<int>(1);
  for (int i = 0; i < 4; ++i) spawn_detached(parked_sender(ftx));
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wtx.try_send(i).has_value());  // the main thread wakes a task
    std::this_thread::sleep_for(2ms);
  }
  // The tasks stay parked; the queues' other ends stay alive past the runtime.
  static auto keep = std::make_tuple(std::move(wtx), std::move(frx), std::move(ftx));
  (void)keep;
#ifdef QV_EXIT_TEST_EXPLICIT_SHUTDOWN
  shutdown();
  // After shutdown every primitive is still safe to use from plain code.
  s.notify.notify_one();
  s.sem.add_permits(1);
  (void)s.tx->try_send(2);
  // Once the runtime ends, a wake-up from a thread outside it posts nothing:
  // the completion stays parked. A device's wait thread that returns while
  // the runtime is torn down must not post into it.
  {
    asio::io_context io;
    auto w = std::make_shared<detail::Waiter>();
    bool resumed = false;
    asio::co_spawn(
        io,
        [](std::shared_ptr<detail::Waiter> w, bool* resumed) -> asio::awaitable<void> {
          co_await w->wait();
          *resumed = true;
        }(w, &resumed),
        asio::detached);
    io.poll();
    ASSERT_FALSE(resumed);
    w->wake();
    io.restart();
    io.poll();
    EXPECT_FALSE(resumed) << "a wake-up after the runtime's end was posted";
  }
#endif
  SUCCEED();
}

}  // namespace
}  // namespace qv::rt
