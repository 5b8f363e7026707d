#include "core/tlseng/profile_validate.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "core/tlseng/hello_template.h"

namespace qv::tls {
namespace {

constexpr std::array<uint16_t, 18> kNativeCodes{0x0000, 0x0005, 0x000a, 0x000b, 0x000d, 0x0010, 0x0012, 0x0015, 0x0017,
                                                0x001b, 0x0022, 0x0023, 0x002b, 0x002d, 0x0033, 0x44cd, 0xfe0d, 0xff01};

constexpr size_t kMaxShapeSizes = 256;
constexpr uint16_t kMaxRecordSize = 16401;
constexpr size_t kMinShapedSizes = 8;
constexpr uint16_t kMinRecordSize = 41;

bool contains(const std::vector<uint16_t>& list, uint16_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

bool has_grease(const std::vector<uint16_t>& list) { return std::any_of(list.begin(), list.end(), is_grease_value); }

ValidationOutcome outcome(std::vector<std::string> errors, std::vector<std::string> warnings) {
  if (!errors.empty()) return std::unexpected(ProfileError::rejected(std::move(errors)));
  return warnings;
}

// Shape checks: the first error ends them and drops the shape's warnings.
void check_shape(const ShapeSpec& shape, std::vector<std::string>& errors, std::vector<std::string>& warnings) {
  std::vector<std::string> shape_warnings;
  const std::pair<std::string_view, const std::vector<uint16_t>*> dirs[] = {{"up", &shape.up}, {"down", &shape.down}};
  for (const auto& [dir, sizes] : dirs) {
    if (sizes->size() > kMaxShapeSizes) {
      errors.push_back(fmt::format("shape.{}: {} значений, не больше {}", dir, sizes->size(), kMaxShapeSizes));
      return;
    }
    auto big = std::find_if(sizes->begin(), sizes->end(), [](uint16_t s) { return s > kMaxRecordSize; });
    if (big != sizes->end()) {
      errors.push_back(fmt::format("shape.{}: длина {} больше предела TLS-записи ({})", dir, *big, kMaxRecordSize));
      return;
    }
    if (!sizes->empty() && sizes->size() < kMinShapedSizes) {
      shape_warnings.push_back(fmt::format("shape.{}: {} значений меньше {} — для этого направления форма не применяется", dir,
                                           sizes->size(), kMinShapedSizes));
    }
    if (std::any_of(sizes->begin(), sizes->end(), [](uint16_t s) { return s < kMinRecordSize; })) {
      shape_warnings.push_back(
          fmt::format("shape.{}: есть длины короче {} Б (минимальная запись туннеля) — они поднимутся до минимума", dir, kMinRecordSize));
    }
  }
  warnings.insert(warnings.end(), shape_warnings.begin(), shape_warnings.end());
}

bool bad_protocol_name(const std::string& n) { return n.empty() || n.size() > 255; }

}  // namespace

std::string ProfileError::display() const {
  if (kind == Kind::InvalidJson) return "invalid profile JSON: " + message;
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) joined += "; ";
    joined += errors[i];
  }
  return "profile rejected: " + joined;
}

bool is_natively_built(uint16_t code) { return std::find(kNativeCodes.begin(), kNativeCodes.end(), code) != kNativeCodes.end(); }

bool is_grease_value(uint16_t code) { return (code >> 8) == (code & 0xff) && (code & 0x0f) == 0x0a; }

