#pragma once
// Record batches (counted lists of descriptor records) and the descriptor set
// a node or client keeps: one descriptor per node id, the newest by sequence,
// under a capacity, a per-host-group limit and an optional endorsement rule.
// The store has no lock of its own; its owner serialises every call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "core/net/directory/descriptor.h"
#include "core/net/directory/gossip_error.h"
#include "core/net/directory/wire.h"

namespace qv::directory {

inline constexpr size_t kMaxBatchRecords = 64;
inline constexpr size_t kMaxBatchBytes = 15000;

struct DigestEntry {
  NodeId node_id{};
  uint64_t sequence = 0;
  friend bool operator==(const DigestEntry&, const DigestEntry&) = default;
};

using SequenceMap = std::map<NodeId, uint64_t>;

// u16 count, then per record a u16 length and the record. No limit is checked.
void encode_record_batch(BytesMut& out, std::span<const NodeDescriptor> records);
void encode_record_batch(BytesMut& out, std::span<const NodeDescriptor* const> records);
// Reads a batch from the reader's position; leaves the reader after it.
std::expected<std::vector<NodeDescriptor>, GossipError> decode_record_batch(wire::Reader& r);
// Picks the records for one message whose other parts take `base_size` bytes:
// smallest first, at most 64 and 15000 bytes in all.
std::vector<const NodeDescriptor*> build_record_batch(std::span<const NodeDescriptor* const> candidates,
                                                      size_t base_size);

// "v4:a.b.c", "v6:x:y:z" or "dns:example.com" from the first endpoint's host.
std::string host_group_key(const NodeDescriptor& d);

enum class MergeKind : uint8_t { CheckFailed, HostGroupFull, NotEndorsed, StoreFull, Inserted, Replaced, Ignored };

struct MergeOutcome {
  MergeKind kind;
  std::optional<DescriptorError> error;  // CheckFailed only
  friend bool operator==(const MergeOutcome&, const MergeOutcome&) = default;
};

struct MergeCounts {
  uint64_t inserted = 0;
  uint64_t replaced = 0;
  uint64_t ignored = 0;
  uint64_t rejected = 0;
  friend bool operator==(const MergeCounts&, const MergeCounts&) = default;
};

struct DescriptorStore {
  std::vector<PublicKey> trusted_endorsers;
  size_t capacity = 4096;
  size_t host_group_limit = 16;
  bool allow_private = false;
  std::map<NodeId, NodeDescriptor> descriptors;
  std::map<NodeId, uint64_t> endorsed_until;
  std::optional<NodeId> own_node_id;
};

MergeOutcome merge_descriptor(DescriptorStore& store, const NodeDescriptor& d, uint64_t now);
MergeCounts merge_descriptor_batch(DescriptorStore& store, std::span<const NodeDescriptor> batch, uint64_t now);

// Live, non-bridge held descriptors (own id left out), then the own
// descriptor last when it is live and not a bridge.
std::vector<const NodeDescriptor*> list_live_descriptors(const DescriptorStore& store, const NodeDescriptor& own,
                                                         uint64_t now);
bool is_live(const DescriptorStore& store, const NodeDescriptor& d, uint64_t now);

std::vector<const NodeDescriptor*> descriptors_newer_than_digest(std::span<const NodeDescriptor* const> ours,
                                                                 const SequenceMap& peer);
std::vector<NodeId> ids_newer_in_digest(std::span<const DigestEntry> peer_entries, const SequenceMap& ours,
                                        const NodeDescriptor& own);

}  // namespace qv::directory
