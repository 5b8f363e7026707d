#pragma once
// The answering half of the leg handshake, for tests and the node-side leg
// acceptor: bytes from the client go in, the ServerHello and ChangeCipherSpec
// come out, and once the client's ChangeCipherSpec has arrived the answering
// side's record codecs are ready. No sockets: the caller moves the bytes.
//
// It reads the version, preference and route request from the client's
// session id, checks the id's tag (anonymous, or under the node secret when
// the client used the static key), answers a suite the client's rules accept,
// and runs the client's key schedule from the server's role.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crypto/session/hello_reader.h"
#include "core/crypto/session/session_codecs.h"
#include "core/crypto/session/session_crypto.h"
#include "core/quvo/recv_buffer.h"
#include "node/handshake/client_hello_reader.h"

namespace qv::responder {

struct ResponderConfig {
  // The answering layout (tag key, own static X25519 secret). Without it only
  // version-2 clients are answered.
  std::optional<crypto::StaticKeyMaterial> static_key;
  // Answered where the client's rules leave the suite open (preference auto
  // or AEGIS, version 4): 0x1301, 0x1302 or 0x1303.
  uint16_t open_choice_suite = crypto::kSuiteAes128Gcm;
  // Clock for the session id tag's minute; 0 reads the system clock. Tags of
  // the previous, current and next minute are accepted.
  int64_t unix_seconds = 0;
};

enum class ResponderPhase : uint8_t { AwaitClientHello, AwaitChangeCipherSpec, Done, Failed };

struct ResponderError {
  std::string text;
};

// --- ServerHello building (also used to make bad answers in tests) ---

struct ServerHelloSpec {
  uint8_t record_type = 22;
  uint16_t record_version = 0x0303;
  uint8_t handshake_type = crypto::kHandshakeServerHello;
  uint16_t legacy_version = 0x0303;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  uint16_t cipher_suite = crypto::kSuiteAes128Gcm;
  std::vector<crypto::HelloExtension> extensions;
};

// supported_versions (TLS 1.3) and a key_share of group 0x001d with the key.
std::vector<crypto::HelloExtension> server_hello_extensions(std::span<const uint8_t, 32> public_key);
// The handshake message inside its record, appended to `out`.
void write_server_hello_record(std::vector<uint8_t>& out, const ServerHelloSpec& spec);

// The suite to answer for a version and preference.
uint16_t answer_suite(uint8_t version, crypto::CipherPreference preference, uint16_t open_choice_suite);

class HandshakeResponder {
 public:
  explicit HandshakeResponder(ResponderConfig config = {});

  // Consumes the client's bytes. Once the handshake is done further bytes
  // collect in leftover(). After an error the responder stays failed.
  std::expected<void, ResponderError> feed(std::span<const uint8_t> bytes);
  // Bytes to send to the client (taken out).
  std::vector<uint8_t> take_output();

  ResponderPhase phase() const { return phase_; }
  bool done() const { return phase_ == ResponderPhase::Done; }

  // Present once the ClientHello has been answered.
  const crypto::SessionCrypto* session() const { return session_ ? &*session_ : nullptr; }
  const std::optional<ClientHelloInfo>& client_hello() const { return hello_; }
  const std::optional<SessionIdFields>& session_id_fields() const { return fields_; }

  // Bytes after the client's ChangeCipherSpec: its first sealed records.
  quvo::RecvBuffer& leftover() { return in_; }

  // The authentication text of the client's first frame (stream 0,
  // Heartbeat), read from leftover() with the receive codec; none until a
  // whole record is there. Frames after it stay in the codec.
  std::expected<std::optional<std::string>, ResponderError> read_auth_text();

  // The answering side's codecs, once done; taken once.
  crypto::SessionCodecs take_codecs();

 private:
  std::expected<void, ResponderError> answer(ClientHelloInfo hello);
  std::expected<void, ResponderError> fail(std::string text);

  ResponderConfig config_;
  ResponderPhase phase_ = ResponderPhase::AwaitClientHello;
  quvo::RecvBuffer in_{4096};
  std::vector<uint8_t> out_;
  std::optional<ClientHelloInfo> hello_;
  std::optional<SessionIdFields> fields_;
  std::optional<crypto::SessionCrypto> session_;
  std::optional<crypto::SessionCodecs> codecs_;
};

// A matching pair of static keys: the client's (node secret, server static
// public key) and the answering side's (node secret, server static secret).
struct StaticKeyPair {
  crypto::StaticKeyMaterial client;
  crypto::StaticKeyMaterial responder;
};
StaticKeyPair new_static_key_pair();

}  // namespace qv::responder
