#pragma once
// The pipeline behind the logging API: the reloadable level filter, the
// thread's span stack, the line formatter of the chosen mode and its writer.

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "tools/log/filter.h"
#include "tools/log/format.h"
#include "tools/log/log.h"

namespace qv::log {

namespace detail {

// The level filter in its reloadable layer: events read it under the shared
// side of the lock, reloads swap it under the exclusive side. The most verbose
// level it lets through is cached in an atomic so that the common rejection
// costs one load.
class ReloadableFilter {
 public:
  explicit ReloadableFilter(Filter f);

  bool enabled(Level level, std::string_view target) const noexcept {
    if (verbosity(level) > static_cast<LevelFilter>(max_.load(std::memory_order_relaxed))) return false;
    std::shared_lock lock(mu_);
    return filter_.enabled(level, target);
  }
  LevelFilter max_level() const noexcept { return static_cast<LevelFilter>(max_.load(std::memory_order_relaxed)); }
  void replace(Filter f);

 private:
  mutable std::shared_mutex mu_;
  Filter filter_;
  std::atomic<uint8_t> max_;
};

struct SpanEntry {
  SpanRecord record;
  std::atomic<bool> closed{false};
};

}  // namespace detail

enum class Mode { Debug, Prod, ProdFile };

using LineWriter = std::function<void(std::string_view)>;

class Pipeline {
 public:
  // `writer` receives each complete formatted line, line feed included.
  Pipeline(Mode mode, std::shared_ptr<detail::ReloadableFilter> filter, LineWriter writer);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  bool enabled(Level level, std::string_view target) const noexcept { return filter_->enabled(level, target); }
  // Formats and writes without consulting the filter.
  void write_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                   uint32_t line = 0) const;
  // A record of the plain logging interface, filtered like an event.
  void record(Level level, std::string_view module_path, std::string_view message) const;

  Mode mode() const { return mode_; }
  std::weak_ptr<detail::ReloadableFilter> reload_handle() const { return filter_; }

 private:
  Mode mode_;
  std::shared_ptr<detail::ReloadableFilter> filter_;
  LineWriter writer_;
};

// Whether Span objects should record themselves: only while a pipeline exists.
bool spans_active() noexcept;
// Whether a levelled span passes the installed pipeline's filter; with no
// pipeline installed (a pipeline built on its own) every span passes.
bool span_enabled(Level level, std::string_view target) noexcept;

// The calling thread's live spans, outermost first.
std::vector<std::shared_ptr<detail::SpanEntry>> current_spans();

}  // namespace qv::log
