/*
 * Decodes base64 and verifies a minisign signature of a block of data against a public key. Both
 * inputs are whole files wrapped in base64, so each is decoded twice: first the file, then the
 * line in it that holds the binary key or signature. The key id is compared before any signature
 * is checked, then the data's signature, then the one that binds the trusted comment. The first
 * step that fails ends the check with its own error text, and an empty expected means that all of
 * them passed.
 */
#include "app/minisign.h"

#include <sodium.h>

#include <vector>

namespace qv::app {
namespace {

// The views point into text, so its owner must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without this exit npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // sodium_init may be called repeatedly. minisign_verify decodes before it verifies, so this call
  // also prepares the library for the signature checks.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
  // Decoded bytes are fewer than base64 characters, so the input's size is room enough; the string
  // is cut to the real length below.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(std::string("invalid base64"));
  }
  out.resize(len);
  return out;
}

std::expected<void, std::string> minisign_verify(std::string_view pubkey_b64, std::string_view signature_b64,
                                                 std::string_view data) {
  auto key_file = base64_decode(pubkey_b64);
  if (!key_file) return std::unexpected("invalid public key: " + key_file.error());
  auto key_lines = lines(*key_file);
  if (key_lines.size() < 2) return std::unexpected(std::string("invalid public key: expected two lines"));
  auto key = base64_decode(key_lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key, which is why pk starts at
  // offset 10.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("invalid public key"));
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);

  auto sig_file = base64_decode(signature_b64);
  if (!sig_file) return std::unexpected("invalid signature: " + sig_file.error());
  auto sig_lines = lines(*sig_file);
  if (sig_lines.size() < 4) return std::unexpected(std::string("invalid signature: expected four lines"));
  auto sig = base64_decode(sig_lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return std::unexpected(std::string("invalid signature"));
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected(std::string("unsupported signature algorithm"));
  if (sig->substr(2, 8) != key->substr(2, 8)) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  bool ok;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself.
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    ok = crypto_sign_verify_detached(s, hash, sizeof hash, pk) == 0;
  } else {
    ok = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk) == 0;
  }
  if (!ok) return std::unexpected(std::string("signature verification failed"));

  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!sig_lines[2].starts_with(kTrusted)) return std::unexpected(std::string("invalid signature: no trusted comment"));
  std::string_view comment = sig_lines[2].substr(kTrusted.size());
  auto global = base64_decode(sig_lines[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("invalid signature"));
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so a comment cannot be moved to another signature.
  std::string signed_part(sig->substr(10, 64));
  signed_part += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  pk) != 0) {
    return std::unexpected(std::string("the trusted comment's signature is invalid"));
  }
  return {};
}

}  // namespace qv::app
