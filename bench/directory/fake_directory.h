#pragma once
// What both directory benches build on: descriptors with random keys and
// signatures (no path they time checks one), a store filled with them, and
// the per-run reference of one SHA-256 over a record.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/random.h"
#include "core/crypto/primitives.h"
#include "core/net/directory/store.h"

namespace qv::directory::bench {

inline constexpr uint64_t kNow = 1700000000;

inline NodeDescriptor fake_descriptor(uint32_t n) {
  NodeDescriptor d;
  d.static_key = qv::random_array<32>();
  d.signing_key = qv::random_array<32>();
  d.node_id = compute_node_id(d.signing_key, d.static_key);
  d.flags = kFlagListed;
  d.capabilities = 0x1F;
  d.proto_min = d.proto_max = 1;
  d.sequence = kNow + n;
  d.issued_at = kNow;
  d.expires_at = kNow + 3600;
  d.endpoints.push_back({"n" + std::to_string(n) + ".example.net", 443, 0});
  d.signature = qv::random_array<64>();
  return d;
}

// Adds `n` descriptors numbered from `first`, with room for all of them.
inline void fill_store(DescriptorStore& s, size_t n, uint32_t first = 0) {
  s.capacity = s.host_group_limit = s.descriptors.size() + n + 100;
  for (uint32_t i = 0; i < n; ++i) {
    auto d = fake_descriptor(first + i);
    s.descriptors.emplace(d.node_id, std::move(d));
  }
}

// Nanoseconds of one SHA-256 over `size` bytes.
inline double sha256_ns(size_t size) {
  std::vector<uint8_t> buf(size, 0x5A);
  constexpr int kRounds = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    buf[0] = static_cast<uint8_t>(i);
    auto h = qv::crypto::sha256(buf);
    benchmark::DoNotOptimize(h);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

// The cost of one unit (`per_name`) and its ratio to one SHA-256 of a record.
inline void report_ratio(benchmark::State& state, const char* per_name, double per_ns, size_t record_size) {
  const double ref = sha256_ns(record_size);
  state.counters[per_name] = per_ns;
  state.counters["sha256_ns"] = ref;
  state.counters["ratio_vs_sha256"] = per_ns / ref;
}

}  // namespace qv::directory::bench
