#pragma once
// Browser-shaped TLS ClientHello built from a compiled HelloTemplate: the
// extension block in the template's order (optionally shuffled), GREASE, a
// post-quantum-looking key share beside the real X25519 share, ECH GREASE and
// padding to a target length, then the handshake message around it. The
// record that carries it belongs to the caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/tlseng/hello_template.h"

namespace qv::tls {

// Fills the span with random bytes; the default is the process CSPRNG.
// Tests pass a deterministic source.
using RandomSource = std::function<void(std::span<uint8_t>)>;

// Five GREASE values drawn once per hello. g0: first cipher suite; g1: first
// group and the GREASE key share; g2: type at the 0x0a0a slot; g3: type at the
// 0x2a2a slot; g4: first supported version.
struct GreaseSet {
  std::array<uint16_t, 5> g{};
};

GreaseSet new_grease_set(const RandomSource& random = {});
// table[r & 0x0f] with the table 0x0a0a, 0x1a1a, ... 0xfafa.
GreaseSet grease_set_from_bytes(std::span<const uint8_t, 5> r);

// An extension the caller builds itself (the QUIC Initial builder supplies
// quic_transport_parameters this way); written when its type comes up in the
// order.
struct SuppliedExtension {
  uint16_t type = 0;
  std::vector<uint8_t> body;
};

inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupX25519MlKem768 = 0x11ec;
inline constexpr size_t kMlKemShareLen = 1216;
inline constexpr uint16_t kDefaultEchPayloadLen = 144;

class HelloExtensionBuilder {
 public:
  explicit HelloExtensionBuilder(GreaseSet grease, std::vector<SuppliedExtension> supplied = {}, RandomSource random = {});

  // The extension block (without its u16 length). outside_size: the bytes of
  // the handshake message that are not extensions (2 x suites + 77 with a
  // 32-byte session id, + 45 with none), used for the padding target.
  std::vector<uint8_t> build_hello_extensions(const HelloTemplate& tmpl, std::string_view server_name,
                                              std::span<const uint8_t, 32> x25519_public, size_t outside_size);

  // The order actually walked for one hello (shuffled when the template asks).
  std::vector<uint16_t> extension_order(const HelloTemplate& tmpl);

 private:
  void random_fill(std::span<uint8_t> out);
  void write_key_share(const HelloTemplate& tmpl, std::span<const uint8_t, 32> x25519_public);
  void write_ech_grease(const HelloTemplate& tmpl);
  void write_mlkem_like_key();

  GreaseSet grease_;
  std::vector<SuppliedExtension> supplied_;
  RandomSource random_;
  std::vector<uint8_t> out_;
};

// The template's suites with g0 in front when the template has GREASE.
std::vector<uint16_t> hello_cipher_suites(const HelloTemplate& tmpl, const GreaseSet& grease);

// The ClientHello handshake message: type 1, u24 length, legacy version,
// random, session id, suites, null compression, extension block.
std::vector<uint8_t> frame_client_hello(uint16_t legacy_version, std::span<const uint8_t, 32> random,
                                        std::span<const uint8_t> session_id, std::span<const uint16_t> suites,
                                        std::span<const uint8_t> extension_block);

// One complete ClientHello handshake message for a TCP leg: fresh GREASE,
// legacy version 0x0303, the template's suites, the given random and session
// id, and x25519_public as the only real key share.
std::vector<uint8_t> build_client_hello(const HelloTemplate& tmpl, std::string_view server_name,
                                        std::span<const uint8_t, 32> x25519_public, std::span<const uint8_t, 32> random,
                                        std::span<const uint8_t> session_id, const RandomSource& random_source = {});

}  // namespace qv::tls
