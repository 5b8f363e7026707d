// Record-layer throughput per suite against the raw AEAD of the same suite
// and against raw OpenSSL EVP AES-128-GCM, measured in the same run.
//
// Counters: vs_evp_aes128gcm and vs_raw_suite are this benchmark's byte rate
// divided by the reference's byte rate on the same body sizes (1.0 = as
// fast). Batch benchmarks compare with the references run over 16 distinct
// bodies, so both sides work on the same amount of memory.

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

#include "core/crypto/aead/suite.h"
#include "core/quvo/codec.h"

namespace {

using qv::crypto::DataCipher;
using qv::crypto::KeySlot;
using qv::crypto::RecordCipher;
using namespace qv::quvo;
using Clock = std::chrono::steady_clock;

KeySlot slot_of(uint8_t seed) {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed + i);
  return KeySlot(a);
}

// Runs `op` (processing `bytes` per call) for about 0.3 s; bytes per second.
template <typename Op>
double measure_rate(size_t bytes, Op&& op) {
  for (int i = 0; i < 50; ++i) op();  // warm up
  size_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    for (int i = 0; i < 64; ++i) op();
    calls += 64;
    now = Clock::now();
  } while (now - start < std::chrono::milliseconds(300));
  return static_cast<double>(calls * bytes) / std::chrono::duration<double>(now - start).count();
}

// --- raw OpenSSL EVP AES-128-GCM ---
class EvpAes128Gcm {
 public:
  EvpAes128Gcm() {
    const auto key = slot_of(7);
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    if (!EVP_EncryptInit_ex(enc_, EVP_aes_128_gcm(), nullptr, key.data(), nullptr) ||
        !EVP_DecryptInit_ex(dec_, EVP_aes_128_gcm(), nullptr, key.data(), nullptr)) {
      std::abort();
    }
  }
  ~EvpAes128Gcm() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  void seal(uint8_t* buf, size_t n, const uint8_t* iv, uint8_t* tag) {
    int len = 0;
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc_, buf, &len, buf, static_cast<int>(n));
    EVP_EncryptFinal_ex(enc_, buf + len, &len);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, 16, tag);
  }
  bool open(uint8_t* buf, size_t n, const uint8_t* iv, uint8_t* tag) {
    int len = 0;
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec_, buf, &len, buf, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, 16, tag);
    return EVP_DecryptFinal_ex(dec_, buf + len, &len) > 0;
  }

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

enum class Op { Seal, Open };

// Raw OpenSSL AES-128-GCM on a body of `body` bytes (body - 16 plaintext).
double evp_rate(Op op, size_t body) {
  static std::map<std::pair<Op, size_t>, double> cache;
  auto key = std::make_pair(op, body);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  EvpAes128Gcm evp;
  std::vector<uint8_t> buf(body, 0x5A);
  uint8_t iv[12] = {};
  const size_t n = body - 16;
  evp.seal(buf.data(), n, iv, buf.data() + n);
  const auto sealed = buf;
  double rate;
  if (op == Op::Seal) {
    rate = measure_rate(body, [&] {
      evp.seal(buf.data(), n, iv, buf.data() + n);
      benchmark::DoNotOptimize(buf.data());
    });
  } else {
    rate = measure_rate(body, [&] {
      std::copy(sealed.begin(), sealed.end(), buf.begin());  // like the record layer, open a fresh copy
      if (!evp.open(buf.data(), n, iv, buf.data() + n)) std::abort();
    });
  }
  return cache[key] = rate;
}

