// Many producers on few bounded queues, consumers on the runtime's worker
// threads: nothing lost, nothing duplicated, each producer's order kept.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/test_util.h"

namespace qv::rt {
namespace {

using namespace std::chrono_literals;

constexpr int kProducers = 64;
constexpr int kQueues = 4;
constexpr uint32_t kPerProducer = 1000;

struct Item {
  uint32_t producer;
  uint32_t seq;
};

struct Tally {
  std::vector<uint32_t> next;  // expected seq per producer
  uint64_t count = 0;
  uint64_t out_of_order = 0;
};

// Producers use the three ways in: waiting send, reserve + permit, try_send.
asio::awaitable<void> produce(Sender<Item> tx, uint32_t id) {
  for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
    switch (id % 3) {
      case 0: {
        auto r = co_await tx.send(Item{id, seq});
        EXPECT_TRUE(r.has_value());
        break;
      }
      case 1: {
        auto p = co_await tx.reserve();
        EXPECT_TRUE(p.has_value());
        std::move(*p).send(Item{id, seq});
        break;
      }
      default: {
        Item it{id, seq};
        for (;;) {
          auto r = tx.try_send(it);
          if (r) break;
          EXPECT_EQ(r.error().kind, TrySendError::Full);
          it = r.error().value;
          co_await yield_now();
        }
      }
    }
  }
}

// Half the consumers receive through a random-order select with a token.
asio::awaitable<Tally> consume(Receiver<Item> rx, CancellationToken never, bool via_select) {
  Tally t;
  t.next.assign(kProducers, 0);
  for (;;) {
    std::optional<Item> it;
    if (via_select) {
      auto r = co_await select(Random, never.cancelled(), rx.recv());
      if (r.index() == 0) break;
      it = std::get<1>(r);
    } else {
      it = co_await rx.recv();
    }
    if (!it) break;
    if (t.next[it->producer] != it->seq) ++t.out_of_order;
    t.next[it->producer] = it->seq + 1;
    ++t.count;
  }
  co_return t;
}

TEST(RtStress, ProducersOverBoundedQueuesLoseNothingAndKeepOrder) {
  CancellationToken never;
  std::vector<JoinHandle<Tally>> consumers;
  std::vector<JoinHandle<void>> producers;
  {
    std::vector<Sender<Item>> senders;
    for (int q = 0; q < kQueues; ++q) {
      auto [tx, rx] = channel<Item>(8);
      senders.push_back(std::move(tx));
      consumers.push_back(spawn(consume(std::move(rx), never, q % 2 == 0)));
    }
    for (int p = 0; p < kProducers; ++p) producers.push_back(spawn(produce(senders[p % kQueues], p)));
  }  // only the producers hold senders now: each queue ends when its producers finish

  std::vector<Tally> tallies = testing::run([&]() -> asio::awaitable<std::vector<Tally>> {
    for (auto& p : producers) EXPECT_TRUE((co_await p.join()).has_value());
    std::vector<Tally> out;
    for (auto& c : consumers) out.push_back((co_await c.join()).value());
    co_return out;
  });

  uint64_t total = 0;
  std::vector<uint32_t> received(kProducers, 0);
  for (const auto& t : tallies) {
    EXPECT_EQ(t.out_of_order, 0u);
    total += t.count;
    for (int p = 0; p < kProducers; ++p) received[p] += t.next[p];
  }
  EXPECT_EQ(total, uint64_t{kProducers} * kPerProducer);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(received[p], kPerProducer) << "producer " << p;
}

// Cancellation racing wake-ups: waits that lose to a token cancelled from
// another thread never take a value, so every value is received exactly once.
TEST(RtStress, TokenCancellationRacingReceivesLosesNothing) {
  constexpr int kRounds = 300;
  auto [tx, rx] = channel<int>(4);
  uint64_t sum = 0;
  int received = 0;
  std::thread producer([tx = std::move(tx)] {
    for (int i = 1; i <= kRounds; ++i) {
      int v = i;
      for (;;) {
        auto r = tx.try_send(v);
        if (r) break;
        v = r.error().value;
        std::this_thread::yield();
      }
    }
  });
  testing::run([&]() -> asio::awaitable<void> {
    for (;;) {
      CancellationToken t;
      std::thread canceller([t] { t.cancel(); });
      auto r = co_await select(Biased, rx.recv(), t.cancelled());
      canceller.join();
      if (r.index() == 0) {
        auto& v = std::get<0>(r);
        if (!v) break;
        sum += static_cast<uint64_t>(*v);
        ++received;
      }
    }
  });
  producer.join();
  EXPECT_EQ(received, kRounds);
  EXPECT_EQ(sum, uint64_t{kRounds} * (kRounds + 1) / 2);
}

}  // namespace
}  // namespace qv::rt
