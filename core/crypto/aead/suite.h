#pragma once
// The five record AEAD suites behind one seal/open. Keys and IVs always sit
// in 32-byte slots; a suite with a shorter key or nonce uses the slot's first
// bytes. Tags are 16 bytes for every suite.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/crypto/primitives.h"

namespace qv::crypto {

enum class DataCipher : uint8_t {
  ChaCha20Poly1305 = 0,
  Aes128Gcm = 1,
  Aes256Gcm = 2,
  Aegis128L = 3,
  Aegis256X4 = 4,
};

// Wire code mixed into the key schedule: 0x1303, 0x1301, 0x1302, 0x0020, 0x0025.
uint16_t suite_code(DataCipher c);
size_t suite_key_len(DataCipher c);    // 32, 16, 32, 16, 32
size_t suite_nonce_len(DataCipher c);  // 12, 12, 12, 16, 32
std::string_view data_cipher_name(DataCipher c);
std::optional<DataCipher> data_cipher_from_byte(uint8_t b);

// The client's cipher setting.
enum class CipherPreference : uint8_t {
  Auto = 0,
  Aes128Gcm = 1,
  Aes256Gcm = 2,
  ChaCha20Poly1305 = 3,
  Aegis128L = 4,
  Aegis256X4 = 5,
};
// "auto", "aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "aegis-128l", "aegis-256x4".
std::string_view cipher_preference_name(CipherPreference p);
std::optional<CipherPreference> parse_cipher_preference(std::string_view text);

inline constexpr size_t kSlotLen = 32;
inline constexpr size_t kTagLen = 16;
using KeySlot = SecretArray<kSlotLen>;
using NonceSlot = std::array<uint8_t, kSlotLen>;

struct AeadError {
  enum class Kind : uint8_t { ChaCha20Poly1305, Aegis, AesGcm, UnsupportedSuite, NonceExhausted };
  enum class AegisKind : uint8_t { InvalidTag, OutputBufferTooSmall, MessageTooLong };
  Kind kind;
  AegisKind aegis = AegisKind::InvalidTag;

  // Backend failure of the given suite (what a failed open or seal reports).
  static AeadError backend(DataCipher c);
  // "ChaCha20Poly1305(Error)", "Aegis(InvalidTag)", "AesGcm(Unspecified)",
  // "UnsupportedSuite", "NonceExhausted".
  std::string debug() const;
  bool operator==(const AeadError&) const = default;
};

// A keyed suite; owns its key material (wiped on release by the backend).
class AeadState {
 public:
  DataCipher cipher() const { return cipher_; }
  const Aead& aead() const { return aead_; }

 private:
  friend std::expected<AeadState, AeadError> new_aead_cipher(DataCipher c, const KeySlot& key);
  AeadState(DataCipher c, Aead a) : cipher_(c), aead_(std::move(a)) {}
  DataCipher cipher_;
  Aead aead_;
};

// Keys from the slot's first 16 (AES-128-GCM, AEGIS-128L) or 32 bytes. Only a
// broken backend refuses a fixed-size key (the suite's backend error).
std::expected<AeadState, AeadError> new_aead_cipher(DataCipher c, const KeySlot& key);

// What the program stops with when key material of fixed size is refused,
// which only a broken library can do.
inline constexpr std::string_view kStopAeadKey = "fixed-size AEAD key is valid";
inline constexpr std::string_view kStopAeadRekey = "fixed-size AEAD rekey material is valid";
inline constexpr std::string_view kStopDatagramAeadKey = "negotiated datagram AEAD has a fixed-size key";
inline constexpr std::string_view kStopHkdfPrk = "32-byte PRK is always a valid HKDF-SHA256 PRK";
inline constexpr std::string_view kStopHkdfExpand = "fixed-length HKDF-expand cannot fail";
// Logs and prints "{text}: {detail}" and stops the program.
[[noreturn]] void stop_on_impossible(std::string_view text, std::string_view detail) noexcept;

// Encrypts `plaintext` in place and writes the tag.
std::expected<void, AeadError> seal_in_place(const AeadState& s, const NonceSlot& nonce, ByteView ad,
                                             MutByteView plaintext, std::span<uint8_t, kTagLen> tag);
// Encrypts the concatenation of `pieces` into `out` (sized to their total)
// and writes the tag; each piece lies outside `out` or exactly where its own
// ciphertext goes.
std::expected<void, AeadError> seal_gather(const AeadState& s, const NonceSlot& nonce, ByteView ad,
                                           std::span<const ByteView> pieces, MutByteView out,
                                           std::span<uint8_t, kTagLen> tag);
// `sealed` is ciphertext followed by the tag; decrypts in place and returns
// the plaintext length. On failure the plaintext area is zeroed.
std::expected<size_t, AeadError> open_in_place(const AeadState& s, const NonceSlot& nonce, ByteView ad,
                                               MutByteView sealed);

// Vector forms: seal appends the tag; open truncates to the plaintext.
std::expected<void, AeadError> seal_record(const AeadState& s, const NonceSlot& nonce, ByteView ad,
                                           std::vector<uint8_t>& buf);
std::expected<void, AeadError> aead_open(const AeadState& s, const NonceSlot& nonce, ByteView ad,
                                         std::vector<uint8_t>& buf);

// iv with `number` as 8 big-endian bytes XORed into the suite's last 8 nonce bytes.
NonceSlot xor_packet_number_nonce(const KeySlot& iv, uint64_t number, DataCipher c);

}  // namespace qv::crypto

template <>
struct fmt::formatter<qv::crypto::AeadError> : fmt::formatter<std::string_view> {
  auto format(const qv::crypto::AeadError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.debug(), ctx);
  }
};
