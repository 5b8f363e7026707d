#pragma once
// Windowed best-of-three filter over rounds: keeps the best sample seen in the
// last `kWindowRounds` rounds plus two runners-up that take over when it ages.

#include <cstdint>

namespace vastrel {

enum class FilterKind { Max, Min };

template <FilterKind Kind>
class WindowedFilter {
 public:
  static constexpr std::uint64_t kWindowRounds = 10;

  struct Sample {
    std::uint64_t round = 0;
    std::uint64_t value = 0;
    bool operator==(const Sample&) const = default;
  };

  // Returns true when the filter restarted from this sample (first sample, a
  // new best, or an expired best).
  bool update(std::uint64_t round, std::uint64_t value) {
    const Sample s{round, value};
    if (!has_samples_ || round >= best_.round + kWindowRounds || at_least_as_good(value, best_.value)) {
      best_ = second_ = third_ = s;
      has_samples_ = true;
      return true;
    }
    if (at_least_as_good(value, second_.value)) {
      second_ = third_ = s;
    } else if (at_least_as_good(value, third_.value)) {
      third_ = s;
    }
    if (round >= second_.round + kWindowRounds) {
      second_ = third_;
      third_ = s;
    } else if (round >= third_.round + kWindowRounds) {
      third_ = s;
    }
    return false;
  }

  // Best value, 0 while empty.
  std::uint64_t best() const { return has_samples_ ? best_.value : 0; }
  bool has_samples() const { return has_samples_; }
  const Sample& best_sample() const { return best_; }
  const Sample& second_sample() const { return second_; }
  const Sample& third_sample() const { return third_; }

 private:
  static bool at_least_as_good(std::uint64_t v, std::uint64_t than) {
    return Kind == FilterKind::Max ? v >= than : v <= than;
  }

  Sample best_, second_, third_;
  bool has_samples_ = false;
};

template <FilterKind Kind>
WindowedFilter<Kind> new_windowed_filter() {
  return WindowedFilter<Kind>{};
}

}  // namespace vastrel
