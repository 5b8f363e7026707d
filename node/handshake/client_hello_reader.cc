/*
 * Turns buffered bytes into the fields of a ClientHello, and the session id field into a version,
 * options and a tag. A record is taken from the buffer first, then a cursor walks its body in wire
 * order, and the extensions are searched for a key share and a server name. Running out of bytes
 * before the record is complete is not an error and asks for more input; a bad field inside a
 * complete record is final. The session id is interpreted in a separate call on the copied bytes.
 */
#include "node/handshake/client_hello_reader.h"

#include <algorithm>
#include <utility>

#include "core/quvo/tls_record.h"

namespace qv::responder {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A bounds-checked reader over one message.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  bool take(size_t n, std::span<const uint8_t>& out) {
    // The position never passes the end, so this subtraction cannot wrap, whereas pos_ + n could.
    // A failed take leaves the position and the output untouched.
    if (b_.size() - pos_ < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(uint8_t& v) {
    std::span<const uint8_t> s;
    if (!take(1, s)) return false;
    v = s[0];
    return true;
  }
  bool u16(uint16_t& v) {
    std::span<const uint8_t> s;
    if (!take(2, s)) return false;
    v = be16(s.data());
    return true;
  }
  size_t remaining() const { return b_.size() - pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Reads the first entry only. An 11-byte name has its length at offset 3 and needs a body of 5 +
// 11 = 16 bytes; a shorter body gives no name.
std::optional<std::string> read_server_name(std::span<const uint8_t> body) {
  // u16 list length, name type 0, u16 name length, name.
  if (body.size() < 5 || body[2] != 0) return std::nullopt;
  const size_t len = be16(body.data() + 3);
  if (body.size() < 5 + len) return std::nullopt;
  return std::string(body.begin() + 5, body.begin() + 5 + len);
}

}  // namespace

std::optional<std::array<uint8_t, 32>> find_x25519_share(std::span<const uint8_t> body) {
  if (body.size() < 2) return std::nullopt;
  const size_t list_len = be16(body.data());
  if (list_len > body.size() - 2) return std::nullopt;
  std::span<const uint8_t> list = body.subspan(2, list_len);
  size_t pos = 0;
  // Each key length is checked before it is added, so pos stays within the list and the
  // subtraction cannot wrap. An entry with a one-byte key moves pos by 4 + 1 = 5.
  while (list.size() - pos >= 4) {
    const uint16_t group = be16(list.data() + pos);
    const size_t len = be16(list.data() + pos + 2);
    pos += 4;
    if (len > list.size() - pos) return std::nullopt;
    // An entry with the right group but another key length is skipped like a foreign group, and
    // the search goes on.
    if (group == crypto::kGroupX25519 && len == 32) {
      std::array<uint8_t, 32> key;
      std::copy_n(list.begin() + pos, 32, key.begin());
      return key;
    }
    pos += len;
  }
  return std::nullopt;
}

std::expected<std::optional<ClientHelloInfo>, std::string> read_client_hello(quvo::RecvBuffer& buf) {
  auto rec = quvo::parse_tls_record_header(buf);
  if (!rec) return std::unexpected(std::string(rec.error().text));
  if (!rec->has_value()) return std::nullopt;
  // The cursor's spans point into this record, so they are valid only while rec lives; the fields
  // are copied into info before the return.
  const quvo::TlsRecord& record = **rec;
  if (record.content_type != quvo::kContentHandshake) return std::unexpected(std::string("expected a handshake record"));

  Cursor c(record.body.span());
  uint8_t type = 0;
  std::span<const uint8_t> len24;
  if (!c.u8(type) || type != crypto::kHandshakeClientHello || !c.take(3, len24)) {
    return std::unexpected(std::string("not a ClientHello"));
  }
  ClientHelloInfo info;
  info.record_version = record.version;
  std::span<const uint8_t> random, sid, suites, compression, ext_block;
  uint8_t sid_len = 0, comp_len = 0;
  uint16_t suites_len = 0, ext_len = 0;
  // The order matters: each length is read just before the field it measures, and the first
  // failure stops the chain. An odd suite length is refused here because the loop below reads two
  // bytes at a time.
  if (!c.u16(info.legacy_version) || !c.take(32, random) || !c.u8(sid_len) || !c.take(sid_len, sid) ||
      !c.u16(suites_len) || suites_len % 2 != 0 || !c.take(suites_len, suites) || !c.u8(comp_len) ||
      !c.take(comp_len, compression) || !c.u16(ext_len) || !c.take(ext_len, ext_block)) {
    return std::unexpected(std::string("truncated ClientHello"));
  }
  std::copy(random.begin(), random.end(), info.random.begin());
  info.session_id.assign(sid.begin(), sid.end());
  for (size_t i = 0; i < suites.size(); i += 2) info.cipher_suites.push_back(be16(suites.data() + i));
  auto exts = crypto::parse_extension_block(ext_block);
  if (!exts) return std::unexpected(std::string(exts.error().text));
  info.extensions = std::move(*exts);
  for (const auto& e : info.extensions) {
    // The first usable share wins. If an earlier key_share extension yields none, a later one is
    // still tried.
    if (e.type == crypto::kExtensionKeyShare && !info.x25519_share) info.x25519_share = find_x25519_share(e.body);
    if (e.type == 0 && !info.server_name) info.server_name = read_server_name(e.body);
  }
  return info;
}

// Byte 0 is the version, byte 1 the cipher preference, bytes 2 and 3 the route, and the last 16
// bytes the tag. A version 4 id keeps the default preference and route whatever those bytes hold.
std::expected<SessionIdFields, std::string> read_session_id(std::span<const uint8_t> sid) {
  if (sid.size() != 32) return std::unexpected(std::string("session id is not 32 bytes"));
  SessionIdFields f;
  f.version = sid[0];
  if (f.version < 2) return std::unexpected(std::string("unknown handshake version"));
  if (f.version >= 5) {
    // The range is checked before the cast, so the enum never receives a value above its last
    // accepted one.
    if (sid[1] > static_cast<uint8_t>(crypto::CipherPreference::Aegis256X4)) {
      return std::unexpected(std::string("unknown cipher preference"));
    }
    f.preference = static_cast<crypto::CipherPreference>(sid[1]);
  }
  if (f.version >= 6) {
    f.routing = crypto::normalize_routing_policy(sid[2], sid[3]);
    // The client only sends the normal form, and its tag covers that form.
    if (f.routing.kind != sid[2] || f.routing.hops != sid[3]) {
      return std::unexpected(std::string("route request not in normal form"));
    }
  }
  std::copy(sid.begin() + 16, sid.end(), f.tag.begin());
  return f;
}

}  // namespace qv::responder
