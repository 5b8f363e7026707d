#pragma once
// Compiled profiles: the ClientHello template a TCP leg builds its hello from
// and the QUIC Initial plan of a profile's QUIC block. Both are immutable once
// built and shared read-only.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/tlseng/profile_spec.h"
#include "core/tlseng/profile_validate.h"

namespace qv::tls {

using RawExtension = std::pair<uint16_t, std::vector<uint8_t>>;

struct HelloTemplate {
  std::vector<uint16_t> groups;
  std::vector<uint16_t> signatures;
  std::vector<uint16_t> delegated_signatures;
  std::vector<uint16_t> versions;
  std::vector<std::string> alpn;
  // Working order: 0x4469 already replaced by the ALPS slot 0x44cd.
  std::vector<uint16_t> extension_order;
  std::vector<uint16_t> cipher_suites;
  std::vector<std::string> alps_protocols;
  std::vector<uint16_t> ech_payload_lengths;
  std::vector<uint16_t> compress_cert_algs;  // never empty
  std::vector<uint8_t> psk_modes;            // never empty
  std::vector<uint8_t> ec_point_formats;     // never empty
  std::vector<RawExtension> raw_extensions;  // in key-text order
  uint16_t target_padding_len = 0;
  uint16_t alps_codepoint = kAlpsSlot;
  uint16_t record_layer_version = 0x0301;
  bool has_grease = false;
  bool shuffle_extensions = false;

  bool operator==(const HelloTemplate&) const = default;
};

struct QuicPacketPlan {
  uint64_t crypto = 0;
  uint64_t datagram = 0;
  uint64_t pn_len = 0;  // the packet's own, else the block's
  bool operator==(const QuicPacketPlan&) const = default;
};

struct TransportParam {
  std::vector<uint8_t> value;
  uint64_t id = 0;
  TpKind kind = TpKind::Fixed;
  bool operator==(const TransportParam&) const = default;
};

struct QuicTemplate {
  std::string name;
  std::vector<QuicPacketPlan> initial_packets;
  std::vector<TransportParam> transport_params;
  HelloTemplate hello;  // compiled with the extra code 0x0039
  uint8_t scid_len = 0;
  uint8_t pn_len = 4;
  uint32_t first_pn = 0;
  bool scramble_frames = false;
  bool shuffle_transport_params = false;
};

// Bodies of raw_extensions in key-text order, or the first failure's text.
std::expected<std::vector<RawExtension>, std::string> compile_raw_extensions(const ProfileSpec& profile);

// Validates (warnings dropped) and compiles; a rejection is returned unchanged.
std::expected<HelloTemplate, ProfileError> compile_hello_template(const ProfileSpec& profile, std::span<const uint16_t> extra_codes);

// Validates the block and compiles its hello with the extra code 0x0039.
std::expected<QuicTemplate, ProfileError> compile_quic_template(const QuicSpec& quic);

}  // namespace qv::tls