// The suite's own AEAD context, without the record layer.
double raw_suite_rate(DataCipher c, Op op, size_t body) {
  static std::map<std::tuple<DataCipher, Op, size_t>, double> cache;
  auto key = std::make_tuple(c, op, body);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const auto st = qv::crypto::new_aead_cipher(c, slot_of(1));
  const qv::crypto::NonceSlot nonce{};
  std::vector<uint8_t> buf(body, 0x5A);
  const size_t n = body - 16;
  auto tag = std::span<uint8_t, 16>(buf.data() + n, 16);
  (void)qv::crypto::seal_in_place(st, nonce, {}, {buf.data(), n}, tag);
  const auto sealed = buf;
  double rate;
  if (op == Op::Seal) {
    rate = measure_rate(body, [&] {
      (void)qv::crypto::seal_in_place(st, nonce, {}, {buf.data(), n}, tag);
      benchmark::DoNotOptimize(buf.data());
    });
  } else {
    rate = measure_rate(body, [&] {
      std::copy(sealed.begin(), sealed.end(), buf.begin());
      if (!qv::crypto::open_in_place(st, nonce, {}, buf)) std::abort();
    });
  }
  return cache[key] = rate;
}

// The same references over 16 distinct 16,401-byte bodies, the working set
// of one encoded batch.
double evp_batch16_rate() {
  static double cached = 0;
  if (cached > 0) return cached;
  EvpAes128Gcm evp;
  constexpr size_t kBody = 16401, kN = kBody - 16;
  std::vector<std::vector<uint8_t>> bufs(16, std::vector<uint8_t>(kBody, 0x5A));
  uint8_t iv[12] = {};
  return cached = measure_rate(16 * kBody, [&] {
           for (auto& b : bufs) evp.seal(b.data(), kN, iv, b.data() + kN);
           benchmark::DoNotOptimize(bufs.data());
         });
}

double raw_suite_batch16_rate(DataCipher c) {
  static std::map<DataCipher, double> cache;
  if (auto it = cache.find(c); it != cache.end()) return it->second;
  const auto st = qv::crypto::new_aead_cipher(c, slot_of(1));
  const qv::crypto::NonceSlot nonce{};
  constexpr size_t kBody = 16401, kN = kBody - 16;
  std::vector<std::vector<uint8_t>> bufs(16, std::vector<uint8_t>(kBody, 0x5A));
  return cache[c] = measure_rate(16 * kBody, [&] {
           for (auto& b : bufs) {
             (void)qv::crypto::seal_in_place(st, nonce, {}, {b.data(), kN}, std::span<uint8_t, 16>(b.data() + kN, 16));
           }
           benchmark::DoNotOptimize(bufs.data());
         });
}

TxCodec make_tx(DataCipher c) {
  auto pair = new_codec_pair_with_ladder(RecordCipher(c, slot_of(1), slot_of(2), false),
                                         RecordCipher(c, slot_of(1), slot_of(2), false), AuthKey(slot_of(3).array()),
                                         random_ladder());
  return std::move(*pair.tx);
}
RxCodec make_rx(DataCipher c) {
  auto pair = new_codec_pair_with_ladder(RecordCipher(c, slot_of(1), slot_of(2), false),
                                         RecordCipher(c, slot_of(1), slot_of(2), false), AuthKey(slot_of(3).array()),
                                         random_ladder());
  return std::move(*pair.rx);
}

void report(benchmark::State& state, double own_rate, double evp, double raw) {
  state.counters["vs_evp_aes128gcm"] = own_rate / evp;
  state.counters["vs_raw_suite"] = own_rate / raw;
}

