#pragma once
// Handshake state of one TCP leg and its key schedule. Inside TLS-shaped
// hellos the two sides run X25519 between the client's ephemeral key and the
// answer's key share (plus, with a static key, a second X25519 against the
// server's static key), then HKDF-SHA256 over both randoms with labels that
// depend on the handshake version. The ClientHello's 32-byte session id
// carries the version, the cipher preference, the route request and a
// 16-byte tag.
//
// The hello always announces the version the state runs, so both ends apply
// the same cipher rules and record mode.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/crypto/aead/suite.h"
#include "core/crypto/primitives.h"
#include "core/crypto/session/hello_reader.h"
#include "core/net/error/tunnel_error.h"
#include "core/tlseng/client_hello.h"
#include "core/tlseng/hello_template.h"

namespace qv::crypto {

inline constexpr uint8_t kRoleServer = 0;
inline constexpr uint8_t kRoleClient = 1;

// Handshake versions this client sets: 2 without a static key, 7 with one.
inline constexpr uint8_t kVersionAnonymous = 2;
inline constexpr uint8_t kVersionRoutingPolicy = 7;

inline constexpr uint16_t kSuiteAes128Gcm = 0x1301;
inline constexpr uint16_t kSuiteAes256Gcm = 0x1302;
inline constexpr uint16_t kSuiteChaCha20Poly1305 = 0x1303;

inline constexpr uint16_t kGroupX25519 = 0x001d;

// --- static key material ---

inline constexpr uint8_t kStaticKeyNone = 255;
inline constexpr uint8_t kStaticKeyNodeKeys = 2;

// Tag 2 (clients and mesh connections): first = shared node secret (the hello
// tag key), second = the server's static X25519 public key. Any other tag
// (the answering side): first = tag key, second = own static X25519 secret.
// Both halves are wiped on release.
struct StaticKeyMaterial {
  uint8_t tag = kStaticKeyNone;
  SecretArray<32> first;
  SecretArray<32> second;

  bool present() const { return tag != kStaticKeyNone; }
};

StaticKeyMaterial clone_static_key(const StaticKeyMaterial& k);
// The client layout from the two node keys.
StaticKeyMaterial static_key_from_node_keys(const SecretArray<32>& node_secret,
                                            std::span<const uint8_t, 32> server_static_public);
// The answering side's layout (tag 1).
StaticKeyMaterial answering_static_key(const SecretArray<32>& node_secret, const SecretArray<32>& own_static_secret);

// --- routing policy ---

inline constexpr uint8_t kRouteNone = 0;
inline constexpr uint8_t kRouteDirect = 1;
inline constexpr uint8_t kRouteTwoHop = 2;
inline constexpr uint8_t kRouteXHop = 3;

struct RoutingPolicy {
  uint8_t kind = kRouteNone;
  uint8_t hops = 0;
  bool operator==(const RoutingPolicy&) const = default;
};

// Kinds 0 to 2 carry their own number as hops; kind 3 keeps 3 to 8 hops and
// becomes none otherwise; unknown kinds become none.
RoutingPolicy normalize_routing_policy(uint8_t kind, uint8_t hops);

// --- key schedule output ---

// 12-byte IVs (ChaCha20-Poly1305, AES-GCM), 16-byte (AEGIS-128L) or 32-byte
// (AEGIS-256X4) nonces and 16- or 32-byte keys, each in a 32-byte slot whose
// unused bytes are zero.
struct SessionKeys {
  KeySlot client_key;
  KeySlot client_iv;
  KeySlot server_key;
  KeySlot server_iv;

  bool operator==(const SessionKeys&) const = default;
};

// The input of the datagram key schedule.
struct SessionPrk {
  DataCipher data_cipher = DataCipher::ChaCha20Poly1305;
  SecretArray<32> prk;

  // The cipher byte followed by the PRK.
  SecretArray<33> bytes() const;
  bool operator==(const SessionPrk&) const = default;
};

// --- session id ---

// Whole minutes since 1970 (0 before it).
uint64_t unix_minute(int64_t unix_seconds);
int64_t unix_seconds_now();

// First 16 bytes of HMAC-SHA256 under the static key's first half over the
// version's label (and its extra bytes), the minute as 8 big-endian bytes,
// the client random and the client's ephemeral public key.
std::array<uint8_t, 16> static_hello_tag(const SecretArray<32>& tag_key, uint8_t version, CipherPreference preference,
                                         RoutingPolicy policy, uint64_t minute,
                                         std::span<const uint8_t, 32> client_random,
                                         std::span<const uint8_t, 32> ephemeral_public);

// Without a static key: minute tag under a 32-byte key (all zero before the
// key schedule).
std::array<uint8_t, 16> anonymous_hello_tag(const SecretArray<32>& key, uint64_t minute);

// --- handshake state ---

class SessionCrypto {
 public:
  SessionCrypto(SessionCrypto&&) noexcept = default;
  SessionCrypto& operator=(SessionCrypto&&) noexcept = default;

