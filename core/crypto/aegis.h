#pragma once
// AEGIS-128L / AEGIS-256X4 (and their sibling variants, used to check the
// shared code against published vectors). Internal to qv_crypto; callers use
// Aead. This header stays free of standard-library templates because it is
// included by translation units built with extra instruction-set flags.

#include <cstddef>
#include <cstdint>

namespace qv::crypto::aegis {

enum class Variant : uint8_t { A128L, A128X2, A128X4, A256, A256X2, A256X4 };

constexpr size_t key_len(Variant v) { return v <= Variant::A128X4 ? 16 : 32; }
constexpr size_t nonce_len(Variant v) { return key_len(v); }

// One input piece of a gathered seal.
struct Piece {
  const uint8_t* data;
  size_t len;
};

// One implementation of every variant. Tags are 16 bytes; data is encrypted
// or decrypted in place. open() checks the tag in constant time and, on a
// mismatch, zeroes the whole data area.
struct Backend {
  const char* name;
  void (*seal)(Variant, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len, uint8_t* data,
               size_t len, uint8_t* tag);
  bool (*open)(Variant, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len, uint8_t* data,
               size_t len, const uint8_t* tag);
  // Seals the concatenation of `pieces` (`len` bytes in all) into `out`. Each
  // piece lies outside `out` or exactly where its own ciphertext goes.
  void (*seal_gather)(Variant, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                      const Piece* pieces, size_t count, uint8_t* out, size_t len, uint8_t* tag);
  // One AES encryption round with `rk` as round key (exposed for tests).
  void (*aes_round)(const uint8_t* in, const uint8_t* rk, uint8_t* out);
};

const Backend& portable_backend();
// nullptr when the CPU lacks the instructions.
const Backend* aesni_backend();
const Backend* vaes_backend();
// The fastest backend this CPU runs, chosen once.
const Backend& best_backend();

}  // namespace qv::crypto::aegis
