/*
 * Reads the ServerHello and ChangeCipherSpec records from a receive buffer and builds the errors
 * that refuse anything else. Both readers start with parse_tls_record_header, which gives an
 * error, no value while the record is incomplete, or a whole record whose type is then checked.
 * read_server_hello proves the message long enough before it reads fields, then passes the
 * extension block to parse_extension_block and hands any error from there straight up.
 */
#include "core/crypto/session/hello_reader.h"

#include <algorithm>
#include <utility>

namespace qv::crypto {

using quvo::TlsAction;
using quvo::TlsError;
using quvo::TlsRecord;
using quvo::TlsStage;

namespace {

// The caller must have checked that two bytes are readable at p. Bytes 0x13, 0x02 give 0x1302.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Writes the record out again with its header, so an error can carry it in wire form.
Bytes record_bytes(const TlsRecord& record) {
  std::vector<uint8_t> raw;
  quvo::write_tls_record(raw, record);
  return Bytes(std::move(raw));
}

}  // namespace

std::string tls_stage_debug(const TlsError& e) {
  std::string s;
  switch (e.stage) {
    case TlsStage::Tls: s = "Tls"; break;
    case TlsStage::Handshake: s = "Handshake"; break;
    case TlsStage::ApplicationData: s = "ApplicationData"; break;
  }
  s += "(\"";
  s += e.text;
  s += "\")";
  return s;
}

TlsError expected_handshake_record(const TlsRecord& record) {
  return {TlsStage::Handshake, "Expected Handshake record", record_bytes(record), TlsAction::Drop};
}
TlsError malformed_handshake_message() {
  return {TlsStage::Handshake, "Malformed handshake message", {}, TlsAction::Drop};
}
TlsError not_protocol_version_drop() { return {TlsStage::Tls, "This is not Protocol Version", {}, TlsAction::Drop}; }
TlsError extension_error() { return {TlsStage::Handshake, "Ext Err", {}, TlsAction::Drop}; }
TlsError extension_trailing_data() {
  return {TlsStage::Tls, "Malformed extension stack: trailing data", {}, TlsAction::Drop};
}
TlsError expected_change_cipher_spec(const TlsRecord& record) {
  return {TlsStage::Tls, "Expected ChangeCipherSpec record", record_bytes(record), TlsAction::Drop};
}

std::expected<std::vector<HelloExtension>, TlsError> parse_extension_block(std::span<const uint8_t> block) {
  std::vector<HelloExtension> out;
  size_t pos = 0;
  // pos never passes block.size(), so the subtraction cannot wrap. For the block 0, 51, 0, 2, a, b
  // the entry has type 51 and length 2, and pos goes from 0 to 4 to 6.
  while (block.size() - pos >= 4) {
    const uint16_t type = be16(block.data() + pos);
    const size_t len = be16(block.data() + pos + 2);
    pos += 4;
    // Comparing with what is left, after the 4 header bytes, keeps the copy below inside the
    // block.
    if (len > block.size() - pos) return std::unexpected(extension_error());
    out.push_back({type, std::vector<uint8_t>(block.begin() + pos, block.begin() + pos + len)});
    pos += len;
  }
  // The loop stops with 0 to 3 bytes over, too few for another entry header; just 0 is accepted.
  if (pos != block.size()) return std::unexpected(extension_trailing_data());
  return out;
}

ReadServerHelloResult read_server_hello(quvo::RecvBuffer& buf) {
  auto rec = quvo::parse_tls_record_header(buf);
  if (!rec) return std::unexpected(std::move(rec.error()));
  if (!rec->has_value()) return std::nullopt;
  const TlsRecord& record = **rec;
  if (record.content_type != quvo::kContentHandshake) return std::unexpected(expected_handshake_record(record));

  std::span<const uint8_t> body = record.body.span();
  // Four bytes are the handshake header: one of type and three of length.
  if (body.size() < 4 || body[0] != kHandshakeServerHello) return std::unexpected(malformed_handshake_message());
  // The 24-bit message length is not relied on; the record bounds the message.
  std::span<const uint8_t> msg = body.subspan(4);
  // Version (2), random (32) and the session id length (1) make 35 bytes, so msg[34] can be read
  // after this.
  if (msg.size() < 35) return std::unexpected(malformed_handshake_message());
  const size_t sid_len = msg[34];
  // The fixed part is those 35 bytes, the session id, the suite (2) and the compression method
  // (1), hence sid_len + 38. With a 32-byte id the extension length sits at offsets 70 and 71, and
  // a value of 46 there makes hello_len 72 + 46 = 118.
  size_t hello_len = sid_len + 38;
  if (msg.size() >= sid_len + 40) hello_len = sid_len + 40 + be16(msg.data() + sid_len + 38);
  if (msg.size() < hello_len) return std::unexpected(malformed_handshake_message());

  ServerHello hello;
  hello.legacy_version = be16(msg.data());
  if (hello.legacy_version != 0x0301 && hello.legacy_version != 0x0303 && hello.legacy_version != 0x0304) {
    return std::unexpected(not_protocol_version_drop());
  }
  std::copy(msg.begin() + 2, msg.begin() + 34, hello.random.begin());
  hello.session_id.assign(msg.begin() + 35, msg.begin() + 35 + sid_len);
  hello.cipher_suite = be16(msg.data() + 35 + sid_len);
  // Byte 37 + s is the compression method, skipped.
  if (msg.size() - (sid_len + 38) >= 2) {
    auto exts = parse_extension_block(msg.subspan(sid_len + 40, hello_len - (sid_len + 40)));
    if (!exts) return std::unexpected(std::move(exts.error()));
    hello.extensions = std::move(*exts);
  }
  return hello;
}

void write_change_cipher_spec(std::vector<uint8_t>& out) {
  static constexpr uint8_t kRecord[] = {quvo::kContentChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01};
  out.insert(out.end(), std::begin(kRecord), std::end(kRecord));
}

std::expected<bool, TlsError> read_change_cipher_spec(quvo::RecvBuffer& buf) {
  auto rec = quvo::parse_tls_record_header(buf);
  if (!rec) return std::unexpected(std::move(rec.error()));
  if (!rec->has_value()) return false;
  if ((*rec)->content_type != quvo::kContentChangeCipherSpec) {
    return std::unexpected(expected_change_cipher_spec(**rec));
  }
  return true;
}

}  // namespace qv::crypto
