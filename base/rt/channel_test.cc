/*
 * Checks the bounded and unbounded queues through their public ends: full and closed answers,
 * waiting, permits, cancellation and the order in which blocked senders are served. Plain test
 * code uses the non-waiting calls directly and enters the runtime with run() where something has
 * to wait. An end is released by moving it into a local of a small scope, because destroying the
 * handle is what the queue reacts to. Where a task must be seen blocked, it is spawned and given a
 * short sleep; where the exact order of events matters, the coroutines share one executor instead.
 */
#include "base/rt/channel.h"

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/rt/notify.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/test_util.h"

namespace qv::rt {
namespace {

using namespace std::chrono_literals;
using testing::run;

// The element type is move-only, so getting the pointer back from a failed send shows that the
// value was moved out to the caller and not lost.
TEST(Channel, TrySendReportsFullAndClosedAndHandsTheValueBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(2);
  EXPECT_EQ(tx.max_capacity(), 2u);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
  EXPECT_EQ(tx.len(), 2u);
  // capacity() counts free slots and max_capacity() the fixed bound, so two values in a queue of
  // two leave 0.
  EXPECT_EQ(tx.capacity(), 0u);

  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError::Full);
  ASSERT_TRUE(full.error().value);
  EXPECT_EQ(*full.error().value, 3);

  { auto dropped = std::move(rx); }
  // The queue was full when its receiver went, yet the answer is now Closed: waiting for room
  // would be pointless.
  auto closed = tx.try_send(std::make_unique<int>(4));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, TrySendError::Closed);
  EXPECT_EQ(*closed.error().value, 4);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.len(), 0u) << "a released receiver drops what was buffered";
}

TEST(Channel, QueueEndsWhenTheLastSenderGoesAfterDraining) {
  auto [tx, rx] = channel<int>(4);
  // A copy is another sender of the same queue, which stays open until both are gone.
  auto tx2 = tx;
  EXPECT_TRUE(tx.same_channel(tx2));
  auto [other_tx, other_rx] = channel<int>(4);
  EXPECT_FALSE(tx.same_channel(other_tx));

  ASSERT_TRUE(tx.try_send(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty) << "one sender left";
  ASSERT_TRUE(tx2.try_send(2));
  { auto gone = std::move(tx2); }

  // The first recv still gets the buffered 2 although no sender is left; the second finds the
  // queue drained and ends with nullopt instead of waiting.
  auto r = run([&]() -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    auto a = co_await rx.recv();
    auto b = co_await rx.recv();
    co_return std::pair{a, b};
  });
  EXPECT_EQ(r.first, 2);
  EXPECT_EQ(r.second, std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, ParkedReceiverWakesOnSendFromAnotherThreadAndOnLastSenderGone) {
  auto [tx, rx] = channel<std::string>(1);
  // The receiver is a parameter, not a capture: parameters live in the coroutine frame, while
  // captures would die with the temporary lambda at the end of this statement.
  auto h = spawn([](Receiver<std::string> rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }(std::move(rx)));
  // The closure owns the sole sender, so its destruction when the thread ends is what stops the
  // receiver's loop.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (const char* s : {"a", "b", "c"}) {
      while (!tx.try_send(s)) std::this_thread::yield();
    }
  });
  producer.join();
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> { co_return (co_await h.join()).value(); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Channel, WaitingSendResumesWhenRoomFreesAndFailsWhenReceiverGoes) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto sender = spawn([](Sender<int> tx) -> asio::awaitable<bool> { co_return (co_await tx.send(2)).has_value(); }(tx));
  // The sleep gives the task time to park. The check below holds however late it starts, since the
  // single slot is taken until try_recv frees it.
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(sender.is_finished());
  EXPECT_EQ(rx.try_recv().value(), 1);
  // Joining first guarantees that 2 is in the queue before the next try_recv looks for it.
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return (co_await sender.join()).value(); }));
  EXPECT_EQ(rx.try_recv().value(), 2);

  // Full again; the receiver goes away while a send waits: the value comes back.
  ASSERT_TRUE(tx.try_send(3));
  auto blocked = spawn([](Sender<int> tx) -> asio::awaitable<int> {
    auto r = co_await tx.send(4);
    // -1 marks a send that went through, so the expected 4 can only be the value handed back.
    co_return r ? -1 : r.error().value;
  }(tx));
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(rx); }
  EXPECT_EQ(run([&]() -> asio::awaitable<int> { co_return (co_await blocked.join()).value(); }), 4);
}