// One record of `body` bytes holding one Data frame, sealed through the record layer.
void BM_RecordSeal(benchmark::State& state) {
  const auto c = static_cast<DataCipher>(state.range(0));
  const size_t body = static_cast<size_t>(state.range(1));
  const double evp = evp_rate(Op::Seal, body);
  const double raw = raw_suite_rate(c, Op::Seal, body);
  auto tx = make_tx(c);
  const OutboundFrame frame{1, FrameType::Data, qv::Bytes(std::vector<uint8_t>(body - 16 - kFrameHeaderLen, 0x42))};
  const FrameTag tag{};
  WireBuffer out;  // the send path's buffer
  out.reserve(body + 64);
  const auto start = Clock::now();
  for (auto _ : state) {
    out.clear();
    if (!build_tls_record(tx, tag, {&frame, 1}, 0, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body));
  report(state, static_cast<double>(state.iterations() * body) / secs, evp, raw);
}

// One record of `body` bytes opened through the receive codec and its frame taken out.
void BM_RecordOpen(benchmark::State& state) {
  const auto c = static_cast<DataCipher>(state.range(0));
  const size_t body = static_cast<size_t>(state.range(1));
  const double evp = evp_rate(Op::Open, body);
  const double raw = raw_suite_rate(c, Op::Open, body);
  auto tx = make_tx(c);
  auto rx = make_rx(c);
  const OutboundFrame frame{1, FrameType::Data, qv::Bytes(std::vector<uint8_t>(body - 16 - kFrameHeaderLen, 0x42))};
  std::vector<uint8_t> wire;
  if (!build_tls_record(tx, FrameTag{}, {&frame, 1}, 0, wire)) std::abort();
  qv::Bytes wire_bytes(std::move(wire));
  auto parsed = parse_tls_record_header(wire_bytes);
  if (!parsed || !*parsed) std::abort();
  const TlsRecord record = std::move(**parsed);
  const auto start = Clock::now();
  for (auto _ : state) {
    rx.cipher.set_counters_for_test(0, 0);  // the same sealed record every time
    if (!rx.open_record(record)) std::abort();
    auto f = rx.decode_next_frame();
    if (!f || !*f) std::abort();
    benchmark::DoNotOptimize((*f)->payload.data());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body));
  report(state, static_cast<double>(state.iterations() * body) / secs, evp, raw);
}

// encode_frame_batch of 16 Data frames of 16,360 bytes: 16 full records.
void BM_EncodeBatch16(benchmark::State& state) {
  const auto c = static_cast<DataCipher>(state.range(0));
  constexpr size_t kBody = 16401;
  const double evp = evp_batch16_rate();
  const double raw = raw_suite_batch16_rate(c);
  auto tx = make_tx(c);
  std::vector<OutboundFrame> batch;
  for (uint32_t i = 0; i < 16; ++i) {
    batch.push_back({2 * i + 1, FrameType::Data, qv::Bytes(std::vector<uint8_t>(16360, static_cast<uint8_t>(i)))});
  }
  WireBuffer out;
  out.reserve(16 * (kBody + 5));
  const auto start = Clock::now();
  for (auto _ : state) {
    out.clear();
    if (!encode_frame_batch_into(tx, batch, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t bytes = state.iterations() * 16 * kBody;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  report(state, static_cast<double>(bytes) / secs, evp, raw);
}

// The owning-vector form, as the leg writer calls it (one allocation per batch).
void BM_EncodeBatch16Owned(benchmark::State& state) {
  const auto c = static_cast<DataCipher>(state.range(0));
  constexpr size_t kBody = 16401;
  const double evp = evp_batch16_rate();
  const double raw = raw_suite_batch16_rate(c);
  auto tx = make_tx(c);
  std::vector<OutboundFrame> batch;
  for (uint32_t i = 0; i < 16; ++i) {
    batch.push_back({2 * i + 1, FrameType::Data, qv::Bytes(std::vector<uint8_t>(16360, static_cast<uint8_t>(i)))});
  }
  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = encode_frame_batch(tx, batch);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->data());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t bytes = state.iterations() * 16 * kBody;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  report(state, static_cast<double>(bytes) / secs, evp, raw);
}

void suites_and_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"suite", "body"});
  for (int64_t c = 0; c <= 4; ++c) {
    for (int64_t body : {16401, 1331}) b->Args({c, body});
  }
}
void suites(benchmark::internal::Benchmark* b) {
  b->ArgNames({"suite"});
  for (int64_t c = 0; c <= 4; ++c) b->Args({c});
}

BENCHMARK(BM_RecordSeal)->Apply(suites_and_sizes);
BENCHMARK(BM_RecordOpen)->Apply(suites_and_sizes);
BENCHMARK(BM_EncodeBatch16)->Apply(suites);
BENCHMARK(BM_EncodeBatch16Owned)->Apply(suites);

}  // namespace
