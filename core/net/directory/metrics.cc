/*
 * Holds the one process-wide set of directory counters, created on first use.
 */
#include "core/net/directory/metrics.h"

namespace qv::directory {

DirectoryMetrics& directory_metrics() {
  static DirectoryMetrics metrics;
  return metrics;
}

}  // namespace qv::directory
