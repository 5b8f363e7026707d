// Muxer hot paths on the runtime kit: delivery of chunks to a stream whose
// consumer keeps up (ns per chunk), and close_all_streams over many open
// streams (ms per call).

#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/muxer/streams.h"

namespace {

using namespace qv;
using namespace qv::net;

// Times two muxer calls with the benchmark itself as consumer: it registers streams backed by
// channels, holds the receiving ends, and either drains them after each burst of chunks or leaves
// them idle until the mass close. Each muxer is created inside a coroutine driven by block_on, and
// is finished by closing its streams and then marking the session over.
Muxer make_muxer() {
  return rt::block_on([]() -> asio::awaitable<Muxer> { co_return create_muxer("bench"); }());
}

void BM_DeliverHotStream(benchmark::State& state) {
  Muxer m = make_muxer();
  auto [tx, rx] = rt::channel<Bytes>(64);
  register_stream(m, 1, tx);
  const Bytes chunk = Bytes::copy_from(std::vector<uint8_t>(1200, 7));
  for (auto _ : state) {
    // A burst of 64 exactly fills the 64-slot channel, and the drain below empties it before the
    // next one.
    for (int i = 0; i < 64; ++i) deliver_stream_data(m, 1, chunk);
    for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations() * 64);
  close_all_streams(m);
  mark_session_over(m);
}
BENCHMARK(BM_DeliverHotStream);

void BM_CloseAllStreams(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Muxer m = make_muxer();
    std::vector<rt::Receiver<Bytes>> consumers;
    consumers.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      auto [tx, rx] = rt::channel<Bytes>(4);
      // Gives odd, distinct ids: 1, 3, 5 and so on up to 19999 for 10,000 streams.
      register_stream(m, 2 * i + 1, tx);
      consumers.push_back(std::move(rx));
    }
    state.ResumeTiming();
    close_all_streams(m);
    state.PauseTiming();
    mark_session_over(m);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CloseAllStreams)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
