#include "core/tlseng/client_hello.h"

#include <algorithm>
#include <utility>

#include "base/random.h"
#include "tools/log/log.h"

namespace qv::tls {
namespace {

constexpr std::string_view kLogTarget = "quillvane_core::tlseng::hello";
constexpr size_t kBlockReserve = 2048;
constexpr size_t kMlKemRandomBuffer = 3072;
constexpr uint16_t kMlKemQ = 3329;

void put_u8(std::vector<uint8_t>& o, uint8_t v) { o.push_back(v); }
void put_u16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void put_u24(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v >> 16));
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void put_bytes(std::vector<uint8_t>& o, std::span<const uint8_t> b) { o.insert(o.end(), b.begin(), b.end()); }
void put_text(std::vector<uint8_t>& o, std::string_view s) { o.insert(o.end(), s.begin(), s.end()); }

// Reserves a u16 length field; the returned closer fills it in.
size_t open_u16(std::vector<uint8_t>& o) {
  o.push_back(0);
  o.push_back(0);
  return o.size();
}
void close_u16(std::vector<uint8_t>& o, size_t start) {
  size_t len = o.size() - start;
  o[start - 2] = static_cast<uint8_t>(len >> 8);
  o[start - 1] = static_cast<uint8_t>(len);
}
size_t open_u8(std::vector<uint8_t>& o) {
  o.push_back(0);
  return o.size();
}
void close_u8(std::vector<uint8_t>& o, size_t start) { o[start - 1] = static_cast<uint8_t>(o.size() - start); }

void fill_default(std::span<uint8_t> out) { qv::fill_random(out); }

bool list_contains(const std::vector<uint16_t>& list, uint16_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

}  // namespace

GreaseSet grease_set_from_bytes(std::span<const uint8_t, 5> r) {
  GreaseSet s;
  for (size_t i = 0; i < 5; ++i) {
    uint16_t nib = static_cast<uint16_t>((r[i] & 0x0f) << 4 | 0x0a);
    s.g[i] = static_cast<uint16_t>(nib << 8 | nib);
  }
  return s;
}

GreaseSet new_grease_set(const RandomSource& random) {
  std::array<uint8_t, 5> r{};
  if (random) {
    random(r);
  } else {
    fill_default(r);
  }
  return grease_set_from_bytes(r);
}

HelloExtensionBuilder::HelloExtensionBuilder(GreaseSet grease, std::vector<SuppliedExtension> supplied, RandomSource random)
    : grease_(grease), supplied_(std::move(supplied)), random_(std::move(random)) {}

void HelloExtensionBuilder::random_fill(std::span<uint8_t> out) {
  if (random_) {
    random_(out);
  } else {
    fill_default(out);
  }
}

std::vector<uint16_t> HelloExtensionBuilder::extension_order(const HelloTemplate& tmpl) {
  std::vector<uint16_t> order = tmpl.extension_order;
  const size_t n = order.size();
  if (tmpl.shuffle_extensions && n > 3) {
    // First and last stay; positions 1..n-2 are shuffled.
    std::vector<uint8_t> r(2 * n - 4);
    random_fill(r);
    for (size_t k = n - 2; k >= 2; --k) {
      uint16_t word = static_cast<uint16_t>(r[2 * (k - 1)] | r[2 * (k - 1) + 1] << 8);
      size_t j = 1 + word % k;
      std::swap(order[k], order[j]);
    }
  }
  return order;
}

void HelloExtensionBuilder::write_mlkem_like_key() {
  // 768 coefficients below q, 12 bits each, packed two per three bytes, as
  // in an ML-KEM-768 encapsulation key; then 64 random bytes.
  std::vector<uint8_t> buf(kMlKemRandomBuffer);
  size_t pos = buf.size();
  auto next_coeff = [&]() -> uint16_t {
    for (;;) {
      if (buf.size() - pos < 2) {
        random_fill(buf);
        pos = 0;
      }
      uint16_t v = static_cast<uint16_t>((buf[pos] | buf[pos + 1] << 8) & 0x0fff);
      pos += 2;
      if (v < kMlKemQ) return v;
    }
  };
  for (int i = 0; i < 768 / 2; ++i) {
    uint16_t a = next_coeff();
    uint16_t b = next_coeff();
    out_.push_back(static_cast<uint8_t>(a));
    out_.push_back(static_cast<uint8_t>((a >> 8) | (b & 0x0f) << 4));
    out_.push_back(static_cast<uint8_t>(b >> 4));
  }
  std::array<uint8_t, 64> tail{};
  random_fill(tail);
  put_bytes(out_, tail);
}

void HelloExtensionBuilder::write_key_share(const HelloTemplate& tmpl, std::span<const uint8_t, 32> x25519_public) {
  size_t list = open_u16(out_);
  if (tmpl.has_grease) {
    put_u16(out_, grease_.g[1]);
    put_u16(out_, 1);
    put_u8(out_, 0);
  }
  if (list_contains(tmpl.groups, kGroupX25519MlKem768)) {
    put_u16(out_, kGroupX25519MlKem768);
    put_u16(out_, kMlKemShareLen);
    write_mlkem_like_key();
  }
  put_u16(out_, kGroupX25519);
  put_u16(out_, 32);
  put_bytes(out_, x25519_public);
  close_u16(out_, list);
}

void HelloExtensionBuilder::write_ech_grease(const HelloTemplate& tmpl) {
  uint16_t len = kDefaultEchPayloadLen;
  if (!tmpl.ech_payload_lengths.empty()) {
    std::array<uint8_t, 4> r{};
    random_fill(r);
    uint32_t v = static_cast<uint32_t>(r[0]) | static_cast<uint32_t>(r[1]) << 8 | static_cast<uint32_t>(r[2]) << 16 |
                 static_cast<uint32_t>(r[3]) << 24;
    len = tmpl.ech_payload_lengths[v % tmpl.ech_payload_lengths.size()];
  }
  put_u8(out_, 0);     // outer ClientHello
  put_u16(out_, 1);    // HKDF-SHA256
  put_u16(out_, 1);    // AES-128-GCM
  std::vector<uint8_t> r(1 + 32 + len);
  random_fill(r);
  put_u8(out_, r[0]);  // config id
  put_u16(out_, 32);
  put_bytes(out_, std::span(r).subspan(1, 32));
  put_u16(out_, len);
  put_bytes(out_, std::span(r).subspan(33));
}

std::vector<uint8_t> HelloExtensionBuilder::build_hello_extensions(const HelloTemplate& t, std::string_view server_name,
                                                                   std::span<const uint8_t, 32> x25519_public,
                                                                   size_t outside_size) {
  out_.clear();
  out_.reserve(kBlockReserve);
  const std::vector<uint16_t> order = extension_order(t);

  for (uint16_t code : order) {
    // Each case writes type and body; `ext` frames the body length.
    auto ext = [this](uint16_t type, auto&& body) {
      put_u16(out_, type);
      size_t start = open_u16(out_);
      body();
      close_u16(out_, start);
    };
    switch (code) {
      case 0x0000:
        ext(code, [&] {
          put_u16(out_, static_cast<uint16_t>(server_name.size() + 3));
          put_u8(out_, 0);  // host_name
          put_u16(out_, static_cast<uint16_t>(server_name.size()));
          put_text(out_, server_name);
        });
        continue;
      case 0x0005:
        ext(code, [&] {
          put_u8(out_, 1);
          put_u16(out_, 0);
          put_u16(out_, 0);
        });
        continue;
      case 0x000a:
        ext(code, [&] {
          size_t s = open_u16(out_);
          if (t.has_grease) put_u16(out_, grease_.g[1]);
          for (uint16_t g : t.groups) put_u16(out_, g);
          close_u16(out_, s);
        });
        continue;
      case 0x000b:
        ext(code, [&] {
          size_t s = open_u8(out_);
          put_bytes(out_, t.ec_point_formats);
          close_u8(out_, s);
        });
        continue;
      case 0x000d:
        ext(code, [&] {
          size_t s = open_u16(out_);
          for (uint16_t v : t.signatures) put_u16(out_, v);
          close_u16(out_, s);
        });
        continue;
      case 0x0010:
        ext(code, [&] {
          size_t s = open_u16(out_);
          for (const auto& p : t.alpn) {
            put_u8(out_, static_cast<uint8_t>(p.size()));
            put_text(out_, p);
          }
          close_u16(out_, s);
        });
        continue;
      case 0x0012:
      case 0x0017:
      case 0x0023:
        ext(code, [] {});
        continue;
      case 0x0015: {
        if (t.target_padding_len == 0) continue;
        const size_t w = outside_size + out_.size();
        if (w + 4 < t.target_padding_len) {
          const size_t pad = t.target_padding_len - 4 - w;
          ext(code, [&] { out_.insert(out_.end(), pad, 0); });
        }
        continue;
      }
      case 0x001b:
        ext(code, [&] {
          put_u8(out_, static_cast<uint8_t>(2 * t.compress_cert_algs.size()));
          for (uint16_t a : t.compress_cert_algs) put_u16(out_, a);
        });
        continue;
      case 0x0022:
        ext(code, [&] {
          size_t s = open_u16(out_);
          for (uint16_t v : t.delegated_signatures) put_u16(out_, v);
          close_u16(out_, s);
        });
        continue;
      case 0x002b:
        ext(code, [&] {
          size_t s = open_u8(out_);
          if (t.has_grease) put_u16(out_, grease_.g[4]);
          for (uint16_t v : t.versions) put_u16(out_, v);
          close_u8(out_, s);
        });
        continue;
      case 0x002d:
        ext(code, [&] {
          size_t s = open_u8(out_);
          put_bytes(out_, t.psk_modes);
          close_u8(out_, s);
        });
        continue;
      case 0x0033:
        ext(code, [&] { write_key_share(t, x25519_public); });
        continue;
      case kGreaseSlotFirst:
        if (t.has_grease) ext(grease_.g[2], [] {});
        continue;
      case kGreaseSlotLast:
        if (t.has_grease) ext(grease_.g[3], [&] { put_u8(out_, 0); });
        continue;
      case kAlpsSlot:
        if (!t.alps_protocols.empty()) {
          ext(t.alps_codepoint, [&] {
            size_t s = open_u16(out_);
            for (const auto& p : t.alps_protocols) {
              put_u8(out_, static_cast<uint8_t>(p.size()));
              put_text(out_, p);
            }
            close_u16(out_, s);
          });
        }
        continue;
      case 0xfe0d:
        ext(code, [&] { write_ech_grease(t); });
        continue;
      case 0xff01:
        ext(code, [&] { put_u8(out_, 0); });
        continue;
      default:
        break;
    }
    if (is_grease_value(code)) {
      if (t.has_grease) ext(code, [] {});
      continue;
    }
    auto supplied = std::find_if(supplied_.begin(), supplied_.end(), [code](const SuppliedExtension& s) { return s.type == code; });
    if (supplied != supplied_.end()) {
      std::vector<uint8_t> body = std::move(supplied->body);
      supplied_.erase(supplied);
      ext(code, [&] { put_bytes(out_, body); });
      continue;
    }
    auto raw = std::find_if(t.raw_extensions.begin(), t.raw_extensions.end(), [code](const RawExtension& r) { return r.first == code; });
    if (raw != t.raw_extensions.end()) {
      ext(code, [&] { put_bytes(out_, raw->second); });
      continue;
    }
    QV_TRACE(kLogTarget, "Skipping extension with no builder and no raw body", {"etype", code});
  }
  return std::move(out_);
}

std::vector<uint16_t> hello_cipher_suites(const HelloTemplate& tmpl, const GreaseSet& grease) {
  std::vector<uint16_t> suites;
  suites.reserve(tmpl.cipher_suites.size() + 1);
  if (tmpl.has_grease) suites.push_back(grease.g[0]);
  suites.insert(suites.end(), tmpl.cipher_suites.begin(), tmpl.cipher_suites.end());
  return suites;
}

std::vector<uint8_t> frame_client_hello(uint16_t legacy_version, std::span<const uint8_t, 32> random,
                                        std::span<const uint8_t> session_id, std::span<const uint16_t> suites,
                                        std::span<const uint8_t> extension_block) {
  std::vector<uint8_t> m;
  m.reserve(extension_block.size() + 512);
  put_u8(m, 1);  // client_hello
  put_u24(m, 0);
  put_u16(m, legacy_version);
  put_bytes(m, random);
  put_u8(m, static_cast<uint8_t>(session_id.size()));
  put_bytes(m, session_id);
  put_u16(m, static_cast<uint16_t>(2 * suites.size()));
  for (uint16_t s : suites) put_u16(m, s);
  put_u8(m, 1);  // one compression method: null
  put_u8(m, 0);
  put_u16(m, static_cast<uint16_t>(extension_block.size()));
  put_bytes(m, extension_block);
  const size_t body = m.size() - 4;
  m[1] = static_cast<uint8_t>(body >> 16);
  m[2] = static_cast<uint8_t>(body >> 8);
  m[3] = static_cast<uint8_t>(body);
  return m;
}

std::vector<uint8_t> build_client_hello(const HelloTemplate& tmpl, std::string_view server_name,
                                        std::span<const uint8_t, 32> x25519_public, std::span<const uint8_t, 32> random,
                                        std::span<const uint8_t> session_id, const RandomSource& random_source) {
  const GreaseSet grease = new_grease_set(random_source);
  const std::vector<uint16_t> suites = hello_cipher_suites(tmpl, grease);
  // Handshake header 4, version 2, random 32, session id 1 + n, suites 2 + 2s,
  // compression 2, extension length 2.
  const size_t outside = 2 * suites.size() + 45 + session_id.size();
  HelloExtensionBuilder builder(grease, {}, random_source);
  const std::vector<uint8_t> block = builder.build_hello_extensions(tmpl, server_name, x25519_public, outside);
  return frame_client_hello(0x0303, random, session_id, suites, block);
}

}  // namespace qv::tls
