#pragma once
// Metrics facade. Components report counters, gauges and histograms under
// names "quillvane_*" with labels. Until a program installs a recorder (the
// node does, for its metrics page) every call costs one atomic load.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace qv::metrics {

struct Label {
  std::string_view key;
  std::string_view value;
};

using Labels = std::initializer_list<Label>;

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void counter(std::string_view name, uint64_t increment, Labels labels) noexcept = 0;
  virtual void counter_absolute(std::string_view name, uint64_t value, Labels labels) noexcept = 0;
  virtual void gauge(std::string_view name, double value, Labels labels) noexcept = 0;
  virtual void gauge_add(std::string_view name, double delta, Labels labels) noexcept = 0;
  virtual void histogram(std::string_view name, double value, Labels labels) noexcept = 0;
};

namespace detail {
inline std::atomic<Recorder*> recorder{nullptr};
inline Recorder* current() noexcept { return recorder.load(std::memory_order_acquire); }
}  // namespace detail

// The process's recorder from now on (null: none). It must outlive every
// call that may still be under way when it is replaced.
inline void install_recorder(Recorder* r) noexcept { detail::recorder.store(r, std::memory_order_release); }

inline void counter(std::string_view name, uint64_t increment = 1, Labels labels = {}) noexcept {
  if (auto* r = detail::current()) r->counter(name, increment, labels);
}
inline void counter_absolute(std::string_view name, uint64_t value, Labels labels = {}) noexcept {
  if (auto* r = detail::current()) r->counter_absolute(name, value, labels);
}
inline void gauge(std::string_view name, double value, Labels labels = {}) noexcept {
  if (auto* r = detail::current()) r->gauge(name, value, labels);
}
inline void gauge_increment(std::string_view name, double delta = 1, Labels labels = {}) noexcept {
  if (auto* r = detail::current()) r->gauge_add(name, delta, labels);
}
inline void gauge_decrement(std::string_view name, double delta = 1, Labels labels = {}) noexcept {
  if (auto* r = detail::current()) r->gauge_add(name, -delta, labels);
}
inline void histogram(std::string_view name, double value, Labels labels = {}) noexcept {
  if (auto* r = detail::current()) r->histogram(name, value, labels);
}

}  // namespace qv::metrics
