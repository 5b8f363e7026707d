/*
 * Gives five AEAD suites one interface over the backend's Aead type. Small lookup functions turn a
 * DataCipher into its algorithm, code, key length, nonce length and name. new_aead_cipher uses
 * them to key a state from a slot's leading bytes, and the seal and open functions then take that
 * state, cut the nonce slot to the suite's length and call the backend. Failures come back as
 * AeadError values, while stop_on_impossible ends the program. Nothing here counts records, so
 * callers must supply a fresh nonce for each seal under a key.
 */
#include "core/crypto/aead/suite.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/log/log.h"

namespace qv::crypto {

namespace {
AeadAlg alg_of(DataCipher c) {
  switch (c) {
    case DataCipher::ChaCha20Poly1305: return AeadAlg::ChaCha20Poly1305;
    case DataCipher::Aes128Gcm: return AeadAlg::Aes128Gcm;
    case DataCipher::Aes256Gcm: return AeadAlg::Aes256Gcm;
    case DataCipher::Aegis128L: return AeadAlg::Aegis128L;
    case DataCipher::Aegis256X4: return AeadAlg::Aegis256X4;
  }
  // Reached only by a value outside the enumerators. The length functions below give such a value
  // 32 and 12, which fit this algorithm.
  return AeadAlg::ChaCha20Poly1305;
}

// ChaCha20-Poly1305's per-message limit.
constexpr uint64_t kChaChaMaxMessage = (uint64_t{1} << 38) - 64;

// An empty result means the length may go on to the backend. The sealing functions ask first, so a
// refused message is still unencrypted plaintext.
std::optional<AeadError> check_length(DataCipher c, size_t len) {
  if (c == DataCipher::ChaCha20Poly1305 && len >= kChaChaMaxMessage) return AeadError::backend(c);
  return std::nullopt;
}
}  // namespace

// The codes feed the key schedule, so changing one on a single end would make the two ends derive
// different keys.
uint16_t suite_code(DataCipher c) {
  switch (c) {
    case DataCipher::ChaCha20Poly1305: return 0x1303;
    case DataCipher::Aes128Gcm: return 0x1301;
    case DataCipher::Aes256Gcm: return 0x1302;
    case DataCipher::Aegis128L: return 0x0020;
    case DataCipher::Aegis256X4: return 0x0025;
  }
  return 0;
}

size_t suite_key_len(DataCipher c) {
  return (c == DataCipher::Aes128Gcm || c == DataCipher::Aegis128L) ? 16 : 32;
}

// Also decides where xor_packet_number_nonce puts the counter, so a wrong length here would shift
// the nonce as well as cut it badly.
size_t suite_nonce_len(DataCipher c) {
  switch (c) {
    case DataCipher::Aegis128L: return 16;
    case DataCipher::Aegis256X4: return 32;
    default: return 12;
  }
}

std::string_view data_cipher_name(DataCipher c) {
  switch (c) {
    case DataCipher::ChaCha20Poly1305: return "ChaCha20Poly1305";
    case DataCipher::Aes128Gcm: return "Aes128Gcm";
    case DataCipher::Aes256Gcm: return "Aes256Gcm";
    case DataCipher::Aegis128L: return "Aegis128L";
    case DataCipher::Aegis256X4: return "Aegis256X4";
  }
  return "Unknown";
}

std::optional<DataCipher> data_cipher_from_byte(uint8_t b) {
  // 4 is the last enumerator, Aegis256X4. The bound must grow with the enum, or the cast would be
  // refused for a new suite.
  if (b > 4) return std::nullopt;
  return static_cast<DataCipher>(b);
}

namespace {
// Indexed by the byte value of CipherPreference, whose order is not that of DataCipher:
// ChaCha20-Poly1305 is 3 here and 0 there.
constexpr std::string_view kPreferenceNames[] = {"auto",       "aes-128-gcm", "aes-256-gcm",
                                                 "chacha20-poly1305", "aegis-128l", "aegis-256x4"};
}

std::string_view cipher_preference_name(CipherPreference p) {
  const auto i = static_cast<uint8_t>(p);
  return i < std::size(kPreferenceNames) ? kPreferenceNames[i] : std::string_view("auto");
}

// The match is exact and case-sensitive. Unknown text gives no value, whereas the reverse lookup
// falls back to "auto".
std::optional<CipherPreference> parse_cipher_preference(std::string_view text) {
  for (uint8_t i = 0; i < std::size(kPreferenceNames); ++i) {
    if (kPreferenceNames[i] == text) return static_cast<CipherPreference>(i);
  }
  return std::nullopt;
}

AeadError AeadError::backend(DataCipher c) {
  switch (c) {
    case DataCipher::ChaCha20Poly1305: return {Kind::ChaCha20Poly1305};
    case DataCipher::Aes128Gcm:
    case DataCipher::Aes256Gcm: return {Kind::AesGcm};
    case DataCipher::Aegis128L:
    // AEGIS reports InvalidTag for every backend failure, including a refused key, so the text
    // alone does not prove a bad tag.
    case DataCipher::Aegis256X4: return {Kind::Aegis, AegisKind::InvalidTag};
  }
  return {Kind::UnsupportedSuite};
}

std::string AeadError::debug() const {
  switch (kind) {
    case Kind::ChaCha20Poly1305: return "ChaCha20Poly1305(Error)";
    case Kind::AesGcm: return "AesGcm(Unspecified)";
    case Kind::UnsupportedSuite: return "UnsupportedSuite";
    case Kind::NonceExhausted: return "NonceExhausted";
    case Kind::Aegis:
      // The second field counts only for this kind. A value outside the inner list leaves both
      // switches and ends at "Unknown".
      switch (aegis) {
        case AegisKind::InvalidTag: return "Aegis(InvalidTag)";
        case AegisKind::OutputBufferTooSmall: return "Aegis(OutputBufferTooSmall)";
        case AegisKind::MessageTooLong: return "Aegis(MessageTooLong)";
      }
  }
  return "Unknown";
}

std::expected<AeadState, AeadError> new_aead_cipher(DataCipher c, const KeySlot& key) {
  auto aead = Aead::try_new(alg_of(c), ByteView(key.data(), suite_key_len(c)));
  if (!aead) return std::unexpected(AeadError::backend(c));
  return AeadState(c, std::move(*aead));
}

void stop_on_impossible(std::string_view text, std::string_view detail) noexcept {
  QV_ERROR("quillvane_core::crypto", fmt::format("{}: {}", text, detail));
  // Explicit lengths are needed because a string_view need not end in a zero byte. The death tests
  // match this stderr text.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(text.size()), text.data(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::expected<void, AeadError> seal_in_place(const AeadState& s, const NonceSlot& nonce, ByteView ad,
                                             MutByteView plaintext, std::span<uint8_t, kTagLen> tag) {
  if (auto e = check_length(s.cipher(), plaintext.size())) return std::unexpected(*e);
  s.aead().seal(ByteView(nonce.data(), suite_nonce_len(s.cipher())), ad, plaintext, tag);
  return {};
}

std::expected<void, AeadError> seal_gather(const AeadState& s, const NonceSlot& nonce, ByteView ad,
                                           std::span<const ByteView> pieces, MutByteView out,
                                           std::span<uint8_t, kTagLen> tag) {
  // The output is sized to the total of the pieces, so its size stands for the message length.
  if (auto e = check_length(s.cipher(), out.size())) return std::unexpected(*e);
  s.aead().seal_gather(ByteView(nonce.data(), suite_nonce_len(s.cipher())), ad, pieces, out, tag);
  return {};
}

std::expected<size_t, AeadError> open_in_place(const AeadState& s, const NonceSlot& nonce, ByteView ad,
                                               MutByteView sealed) {
  // Must precede the subtraction: with 15 bytes, 15 - 16 would wrap to a huge size_t.
  if (sealed.size() < kTagLen) return std::unexpected(AeadError::backend(s.cipher()));
  const size_t n = sealed.size() - kTagLen;
  if (auto e = check_length(s.cipher(), n)) return std::unexpected(*e);
  std::span<const uint8_t, kTagLen> tag(sealed.data() + n, kTagLen);
  if (!s.aead().open(ByteView(nonce.data(), suite_nonce_len(s.cipher())), ad, sealed.first(n), tag)) {
    return std::unexpected(AeadError::backend(s.cipher()));
  }
  // Zero is a valid result: a record of 16 bytes is a tag over an empty message.
  return n;
}

std::expected<void, AeadError> seal_record(const AeadState& s, const NonceSlot& nonce, ByteView ad,
                                           std::vector<uint8_t>& buf) {
  const size_t n = buf.size();
  // Resizing comes before the spans are made, since it may move the storage. On failure the old
  // length is restored, so no unwritten tag area stays behind.
  buf.resize(n + kTagLen);
  auto r = seal_in_place(s, nonce, ad, MutByteView(buf.data(), n), std::span<uint8_t, kTagLen>(buf.data() + n, kTagLen));
  if (!r) buf.resize(n);
  return r;
}

std::expected<void, AeadError> aead_open(const AeadState& s, const NonceSlot& nonce, ByteView ad,
                                         std::vector<uint8_t>& buf) {
  auto r = open_in_place(s, nonce, ad, buf);
  // On failure the buffer keeps its full length, tag bytes included; only success shortens it.
  if (!r) return std::unexpected(r.error());
  buf.resize(*r);
  return {};
}

NonceSlot xor_packet_number_nonce(const KeySlot& iv, uint64_t number, DataCipher c) {
  NonceSlot n = iv.array();
  const size_t len = suite_nonce_len(c);
  // Most significant byte first. With a 12-byte nonce the bytes land at 4 to 11, so number 0x0102
  // changes byte 10 by 0x01 and byte 11 by 0x02. The rest of the slot stays as in the IV.
  for (size_t i = 0; i < 8; ++i) n[len - 8 + i] ^= static_cast<uint8_t>(number >> (56 - 8 * i));
  return n;
}

}  // namespace qv::crypto
