#pragma once
// Signed node descriptors: the record a node announces itself with. Binary
// record form, signing and endorsement messages, node ids, and the checks a
// descriptor must pass before it may enter a descriptor set.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace qv::directory {

using NodeId = std::array<uint8_t, 16>;
using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

inline constexpr uint8_t kFlagListed = 0x01;
inline constexpr uint8_t kFlagExit = 0x02;
inline constexpr uint8_t kFlagBridge = 0x04;
inline constexpr uint64_t kMaxDescriptorLifetime = 259200;
inline constexpr uint64_t kClockSkewAllowance = 300;
inline constexpr size_t kMinRecordSize = 180;

struct DescriptorEndpoint {
  std::string host;
  uint16_t port = 0;
  uint8_t kind = 0;
  friend bool operator==(const DescriptorEndpoint&, const DescriptorEndpoint&) = default;
};

struct Endorsement {
  PublicKey endorser_key{};
  uint64_t expires_at = 0;
  Signature signature{};
  friend bool operator==(const Endorsement&, const Endorsement&) = default;
};

struct NodeDescriptor {
  NodeId node_id{};
  PublicKey static_key{};
  PublicKey signing_key{};
  uint8_t flags = 0;
  uint8_t capabilities = 0;
  uint8_t proto_min = 0;
  uint8_t proto_max = 0;
  uint64_t sequence = 0;
  uint64_t issued_at = 0;
  uint64_t expires_at = 0;
  std::string decoy_sni;
  std::vector<DescriptorEndpoint> endpoints;
  std::vector<Endorsement> endorsements;
  Signature signature{};

  bool is_bridge() const { return (flags & kFlagBridge) != 0; }
  bool is_exit_capable() const { return (flags & (kFlagExit | kFlagBridge)) == kFlagExit; }
  friend bool operator==(const NodeDescriptor&, const NodeDescriptor&) = default;
};

enum class DescriptorErrorKind : uint8_t {
  Malformed,
  UnsupportedVersion,
  NodeIdMismatch,
  BadSignature,
  Expired,
  NotYetValid,
  BadLifetime,
  InvalidField,
  NonPublicHost,
  PrivateAddress,
};

struct DescriptorError {
  DescriptorErrorKind kind;
  std::string_view text{};  // Malformed and InvalidField only
  uint8_t version = 0;      // UnsupportedVersion only

  static DescriptorError malformed(std::string_view t) { return {DescriptorErrorKind::Malformed, t, 0}; }
  static DescriptorError invalid_field(std::string_view t) { return {DescriptorErrorKind::InvalidField, t, 0}; }
  static DescriptorError of(DescriptorErrorKind k) { return {k, {}, 0}; }
  friend bool operator==(const DescriptorError&, const DescriptorError&) = default;
};

// Short description for logs, e.g. "malformed: truncated".
std::string to_string(const DescriptorError& e);

NodeId compute_node_id(std::span<const uint8_t, 32> signing_key, std::span<const uint8_t, 32> static_key);
std::string node_id_to_hex(const NodeId& id);
// Trims surrounding white space; accepts either hex case; exactly 16 bytes.
std::optional<NodeId> parse_node_id(std::string_view text);

qv::Bytes encode_descriptor_body(const NodeDescriptor& d);
qv::Bytes encode_descriptor_record(const NodeDescriptor& d);
// Appends the record to `out`, for callers that reuse one buffer.
void append_descriptor_record(BytesMut& out, const NodeDescriptor& d);
qv::Bytes descriptor_signing_message(const NodeDescriptor& d);
qv::Bytes endorsement_message(const NodeDescriptor& d, uint64_t endorsement_expires_at);
// Length of encode_descriptor_record without building it.
size_t descriptor_record_size(const NodeDescriptor& d);

std::expected<NodeDescriptor, DescriptorError> decode_descriptor_record(std::span<const uint8_t> bytes);
std::expected<void, DescriptorError> check_descriptor(const NodeDescriptor& d, uint64_t now, bool allow_private);

std::expected<void, DescriptorError> check_host_name(std::string_view host);
bool is_public_host(std::string_view host);
bool is_private_ipv4(const std::array<uint8_t, 4>& addr);

bool verify_endorsement(const NodeDescriptor& d, const Endorsement& e, std::span<const PublicKey> trusted);
struct BestEndorsement {
  bool found = false;
  uint64_t expires_at = 0;
};
BestEndorsement best_endorsement(const NodeDescriptor& d, std::span<const PublicKey> trusted);

// Fills node_id from the keys and signs with the Ed25519 seed of signing_key.
void sign_descriptor(NodeDescriptor& d, std::span<const uint8_t, 32> seed);
// An endorsement of d by the holder of `seed`, valid until `expires_at`.
Endorsement make_endorsement(const NodeDescriptor& d, std::span<const uint8_t, 32> seed, uint64_t expires_at);

}  // namespace qv::directory
