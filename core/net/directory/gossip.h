#pragma once
// Gossip messages: the thirteen kinds exchanged in PeerGossip frames, their
// binary codec with its limits, signed topology reports, and the optional
// AES-256-GCM wrapping under a key derived from the network's swarm secret.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "core/net/directory/descriptor.h"
#include "core/net/directory/gossip_error.h"
#include "core/net/directory/iblt.h"
#include "core/net/directory/merkle.h"
#include "core/net/directory/store.h"

namespace qv::directory {

inline constexpr size_t kMaxGossipMessage = 15000;
inline constexpr size_t kMaxDigestEntries = 512;
inline constexpr size_t kMaxHintCount = 32;
inline constexpr size_t kMaxBridgeToken = 1024;
inline constexpr size_t kMaxTopologyReports = 8;
inline constexpr size_t kMaxTopologyReport = 4096;
inline constexpr size_t kGossipNonceLen = 12;
inline constexpr size_t kMinEncryptedPayload = 28;  // nonce + tag

enum class GossipTag : uint8_t {
  Digest = 1,
  PushWithWants = 2,
  Push = 3,
  PeerHintRequest = 4,
  HintReply = 5,
  Encrypted = 6,
  BridgeHintRequest = 7,
  MerkleRequest = 8,
  MerkleReply = 9,
  IbltTable = 10,
  ReconcileFailed = 11,
  TopologyReports = 12,
  TopologyReportsReply = 13,
};

namespace gossip {
struct Digest {
  std::vector<DigestEntry> entries;
  friend bool operator==(const Digest&, const Digest&) = default;
};
struct PushWithWants {
  std::vector<NodeDescriptor> records;
  std::vector<NodeId> wants;
  friend bool operator==(const PushWithWants&, const PushWithWants&) = default;
};
struct Push {
  std::vector<NodeDescriptor> records;
  friend bool operator==(const Push&, const Push&) = default;
};
struct PeerHintRequest {
  uint8_t count = 0;
  friend bool operator==(const PeerHintRequest&, const PeerHintRequest&) = default;
};
struct HintReply {
  std::vector<NodeDescriptor> records;
  friend bool operator==(const HintReply&, const HintReply&) = default;
};
struct Encrypted {
  uint8_t reply_flag = 0;
  qv::Bytes payload;  // nonce, ciphertext, tag
  friend bool operator==(const Encrypted&, const Encrypted&) = default;
};
struct BridgeHintRequest {
  uint8_t count = 0;
  std::string token;
  friend bool operator==(const BridgeHintRequest&, const BridgeHintRequest&) = default;
};
struct MerkleRequest {
  Hash32 root{};
  uint32_t count = 0;
  friend bool operator==(const MerkleRequest&, const MerkleRequest&) = default;
};
struct MerkleReply {
  bool matches = false;
  friend bool operator==(const MerkleReply&, const MerkleReply&) = default;
};
struct IbltTable {
  Iblt table;
  friend bool operator==(const IbltTable&, const IbltTable&) = default;
};
struct ReconcileFailed {
  friend bool operator==(const ReconcileFailed&, const ReconcileFailed&) = default;
};
struct TopologyReports {
  std::vector<qv::Bytes> reports;
  friend bool operator==(const TopologyReports&, const TopologyReports&) = default;
};
struct TopologyReportsReply {
  std::vector<qv::Bytes> reports;
  friend bool operator==(const TopologyReportsReply&, const TopologyReportsReply&) = default;
};
}  // namespace gossip

// Alternative i carries tag i + 1.
using GossipMessage =
    std::variant<gossip::Digest, gossip::PushWithWants, gossip::Push, gossip::PeerHintRequest, gossip::HintReply,
                 gossip::Encrypted, gossip::BridgeHintRequest, gossip::MerkleRequest, gossip::MerkleReply,
                 gossip::IbltTable, gossip::ReconcileFailed, gossip::TopologyReports, gossip::TopologyReportsReply>;

inline GossipTag gossip_tag(const GossipMessage& m) { return static_cast<GossipTag>(m.index() + 1); }
bool is_reply(const GossipMessage& m);

qv::Bytes encode_gossip_message(const GossipMessage& m);
std::expected<GossipMessage, GossipError> decode_gossip_message(std::span<const uint8_t> bytes);

std::array<uint8_t, 32> derive_gossip_key(std::span<const uint8_t, 32> swarm_secret);
std::expected<gossip::Encrypted, GossipError> encrypt_gossip_message(std::span<const uint8_t, 32> swarm_secret,
                                                                     const GossipMessage& m);
// As above with a caller-chosen nonce; for known-answer checks only, a nonce
// must never be reused under one secret.
std::expected<gossip::Encrypted, GossipError> encrypt_gossip_message_with_nonce(
    std::span<const uint8_t, 32> swarm_secret, const GossipMessage& m, std::span<const uint8_t, 12> nonce);
std::expected<GossipMessage, GossipError> decrypt_gossip_message(std::span<const uint8_t, 32> swarm_secret,
                                                                 const gossip::Encrypted& m);

// Signed statement by one node about the peers it sees.
struct TopologyEntry {
  NodeId peer{};
  bool link_bit0 = false;
  bool link_bit1 = false;
  std::optional<uint32_t> link_value;  // all bits set on the wire when absent
  uint64_t seen_at = 0;
  friend bool operator==(const TopologyEntry&, const TopologyEntry&) = default;
};

struct TopologyReport {
  std::array<uint8_t, 16> network_id{};
  NodeDescriptor descriptor;
  uint64_t generated_at = 0;
  uint64_t expires_at = 0;
  std::vector<TopologyEntry> entries;
  Signature signature{};
  friend bool operator==(const TopologyReport&, const TopologyReport&) = default;
};

inline constexpr size_t kMaxTopologyEntries = 64;

// Everything but the signature (version 1 first).
qv::Bytes encode_topology_report_body(const TopologyReport& r);
// The body followed by the signature.
qv::Bytes encode_topology_report(const TopologyReport& r);
// Structure only: layout, entry count, link flags and exact length.
std::optional<TopologyReport> parse_topology_report(std::span<const uint8_t> bytes);
// The bytes a reporter's signing key signs: the label, then the body.
qv::Bytes topology_signing_message(const TopologyReport& r);

}  // namespace qv::directory
