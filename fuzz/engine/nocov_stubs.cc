// Programs that link the instrumented libraries without a fuzz engine (the
// seed writer, the test programs of the fuzz build);
// these absorb the coverage calls.
#include <cstdint>

#define QV_NOCOV extern "C" __attribute__((no_sanitize_coverage))

QV_NOCOV void __sanitizer_cov_trace_pc() {}
QV_NOCOV void __sanitizer_cov_trace_cmp1(uint8_t, uint8_t) {}
QV_NOCOV void __sanitizer_cov_trace_cmp2(uint16_t, uint16_t) {}
QV_NOCOV void __sanitizer_cov_trace_cmp4(uint32_t, uint32_t) {}
QV_NOCOV void __sanitizer_cov_trace_cmp8(uint64_t, uint64_t) {}
QV_NOCOV void __sanitizer_cov_trace_const_cmp1(uint8_t, uint8_t) {}
QV_NOCOV void __sanitizer_cov_trace_const_cmp2(uint16_t, uint16_t) {}
QV_NOCOV void __sanitizer_cov_trace_const_cmp4(uint32_t, uint32_t) {}
QV_NOCOV void __sanitizer_cov_trace_const_cmp8(uint64_t, uint64_t) {}
QV_NOCOV void __sanitizer_cov_trace_switch(uint64_t, uint64_t*) {}
QV_NOCOV void __sanitizer_cov_trace_cmpf(float, float) {}
QV_NOCOV void __sanitizer_cov_trace_cmpd(double, double) {}
