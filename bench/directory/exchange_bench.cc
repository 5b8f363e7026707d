// The exchange handler per request at 10k descriptors, as a ratio to one
// SHA-256 over a record measured in the same run: a MerkleRequest answered
// from the cached catalogue, one that rebuilds it synchronously, and a Digest
// of 512 entries (wants and a full push batch in the reply).

#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "bench/directory/fake_directory.h"
#include "core/net/directory/exchange.h"

namespace {

using namespace qv::directory;
using namespace qv::directory::bench;
constexpr size_t kDescriptors = 10000;

std::unique_ptr<DirectoryExchange> make_node() {
  auto ex = std::make_unique<DirectoryExchange>();
  std::array<uint8_t, 32> seed, secret;
  seed.fill(1);
  secret.fill(2);
  PublicKey static_key;
  static_key.fill(3);
  set_identity(*ex, seed, static_key, secret);
  ex->own_endpoints = {{"node.example.net", 443, 0}};
  ex->max_requests = 1u << 30;
  ex->refresh_task_started = true;  // requests alone fill the cache here
  fill_store(ex->state->store, kDescriptors);
  return ex;
}

void report(benchmark::State& state, double total_ns, const DirectoryExchange& ex) {
  const double per = total_ns / static_cast<double>(state.iterations());
  report_ratio(state, "ns_per_request", per, descriptor_record_size(ex.state->store.descriptors.begin()->second));
}

void BM_MerkleRequest(benchmark::State& state) {
  const bool rebuild = state.range(0) != 0;
  auto ex = make_node();
  const qv::Bytes req = encode_gossip_message(gossip::MerkleRequest{});
  (void)handle_directory_exchange(*ex, req.span(), kNow);  // first build
  double total_ns = 0;
  for (auto _ : state) {
    if (rebuild) {
      std::lock_guard lk(ex->state->mu);
      ex->state->merkle_cache.reset();
    }
    const auto start = std::chrono::steady_clock::now();
    auto out = handle_directory_exchange(*ex, req.span(), kNow);
    benchmark::DoNotOptimize(out);
    total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, total_ns, *ex);
}
BENCHMARK(BM_MerkleRequest)->ArgName("rebuild")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Digest512(benchmark::State& state) {
  auto ex = make_node();
  // Half the entries are ours at a lower sequence (we push), half unknown (we want).
  gossip::Digest digest;
  auto it = ex->state->store.descriptors.begin();
  for (uint32_t i = 0; i < 256; ++i, ++it) digest.entries.push_back({it->first, it->second.sequence - 1});
  for (uint32_t i = 0; i < 256; ++i) digest.entries.push_back({fake_descriptor(50000 + i).node_id, kNow});
  const qv::Bytes req = encode_gossip_message(digest);
  double total_ns = 0;
  size_t reply = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = handle_directory_exchange(*ex, req.span(), kNow);
    total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    reply = out.reply.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(reply);
  report(state, total_ns, *ex);
}
BENCHMARK(BM_Digest512)->Unit(benchmark::kMicrosecond);

}  // namespace
