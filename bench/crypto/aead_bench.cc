// Sealing and opening throughput per AEAD on record-sized bodies, each as a
// ratio to raw OpenSSL EVP AES-128-GCM on the same size. The reference runs
// interleaved with the subject inside the same benchmark (alternating order,
// batches of kBatch records per timing), so machine load affects both alike.
// Counters: x_evp_gcm (> 1: faster than the reference), GBps and ref_GBps.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/crypto/primitives.h"

namespace {

using qv::crypto::Aead;
using qv::crypto::AeadAlg;
using Clock = std::chrono::steady_clock;

// One pair of clock reads spans this many records, which spreads the cost of reading the clock.
constexpr int kBatch = 8;

// OpenSSL reports failure as zero or a negative number; stopping at once keeps a failed call from
// being timed as work.
void ok(int r) {
  if (r <= 0) std::abort();
}

// Plain EVP use as an application would write it: one keyed context per
// direction, the IV set per record, detached tag.
class EvpGcm {
 public:
  // Key setup happens once here, with a null IV, so the timed calls pay only for the IV and the
  // data.
  EvpGcm() {
    cipher_ = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    const std::vector<uint8_t> key(16, 7);
    ok(EVP_EncryptInit_ex2(enc_, cipher_, key.data(), nullptr, nullptr));
    ok(EVP_DecryptInit_ex2(dec_, cipher_, key.data(), nullptr, nullptr));
  }
  ~EvpGcm() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    EVP_CIPHER_free(cipher_);
  }
  // Encrypts `buf` in place; GCM keeps the length, so the same buffer can be sealed again and
  // again.
  void seal(const uint8_t* iv, const std::vector<uint8_t>& ad, std::vector<uint8_t>& buf, uint8_t* tag) {
    int len = 0;
    // Null cipher and key keep those from the constructor and change only the IV.
    ok(EVP_EncryptInit_ex2(enc_, nullptr, nullptr, iv, nullptr));
    // A null output pointer marks the input as associated data, which must go in before the body.
    ok(EVP_EncryptUpdate(enc_, nullptr, &len, ad.data(), static_cast<int>(ad.size())));
    ok(EVP_EncryptUpdate(enc_, buf.data(), &len, buf.data(), static_cast<int>(buf.size())));
    // GCM has no final block to write, so `tag` only serves as a valid output pointer here; the
    // tag itself can be read only after this call.
    ok(EVP_EncryptFinal_ex(enc_, tag, &len));
    ok(EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, 16, tag));
  }
  void open(const uint8_t* iv, const std::vector<uint8_t>& ad, std::vector<uint8_t>& buf, uint8_t* tag) {
    int len = 0;
    ok(EVP_DecryptInit_ex2(dec_, nullptr, nullptr, iv, nullptr));
    ok(EVP_DecryptUpdate(dec_, nullptr, &len, ad.data(), static_cast<int>(ad.size())));
    ok(EVP_DecryptUpdate(dec_, buf.data(), &len, buf.data(), static_cast<int>(buf.size())));
    // The tag must be set before the final call, which does the comparison and fails on a
    // mismatch.
    ok(EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, 16, tag));
    ok(EVP_DecryptFinal_ex(dec_, tag, &len));
  }

 private:
  EVP_CIPHER* cipher_ = nullptr;
  // Member initialisers run before the constructor body, so both contexts exist when it sets the
  // keys.
  EVP_CIPHER_CTX* enc_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec_ = EVP_CIPHER_CTX_new();
};

// Runs one algorithm in one direction at the size given by the benchmark argument, adding up
// reference and subject time separately.
void BM_Aead(benchmark::State& state, AeadAlg alg, bool open) {
  const size_t size = static_cast<size_t>(state.range(0));
  EvpGcm ref;
  Aead aead(alg, std::vector<uint8_t>(qv::crypto::aead_key_len(alg), 7));
  // These stay the same for the whole run, so an open always matches the seal before it.
  const std::vector<uint8_t> nonce(qv::crypto::aead_nonce_len(alg), 1), ad(5, 2), iv(12, 1);
  std::vector<std::vector<uint8_t>> ref_bufs(kBatch, std::vector<uint8_t>(size, 3)), bufs = ref_bufs;
  std::array<std::array<uint8_t, 16>, kBatch> ref_tags{}, tags{};

  auto ref_pass = [&](bool timed_open) {
    // Opening needs valid ciphertext and turns it back into plaintext, so each batch is sealed
    // again before the clock starts.
    if (timed_open)
      for (int i = 0; i < kBatch; ++i) ref.seal(iv.data(), ad, ref_bufs[i], ref_tags[i].data());
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (timed_open) {
        ref.open(iv.data(), ad, ref_bufs[i], ref_tags[i].data());
      } else {
        ref.seal(iv.data(), ad, ref_bufs[i], ref_tags[i].data());
      }
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  // Mirrors ref_pass step for step, so that the two times cover the same work; a failed open
  // aborts.
  auto subject_pass = [&](bool timed_open) {
    if (timed_open)
      for (int i = 0; i < kBatch; ++i) aead.seal(nonce, ad, bufs[i], tags[i]);
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (timed_open) {
        if (!aead.open(nonce, ad, bufs[i], tags[i])) std::abort();
      } else {
        aead.seal(nonce, ad, bufs[i], tags[i]);
      }
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };

  double ref_ns = 0, ns = 0;
  int64_t rounds = 0;
  // The library's own time per iteration includes both passes and the untimed seals, so the
  // comparison rests on the counters.
  for (auto _ : state) {
    if (rounds % 2 == 0) {
      ref_ns += ref_pass(open);
      ns += subject_pass(open);
    } else {
      ns += subject_pass(open);
      ref_ns += ref_pass(open);
    }
    benchmark::DoNotOptimize(bufs[0].data());
    benchmark::DoNotOptimize(ref_bufs[0].data());
    ++rounds;
  }
  const double bytes = static_cast<double>(rounds) * kBatch * static_cast<double>(size);
  // Avoids dividing by zero when no round was timed.
  if (rounds > 0 && ns > 0) {
    // Both sides handled the same bytes, so the time ratio is the speed ratio: 200 ns against 100
    // ns gives 2.
    state.counters["x_evp_gcm"] = ref_ns / ns;
    // Bytes per nanosecond equal 10^9 bytes per second, so no scaling is needed.
    state.counters["GBps"] = bytes / ns;
    state.counters["ref_GBps"] = bytes / ref_ns;
  }
}

// Each use registers a seal and an open benchmark, each at both sizes, so four runs per algorithm.
#define QV_AEAD_BENCH(name, alg)                                                             \
  BENCHMARK_CAPTURE(BM_Aead, name##_seal, alg, false)->Arg(16401)->Arg(1331)->UseRealTime(); \
  BENCHMARK_CAPTURE(BM_Aead, name##_open, alg, true)->Arg(16401)->Arg(1331)->UseRealTime();

QV_AEAD_BENCH(aes128gcm, AeadAlg::Aes128Gcm)
QV_AEAD_BENCH(aes256gcm, AeadAlg::Aes256Gcm)
QV_AEAD_BENCH(chacha20poly1305, AeadAlg::ChaCha20Poly1305)
QV_AEAD_BENCH(aegis128l, AeadAlg::Aegis128L)
QV_AEAD_BENCH(aegis256x4, AeadAlg::Aegis256X4)

}  // namespace
