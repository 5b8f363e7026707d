// Runtime kit costs against bare Asio in the same run:
//  - channel send + receive: rt::channel vs asio::experimental::concurrent_channel,
//    both within one task (no parking) and as a ping-pong between two tasks;
//  - task spawn + completion: rt::spawn + join vs asio::co_spawn, both on a
//    strand per task and both awaited from a coroutine;
//  - 64 senders on one bounded queue (as 64 streams on one leg's queue):
//    throughput, worst wait and the share furthest from a fair one (rt only);
//  - memory held by a parked task (rt only).
// Each benchmark reports ns per operation for both, their ratio (rt / asio),
// and heap allocations per operation for both.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <benchmark/benchmark.h>

#include "base/rt/channel.h"
#include "base/rt/notify.h"
#include "base/rt/runtime.h"

// Every heap allocation of the process is counted; each measured section runs
// alone, so the counts between two readings belong to it.
namespace {
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_alloc_bytes{0};

void* counted_alloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qv;
using AsioChannel = asio::experimental::concurrent_channel<void(std::error_code, int)>;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 2000;

struct Sample {
  Clock::time_point t0 = Clock::now();
  uint64_t allocs0 = g_allocs.load();
  uint64_t bytes0 = g_alloc_bytes.load();
  double ns() const { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }
  uint64_t allocs() const { return g_allocs.load() - allocs0; }
  uint64_t bytes() const { return g_alloc_bytes.load() - bytes0; }
};

struct Pair {
  double rt_ns = 0;
  double asio_ns = 0;
  uint64_t rt_allocs = 0;
  uint64_t asio_allocs = 0;
  void add_rt(const Sample& s) {
    rt_ns += s.ns();
    rt_allocs += s.allocs();
  }
  void add_asio(const Sample& s) {
    asio_ns += s.ns();
    asio_allocs += s.allocs();
  }
  void report(benchmark::State& state, int ops) {
    const double n = static_cast<double>(state.iterations()) * ops;
    state.counters["rt_ns_per_op"] = rt_ns / n;
    state.counters["asio_ns_per_op"] = asio_ns / n;
    state.counters["ratio_rt_vs_asio"] = rt_ns / asio_ns;
    state.counters["rt_allocs_per_op"] = static_cast<double>(rt_allocs) / n;
    state.counters["asio_allocs_per_op"] = static_cast<double>(asio_allocs) / n;
  }
};

// --- one task: send then receive, never parks ---

asio::awaitable<void> rt_same_task(int n) {
  auto [tx, rx] = rt::channel<int>(16);
  for (int i = 0; i < n; ++i) {
    (void)co_await tx.send(i);
    auto v = co_await rx.recv();
    benchmark::DoNotOptimize(v);
  }
}

asio::awaitable<void> asio_same_task(int n) {
  AsioChannel ch(co_await asio::this_coro::executor, 16);
  for (int i = 0; i < n; ++i) {
    co_await ch.async_send(std::error_code{}, i, asio::use_awaitable);
    auto v = co_await ch.async_receive(asio::use_awaitable);
    benchmark::DoNotOptimize(v);
  }
}

void BM_ChannelSendRecvSameTask(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    Sample r;
    rt::block_on(rt_same_task(kBatch));
    p.add_rt(r);
    Sample a;
    rt::block_on(asio_same_task(kBatch));
    p.add_asio(a);
  }
  p.report(state, kBatch);
}
BENCHMARK(BM_ChannelSendRecvSameTask)->Unit(benchmark::kMillisecond);

// --- ping-pong between two tasks (each round trip parks and wakes both) ---

asio::awaitable<void> rt_echo(rt::Receiver<int> in, rt::Sender<int> out) {
  while (auto v = co_await in.recv()) (void)co_await out.send(*v);
}

asio::awaitable<void> rt_ping(int n) {
  auto [to_tx, to_rx] = rt::channel<int>(1);
  auto [back_tx, back_rx] = rt::channel<int>(1);
  auto echo = rt::spawn(rt_echo(std::move(to_rx), std::move(back_tx)));
  for (int i = 0; i < n; ++i) {
    (void)co_await to_tx.send(i);
    auto v = co_await back_rx.recv();
    benchmark::DoNotOptimize(v);
  }
  { auto done = std::move(to_tx); }
  (void)co_await echo.join();
}

