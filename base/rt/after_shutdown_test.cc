// Kit objects kept past rt::shutdown(), as members of long-lived objects and
// statics are: each is used and then destroyed after the runtime ended. Their
// executors, strands, timers and sockets belong to the runtime's io_context;
// under ASan and TSan a strand or timer that touches that context's freed
// services when destroyed is reported. Its own program: shutdown is for good.

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "base/rt/rt.h"

namespace qv::rt {
namespace {

using namespace std::chrono_literals;

struct Kept {
  JoinHandle<int> finished;
  JoinHandle<int> parked;    // parked on a recv for good
  JoinHandle<void> sleeping;  // in a select over a socket's readiness and a timer
  JoinHandle<void> sender;    // parked on a full queue
  std::optional<Sender<int>> tx;
  std::optional<Receiver<int>> rx;
  std::optional<Sender<int>> full_tx;
  std::optional<WatchSender<int>> wtx;
  std::optional<WatchReceiver<int>> wrx;
  std::optional<Interval> interval;
  std::optional<asio::any_io_executor> strand;
  std::unique_ptr<asio::steady_timer> timer;
  std::unique_ptr<asio::ip::udp::socket> socket;
  CancellationToken token;
};

asio::awaitable<int> park_on(std::shared_ptr<Receiver<int>> rx) {
  auto v = co_await rx->recv();
  co_return v.value_or(-1);
}

asio::awaitable<void> sleep_on(asio::ip::udp::socket& s) {
  (void)co_await select(Biased, ready(s, asio::socket_base::wait_read), sleep_for(1h));
}

asio::awaitable<void> fill(Sender<int> tx) {
  for (;;) {
    auto sent = co_await tx.send(1);
    if (!sent) co_return;
  }
}

TEST(RuntimeAfterShutdown, KeptObjectsAreSafeToUseAndDestroy) {
  auto k = std::make_unique<Kept>();
  k->finished = spawn([]() -> asio::awaitable<int> { co_return 7; }());
  auto [tx, rx] = channel<int>(1);
  auto parked_rx = std::make_shared<Receiver<int>>(std::move(rx));
  k->parked = spawn(park_on(parked_rx), k->token);
  k->tx.emplace(tx);
  k->socket = std::make_unique<asio::ip::udp::socket>(io_context(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  k->sleeping = spawn(sleep_on(*k->socket));
  auto [ftx, frx] = channel<int>(1);
  k->sender = spawn(fill(ftx));
  k->full_tx.emplace(std::move(ftx));
  k->rx.emplace(std::move(frx));
  auto [wtx, wrx] = watch<int>(0);
  k->wtx.emplace(std::move(wtx));
  k->wrx.emplace(std::move(wrx));
  k->interval.emplace(1h);
  k->strand = make_strand();
  k->timer = std::make_unique<asio::steady_timer>(executor(), 1h);
  k->timer->async_wait([](std::error_code) {});
  // Every task has started and reached its wait: the finished one ended, the
  // sender filled its queue and parked on the next slot.
  ASSERT_EQ(block_on(k->finished.join()), 7);
  for (int i = 0; i < 200 && k->full_tx->capacity() != 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(k->full_tx->capacity(), 0u);
  ASSERT_FALSE(k->parked.is_finished());

  shutdown();

  // What needs no running runtime still works; nothing runs a task again.
  EXPECT_TRUE(k->finished.is_finished());
  EXPECT_FALSE(k->parked.is_finished());
  k->parked.abort();
  k->sleeping.token().cancel();
  k->token.cancel();
  EXPECT_TRUE(k->token.is_cancelled());
  EXPECT_TRUE(k->tx->try_send(1).has_value()) << "the parked receiver's frame was dropped, its queue is still open";
  EXPECT_EQ(k->full_tx->try_send(2).error().kind, TrySendError::Full);
  EXPECT_EQ(k->rx->try_recv().value(), 1);
  k->wtx->send(3);
  EXPECT_EQ(k->wrx->get(), 3);
  k->interval->reset();
  std::error_code ec;
  k->timer->cancel();
  k->socket->close(ec);
  EXPECT_FALSE(k->socket->is_open());

  // Then each is destroyed, one kind at a time.
  k->finished = {};
  k->parked = {};
  k->sleeping = {};
  k->sender = {};
  k->strand.reset();
  k->timer.reset();
  k->socket.reset();
  k->tx.reset();
  parked_rx.reset();
  k->full_tx.reset();
  k->rx.reset();
  k.reset();
  SUCCEED();
}

}  // namespace
}  // namespace qv::rt
