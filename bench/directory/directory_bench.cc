// Directory costs per descriptor, as a ratio to one SHA-256 over a record of
// the same size measured in the same run: Merkle root over 1k, 10k and 50k
// descriptors, and IBLT build plus reconciliation at 10k with 50 differences.

#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/directory/fake_directory.h"
#include "core/net/directory/iblt.h"
#include "core/net/directory/merkle.h"

namespace {

using namespace qv::directory;
using namespace qv::directory::bench;

DescriptorStore make_store(size_t n) {
  DescriptorStore s;
  fill_store(s, n);
  return s;
}

// The node's own descriptor, already one second past its expiry at kNow, the time both benchmarks
// pass along with it.
NodeDescriptor expired_own() {
  auto d = fake_descriptor(999999999);
  d.expires_at = kNow - 1;
  return d;
}

// Call this after the timing loop, since it divides by the finished iteration count. For example,
// 50 ms in total over 10 iterations of 1000 descriptors gives 50,000,000 / 10 / 1000 = 5000 ns per
// descriptor.
void report(benchmark::State& state, double total_ns, size_t descriptors, size_t record_size) {
  const double per = total_ns / static_cast<double>(state.iterations()) / static_cast<double>(descriptors);
  report_ratio(state, "ns_per_descriptor", per, record_size);
}

void BM_MerkleRoot(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto store = make_store(n);
  const auto own = expired_own();
  // The store must not be empty, as begin() is dereferenced. Endpoint names differ in length, from
  // n0 up to n49999, so the first record in the map stands for all of them.
  const size_t record_size = descriptor_record_size(store.descriptors.begin()->second);
  double total_ns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto cat = build_merkle_catalog(store, own, 1, kNow);
    benchmark::DoNotOptimize(cat);
    // The catalogue is destroyed at the end of the loop body, after this reading, so the ratio
    // leaves that cost out.
    total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, total_ns, n, record_size);
}
BENCHMARK(BM_MerkleRoot)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_IbltBuildAndReconcile(benchmark::State& state) {
  constexpr size_t kShared = 10000 - 25;
  // Two stores of 10k descriptors: 9975 shared, 25 only on each side.
  auto ours = make_store(kShared);
  // Copied, not filled a second time: fake_descriptor draws random keys, so another make_store
  // call would give other node ids and nothing shared.
  auto theirs = ours;
  for (uint32_t i = 0; i < 25; ++i) {
    auto a = fake_descriptor(100000 + i), b = fake_descriptor(200000 + i);
    ours.descriptors.emplace(a.node_id, a);
    theirs.descriptors.emplace(b.node_id, b);
  }
  const auto own = expired_own();
  // Both lists are made before the loop, so listing is not part of the measured cost.
  const auto our_live = list_live_descriptors(ours, own, kNow);
  const auto their_live = list_live_descriptors(theirs, own, kNow);
  const size_t record_size = descriptor_record_size(*our_live.front());
  double total_ns = 0;
  size_t pushed = 0, wanted = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto table = build_iblt(their_live);
    auto result = reconcile_iblt(*table, our_live, own);
    total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
      state.SkipWithError("reconciliation failed");
      return;
    }
    pushed = result->push.size();
    wanted = result->wants.size();
  }
  state.counters["pushed"] = static_cast<double>(pushed);
  state.counters["wanted"] = static_cast<double>(wanted);
  // Divides by the length of our list alone, though the time covers both building from theirs and
  // reconciling against ours.
  report(state, total_ns, our_live.size(), record_size);
}
BENCHMARK(BM_IbltBuildAndReconcile)->Unit(benchmark::kMillisecond);

}  // namespace
