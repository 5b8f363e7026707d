// Shaped datagram seal+open per shape and suite against the raw AEAD of the
// same suite sealing and opening the same number of bytes, in the same run.
//
// Counter vs_raw_suite: this benchmark's datagram rate divided by the raw
// suite's seal+open rate on a plaintext as long as the datagram's frame
// (1,290 payload bytes + the 25-byte frame header); 1.0 = as fast. Both are
// best-of-eight rounds, taken alternately.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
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

// Calls per second of `op` over about 40 ms.
template <typename Op>
double measure_rate(Op&& op) {
  size_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    for (int i = 0; i < 32; ++i) op();
    calls += 32;
    now = Clock::now();
  } while (now - start < std::chrono::milliseconds(40));
  return static_cast<double>(calls) / std::chrono::duration<double>(now - start).count();
}

// Best rates of two operations measured in alternating rounds, so load from
// elsewhere on the machine hits both alike.
template <typename A, typename B>
std::pair<double, double> best_rates(A&& a, B&& b) {
  for (int i = 0; i < 50; ++i) a(), b();
  double best_a = 0, best_b = 0;
  for (int round = 0; round < 8; ++round) {
    best_a = std::max(best_a, measure_rate(a));
    best_b = std::max(best_b, measure_rate(b));
  }
  return {best_a, best_b};
}

// Seal, then open a copy, with the suite's own context and a fresh nonce.
struct RawSuite {
  explicit RawSuite(DataCipher c) : cipher(c), st(make(c)), plain(kPayload + kFrameHeaderLen, 0x5a), buf(plain.size() + 16) {}
  static qv::crypto::AeadState make(DataCipher c) {
    qv::crypto::KeySlot key;
    key.data()[0] = 1;
    return *qv::crypto::new_aead_cipher(c, key);
  }
  void operator()() {
    const size_t n = plain.size();
    const auto nonce = qv::crypto::xor_packet_number_nonce(iv, pn++, cipher);
    std::copy(plain.begin(), plain.end(), buf.begin());
    (void)qv::crypto::seal_in_place(st, nonce, {}, {buf.data(), n}, std::span<uint8_t, 16>(buf.data() + n, 16));
    std::vector<uint8_t> copy = buf;
    if (!qv::crypto::open_in_place(st, nonce, {}, copy)) std::abort();
    benchmark::DoNotOptimize(copy.data());
  }
  DataCipher cipher;
  qv::crypto::AeadState st;
  const qv::crypto::KeySlot iv;
  std::vector<uint8_t> plain, buf;
  uint64_t pn = 0;
};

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
  RawSuite raw(c);
  const auto [own_rate, raw_rate] = best_rates(once, raw);
  state.counters["vs_raw_suite"] = own_rate / raw_rate;
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "suite"});
  for (int shape = 0; shape < 3; ++shape) {
    for (int suite = 0; suite < 5; ++suite) b->Args({shape, suite});
  }
}
BENCHMARK(BM_DatagramSealOpen)->Apply(Args);

}  // namespace
