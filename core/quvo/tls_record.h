#pragma once
// TLS-shaped records: 5-byte header (content type, version, length, all
// big-endian) and a body. After the handshake every record is application
// data (type 23, version 0x0303) holding an AEAD-sealed run of frames.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "core/quvo/recv_buffer.h"

namespace qv::quvo {

inline constexpr uint8_t kContentChangeCipherSpec = 20;
inline constexpr uint8_t kContentAlert = 21;
inline constexpr uint8_t kContentHandshake = 22;
inline constexpr uint8_t kContentApplicationData = 23;
inline constexpr uint16_t kRecordVersion = 0x0303;
inline constexpr size_t kRecordHeaderLen = 5;
// Smallest sealed application-data body: one byte of plaintext and the tag.
inline constexpr uint16_t kMinAppDataBody = 17;

struct TlsRecord {
  uint8_t content_type = kContentApplicationData;
  uint16_t version = kRecordVersion;
  uint16_t length = 0;  // always body.size()
  Bytes body;
};

enum class TlsStage : uint8_t { Tls, Handshake, ApplicationData };
enum class TlsAction : uint8_t { Wait, Redirect, Drop };

// The record layer's failure record. `text` is a static text; `data` holds
// the offending record re-encoded where there is one.
struct TlsError {
  TlsStage stage;
  std::string_view text;
  Bytes data;
  TlsAction action;

  std::string_view message() const { return text; }
  // TlsError { stage: Tls("..."), action: Drop, data: b"..." }
  std::string debug() const;

  static TlsError not_content_type();      // Tls "This is not ContentType", Redirect
  static TlsError not_protocol_version();  // Tls "This is not Protocol Version", Redirect
  static TlsError encryption_failed();     // Tls "Encryption failed", Drop
  static TlsError decrypt_failed();        // Tls "AEAD Decrypt Failed", Drop
  static TlsError expected_app_data(const TlsRecord& record);  // ApplicationData "Expected AppData record", Drop
  static TlsError frame_parse_error();     // Tls "Frame parse error", Drop
};

// Appends header and body to `out`; returns the appended bytes.
std::span<const uint8_t> write_tls_record(std::vector<uint8_t>& out, const TlsRecord& record);

// Ok(record): the buffer advanced past it, body a zero-copy slice.
// Ok(nullopt): incomplete. Error: bad content type or version (for a bad
// version the header stays consumed), or an application-data record too
// short to hold a sealed frame.
using ParseRecordResult = std::expected<std::optional<TlsRecord>, TlsError>;
ParseRecordResult parse_tls_record_header(RecvBuffer& buf);
ParseRecordResult parse_tls_record_header(Bytes& buf);

}  // namespace qv::quvo

template <>
struct fmt::formatter<qv::quvo::TlsError> : fmt::formatter<std::string_view> {
  auto format(const qv::quvo::TlsError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