  uint8_t role() const { return role_; }
  uint8_t version() const { return version_; }
  // For the answering side, which runs the version the client announced, and
  // for exercising the older versions' rules.
  void set_version(uint8_t v) { version_ = v; }

  const std::array<uint8_t, 32>& local_salt() const { return local_salt_; }
  const std::array<uint8_t, 32>& remote_salt() const { return remote_salt_; }
  // Present until the key exchange removes the ephemeral pair.
  std::optional<std::array<uint8_t, 32>> ephemeral_public() const;

  bool has_static_key() const { return static_key_.has_value(); }
  CipherPreference cipher_preference() const { return cipher_preference_; }
  void set_cipher_preference(CipherPreference p) { cipher_preference_ = p; }

  // Stores the normalised policy. With a static key a policy other than none
  // selects version 7; without one the state stays on version 2 (whose hello
  // has no route bytes), so hello and state never disagree.
  void set_routing_policy(uint8_t kind, uint8_t hops);
  RoutingPolicy routing_policy() const { return routing_; }

  DataCipher data_cipher() const { return data_cipher_; }
  // Nonce as associated data: versions below 4 under ChaCha20-Poly1305.
  bool legacy_records() const { return version_ < 4 && data_cipher_ == DataCipher::ChaCha20Poly1305; }
  const SecretArray<32>& auth_key() const { return auth_key_; }
  bool keys_ready() const { return keys_.has_value(); }

  // The 32-byte session id field for a hello sent at `unix_seconds`.
  std::array<uint8_t, 32> make_session_id(int64_t unix_seconds) const;

  // Appends the ClientHello record: type 22, the template's record-layer
  // version, the handshake message with local_salt as random. The server name
  // goes only into the server_name extension.
  void write_client_hello(std::vector<uint8_t>& out, const tls::HelloTemplate& tmpl,
                          std::string_view server_name) const;
  void write_client_hello_at(std::vector<uint8_t>& out, const tls::HelloTemplate& tmpl, std::string_view server_name,
                             int64_t unix_seconds, const tls::RandomSource& random = {}) const;

  // Sets the data cipher from the version, the preference and the suite the
  // answer names.
  std::expected<void, net::TunnelError> choose_data_cipher(uint16_t server_suite);

  // The client's key schedule from the ServerHello's random and extensions.
  std::expected<void, net::TunnelError> update_keys(const std::array<uint8_t, 32>& server_random,
                                                    std::span<const HelloExtension> server_extensions);
  // The schedule proper, from the peer's random and X25519 public key; the
  // answering side calls it with the client's share.
  std::expected<void, net::TunnelError> derive_keys(const std::array<uint8_t, 32>& remote_random,
                                                    std::span<const uint8_t, 32> remote_public);

  // Copies; asking before the key schedule stops the program.
  SessionKeys session_keys() const;
  SessionPrk session_prk() const;

 private:
  friend SessionCrypto new_session_crypto();
  friend SessionCrypto session_crypto_with_static_key(StaticKeyMaterial key);
  friend SessionCrypto answering_session_crypto(std::optional<StaticKeyMaterial> key);
  SessionCrypto(uint8_t role, std::optional<StaticKeyMaterial> key);
  void log_salts() const;
  std::expected<void, net::TunnelError> run_schedule(std::span<const uint8_t, 32> remote_public);

  uint8_t role_;
  std::array<uint8_t, 32> local_salt_{};
  std::array<uint8_t, 32> remote_salt_{};
  std::optional<X25519KeyPair> ephemeral_;
  std::optional<SessionKeys> keys_;
  std::optional<SecretArray<32>> prk_;
  std::optional<StaticKeyMaterial> static_key_;
  DataCipher data_cipher_ = DataCipher::ChaCha20Poly1305;
  CipherPreference cipher_preference_ = CipherPreference::Auto;
  SecretArray<32> auth_key_;
  RoutingPolicy routing_;
  uint8_t version_ = kVersionAnonymous;
};

// Client state: fresh salt and ephemeral pair, version 2.
SessionCrypto new_session_crypto();
// Client state with a static key: version 7. Tag 255 counts as no key.
SessionCrypto session_crypto_with_static_key(StaticKeyMaterial key);
// Answering-side state (role 0), with its own static key layout if it has one.
SessionCrypto answering_session_crypto(std::optional<StaticKeyMaterial> key);

// The data cipher a version, preference and suite give, or the failure.
std::expected<DataCipher, net::TunnelError> data_cipher_for(uint8_t version, CipherPreference preference,
                                                            uint16_t suite);

}  // namespace qv::crypto
