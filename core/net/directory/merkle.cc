/*
 * Hashes the live descriptors into a single Merkle root. Each listed descriptor is encoded and
 * hashed to a leaf, the leaves are sorted, and neighbours are hashed in pairs, level by level,
 * until one hash is left. Sorting the leaves by hash makes the root independent of the order in
 * which the descriptors are listed. The catalogue also takes the generation, own sequence and
 * earliest expiry, and each build updates the directory's metrics.
 */
#include "core/net/directory/merkle.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "base/metrics.h"
#include "core/crypto/primitives.h"
#include "core/net/directory/metrics.h"

namespace qv::directory {
namespace {
// The explicit lengths keep the trailing NUL inside each label (19 characters plus NUL is 20); a
// view built from the bare literal would stop before it. Separate labels keep a leaf, an inner
// node and the empty set from hashing the same input. Changing one changes the roots.
constexpr std::string_view kLeafLabel{"quvo-merkle-leaf-v1\0", 20};
constexpr std::string_view kNodeLabel{"quvo-merkle-node-v1\0", 20};
constexpr std::string_view kEmptyLabel{"quvo-merkle-empty-v1\0", 21};
}  // namespace

Hash32 merkle_leaf_hash(std::span<const uint8_t> record) {
  return crypto::sha256({crypto::as_bytes(kLeafLabel), record});
}

Hash32 merkle_node_hash(const Hash32& left, const Hash32& right) {
  return crypto::sha256({crypto::as_bytes(kNodeLabel), left, right});
}

Hash32 merkle_empty_hash() { return crypto::sha256(crypto::as_bytes(kEmptyLabel)); }

Hash32 merkle_root_of_sorted(std::span<const Hash32> leaves) {
  if (leaves.empty()) return merkle_empty_hash();
  std::vector<Hash32> level(leaves.begin(), leaves.end());
  // A single leaf still goes through one node hash (paired with itself).
  do {
    // Leaves a, b, c give N(a,b) and N(c,c), then the root N(N(a,b), N(c,c)).
    std::vector<Hash32> next;
    next.reserve((level.size() + 1) / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      const Hash32& right = i + 1 < level.size() ? level[i + 1] : level[i];
      next.push_back(merkle_node_hash(level[i], right));
    }
    level = std::move(next);
  } while (level.size() > 1);
  return level.front();
}

MerkleCatalog build_merkle_catalog(const DescriptorStore& store, const NodeDescriptor& own, uint64_t generation,
                                   uint64_t now) {
  const auto started = std::chrono::steady_clock::now();
  auto live = list_live_descriptors(store, own, now);
  std::vector<Hash32> leaves;
  leaves.reserve(live.size());
  BytesMut record(512);
  for (const auto* d : live) {
    record.clear();
    append_descriptor_record(record, *d);
    leaves.push_back(merkle_leaf_hash(record.span()));
  }
  std::sort(leaves.begin(), leaves.end());

  MerkleCatalog cat;
  cat.root = merkle_root_of_sorted(leaves);
  cat.count = static_cast<uint32_t>(leaves.size());
  cat.generation = generation;

  auto& m = directory_metrics();
  m.merkle_cache_builds_total.fetch_add(1, std::memory_order_relaxed);
  m.merkle_catalog_descriptors.store(cat.count, std::memory_order_relaxed);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  m.merkle_build_nanos_total.fetch_add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
      std::memory_order_relaxed);
  metrics::counter("quillvane_directory_merkle_cache_builds_total");
  metrics::gauge("quillvane_directory_merkle_catalog_descriptors", cat.count);
  metrics::histogram("quillvane_directory_merkle_build_seconds", std::chrono::duration<double>(elapsed).count());

  // The own sequence is recorded even when the own descriptor is expired or a bridge and so not
  // listed.
  cat.own_sequence = own.sequence;
  cat.earliest_expiry = std::numeric_limits<uint64_t>::max();
  for (const auto* d : live) cat.earliest_expiry = std::min(cat.earliest_expiry, d->expires_at);
  return cat;
}

}  // namespace qv::directory
