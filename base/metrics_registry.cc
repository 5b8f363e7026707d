/*
 * Keeps metric values in memory under one mutex and writes them out as text. Each recording call
 * takes the lock, finds or creates its series through at() and updates it in place. render() holds
 * the same lock throughout, so a page is one consistent snapshot. Families and series sit in
 * sorted maps, which keeps the page's order stable.
 */
#include "base/metrics_registry.h"

#include <cmath>
#include <cstdio>

namespace qv::metrics {

// The result is also the series key. Labels are written in the order given, so the same labels in
// another order make a separate series.
std::string label_text(Labels labels) {
  if (labels.size() == 0) return {};
  std::string out = "{";
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ',';
    first = false;
    out.append(l.key);
    out += "=\"";
    for (char c : l.value) {
      if (c == '\\') out += "\\\\";
      else if (c == '"') out += "\\\"";
      else if (c == '\n') out += "\\n";
      else out += c;
    }
    out += '"';
  }
  return out + "}";
}

// The caller must hold mu_. A name keeps the kind of its first call; a new series starts at zero.
Registry::Series& Registry::at(std::string_view name, Kind kind, Labels labels) {
  auto it = families_.find(name);
  if (it == families_.end()) it = families_.emplace(std::string(name), Family{kind, {}}).first;
  return it->second.series[label_text(labels)];
}

void Registry::counter(std::string_view name, uint64_t increment, Labels labels) noexcept {
  std::lock_guard lk(mu_);
  at(name, Kind::Counter, labels).value += static_cast<double>(increment);
}

void Registry::counter_absolute(std::string_view name, uint64_t value, Labels labels) noexcept {
  std::lock_guard lk(mu_);
  at(name, Kind::Counter, labels).value = static_cast<double>(value);
}

void Registry::gauge(std::string_view name, double value, Labels labels) noexcept {
  std::lock_guard lk(mu_);
  at(name, Kind::Gauge, labels).value = value;
}

void Registry::gauge_add(std::string_view name, double delta, Labels labels) noexcept {
  std::lock_guard lk(mu_);
  at(name, Kind::Gauge, labels).value += delta;
}

void Registry::histogram(std::string_view name, double value, Labels labels) noexcept {
  std::lock_guard lk(mu_);
  Series& s = at(name, Kind::Summary, labels);
  s.value += value;
  ++s.count;
}

namespace {

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole values print without a fraction, 7.0 as 7, and the bound keeps the cast within long
  // long. Others get 17 significant digits, enough to read back the same double.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

std::string Registry::render() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& [name, f] : families_) {
    const char* type = f.kind == Kind::Counter ? "counter" : f.kind == Kind::Gauge ? "gauge" : "summary";
    out += "# TYPE " + name + " " + type + "\n";
    for (const auto& [labels, s] : f.series) {
      if (f.kind == Kind::Summary) {
        out += name + "_sum" + labels + " " + number(s.value) + "\n";
        out += name + "_count" + labels + " " + std::to_string(s.count) + "\n";
      } else {
        out += name + labels + " " + number(s.value) + "\n";
      }
    }
  }
  return out;
}

}  // namespace qv::metrics
