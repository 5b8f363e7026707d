#pragma once
// The level filter: a comma-separated list of directives, each a bare level
// ("info") or target=level ("quillvane_core::quvo=debug"). Levels are off,
// error, warn, info, debug, trace (any case) or the numbers 0 to 5. A target
// directive applies to every target that starts with it; the longest matching
// target wins, then the bare level; with neither, nothing passes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/log/log.h"

namespace qv::log {

// How verbose a filter is: 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace.
enum class LevelFilter : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr LevelFilter verbosity(Level level) noexcept {
  return static_cast<LevelFilter>(5 - static_cast<uint8_t>(level));
}

std::optional<LevelFilter> parse_level_filter(std::string_view text);

struct Directive {
  std::string target;  // empty: the bare level
  LevelFilter level;
};

class Filter {
 public:
  Filter() = default;  // lets nothing through

  // nullopt when any directive does not parse.
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive lets through.
  LevelFilter max_level() const noexcept { return max_; }

 private:
  std::vector<Directive> targeted_;  // longest target first
  std::optional<LevelFilter> default_;
  LevelFilter max_ = LevelFilter::Off;
};

}  // namespace qv::log
