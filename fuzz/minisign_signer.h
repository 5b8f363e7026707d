#pragma once
// Minisign key and signature files under one fixed key, for the minisign
// target and its seeds: the same layout the minisign tool writes.

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qv::fuzz {

class FixedMinisignKey {
 public:
  FixedMinisignKey() {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
    seed.fill(0x5a);
    crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed.data());
  }

  static std::string b64(std::string_view raw) {
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }

  // base64 of the two-line public-key file.
  std::string public_b64() const {
    std::string key = "Ed" + std::string(kKeyId) + std::string(reinterpret_cast<const char*>(pk_.data()), pk_.size());
    return b64("untrusted comment: minisign public key\n" + b64(key) + "\n");
  }

  // base64 of the four-line signature file: over BLAKE2b-512 of the data, or
  // over the data itself (legacy).
  std::string sign(std::string_view data, std::string_view comment, bool legacy) const {
    std::string sig = std::string(legacy ? "Ed" : "ED") + std::string(kKeyId);
    unsigned char s[crypto_sign_BYTES];
    if (legacy) {
      crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk_.data());
    } else {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      crypto_sign_detached(s, nullptr, hash, sizeof hash, sk_.data());
    }
    sig.append(reinterpret_cast<const char*>(s), sizeof s);
    std::string global_input = sig.substr(10) + std::string(comment);
    unsigned char g[crypto_sign_BYTES];
    crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size(),
                         sk_.data());
    return b64("untrusted comment: signature from minisign secret key\n" + b64(sig) + "\ntrusted comment: " +
               std::string(comment) + "\n" + b64(std::string_view(reinterpret_cast<const char*>(g), sizeof g)) + "\n");
  }

 private:
  static constexpr std::string_view kKeyId = "\x01\x02\x03\x04\x05\x06\x07\x08";
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
};

}  // namespace qv::fuzz