asio::awaitable<void> asio_echo(AsioChannel& in, AsioChannel& out) {
  for (;;) {
    auto [ec, v] = co_await in.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await out.async_send(std::error_code{}, v, asio::use_awaitable);
  }
}

asio::awaitable<void> asio_ping(int n) {
  auto ex = co_await asio::this_coro::executor;
  AsioChannel to(ex, 1), back(ex, 1), done(ex, 1);
  asio::co_spawn(asio::make_strand(rt::io_context()), asio_echo(to, back),
                 [&done](std::exception_ptr) { done.try_send(std::error_code{}, 0); });
  for (int i = 0; i < n; ++i) {
    co_await to.async_send(std::error_code{}, i, asio::use_awaitable);
    auto v = co_await back.async_receive(asio::use_awaitable);
    benchmark::DoNotOptimize(v);
  }
  to.close();
  (void)co_await done.async_receive(asio::use_awaitable);
}

void BM_ChannelPingPong(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    Sample r;
    rt::block_on(rt_ping(kBatch));
    p.add_rt(r);
    Sample a;
    rt::block_on(asio_ping(kBatch));
    p.add_asio(a);
  }
  p.report(state, kBatch);
}
BENCHMARK(BM_ChannelPingPong)->Unit(benchmark::kMillisecond);

// --- 64 sender tasks on one bounded queue (each a task of its own, on the
// worker pool): throughput, and waits counted in values received between two
// values of one sender. Served in turn that is at most 63; a longer one is a
// sender that lost its turn, or one whose worker thread the OS preempted
// (on a loaded machine the worst wait is such a preemption, ~10 ms), so the
// share of over-long waits tells the two apart better than the worst ---

struct Waits {
  size_t worst = 0;
  size_t over_fair = 0;
  size_t values = 0;
  // Between the value by which every sender has started and the first
  // sender's last value (all of them sending): the share furthest from a
  // fair one, as a percentage off it.
  double worst_share_off_pct = 0;
};

asio::awaitable<void> rt_send_all(rt::Sender<int> tx, int id, int n) {
  for (int i = 0; i < n; ++i) (void)co_await tx.send(id);
}

asio::awaitable<Waits> rt_many_senders(int senders, int each) {
  auto [tx, rx] = rt::channel<int>(16);
  std::vector<rt::JoinHandle<void>> hs;
  hs.reserve(senders);
  for (int s = 0; s < senders; ++s) hs.push_back(rt::spawn(rt_send_all(tx, s, each)));
  { auto only_the_tasks = std::move(tx); }
  std::vector<size_t> last(senders, SIZE_MAX);
  std::vector<size_t> total(senders, 0), at_start(senders, 0), at_end(senders, 0);
  size_t started = 0, start = SIZE_MAX, end = SIZE_MAX;
  Waits w;
  while (auto v = co_await rx.recv()) {
    if (total[*v]++ == 0 && ++started == static_cast<size_t>(senders)) {
      start = w.values;
      at_start = total;
    }
    if (end == SIZE_MAX && total[*v] == static_cast<size_t>(each)) {
      end = w.values;
      at_end = total;
    }
    if (last[*v] != SIZE_MAX) {
      const size_t gap = w.values - last[*v] - 1;
      w.worst = std::max(w.worst, gap);
      if (gap >= static_cast<size_t>(senders)) ++w.over_fair;
    }
    last[*v] = w.values++;
  }
  for (auto& h : hs) (void)co_await h.join();
  if (start < end && end != SIZE_MAX) {
    const double fair = static_cast<double>(end - start) / senders;
    for (int i = 0; i < senders; ++i) {
      const double got = static_cast<double>(at_end[i] - at_start[i]);
      w.worst_share_off_pct = std::max(w.worst_share_off_pct, 100.0 * std::abs(got - fair) / fair);
    }
  }
  co_return w;
}

