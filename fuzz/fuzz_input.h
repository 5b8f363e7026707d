#pragma once
// Splits a fuzz input into the pieces a target needs: small integers taken
// from the front, byte runs with a length prefix, the rest as one run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace qv::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  size_t size() const { return rest_.size(); }

  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }

  // Up to `max` bytes, the count taken from one byte (or two when max > 255).
  std::span<const uint8_t> run(size_t max) {
    const size_t want = max > 255 ? u16() : byte();
    const size_t n = std::min({want, max, rest_.size()});
    auto s = rest_.first(n);
    rest_ = rest_.subspan(n);
    return s;
  }
  std::span<const uint8_t> rest() {
    auto s = rest_;
    rest_ = {};
    return s;
  }

 private:
  std::span<const uint8_t> rest_;
};

inline std::string_view as_text(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// A round trip that failed is a finding: report it and stop like a crash.
[[noreturn]] inline void round_trip_broken(const char* what) {
  std::fprintf(stderr, "round trip broken: %s\n", what);
  std::abort();
}
#define QV_FUZZ_CHECK(cond) \
  do {                      \
    if (!(cond)) ::qv::fuzz::round_trip_broken(#cond); \
  } while (0)

}  // namespace qv::fuzz