ValidationOutcome validate_profile(const ProfileSpec& p, std::span<const uint16_t> extra_codes) {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  // 1: the QUIC block first.
  if (p.quic) {
    auto q = validate_quic_spec(*p.quic);
    if (q) {
      warnings.insert(warnings.end(), q->begin(), q->end());
    } else {
      errors.insert(errors.end(), q.error().errors.begin(), q.error().errors.end());
    }
  }
  // 2: the record-size shape.
  if (p.shape) check_shape(*p.shape, errors, warnings);

  std::vector<uint16_t> order = p.extension_order;
  std::replace(order.begin(), order.end(), kAlpsLegacyCode, kAlpsSlot);

  if (p.schema != 1) errors.push_back(fmt::format("schema {} is not supported (expected {})", p.schema, 1));
  if (p.name.empty() || p.name.size() > 64) errors.push_back("name must be 1..=64 characters");
  if (p.record_layer_version != 0x0301 && p.record_layer_version != 0x0303 && p.record_layer_version != 0x0304) {
    errors.push_back(fmt::format("record_layer_version {:#06x} must be 0x0301, 0x0303 or 0x0304", p.record_layer_version));
  }
  const std::pair<std::string_view, const std::vector<uint16_t>*> lists[] = {
      {"cipher_suites", &p.cipher_suites}, {"groups", &p.groups},     {"signatures", &p.signatures},
      {"delegated_signatures", &p.delegated_signatures}, {"versions", &p.versions}, {"extension_order", &p.extension_order},
  };
  for (const auto& [key, list] : lists) {
    if (list->size() > 64) errors.push_back(fmt::format("{}: more than 64 entries", key));
  }
  if (!contains(p.cipher_suites, 0x1301) && !contains(p.cipher_suites, 0x1302)) {
    errors.push_back("cipher_suites must contain 0x1301 or 0x1302 (the node picks an AES-GCM suite by default)");
  }
  if (!contains(p.cipher_suites, 0x1303)) warnings.push_back("no 0x1303: an explicit ChaCha20-Poly1305 preference will not work");
  if (has_grease(p.cipher_suites)) errors.push_back("cipher_suites must not contain GREASE values (has_grease adds one)");
  if (!contains(p.groups, 0x001d)) errors.push_back("groups must contain 0x001d (x25519): the key exchange uses it");
  if (has_grease(p.groups)) errors.push_back("groups must not contain GREASE values");
  if (!contains(p.versions, 0x0304)) errors.push_back("versions must contain 0x0304 (TLS 1.3)");
  if (has_grease(p.versions)) errors.push_back("versions must not contain GREASE values");
  const std::pair<uint16_t, std::string_view> required[] = {
      {0x0033, "key_share"}, {0x000a, "supported_groups"}, {0x002b, "supported_versions"}};
  for (const auto& [code, name] : required) {
    if (!contains(order, code)) errors.push_back(fmt::format("extension_order must contain {}", name));
  }
  if (!contains(order, 0x0000)) warnings.push_back("no server_name: ClientHello will carry no SNI");
  if (contains(order, 0x000d) && p.signatures.empty()) {
    errors.push_back("signature_algorithms is in extension_order but signatures is empty");
  }
  if (contains(order, 0x0010) && p.alpn.empty()) errors.push_back("alpn is in extension_order but the alpn list is empty");
  if (std::any_of(p.alpn.begin(), p.alpn.end(), bad_protocol_name) ||
      std::any_of(p.alps_protocols.begin(), p.alps_protocols.end(), bad_protocol_name)) {
    errors.push_back("alpn/alps protocol names must be 1..=255 bytes");
  }
  if (contains(order, kAlpsSlot) && p.alps_protocols.empty()) {
    warnings.push_back("alps is in extension_order but alps_protocols is empty: it will be skipped");
  }
  {
    std::set<uint16_t> seen;
    for (uint16_t code : order) {
      if (code == kGreaseSlotFirst || code == kGreaseSlotLast) continue;
      if (!seen.insert(code).second) errors.push_back(fmt::format("extension {:#06x} appears twice in extension_order", code));
    }
  }
  size_t slots = static_cast<size_t>(std::count_if(order.begin(), order.end(), [](uint16_t c) {
    return c == kGreaseSlotFirst || c == kGreaseSlotLast;
  }));
  bool grease_flag = p.has_grease.value_or(slots > 0);
  if (slots > 0 && !grease_flag) warnings.push_back("grease slots in extension_order but has_grease=false: they will be skipped");
  if (slots == 0 && grease_flag) warnings.push_back("has_grease=true without grease slots: GREASE only in ciphers/groups/versions");
  if (p.shuffle_extensions && order.size() <= 3) warnings.push_back("shuffle_extensions needs at least 4 extensions");
  if (contains(order, 0x0015) && p.target_padding_len == 0) {
    warnings.push_back("padding is in extension_order but target_padding_len is 0");
  } else if (p.target_padding_len > 16000) {
    errors.push_back("target_padding_len is too large");
  }
  if (std::any_of(p.ech_payload_lengths.begin(), p.ech_payload_lengths.end(), [](uint16_t l) { return l < 16 || l > 1024; })) {
    errors.push_back("ech_payload_lengths entries must be 16..=1024");
  }
  if (p.ech_payload_lengths.size() > 16) errors.push_back("ech_payload_lengths: more than 16 entries");
  if (p.psk_modes.size() > 8 || p.ec_point_formats.size() > 8 || p.compress_cert_algs.size() > 8) {
    errors.push_back("psk_modes/ec_point_formats/compress_cert_algs: more than 8 entries");
  }
  auto raw = compile_raw_extensions(p);
  if (!raw) {
    errors.push_back(std::move(raw.error()));
  } else {
    for (const auto& [code, body] : *raw) {
      if (is_natively_built(code)) {
        warnings.push_back(fmt::format("raw_extensions[{:#06x}] is ignored: the extension is built natively", code));
      } else if (!contains(order, code)) {
        warnings.push_back(fmt::format("raw_extensions[{:#06x}] is not in extension_order: unused", code));
      }
    }
    for (uint16_t code : order) {
      if (code == kGreaseSlotFirst || code == kGreaseSlotLast || is_natively_built(code)) continue;
      if (std::find(extra_codes.begin(), extra_codes.end(), code) != extra_codes.end()) continue;
      bool has_raw = std::any_of(raw->begin(), raw->end(), [code](const RawExtension& r) { return r.first == code; });
      if (!has_raw) {
        warnings.push_back(
            fmt::format("extension {:#06x} has no builder and no raw body: it will be omitted (JA3/JA4 will differ)", code));
      }
    }
  }
  return outcome(std::move(errors), std::move(warnings));
}