void BM_ChannelManySenders(benchmark::State& state) {
  constexpr int kSenders = 64;
  constexpr int kEach = kBatch / 8;
  double ns = 0;
  Waits all;
  for (auto _ : state) {
    Sample r;
    const Waits w = rt::block_on(rt_many_senders(kSenders, kEach));
    ns += r.ns();
    all.worst = std::max(all.worst, w.worst);
    all.over_fair += w.over_fair;
    all.values += w.values;
  }
  state.counters["rt_ns_per_op"] = ns / static_cast<double>(all.values);
  state.counters["worst_wait_values"] = static_cast<double>(all.worst);
  state.counters["waits_over_63_per_1000"] = 1000.0 * static_cast<double>(all.over_fair) / static_cast<double>(all.values);
}
BENCHMARK(BM_ChannelManySenders)->Unit(benchmark::kMillisecond);

// The shares of 64 senders over a run long enough (4,000 values each) that a
// worker preempted for ~10 ms on a loaded machine is a small part of it.
void BM_ChannelFairShares(benchmark::State& state) {
  constexpr int kSenders = 64;
  constexpr int kEach = 4000;
  double worst = 0;
  for (auto _ : state) worst = std::max(worst, rt::block_on(rt_many_senders(kSenders, kEach)).worst_share_off_pct);
  state.counters["worst_share_off_fair_pct"] = worst;
}
BENCHMARK(BM_ChannelFairShares)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- spawn + completion of an empty task: a strand per task on both sides,
// completion awaited from a coroutine on both sides ---

asio::awaitable<int> empty_task() { co_return 1; }

asio::awaitable<int> rt_spawn_batch(int n) {
  std::vector<rt::JoinHandle<int>> hs;
  hs.reserve(n);
  for (int i = 0; i < n; ++i) hs.push_back(rt::spawn(empty_task()));
  int sum = 0;
  for (auto& h : hs) sum += (co_await h.join()).value();
  co_return sum;
}

asio::awaitable<int> asio_spawn_batch(int n) {
  AsioChannel all(co_await asio::this_coro::executor, 1);
  std::atomic<int> left{n};
  std::atomic<int> sum{0};
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(asio::make_strand(rt::io_context()), empty_task(), [&](std::exception_ptr, int v) {
      sum.fetch_add(v, std::memory_order_relaxed);
      if (left.fetch_sub(1) == 1) all.try_send(std::error_code{}, 0);
    });
  }
  (void)co_await all.async_receive(asio::use_awaitable);
  co_return sum.load();
}

void BM_SpawnJoin(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    Sample r;
    benchmark::DoNotOptimize(rt::block_on(rt_spawn_batch(kBatch)));
    p.add_rt(r);
    Sample a;
    benchmark::DoNotOptimize(rt::block_on(asio_spawn_batch(kBatch)));
    p.add_asio(a);
  }
  p.report(state, kBatch);
}
BENCHMARK(BM_SpawnJoin)->Unit(benchmark::kMillisecond);

// --- heap held by a task parked on a Notify (frame, task state, waiter) ---

asio::awaitable<void> parked(rt::Notify n) { co_await n.notified(); }

void BM_ParkedTaskBytes(benchmark::State& state) {
  constexpr int kTasks = 1000;
  uint64_t bytes = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    rt::Notify n;
    std::vector<rt::JoinHandle<void>> hs;
    hs.reserve(kTasks);
    Sample s;
    for (int i = 0; i < kTasks; ++i) hs.push_back(rt::spawn(parked(n)));
    // Every task has parked once the stored wake-ups all find a waiter.
    auto wait_parked = []() -> asio::awaitable<void> { co_await rt::sleep_for(std::chrono::milliseconds(20)); };
    state.PauseTiming();
    rt::block_on(wait_parked());
    state.ResumeTiming();
    bytes += s.bytes();
    allocs += s.allocs();
    n.notify_waiters();
    auto join_all = [](std::vector<rt::JoinHandle<void>>& hs) -> asio::awaitable<void> {
      for (auto& h : hs) (void)co_await h.join();
    };
    rt::block_on(join_all(hs));
  }
  const double n = static_cast<double>(state.iterations()) * kTasks;
  state.counters["rt_bytes_per_parked_task"] = static_cast<double>(bytes) / n;
  state.counters["rt_allocs_per_parked_task"] = static_cast<double>(allocs) / n;
}
BENCHMARK(BM_ParkedTaskBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
