// Goodput of the leg data path: one Muxer uploads to another over loopback
// TCP legs (each side on the serve phase, the far side a sink granting 1 MiB
// of credit), 1 and 64 streams over 1 and 3 legs. Measured in the same run:
// a plain loopback TCP socket pair moving the same bytes, and the raw
// seal+open of the legs' suite on 16,401-byte records.
//
// Counters: goodput_MiBps (payload bytes the sink received per second),
// vs_tcp (goodput / plain TCP pair) and vs_seal_open (goodput / raw
// seal+open rate). All three rates are best-of-rounds, taken alternately.

#include <benchmark/benchmark.h>

#include "bench/leg/leg_rates.h"

namespace {

using qv::legpair::LegPair;
using qv::legpair::LegPairOptions;

constexpr uint64_t kTotal = 128ull << 20;  // bytes per round, over all streams
constexpr int kRounds = 3;

void BM_LegGoodput(benchmark::State& state) {
  const auto streams = static_cast<size_t>(state.range(0));
  const auto legs = static_cast<size_t>(state.range(1));
  double best_mux = 0, best_tcp = 0, best_raw = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // A fresh pair per round: the sink's results are keyed by stream id.
      LegPair pair(LegPairOptions{.legs = legs, .relayed = false});
      best_mux = std::max(best_mux, qv::bench::muxer_rate(pair, streams, kTotal, true));
      best_tcp = std::max(best_tcp, qv::bench::tcp_rate(kTotal));
      best_raw = std::max(best_raw, qv::bench::seal_open_rate());
    }
  }
  state.counters["goodput_MiBps"] = best_mux / (1 << 20);
  state.counters["vs_tcp"] = best_mux / best_tcp;
  state.counters["vs_seal_open"] = best_mux / best_raw;
}
BENCHMARK(BM_LegGoodput)
    ->ArgNames({"streams", "legs"})
    ->Args({1, 1})
    ->Args({1, 3})
    ->Args({64, 1})
    ->Args({64, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
