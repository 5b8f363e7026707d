#pragma once
// QUIC version 1 Initial packets that open a QUIC-like datagram leg the way a
// browser's HTTP/3 connection starts: a browser-shaped ClientHello with the
// profile's transport parameters, cut into CRYPTO frames over the profile's
// packet plan, each packet protected with the RFC 9001 Initial keys of a
// DCID made from the leg token. No answer is expected.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/crypto/primitives.h"
#include "core/crypto/session/session_crypto.h"
#include "core/quvo/datagram.h"
#include "core/tlseng/hello_template.h"

namespace qv::quic {

inline constexpr uint32_t kQuicVersion1 = 0x00000001;
inline constexpr size_t kMaxInitialPackets = 17;

// The client's Initial secrets and packet keys for a DCID.
struct QuicInitialKeys {
  crypto::SecretArray<32> initial_secret;
  crypto::SecretArray<32> client_secret;
  crypto::SecretArray<16> key;
  crypto::SecretArray<12> iv;
  crypto::SecretArray<16> hp;
};
QuicInitialKeys quic_initial_secrets(std::span<const uint8_t> dcid);

// TLS 1.3 HKDF-Expand-Label with an empty context.
void hkdf_expand_label(crypto::ByteView secret, std::string_view label, crypto::MutByteView out);

// QUIC variable-length integers.
size_t varint_size(uint64_t v);
void put_varint(std::vector<uint8_t>& out, uint64_t v);

// One long-header Initial packet: header, AES-128-GCM payload, then header
// protection. The payload must leave a 16-byte sample 4 bytes after the
// start of the packet number.
std::vector<uint8_t> protect_initial_packet(uint32_t version, std::span<const uint8_t> dcid,
                                            std::span<const uint8_t> scid, std::span<const uint8_t> payload,
                                            const QuicInitialKeys& keys, uint64_t packet_number, size_t pn_len);

// Frame items of one planned packet.
struct InitialFrame {
  enum class Kind : uint8_t { Crypto, Ping, Padding };
  Kind kind = Kind::Crypto;
  uint64_t offset = 0;  // CRYPTO: offset into the ClientHello
  uint64_t length = 0;  // CRYPTO: bytes of the ClientHello; PADDING: zero bytes
};
struct PlannedPacket {
  std::vector<InitialFrame> frames;
  size_t pn_len = 4;  // the plan's; the packet uses more when its number needs it
};

// 1 + size(offset) + size(length) + length.
size_t crypto_frame_size(uint64_t offset, uint64_t length);

std::vector<PlannedPacket> plan_unscrambled(std::span<const tls::QuicPacketPlan> specs, size_t hello_len,
                                            size_t scid_len);
std::vector<PlannedPacket> plan_scrambled(std::span<const tls::QuicPacketPlan> specs, size_t hello_len,
                                          size_t scid_len);
std::vector<uint8_t> serialize_initial_frames(std::span<const InitialFrame> frames, std::span<const uint8_t> hello);

// The quic_transport_parameters body: each parameter as id, length, value,
// after the template's shuffle and with scid, grease and
// version_information values filled in.
std::vector<uint8_t> build_transport_params(std::span<const tls::TransportParam> params, bool shuffle,
                                            std::span<const uint8_t> scid);

// The minimal hello used when no QUIC profile is installed.
std::vector<uint8_t> builtin_quic_hello(std::string_view server_name);

struct QuicInitials {
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint8_t> hello;  // the ClientHello handshake message the CRYPTO frames carry
};

// The Initials for one template (null: the built-in hello) and DCID.
QuicInitials build_initials_from_template(const tls::QuicTemplate* tmpl, std::span<const uint8_t> dcid,
                                          std::string_view server_name);

// The Initial datagrams for a try of `engine` (none for WebRtc): DCID = the
// first 8 leg-token bytes, profile chosen from the process-wide QUIC pool by
// the leg token.
std::vector<std::vector<uint8_t>> build_quic_initials(quvo::MimicryEngine engine, const crypto::SessionPrk& prk,
                                                      std::string_view server_name);

}  // namespace qv::quic