TEST(Channel, CancelledWaitingSendEnqueuesNothing) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  run([&]() -> asio::awaitable<void> {
    // Cancelled by losing to a timer inside select/timeout...
    auto r = co_await timeout(3ms, tx.send(2));
    EXPECT_FALSE(r.has_value());
    // ...and by asio's own cancellation (awaitable operators).
    using namespace asio::experimental::awaitable_operators;
    // The || operator combines asio::awaitable operands, so the op is converted to one before it
    // is raced.
    auto send_op = tx.send(3);
    asio::awaitable<std::expected<void, SendFailed<int>>> send_aw = std::move(send_op);
    auto v = co_await (std::move(send_aw) || sleep_for(3ms));
    // Index 1 is the second operand, the timer: the send was still waiting when it fired.
    EXPECT_EQ(v.index(), 1u);
  });
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  // The abandoned waits left no stale claim: a new send goes straight in.
  EXPECT_TRUE(tx.try_send(5));
}

TEST(Channel, ReservePermitHoldsASlotAndKeepsTheQueueOpen) {
  auto [tx, rx] = channel<int>(2);
  auto p = run([&]() -> asio::awaitable<std::expected<Permit<int>, ChannelClosed>> { co_return co_await tx.reserve(); });
  ASSERT_TRUE(p.has_value());
  // A permit uses up a slot without storing a value: 2 - 1 = 1 free, while len() stays 0.
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_EQ(tx.len(), 0u);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.try_send(2).error().kind, TrySendError::Full) << "the permit's slot is taken";
  EXPECT_EQ(tx.try_reserve().error(), TrySendError::Full);

  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty) << "an outstanding permit keeps the queue open";
  // Sending consumes the permit. With the sender already released, nothing holds the queue open
  // afterwards, so the read after 7 says Closed.
  std::move(*p).send(7);
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, DroppedPermitFreesItsSlotForAWaitingSender) {
  auto [tx, rx] = channel<int>(1);
  // The permit takes the one slot, so the send below has to wait even though the queue is empty.
  auto permit = tx.try_reserve();
  ASSERT_TRUE(permit.has_value());
  auto sender = spawn([](Sender<int> tx) -> asio::awaitable<bool> { co_return (co_await tx.send(9)).has_value(); }(tx));
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(sender.is_finished());
  { auto gone = std::move(*permit); }
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return (co_await sender.join()).value(); }));
  EXPECT_EQ(rx.try_recv().value(), 9);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.try_reserve().has_value());
}

// 64 senders keep one bounded queue full, all on one strand so that the
// order of events is the queue's own and not the machine's. Each value names
// its sender. Served in the order they blocked, a sender that blocks waits
// behind at most one value of each other sender: between two values of one
// sender there are at most 63 others. A running sender that takes freed
// slots ahead of the woken ones makes some wait for many rounds.
TEST(Channel, BlockedSendersAreServedInTheOrderTheyBlocked) {
  constexpr int kSenders = 64;
  constexpr int kEach = 50;
  for (const size_t cap : {size_t{1}, size_t{4}, size_t{16}}) {
    auto [worst, received] = run([&]() -> asio::awaitable<std::pair<size_t, size_t>> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = channel<int>(cap);
      for (int s = 0; s < kSenders; ++s) {
        asio::co_spawn(
            ex,
            [](Sender<int> tx, int s) -> asio::awaitable<void> {
              for (int i = 0; i < kEach; ++i) (void)co_await tx.send(s);
            }(tx, s),
            asio::detached);
      }
      { auto senders_hold_it = std::move(tx); }
      std::vector<size_t> last(kSenders, SIZE_MAX);
      size_t worst = 0, n = 0;
      // The local sender was released above, so this loop ends when the last spawned coroutine
      // finishes and drops its copy.
      while (auto v = co_await rx.recv()) {
        // Counts the values received between two from the same sender: positions 10 and 74 give 74
        // - 10 - 1 = 63, the most allowed. SIZE_MAX marks a sender not seen yet.
        if (last[*v] != SIZE_MAX) worst = std::max(worst, n - last[*v] - 1);
        last[*v] = n++;
      }
      co_return std::pair{worst, n};
    });
    EXPECT_EQ(received, size_t{kSenders * kEach}) << "capacity " << cap;
    EXPECT_LE(worst, size_t{kSenders - 1}) << "capacity " << cap;
  }
}

