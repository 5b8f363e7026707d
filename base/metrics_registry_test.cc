#include "base/metrics_registry.h"

#include <gtest/gtest.h>

namespace qv::metrics {
namespace {

// The facade's calls reach the installed registry, and the page is the
// Prometheus text format: one TYPE line per name, labels escaped, counters
// summed per label set, a histogram as its sum and count.
TEST(MetricsRegistry, FacadeCallsCountIntoThePage) {
  Registry r;
  counter("quillvane_test_before_total");  // no recorder yet: dropped
  install_recorder(&r);
  counter("quillvane_leg_closed_total", 1, {{"reason", "removed"}});
  counter("quillvane_leg_closed_total", 2, {{"reason", "removed"}});
  counter("quillvane_leg_closed_total", 1, {{"reason", "say \"hi\"\\\n"}});
  gauge("quillvane_directory_merkle_catalog_descriptors", 7);
  gauge_increment("quillvane_test_open", 3);
  gauge_decrement("quillvane_test_open");
  histogram("quillvane_stream_duration_seconds", 0.5, {{"proto", "tcp"}});
  histogram("quillvane_stream_duration_seconds", 1.25, {{"proto", "tcp"}});
  install_recorder(nullptr);
  counter("quillvane_leg_closed_total", 100, {{"reason", "removed"}});  // after: dropped

  EXPECT_EQ(r.render(),
            "# TYPE quillvane_directory_merkle_catalog_descriptors gauge\n"
            "quillvane_directory_merkle_catalog_descriptors 7\n"
            "# TYPE quillvane_leg_closed_total counter\n"
            "quillvane_leg_closed_total{reason=\"removed\"} 3\n"
            "quillvane_leg_closed_total{reason=\"say \\\"hi\\\"\\\\\\n\"} 1\n"
            "# TYPE quillvane_stream_duration_seconds summary\n"
            "quillvane_stream_duration_seconds_sum{proto=\"tcp\"} 1.75\n"
            "quillvane_stream_duration_seconds_count{proto=\"tcp\"} 2\n"
            "# TYPE quillvane_test_open gauge\n"
            "quillvane_test_open 2\n");
}

}  // namespace
}  // namespace qv::metrics
