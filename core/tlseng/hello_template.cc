#include "core/tlseng/hello_template.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv::tls {

std::expected<std::vector<RawExtension>, std::string> compile_raw_extensions(const ProfileSpec& profile) {
  std::vector<RawExtension> out;
  for (const auto& [key, body_text] : profile.raw_extensions) {
    auto code = parse_codepoint(key);
    if (!code) return std::unexpected("raw_extensions: bad id " + json_quoted(key));
    std::string_view body = trim_whitespace(body_text);
    // Raw bodies take no "0x" prefix, unlike transport parameter values.
    bool hex = body.size() % 2 == 0 && std::all_of(body.begin(), body.end(), [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
               });
    if (!hex) return std::unexpected(fmt::format("raw_extensions[{}]: expected an even-length hex string", key));
    auto bytes = decode_hex_0x(body);
    if (!bytes) return std::unexpected(fmt::format("raw_extensions[{}]: expected an even-length hex string", key));
    if (bytes->size() > 4096) return std::unexpected(fmt::format("raw_extensions[{}]: body longer than 4096 bytes", key));
    out.emplace_back(*code, std::move(*bytes));
  }
  return out;
}

std::expected<HelloTemplate, ProfileError> compile_hello_template(const ProfileSpec& p, std::span<const uint16_t> extra_codes) {
  auto verdict = validate_profile(p, extra_codes);
  if (!verdict) return std::unexpected(std::move(verdict.error()));

  HelloTemplate t;
  t.extension_order = p.extension_order;
  std::replace(t.extension_order.begin(), t.extension_order.end(), kAlpsLegacyCode, kAlpsSlot);
  auto raw = compile_raw_extensions(p);
  if (!raw) return std::unexpected(ProfileError::rejected({std::move(raw.error())}));
  t.raw_extensions = std::move(*raw);
  bool slots = std::any_of(t.extension_order.begin(), t.extension_order.end(),
                           [](uint16_t c) { return c == kGreaseSlotFirst || c == kGreaseSlotLast; });
  t.has_grease = p.has_grease.value_or(slots);
  if (p.alps_codepoint) {
    t.alps_codepoint = *p.alps_codepoint;
  } else if (std::find(p.extension_order.begin(), p.extension_order.end(), kAlpsLegacyCode) != p.extension_order.end()) {
    t.alps_codepoint = kAlpsLegacyCode;
  } else {
    t.alps_codepoint = kAlpsSlot;
  }
  t.compress_cert_algs = p.compress_cert_algs.empty() ? std::vector<uint16_t>{0x0002} : p.compress_cert_algs;
  t.psk_modes = p.psk_modes.empty() ? std::vector<uint8_t>{1} : p.psk_modes;
  t.ec_point_formats = p.ec_point_formats.empty() ? std::vector<uint8_t>{0} : p.ec_point_formats;
  t.groups = p.groups;
  t.signatures = p.signatures;
  t.delegated_signatures = p.delegated_signatures;
  t.versions = p.versions;
  t.alpn = p.alpn;
  t.cipher_suites = p.cipher_suites;
  t.alps_protocols = p.alps_protocols;
  t.ech_payload_lengths = p.ech_payload_lengths;
  t.target_padding_len = p.target_padding_len;
  t.record_layer_version = p.record_layer_version;
  t.shuffle_extensions = p.shuffle_extensions;
  return t;
}

std::expected<QuicTemplate, ProfileError> compile_quic_template(const QuicSpec& quic) {
  auto verdict = validate_quic_spec(quic);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  const uint16_t extra[] = {kQuicTransportParams};
  auto hello = compile_hello_template(*quic.hello, extra);
  if (!hello) return std::unexpected(std::move(hello.error()));

  QuicTemplate q;
  q.name = quic.hello->name;
  for (const auto& pk : quic.initial_packets) {
    q.initial_packets.push_back({pk.crypto, pk.datagram, pk.pn_len.value_or(quic.pn_len)});
  }
  for (const auto& tp : quic.transport_params) {
    // Validation refuses values that do not decode; empty is only a fallback.
    q.transport_params.push_back({decode_hex_0x(tp.value).value_or(std::vector<uint8_t>{}), tp.id, tp.kind});
  }
  q.hello = std::move(*hello);
  q.scid_len = quic.scid_len;
  q.pn_len = quic.pn_len;
  q.first_pn = quic.first_pn;
  q.scramble_frames = quic.scramble_frames;
  q.shuffle_transport_params = quic.shuffle_transport_params;
  return q;
}

}  // namespace qv::tls
