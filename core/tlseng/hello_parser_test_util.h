#pragma once
// An independent reader of ClientHello messages for tests: it knows TLS, not
// the builder, and fails loudly on any length that does not add up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::tls::testing {

struct ParsedExtension {
  uint16_t type = 0;
  std::vector<uint8_t> body;
  size_t end_offset = 0;  // offset in the message just past this extension
};

struct ParsedHello {
  uint16_t legacy_version = 0;
  std::vector<uint8_t> random;
  std::vector<uint8_t> session_id;
  std::vector<uint16_t> suites;
  std::vector<uint8_t> compression;
  std::vector<ParsedExtension> extensions;

  const ParsedExtension* find(uint16_t type) const {
    for (const auto& e : extensions) {
      if (e.type == type) return &e;
    }
    return nullptr;
  }
  std::vector<uint16_t> types() const {
    std::vector<uint16_t> t;
    for (const auto& e : extensions) t.push_back(e.type);
    return t;
  }
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }
  uint32_t u(size_t n) {
    if (left() < n) {
      ok_ = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b_[pos_++];
    return v;
  }
  std::vector<uint8_t> bytes(size_t n) {
    if (left() < n) {
      ok_ = false;
      return {};
    }
    std::vector<uint8_t> v(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return v;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// nullopt when any length field disagrees with what follows it.
inline std::optional<ParsedHello> parse_client_hello(std::span<const uint8_t> msg) {
  Reader r(msg);
  if (r.u(1) != 1) return std::nullopt;
  if (r.u(3) != msg.size() - 4) return std::nullopt;
  ParsedHello h;
  h.legacy_version = static_cast<uint16_t>(r.u(2));
  h.random = r.bytes(32);
  h.session_id = r.bytes(r.u(1));
  size_t suites_len = r.u(2);
  if (suites_len % 2) return std::nullopt;
  for (size_t i = 0; i < suites_len / 2; ++i) h.suites.push_back(static_cast<uint16_t>(r.u(2)));
  h.compression = r.bytes(r.u(1));
  size_t ext_len = r.u(2);
  if (!r.ok() || ext_len != r.left()) return std::nullopt;
  while (r.left() > 0) {
    ParsedExtension e;
    e.type = static_cast<uint16_t>(r.u(2));
    e.body = r.bytes(r.u(2));
    e.end_offset = r.pos();
    if (!r.ok()) return std::nullopt;
    h.extensions.push_back(std::move(e));
  }
  return r.ok() ? std::optional(std::move(h)) : std::nullopt;
}

struct KeyShareEntry {
  uint16_t group = 0;
  std::vector<uint8_t> key;
};

inline std::optional<std::vector<KeyShareEntry>> parse_key_shares(std::span<const uint8_t> body) {
  Reader r(body);
  if (r.u(2) != body.size() - 2) return std::nullopt;
  std::vector<KeyShareEntry> out;
  while (r.ok() && r.left() > 0) {
    KeyShareEntry k;
    k.group = static_cast<uint16_t>(r.u(2));
    k.key = r.bytes(r.u(2));
    out.push_back(std::move(k));
  }
  return r.ok() ? std::optional(std::move(out)) : std::nullopt;
}

// u16-length list of u16 values (supported_groups, signature_algorithms).
inline std::optional<std::vector<uint16_t>> parse_u16_list(std::span<const uint8_t> body, size_t prefix_bytes) {
  Reader r(body);
  if (r.u(prefix_bytes) != body.size() - prefix_bytes || (body.size() - prefix_bytes) % 2) return std::nullopt;
  std::vector<uint16_t> out;
  while (r.ok() && r.left() > 0) out.push_back(static_cast<uint16_t>(r.u(2)));
  return out;
}

inline bool grease_form(uint16_t v) { return (v >> 8) == (v & 0xff) && (v & 0x0f) == 0x0a; }

}  // namespace qv::tls::testing
