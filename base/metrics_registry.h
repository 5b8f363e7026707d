#pragma once
// A recorder that keeps every series in memory and writes them in the
// Prometheus text format. Histograms are kept as a sum and a count (a
// summary without quantiles).

#include <map>
#include <mutex>
#include <string>

#include "base/metrics.h"

namespace qv::metrics {

class Registry final : public Recorder {
 public:
  void counter(std::string_view name, uint64_t increment, Labels labels) noexcept override;
  void counter_absolute(std::string_view name, uint64_t value, Labels labels) noexcept override;
  void gauge(std::string_view name, double value, Labels labels) noexcept override;
  void gauge_add(std::string_view name, double delta, Labels labels) noexcept override;
  void histogram(std::string_view name, double value, Labels labels) noexcept override;

  // Every series, grouped by name, each name with its TYPE line.
  std::string render() const;

 private:
  enum class Kind : uint8_t { Counter, Gauge, Summary };
  struct Series {
    double value = 0;  // counter or gauge; a summary's sum
    uint64_t count = 0;
  };
  struct Family {
    Kind kind = Kind::Counter;
    std::map<std::string, Series> series;  // by label text: {a="1",b="2"}
  };
  Series& at(std::string_view name, Kind kind, Labels labels);

  mutable std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
};

// `{k="v",...}` with the text format's escapes; empty without labels.
std::string label_text(Labels labels);

}  // namespace qv::metrics
