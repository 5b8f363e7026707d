#include "base/rt/placement.h"

#include <chrono>
#include <optional>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/rt/channel.h"
#include "base/rt/runtime.h"

namespace qv::rt {
namespace {

using namespace std::chrono_literals;
using Worker = std::optional<unsigned>;

// Where a task runs, where the timer it makes completes, and where the task
// is after a hand-off from a sibling on a channel.
struct Seen {
  Worker start, after_timer, after_recv, child;
  bool context_is_own = false;
};

asio::awaitable<Worker> where() { co_return current_worker(); }

asio::awaitable<Seen> parent_and_child() {
  Seen s;
  s.start = current_worker();
  s.context_is_own = s.start && &io_context() == &io_context(*s.start);
  asio::steady_timer t(executor(), 1ms);
  co_await t.async_wait(asio::use_awaitable);
  s.after_timer = current_worker();
  auto [tx, rx] = channel<Worker>(1);
  auto child = spawn([](Sender<Worker> tx) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    co_await tx.send(current_worker());
  }(std::move(tx)));
  auto got = co_await rx.recv();
  s.after_recv = current_worker();
  s.child = got ? *got : std::nullopt;
  co_await child.join();
  co_return s;
}

// A task, its child, the timer it made and the hand-off between them all
// stay on the worker the task started on: every worker is tried as the start.
TEST(Placement, ChildTasksAndWhatTheyMakeStayOnTheSpawningWorker) {
  for (unsigned w = 0; w < worker_count(); ++w) {
    SCOPED_TRACE(w);
    auto outer = [](unsigned w) -> asio::awaitable<Seen> {
      // Spawned from a task running on worker w.
      if (current_worker() != w) co_return Seen{};
      co_return (co_await spawn(parent_and_child()).join()).value();
    };
    std::optional<JoinHandle<Seen>> h;
    {
      PlaceOn on(w);
      h.emplace(spawn(outer(w)));
    }
    const auto r = block_on(h->join());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->start, w);
    EXPECT_TRUE(r->context_is_own);
    EXPECT_EQ(r->after_timer, w);
    EXPECT_EQ(r->after_recv, w);
    EXPECT_EQ(r->child, w);
  }
}

// 3 rounds of worker_count() spawns from this (non-runtime) thread: spawn i
// lands on worker (first + i) mod count, so each worker gets 3.
TEST(Placement, TasksStartedFromOutsideTakeTheWorkersInTurn) {
  const unsigned n = worker_count();
  constexpr unsigned kRounds = 3;
  std::vector<JoinHandle<Worker>> hs;
  for (unsigned i = 0; i < n * kRounds; ++i) hs.push_back(spawn(where()));
  std::vector<unsigned> got;
  for (auto& h : hs) {
    auto r = block_on(h.join());
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    got.push_back(**r);
  }
  std::vector<unsigned> per(n, 0);
  for (unsigned i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], (got[0] + i) % n) << "spawn " << i;
    ++per[got[i]];
  }
  for (unsigned w = 0; w < n; ++w) EXPECT_EQ(per[w], kRounds) << "worker " << w;
}

// From a task on one worker, a spawn in a PlaceOn for each other worker
// starts there and its child follows it; after the scope the next spawn is
// back on the caller's worker.
TEST(Placement, PlaceOnSendsASpawnToTheNamedWorkerAndItsChildrenFollow) {
  struct Row {
    unsigned self, named;
    Worker task, child, after_scope;
  };
  auto body = []() -> asio::awaitable<std::vector<Row>> {
    std::vector<Row> rows;
    const unsigned self = *current_worker();
    for (unsigned k = 1; k < worker_count(); ++k) {
      Row row{self, (self + k) % worker_count(), {}, {}, {}};
      std::optional<JoinHandle<Seen>> h;
      {
        PlaceOn on(row.named);
        h.emplace(spawn(parent_and_child()));
      }
      row.after_scope = (co_await spawn(where()).join()).value_or(Worker{});
      const auto seen = co_await h->join();
      if (seen) row.task = seen->start, row.child = seen->child;
      rows.push_back(row);
    }
    co_return rows;
  };
  const auto rows = block_on(body());
  ASSERT_EQ(rows.size(), worker_count() - 1);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.named);
    EXPECT_EQ(r.task, r.named);
    EXPECT_EQ(r.child, r.named);
    EXPECT_EQ(r.after_scope, r.self);
  }
}

}  // namespace
}  // namespace qv::rt
