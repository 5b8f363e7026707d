#pragma once
// The Merkle catalogue: one root over the records of the live descriptors,
// independent of store order, plus what a cached copy needs to stay valid.

#include <array>
#include <cstdint>
#include <span>

#include "core/net/directory/store.h"

namespace qv::directory {

using Hash32 = std::array<uint8_t, 32>;

struct MerkleCatalog {
  Hash32 root{};
  uint64_t generation = 0;
  uint64_t own_sequence = 0;
  uint64_t earliest_expiry = 0;
  uint32_t count = 0;
  friend bool operator==(const MerkleCatalog&, const MerkleCatalog&) = default;
};

Hash32 merkle_leaf_hash(std::span<const uint8_t> record);
Hash32 merkle_node_hash(const Hash32& left, const Hash32& right);
Hash32 merkle_empty_hash();
// Root over leaves already sorted ascending; the odd last hash pairs with itself.
Hash32 merkle_root_of_sorted(std::span<const Hash32> leaves);

MerkleCatalog build_merkle_catalog(const DescriptorStore& store, const NodeDescriptor& own, uint64_t generation,
                                   uint64_t now);

}  // namespace qv::directory
