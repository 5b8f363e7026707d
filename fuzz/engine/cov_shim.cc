// g++ emits __sanitizer_cov_trace_pc for every edge, which libFuzzer 14 no
// longer counts. This maps each call site onto an 8-bit counter table that
// libFuzzer registers as inline counters, so g++-built code gets coverage
// feedback. The engine's own trace_pc is weakened when the archive is copied
// (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t kCounters = size_t{1} << 18;
alignas(64) uint8_t counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
};
__attribute__((init_priority(101))) Register register_counters;

}  // namespace

extern "C" {

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  uint64_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  pc = (pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull;
  uint8_t& c = counters[pc >> (64 - 18)];
  c = static_cast<uint8_t>(c + 1);
}

// g++ also traces floating-point compares; libFuzzer has no hook for them.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
