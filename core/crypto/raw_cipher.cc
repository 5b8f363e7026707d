// Raw ChaCha20 keystream and single-block AES (header-protection masks).

#include <openssl/evp.h>

#include <climits>

#include "core/crypto/ossl_util.h"
#include "core/crypto/primitives.h"

namespace qv::crypto {

using detail::check;

namespace {

// Frees the context on each normal return. The allocation can fail and leave p null, so users
// check it before the first call.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

std::array<uint8_t, 16> ecb_block(const EVP_CIPHER* cipher, size_t key_len, ByteView key, ByteView block) {
  // OpenSSL gets bare pointers for the key and block, so a short view has to be stopped here or it
  // would be read past its end.
  if (key.size() != key_len || block.size() != 16) detail::crypto_abort("AES block: bad key or block size");
  CipherCtx ctx;
  if (ctx.p == nullptr) detail::crypto_abort("EVP_CIPHER_CTX_new");
  check(EVP_EncryptInit_ex2(ctx.p, cipher, key.data(), nullptr, nullptr), "AES-ECB init");
  // With padding off, one 16-byte block in gives exactly 16 bytes out, and no final call is needed
  // to flush more.
  check(EVP_CIPHER_CTX_set_padding(ctx.p, 0), "AES-ECB padding");
  std::array<uint8_t, 16> out;
  int len = 0;
  check(EVP_EncryptUpdate(ctx.p, out.data(), &len, block.data(), 16), "AES-ECB update");
  if (len != 16) detail::crypto_abort("AES-ECB length");
  return out;
}

}  // namespace

void chacha20_xor(ByteView key32, uint32_t counter, ByteView nonce12, MutByteView inout) {
  if (key32.size() != 32 || nonce12.size() != 12) detail::crypto_abort("ChaCha20: bad key or nonce size");
  // OpenSSL's ChaCha20 IV is the 32-bit little-endian block counter followed
  // by the 96-bit nonce.
  uint8_t iv[16];
  // Counter 1 becomes 01 00 00 00, and the nonce then fills bytes 4 to 15.
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  std::copy(nonce12.begin(), nonce12.end(), iv + 4);
  CipherCtx ctx;
  if (ctx.p == nullptr) detail::crypto_abort("EVP_CIPHER_CTX_new");
  check(EVP_EncryptInit_ex2(ctx.p, detail::cipher_chacha20(), key32.data(), iv, nullptr), "ChaCha20 init");
  size_t off = 0;
  while (off < inout.size()) {
    // OpenSSL takes the length as an int, so longer buffers go through in steps of 2^30 bytes. The
    // context keeps its keystream position between calls, so the steps join without a seam. An
    // empty buffer skips the loop.
    int chunk = static_cast<int>(std::min<size_t>(inout.size() - off, size_t{1} << 30));
    int len = 0;
    check(EVP_EncryptUpdate(ctx.p, inout.data() + off, &len, inout.data() + off, chunk), "ChaCha20 update");
    off += static_cast<size_t>(chunk);
  }
}

std::array<uint8_t, 16> aes128_encrypt_block(ByteView key16, ByteView block16) {
  return ecb_block(detail::cipher_aes128_ecb(), 16, key16, block16);
}

std::array<uint8_t, 16> aes256_encrypt_block(ByteView key32, ByteView block16) {
  // Passing the expected key length makes a 16-byte key abort here rather than reach the 256-bit
  // cipher.
  return ecb_block(detail::cipher_aes256_ecb(), 32, key32, block16);
}

}  // namespace qv::crypto