ValidationOutcome validate_quic_spec(const QuicSpec& q) {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  const ProfileSpec& hello = *q.hello;

  if (hello.quic) errors.push_back("quic.hello must not contain its own quic block");
  if (hello.shape) warnings.push_back("quic.hello.shape is ignored (the traffic shape is read from the profile itself)");
  const uint16_t extra[] = {kQuicTransportParams};
  auto inner = validate_profile(hello, extra);
  if (inner) {
    for (const auto& w : *inner) warnings.push_back("quic.hello: " + w);
  } else {
    for (const auto& e : inner.error().errors) errors.push_back("quic.hello: " + e);
  }
  if (!contains(hello.extension_order, kQuicTransportParams)) {
    errors.push_back("quic.hello.extension_order must contain \"0x0039\" (quic_transport_parameters)");
  }
  if (hello.alpn.empty() || hello.alpn.front() != "h3") warnings.push_back("quic.hello.alpn does not start with \"h3\"");
  if (q.scid_len > 20) errors.push_back("scid_len must be 0..=20");
  if (q.pn_len < 1 || q.pn_len > 4) errors.push_back("pn_len must be 1..=4");
  for (size_t i = 0; i < q.initial_packets.size(); ++i) {
    unsigned len = q.initial_packets[i].pn_len.value_or(q.pn_len);
    if (len < 1 || len > 4) {
      errors.push_back(fmt::format("initial_packets[{}].pn_len must be 1..=4", i));
    } else if (len < 4 && static_cast<uint64_t>(q.first_pn) + i >= (uint64_t{1} << (8 * len))) {
      errors.push_back(fmt::format("initial_packets[{}]: packet number does not fit in {} byte(s)", i, len));
    }
  }
  if (q.initial_packets.empty() || q.initial_packets.size() > 8) errors.push_back(fmt::format("initial_packets: 1..={} entries expected", 8));
  for (size_t i = 0; i < q.initial_packets.size(); ++i) {
    const auto& pk = q.initial_packets[i];
    if (pk.crypto == 0) errors.push_back(fmt::format("initial_packets[{}].crypto must be > 0", i));
    if (pk.datagram < 1200 || pk.datagram > 1500) {
      errors.push_back(fmt::format(
          "initial_packets[{}].datagram {} outside {}..={} (RFC 9000 §14.1: a client Initial datagram is at least 1200 bytes)", i,
          pk.datagram, 1200, 1500));
    }
  }
  if (q.transport_params.size() > 64) errors.push_back("transport_params: more than 64 entries");
  for (size_t j = 0; j < q.transport_params.size(); ++j) {
    const auto& tp = q.transport_params[j];
    if (tp.id >= (uint64_t{1} << 62)) errors.push_back(fmt::format("transport_params[{}].id does not fit a QUIC varint", j));
    auto value = decode_hex_0x(tp.value);
    if (!value) {
      errors.push_back(fmt::format("transport_params[{}].value is not even-length hex", j));
    } else if (value->size() > 512) {
      errors.push_back(fmt::format("transport_params[{}].value is longer than 512 bytes", j));
    }
    if (tp.kind == TpKind::Grease && (tp.id < 27 || (tp.id - 27) % 31 != 0)) {
      warnings.push_back(fmt::format("transport_params[{}]: id {:#x} is not of the form 31*N+27 but is marked grease", j, tp.id));
    }
  }
  if (q.scid_len > 0 &&
      std::none_of(q.transport_params.begin(), q.transport_params.end(), [](const TpSpec& t) { return t.kind == TpKind::Scid; })) {
    warnings.push_back("scid_len > 0 but no parameter of kind \"scid\" (initial_source_connection_id)");
  }
  return outcome(std::move(errors), std::move(warnings));
}

}  // namespace qv::tls
