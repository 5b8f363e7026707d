#pragma once
// Process-wide counts of the directory's metrics. The metrics facade gets the
// same events under their names, but records nothing without a recorder, so
// these atomics are where the counts can be read (tests do).

#include <atomic>
#include <cstdint>

namespace qv::directory {

struct DirectoryMetrics {
  std::atomic<uint64_t> egress_validation_failed_total{0};   // quillvane_egress_validation_failed_total
  std::atomic<uint64_t> merkle_cache_builds_total{0};        // quillvane_directory_merkle_cache_builds_total
  std::atomic<uint64_t> merkle_cache_hits_total{0};          // quillvane_directory_merkle_cache_hits_total
  std::atomic<uint64_t> merkle_catalog_descriptors{0};       // gauge quillvane_directory_merkle_catalog_descriptors
  std::atomic<uint64_t> merkle_build_nanos_total{0};         // quillvane_directory_merkle_build_seconds (sum)
  std::atomic<uint64_t> gossip_encrypted_outbound_total{0};  // quillvane_directory_gossip_encrypted_total{direction="outbound"}
  std::atomic<uint64_t> gossip_encrypted_inbound_total{0};   // quillvane_directory_gossip_encrypted_total{direction="inbound"}
};

DirectoryMetrics& directory_metrics();

}  // namespace qv::directory
