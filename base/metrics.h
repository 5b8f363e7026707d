#pragma once
// Metrics facade. Components report counters, gauges and histograms under
// names "quillvane_*" with labels; no recorder is installed in this program,
// so every call is an inline no-op the optimiser removes.

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace qv::metrics {

struct Label {
  std::string_view key;
  std::string_view value;
};

using Labels = std::initializer_list<Label>;

inline void counter(std::string_view /*name*/, uint64_t /*increment*/ = 1, Labels /*labels*/ = {}) noexcept {}
inline void counter_absolute(std::string_view /*name*/, uint64_t /*value*/, Labels /*labels*/ = {}) noexcept {}
inline void gauge(std::string_view /*name*/, double /*value*/, Labels /*labels*/ = {}) noexcept {}
inline void gauge_increment(std::string_view /*name*/, double /*delta*/ = 1, Labels /*labels*/ = {}) noexcept {}
inline void gauge_decrement(std::string_view /*name*/, double /*delta*/ = 1, Labels /*labels*/ = {}) noexcept {}
inline void histogram(std::string_view /*name*/, double /*value*/, Labels /*labels*/ = {}) noexcept {}

}  // namespace qv::metrics