// A woken sender that then loses its select passes the slot it was handed to
// the next blocked sender; nothing is enqueued for it. All on one strand.
TEST(Channel, ASlotHandedToASenderThatLosesGoesToTheNextOne) {
  // -1 stands for a result that did not arrive, so a failed step shows up in the checks after
  // run().
  struct Seen {
    int zero = -1, first = -1, second = -1, two = -1;
    size_t free_after = 0;
  };
  auto seen = run([]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    (void)tx.try_send(0);
    Notify stop;
    // Two slots fit one report from each coroutine, so their try_send calls cannot find it full.
    auto [done_tx, done_rx] = channel<int>(2);
    asio::co_spawn(
        ex,
        [](Sender<int> tx, Notify& stop, Sender<int> done) -> asio::awaitable<void> {
          // Biased with the stop listed first: if both branches are ready when this resumes, index
          // 0 is reported and the send loses.
          auto r = co_await select(Biased, stop.notified(), tx.send(1));
          (void)done.try_send(static_cast<int>(r.index()));
        }(tx, stop, done_tx),
        asio::detached);
    asio::co_spawn(
        ex,
        [](Sender<int> tx, Sender<int> done) -> asio::awaitable<void> {
          auto r = co_await tx.send(2);
          (void)done.try_send(r ? 20 : 21);
        }(tx, done_tx),
        asio::detached);
    { auto only_the_senders = std::move(done_tx); }
    for (int i = 0; i < 4; ++i) co_await yield_now();  // both blocked, the select first
    Seen out;
    // There is no co_await between this and the try_recv below, so on the shared strand the stop
    // and the freed slot are both in place before the select runs again.
    stop.notify_one();
    out.zero = rx.try_recv().value_or(-1);  // the freed slot goes to the select, whose stop wins
    out.first = (co_await done_rx.recv()).value_or(-1);
    // If the slot were lost with the select, the second sender would wait forever; the timeout
    // turns that into -1 instead of a hang.
    auto second = co_await timeout(5s, done_rx.recv());
    // Two layers to unwrap: the outer one is empty on timeout, the inner one when the queue has
    // closed.
    out.second = second && *second ? **second : -1;
    out.two = rx.try_recv().value_or(-1);
    out.free_after = tx.capacity();
    co_return out;
  });
  EXPECT_EQ(seen.zero, 0);
  EXPECT_EQ(seen.first, 0) << "the stop won the select";
  EXPECT_EQ(seen.second, 20) << "the next sender got the slot";
  EXPECT_EQ(seen.two, 2);
  EXPECT_EQ(seen.free_after, 1u) << "no slot is left handed out";
}

TEST(Channel, ReceiverCloseStopsSendersButKeepsBufferedValues) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  rx.close();
  EXPECT_EQ(tx.try_send(2).error().kind, TrySendError::Closed);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed) << "closed and drained, though a sender remains";
  // recv agrees with try_recv: on a closed and drained queue it ends with nullopt, even with tx
  // alive.
  EXPECT_FALSE(run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); }).has_value());
}

TEST(Channel, CloseEndsAParkedReceive) {
  auto [tx, rx] = channel<int>(4);
  auto h = spawn([](Receiver<int> rx) -> asio::awaitable<bool> {
    auto first = co_await rx.recv();
    if (!first) co_return false;
    rx.close();
    auto second = co_await rx.recv();  // drained and closed: ends, never waits
    co_return !second.has_value();
  }(std::move(rx)));
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> {
    // The limit makes a receive that wrongly stays parked fail the test rather than block it.
    auto r = co_await timeout(2s, h.join());
    co_return r && r->value();
  }));
}

TEST(UnboundedChannel, NeverFullAndClosedWithoutReceiver) {
  auto [tx, rx] = unbounded_channel<int>();
  // send on an unbounded queue is a plain call with no co_await, as there is no room to wait for.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.len(), 10000u);
  EXPECT_EQ(rx.try_recv().value(), 0);
  auto tx2 = tx;
  EXPECT_TRUE(tx.same_channel(tx2));
  { auto gone = std::move(rx); }
  // Values were still buffered when the receiver went; a new send is refused and its value comes
  // back in the error.
  auto r = tx.send(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, 5);
}

}  // namespace
}  // namespace qv::rt
