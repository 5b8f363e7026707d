#pragma once
// Onion capsules: an instruction for one mesh node (forward to the next node,
// or exit to the destination with optional fallback exits), sealed with HPKE
// to that node's static X25519 key. Sealing, the codecs of the plaintext and
// the checks every reader applies.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/crypto/primitives.h"
#include "core/net/mesh/random.h"

namespace qv::mesh {

// A mesh peer in memory; its wire form inside capsules is the OnionPeer.
struct MeshPeer {
  std::string name;             // node id in hex for directory-known nodes; ASCII case ignored
  std::string host;
  std::string server_name;
  std::string node_secret;      // hex of the 32-byte node secret
  std::string node_public_key;  // 64 hex digits of the static X25519 key
  uint16_t port = 0;
  friend bool operator==(const MeshPeer&, const MeshPeer&) = default;
};
using OnionPeer = MeshPeer;

using CapsuleId = std::array<uint8_t, 16>;
using Capsule = std::vector<uint8_t>;
// One of the static texts below.
using OnionError = std::string_view;

inline constexpr size_t kCapsuleMin = 49;
inline constexpr size_t kCapsuleMax = 12288;
inline constexpr size_t kPlaintextMax = 12240;
inline constexpr size_t kEncLen = 32;
inline constexpr size_t kTargetMax = 2048;
inline constexpr uint8_t kMaxHops = 8;
inline constexpr uint8_t kMaxFailoverBudget = 7;
inline constexpr uint8_t kOnionVersion = 2;
inline constexpr uint64_t kCapsuleLifetimeSecs = 60;

// Sealing.
inline constexpr OnionError kErrRecipientKey = "invalid mesh onion recipient public key";
inline constexpr OnionError kErrHopBudgetMismatch = "mesh onion instruction does not match its hop budget";
inline constexpr OnionError kErrTargetInvalid = "mesh onion target is invalid";
inline constexpr OnionError kErrFailoverBudgetInvalid = "mesh onion egress failover budget is invalid";
inline constexpr OnionError kErrStringTooLong = "mesh onion string exceeds its size limit";
inline constexpr OnionError kErrFieldTooLong = "mesh onion field exceeds its size limit";
inline constexpr OnionError kErrPlaintextTooLong = "mesh onion instruction exceeds the size limit";
inline constexpr OnionError kErrSealInit = "failed to initialize mesh onion encryption";
inline constexpr OnionError kErrSealEncrypt = "failed to encrypt mesh onion capsule";
inline constexpr OnionError kErrCapsuleTooLong = "mesh onion capsule exceeds the size limit";
// Reading.
inline constexpr OnionError kErrCapsuleSize = "mesh onion capsule has an invalid size";
inline constexpr OnionError kErrEnc = "invalid mesh onion encapsulated key";
inline constexpr OnionError kErrOpenInit = "failed to initialize mesh onion decryption";
inline constexpr OnionError kErrAuth = "mesh onion capsule authentication failed";
inline constexpr OnionError kErrTruncated = "truncated mesh onion instruction";
inline constexpr OnionError kErrVersion = "unsupported mesh onion capsule version";
inline constexpr OnionError kErrPrivacyMode = "invalid mesh onion privacy mode";
inline constexpr OnionError kErrTransport = "invalid mesh onion transport protocol";
inline constexpr OnionError kErrHopRange = "mesh onion hop budget is outside the allowed range";
inline constexpr OnionError kErrUnknownInstruction = "unknown mesh onion instruction";
inline constexpr OnionError kErrStringLength = "mesh onion string has an invalid length";
inline constexpr OnionError kErrStringUtf8 = "mesh onion string is not valid UTF-8";
inline constexpr OnionError kErrFieldLength = "mesh onion field has an invalid length";
inline constexpr OnionError kErrForwardIncomplete = "mesh onion forward instruction is incomplete";
inline constexpr OnionError kErrExitTarget = "mesh onion exit target is invalid";
inline constexpr OnionError kErrFallbackFlag = "invalid mesh onion fallback flag";
inline constexpr OnionError kErrFallbackIncomplete = "mesh onion fallback peer is incomplete";
inline constexpr OnionError kErrFailoverInconsistent = "mesh onion egress failover budget is inconsistent";
inline constexpr OnionError kErrTrailing = "mesh onion capsule has trailing data";

struct OnionForward {
  MeshPeer next;
  Capsule capsule;
  friend bool operator==(const OnionForward&, const OnionForward&) = default;
};

struct OnionFallback {
  MeshPeer peer;
  Capsule capsule;
  friend bool operator==(const OnionFallback&, const OnionFallback&) = default;
};

struct OnionExit {
  std::string target;
  uint8_t failover_budget = 0;
  std::optional<OnionFallback> fallback;
  friend bool operator==(const OnionExit&, const OnionExit&) = default;
};

using OnionAction = std::variant<OnionForward, OnionExit>;

inline constexpr uint8_t kInstructionForward = 1;
inline constexpr uint8_t kInstructionExit = 2;

struct OnionInstruction {
  uint8_t version = kOnionVersion;
  uint8_t privacy_mode = 0;
  uint8_t transport = 0;
  uint8_t hop_budget = 1;
  uint64_t expiry = 0;
  CapsuleId capsule_id{};
  OnionAction action;
  friend bool operator==(const OnionInstruction&, const OnionInstruction&) = default;
};

// "quillvane-mesh-onion-v1", a zero byte, then the name's bytes.
std::vector<uint8_t> onion_hpke_info(std::string_view name);
CapsuleId random_capsule_id(MeshRandom& rng = *os_random());
bool has_nul_byte(std::string_view text);
// Splits at the first ':'; nothing without one.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(std::string_view target);
// Trimmed hex of exactly 32 bytes.
std::optional<std::array<uint8_t, 32>> decode_peer_public_key(std::string_view hex);

// --- writing ---
std::expected<void, OnionError> put_str8(std::vector<uint8_t>& out, std::string_view s, size_t limit);
std::expected<void, OnionError> put_str16(std::vector<uint8_t>& out, std::string_view s, size_t limit);
std::expected<void, OnionError> write_u16_len_field(std::vector<uint8_t>& out, std::span<const uint8_t> b);
void put_u16_be(std::vector<uint8_t>& out, uint16_t v);
void put_u64_be(std::vector<uint8_t>& out, uint64_t v);
std::expected<void, OnionError> write_onion_peer(std::vector<uint8_t>& out, const OnionPeer& p);
// The plaintext as it stands (the version field included); no consistency
// check beyond the field limits. Sealing checks first, then writes this.
std::expected<std::vector<uint8_t>, OnionError> encode_onion_instruction(const OnionInstruction& ins);

// --- reading ---
struct OnionCursor {
  std::span<const uint8_t> data;
  size_t pos = 0;
  size_t left() const { return data.size() - pos; }
};
std::expected<std::span<const uint8_t>, OnionError> take_onion_bytes(OnionCursor& c, size_t n);
std::expected<std::string, OnionError> read_onion_string(OnionCursor& c, size_t len, size_t limit);
std::expected<std::string, OnionError> read_str8(OnionCursor& c, size_t limit);
std::expected<std::string, OnionError> read_str16(OnionCursor& c, size_t limit);
std::expected<Capsule, OnionError> read_u16_len_field(OnionCursor& c);
// The peer as written; the caller decides whether it is complete.
std::expected<OnionPeer, OnionError> read_onion_peer(OnionCursor& c);
// Checks 3 to 8 of every reader, over an opened plaintext.
std::expected<OnionInstruction, OnionError> decode_onion_instruction(std::span<const uint8_t> plaintext);

// --- sealing and opening ---
std::expected<Capsule, OnionError> seal_onion_capsule(const MeshPeer& recipient, uint8_t privacy_mode, uint8_t transport,
                                                      uint8_t hop_budget, uint64_t expiry, const CapsuleId& capsule_id,
                                                      OnionAction instruction, MeshRandom& rng = *os_random());
// Seals a plaintext as it stands (steps 6 and 7 of sealing, after the key
// check): the relay test peers and the fuzz seeds craft capsules with it.
std::expected<Capsule, OnionError> seal_onion_plaintext(const MeshPeer& recipient, std::span<const uint8_t> plaintext,
                                                        MeshRandom& rng = *os_random());
// Every reader's checks, with the reader's own secret and name.
std::expected<OnionInstruction, OnionError> open_onion_capsule(std::span<const uint8_t> capsule,
                                                               const crypto::SecretArray<32>& own_secret,
                                                               std::string_view own_name);

}  // namespace qv::mesh
