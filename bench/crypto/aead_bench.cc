// Sealing and opening throughput per AEAD, each reported as a ratio to raw
// OpenSSL EVP AES-128-GCM on the same body size, measured in the same run
// (counter "x_evp_gcm": above 1 is faster than the reference).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "core/crypto/primitives.h"

namespace {

using qv::crypto::Aead;
using qv::crypto::AeadAlg;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSizes[] = {16401, 1331};

// Reference nanoseconds per byte, keyed by (open?, size).
std::map<std::pair<bool, int64_t>, double>& reference() {
  static std::map<std::pair<bool, int64_t>, double> m;
  return m;
}

void ok(int r) {
  if (r <= 0) std::abort();
}

// Plain EVP use as an application would write it: one keyed context, the IV
// set per record, detached tag.
void BM_EvpAes128Gcm(benchmark::State& state, bool open) {
  const int64_t size = state.range(0);
  std::vector<uint8_t> key(16, 7), iv(12, 1), ad(5, 2), buf(size, 3);
  uint8_t tag[16];
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ok(EVP_EncryptInit_ex2(enc, cipher, key.data(), nullptr, nullptr));
  ok(EVP_DecryptInit_ex2(dec, cipher, key.data(), nullptr, nullptr));
  auto seal = [&] {
    int len = 0;
    ok(EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv.data(), nullptr));
    ok(EVP_EncryptUpdate(enc, nullptr, &len, ad.data(), static_cast<int>(ad.size())));
    ok(EVP_EncryptUpdate(enc, buf.data(), &len, buf.data(), static_cast<int>(buf.size())));
    ok(EVP_EncryptFinal_ex(enc, tag, &len));
    ok(EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag));
  };
  auto unseal = [&] {
    int len = 0;
    ok(EVP_DecryptInit_ex2(dec, nullptr, nullptr, iv.data(), nullptr));
    ok(EVP_DecryptUpdate(dec, nullptr, &len, ad.data(), static_cast<int>(ad.size())));
    ok(EVP_DecryptUpdate(dec, buf.data(), &len, buf.data(), static_cast<int>(buf.size())));
    ok(EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag));
    ok(EVP_DecryptFinal_ex(dec, tag, &len));
  };
  int64_t n = 0;
  double ns = 0;
  for (auto _ : state) {
    if (open) {
      // Each opening needs a freshly sealed body; only the open is timed.
      state.PauseTiming();
      seal();
      state.ResumeTiming();
      auto t0 = Clock::now();
      unseal();
      ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    } else {
      auto t0 = Clock::now();
      seal();
      ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    benchmark::DoNotOptimize(buf.data());
    ++n;
  }
  if (n > 0) reference()[{open, size}] = ns / static_cast<double>(n * size);
  state.SetBytesProcessed(n * size);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
}

std::vector<uint8_t> key_for(AeadAlg alg) { return std::vector<uint8_t>(qv::crypto::aead_key_len(alg), 7); }

void BM_Aead(benchmark::State& state, AeadAlg alg, bool open) {
  const int64_t size = state.range(0);
  Aead aead(alg, key_for(alg));
  std::vector<uint8_t> nonce(qv::crypto::aead_nonce_len(alg), 1), ad(5, 2), buf(size, 3);
  std::array<uint8_t, 16> tag;
  std::vector<uint8_t> sealed = buf;
  aead.seal(nonce, ad, sealed, tag);
  int64_t n = 0;
  double ns = 0;
  for (auto _ : state) {
    if (open) {
      state.PauseTiming();
      std::copy(sealed.begin(), sealed.end(), buf.begin());
      state.ResumeTiming();
      auto t0 = Clock::now();
      if (!aead.open(nonce, ad, buf, tag)) std::abort();
      ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    } else {
      auto t0 = Clock::now();
      aead.seal(nonce, ad, buf, tag);
      ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    benchmark::DoNotOptimize(buf.data());
    ++n;
  }
  state.SetBytesProcessed(n * size);
  auto it = reference().find({open, size});
  if (it != reference().end() && n > 0) state.counters["x_evp_gcm"] = it->second / (ns / static_cast<double>(n * size));
}

}  // namespace

BENCHMARK_CAPTURE(BM_EvpAes128Gcm, seal, false)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK_CAPTURE(BM_EvpAes128Gcm, open, true)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK_CAPTURE(BM_Aead, aes128gcm_seal, AeadAlg::Aes128Gcm, false)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK_CAPTURE(BM_Aead, aes128gcm_open, AeadAlg::Aes128Gcm, true)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK_CAPTURE(BM_Aead, aes256gcm_seal, AeadAlg::Aes256Gcm, false)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK_CAPTURE(BM_Aead, aes256gcm_open, AeadAlg::Aes256Gcm, true)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK_CAPTURE(BM_Aead, chacha20poly1305_seal, AeadAlg::ChaCha20Poly1305, false)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK_CAPTURE(BM_Aead, chacha20poly1305_open, AeadAlg::ChaCha20Poly1305, true)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK_CAPTURE(BM_Aead, aegis128l_seal, AeadAlg::Aegis128L, false)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK_CAPTURE(BM_Aead, aegis128l_open, AeadAlg::Aegis128L, true)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK_CAPTURE(BM_Aead, aegis256x4_seal, AeadAlg::Aegis256X4, false)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK_CAPTURE(BM_Aead, aegis256x4_open, AeadAlg::Aegis256X4, true)->Arg(kSizes[0])->Arg(kSizes[1]);
