// Runtime kit costs against bare Asio in the same run:
//  - channel send + receive: rt::channel vs asio::experimental::concurrent_channel,
//    both within one task (no parking) and as a ping-pong between two tasks;
//  - task spawn + completion: rt::spawn + join vs asio::co_spawn with a completion handler.
// Each benchmark reports ns per operation for both and their ratio (rt / asio).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <benchmark/benchmark.h>

#include "base/rt/channel.h"
#include "base/rt/runtime.h"

namespace {

using namespace qv;
using AsioChannel = asio::experimental::concurrent_channel<void(std::error_code, int)>;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 2000;

double ns_since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

struct Pair {
  double rt_ns = 0;
  double asio_ns = 0;
  void report(benchmark::State& state, int ops) {
    const double n = static_cast<double>(state.iterations()) * ops;
    state.counters["rt_ns_per_op"] = rt_ns / n;
    state.counters["asio_ns_per_op"] = asio_ns / n;
    state.counters["ratio_rt_vs_asio"] = rt_ns / asio_ns;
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
    auto t0 = Clock::now();
    rt::block_on(rt_same_task(kBatch));
    p.rt_ns += ns_since(t0);
    t0 = Clock::now();
    rt::block_on(asio_same_task(kBatch));
    p.asio_ns += ns_since(t0);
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
  AsioChannel to(ex, 1), back(ex, 1);
  std::promise<void> echo_done;
  auto fut = echo_done.get_future();
  asio::co_spawn(asio::make_strand(rt::io_context()), asio_echo(to, back),
                 [&echo_done](std::exception_ptr) { echo_done.set_value(); });
  for (int i = 0; i < n; ++i) {
    co_await to.async_send(std::error_code{}, i, asio::use_awaitable);
    auto v = co_await back.async_receive(asio::use_awaitable);
    benchmark::DoNotOptimize(v);
  }
  to.close();
  // The echo ends on the closed channel; wait for it off the coroutine.
  auto wait_echo = [&fut] { fut.wait(); };
  co_await rt::spawn_blocking(wait_echo);
}

void BM_ChannelPingPong(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto t0 = Clock::now();
    rt::block_on(rt_ping(kBatch));
    p.rt_ns += ns_since(t0);
    t0 = Clock::now();
    rt::block_on(asio_ping(kBatch));
    p.asio_ns += ns_since(t0);
  }
  p.report(state, kBatch);
}
BENCHMARK(BM_ChannelPingPong)->Unit(benchmark::kMillisecond);

// --- spawn + completion of an empty task ---

asio::awaitable<int> empty_task() { co_return 1; }

void rt_spawn_batch(int n) {
  std::vector<rt::JoinHandle<int>> hs;
  hs.reserve(n);
  for (int i = 0; i < n; ++i) hs.push_back(rt::spawn(empty_task()));
  auto join_all = [](std::vector<rt::JoinHandle<int>>& hs) -> asio::awaitable<int> {
    int sum = 0;
    for (auto& h : hs) sum += (co_await h.join()).value();
    co_return sum;
  };
  benchmark::DoNotOptimize(rt::block_on(join_all(hs)));
}

void asio_spawn_batch(int n) {
  std::atomic<int> left{n};
  std::promise<void> all;
  auto fut = all.get_future();
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(rt::executor(), empty_task(), [&](std::exception_ptr, int) {
      if (left.fetch_sub(1) == 1) all.set_value();
    });
  }
  fut.wait();
}

void BM_SpawnJoin(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto t0 = Clock::now();
    rt_spawn_batch(kBatch);
    p.rt_ns += ns_since(t0);
    t0 = Clock::now();
    asio_spawn_batch(kBatch);
    p.asio_ns += ns_since(t0);
  }
  p.report(state, kBatch);
}
BENCHMARK(BM_SpawnJoin)->Unit(benchmark::kMillisecond);

}  // namespace
