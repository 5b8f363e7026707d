#pragma once
// The server's first flight as the client reads it: the ServerHello record
// and the ChangeCipherSpec record. Failures are record-layer error records,
// all with action Drop.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/quvo/recv_buffer.h"
#include "core/quvo/tls_record.h"

namespace qv::crypto {

inline constexpr uint8_t kHandshakeClientHello = 1;
inline constexpr uint8_t kHandshakeServerHello = 2;
inline constexpr uint16_t kExtensionKeyShare = 51;
inline constexpr uint16_t kExtensionSupportedVersions = 43;

struct HelloExtension {
  uint16_t type = 0;
  std::vector<uint8_t> body;
  bool operator==(const HelloExtension&) const = default;
};

struct ServerHello {
  uint16_t legacy_version = 0;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  uint16_t cipher_suite = 0;
  std::vector<HelloExtension> extensions;
};

// Ok(hello): the record is consumed (bytes of it after the hello are
// ignored). Ok(nullopt): incomplete, nothing consumed. A ClientHello in the
// answer's place is refused as a malformed handshake message: keys derived
// from it could never match the peer's.
using ReadServerHelloResult = std::expected<std::optional<ServerHello>, quvo::TlsError>;
ReadServerHelloResult read_server_hello(quvo::RecvBuffer& buf);

// Walks (type u16, length u16, body) entries. An entry that runs past the
// block: Handshake "Ext Err"; 1 to 3 stray bytes at the end: Tls
// "Malformed extension stack: trailing data".
std::expected<std::vector<HelloExtension>, quvo::TlsError> parse_extension_block(std::span<const uint8_t> block);

// Appends the record 20, 0x0303, length 1, body 0x01.
void write_change_cipher_spec(std::vector<uint8_t>& out);

// false while incomplete; true once a ChangeCipherSpec record is consumed (its
// body is not examined); another record type is the Tls error "Expected
// ChangeCipherSpec record" carrying that record.
std::expected<bool, quvo::TlsError> read_change_cipher_spec(quvo::RecvBuffer& buf);

// The error's stage in debug form, as handshake failures quote it:
// Handshake("Expected Handshake record").
std::string tls_stage_debug(const quvo::TlsError& e);

// The record-layer errors of the handshake readers.
quvo::TlsError expected_handshake_record(const quvo::TlsRecord& record);
quvo::TlsError malformed_handshake_message();
quvo::TlsError not_protocol_version_drop();
quvo::TlsError extension_error();
quvo::TlsError extension_trailing_data();
quvo::TlsError expected_change_cipher_spec(const quvo::TlsRecord& record);

}  // namespace qv::crypto
