// Shaped datagram seal+open per shape and suite against the raw AEAD of the
// same suite sealing and opening the same number of bytes, in the same run.
//
// Counter vs_raw_suite: this benchmark's datagram rate divided by the raw
// suite's seal+open rate on a plaintext as long as the datagram's frame
// (1,290 payload bytes + the 25-byte frame header); 1.0 = as fast.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "core/crypto/aead/suite.h"
#include "core/quvo/datagram.h"

namespace {

using qv::crypto::DataCipher;
using namespace qv::quvo;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 1290;

qv::crypto::SessionPrk prk_of(DataCipher c) {
  qv::crypto::SessionPrk p;
  p.data_cipher = c;
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x31 + i);
  p.prk = qv::crypto::SecretArray<32>(a);
  return p;
}

// Calls per second of `op` over about 0.3 s.
template <typename Op>
double measure_rate(Op&& op) {
  for (int i = 0; i < 50; ++i) op();
  size_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    for (int i = 0; i < 64; ++i) op();
    calls += 64;
    now = Clock::now();
  } while (now - start < std::chrono::milliseconds(300));
  return static_cast<double>(calls) / std::chrono::duration<double>(now - start).count();
}

// Seal, then open a copy, with the suite's own context and a fresh nonce.
double raw_suite_rate(DataCipher c) {
  static std::map<DataCipher, double> cache;
  if (auto it = cache.find(c); it != cache.end()) return it->second;
  qv::crypto::KeySlot key;
  key.data()[0] = 1;
  const auto st = *qv::crypto::new_aead_cipher(c, key);
  const qv::crypto::KeySlot iv;
  const size_t n = kPayload + kFrameHeaderLen;
  std::vector<uint8_t> plain(n, 0x5a), buf(n + 16);
  uint64_t pn = 0;
  return cache[c] = measure_rate([&] {
           const auto nonce = qv::crypto::xor_packet_number_nonce(iv, pn++, c);
           std::copy(plain.begin(), plain.end(), buf.begin());
           (void)qv::crypto::seal_in_place(st, nonce, {}, {buf.data(), n}, std::span<uint8_t, 16>(buf.data() + n, 16));
           std::vector<uint8_t> copy = buf;
           if (!qv::crypto::open_in_place(st, nonce, {}, copy)) std::abort();
           benchmark::DoNotOptimize(copy.data());
         });
}

enum class Shape { Quic, WebRtc, Raw };

ShapedCodec codec(Shape s, const qv::crypto::SessionPrk& prk, DatagramRole role) {
  switch (s) {
    case Shape::Quic: return build_shaped_codec(MimicryEngine::Quic, prk, role);
    case Shape::WebRtc: return build_shaped_codec(MimicryEngine::WebRtc, prk, role);
    case Shape::Raw: break;
  }
  return build_raw_codec(prk, role);
}

// wrap_datagram_shape on the client, open_shaped_datagram on the accepting side.
void BM_DatagramSealOpen(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto c = static_cast<DataCipher>(state.range(1));
  const double raw = raw_suite_rate(c);
  ShapedCodec client = codec(shape, prk_of(c), DatagramRole::Client);
  ShapedCodec server = codec(shape, prk_of(c), DatagramRole::Server);
  const std::vector<uint8_t> payload(kPayload, 0x42);
  auto once = [&] {
    auto d = wrap_datagram_shape(client.sealer, 5, FrameType::UdpData, payload);
    if (!d) std::abort();
    auto f = open_shaped_datagram(server.opener, *d);
    if (!f) std::abort();
    benchmark::DoNotOptimize(f->payload.data());
  };
  for (auto _ : state) once();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  state.counters["vs_raw_suite"] = measure_rate(once) / raw;
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "suite"});
  for (int shape = 0; shape < 3; ++shape) {
    for (int suite = 0; suite < 5; ++suite) b->Args({shape, suite});
  }
}
BENCHMARK(BM_DatagramSealOpen)->Apply(Args);

}  // namespace
