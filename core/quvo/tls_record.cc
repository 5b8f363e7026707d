#include "core/quvo/tls_record.h"

#include <cstring>

namespace qv::quvo {

namespace {
std::string_view stage_name(TlsStage s) {
  switch (s) {
    case TlsStage::Tls: return "Tls";
    case TlsStage::Handshake: return "Handshake";
    case TlsStage::ApplicationData: return "ApplicationData";
  }
  return "Tls";
}

std::string_view action_name(TlsAction a) {
  switch (a) {
    case TlsAction::Wait: return "Wait";
    case TlsAction::Redirect: return "Redirect";
    case TlsAction::Drop: return "Drop";
  }
  return "Drop";
}

void append_escaped_bytes(std::string& out, std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "b\"";
  for (uint8_t c : b) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kDigits[c >> 4];
          out += kDigits[c & 15];
        }
    }
  }
  out += '"';
}

template <typename Buf>
ParseRecordResult parse_header(Buf& buf) {
  if (buf.size() < kRecordHeaderLen) return std::nullopt;
  const uint8_t* p = buf.data();
  const uint8_t type = p[0];
  if (type != kContentChangeCipherSpec && type != kContentAlert && type != kContentHandshake &&
      type != kContentApplicationData) {
    return std::unexpected(TlsError::not_content_type());
  }
  const uint16_t len = static_cast<uint16_t>((p[3] << 8) | p[4]);
  // A sealed record cannot be this short; waiting for more bytes would stall
  // the leg until its buffer limit, so refuse it now.
  if (type == kContentApplicationData && len < kMinAppDataBody) return std::unexpected(TlsError::decrypt_failed());
  if (buf.size() < kRecordHeaderLen + len) return std::nullopt;
  const uint16_t version = static_cast<uint16_t>((p[1] << 8) | p[2]);
  buf.advance(kRecordHeaderLen);
  if (version != 0x0301 && version != 0x0303 && version != 0x0304) {
    return std::unexpected(TlsError::not_protocol_version());
  }
  TlsRecord rec;
  rec.content_type = type;
  rec.version = version;
  rec.length = len;
  rec.body = buf.split_to(len);
  return rec;
}
}  // namespace

std::string TlsError::debug() const {
  std::string s = "TlsError { stage: ";
  s += stage_name(stage);
  s += "(\"";
  s += text;
  s += "\"), action: ";
  s += action_name(action);
  s += ", data: ";
  append_escaped_bytes(s, data.span());
  s += " }";
  return s;
}

TlsError TlsError::not_content_type() {
  return {TlsStage::Tls, "This is not ContentType", {}, TlsAction::Redirect};
}
TlsError TlsError::not_protocol_version() {
  return {TlsStage::Tls, "This is not Protocol Version", {}, TlsAction::Redirect};
}
TlsError TlsError::encryption_failed() { return {TlsStage::Tls, "Encryption failed", {}, TlsAction::Drop}; }
TlsError TlsError::decrypt_failed() { return {TlsStage::Tls, "AEAD Decrypt Failed", {}, TlsAction::Drop}; }
TlsError TlsError::expected_app_data(const TlsRecord& record) {
  std::vector<uint8_t> raw;
  write_tls_record(raw, record);
  return {TlsStage::ApplicationData, "Expected AppData record", Bytes(std::move(raw)), TlsAction::Drop};
}
TlsError TlsError::frame_parse_error() { return {TlsStage::Tls, "Frame parse error", {}, TlsAction::Drop}; }

std::span<const uint8_t> write_tls_record(std::vector<uint8_t>& out, const TlsRecord& record) {
  const size_t start = out.size();
  const size_t len = record.body.size();
  const uint8_t header[kRecordHeaderLen] = {record.content_type, static_cast<uint8_t>(record.version >> 8),
                                            static_cast<uint8_t>(record.version), static_cast<uint8_t>(len >> 8),
                                            static_cast<uint8_t>(len)};
  out.reserve(start + kRecordHeaderLen + len);
  out.insert(out.end(), header, header + kRecordHeaderLen);
  out.insert(out.end(), record.body.begin(), record.body.end());
  return {out.data() + start, kRecordHeaderLen + len};
}

ParseRecordResult parse_tls_record_header(RecvBuffer& buf) { return parse_header(buf); }
ParseRecordResult parse_tls_record_header(Bytes& buf) { return parse_header(buf); }

}  // namespace qv::quvo
