// Profile texts: the JSON reader, the profile reader and validation, on
// arbitrary text.
#include "core/tlseng/profile_spec.h"
#include "core/tlseng/profile_validate.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::tls;

// Each stage takes the result of the one before and the first refusal ends the run, so validation
// sees only specs both readers accepted. Validation errors are also rendered, which exercises the
// message code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = parse_profile_text(text);
  if (!json) return 0;
  auto spec = parse_profile_json(*json);
  if (!spec) return 0;
  const uint16_t quic_extra[] = {kQuicTransportParams};
  // Without a QUIC part the span is empty, so validation gets no extra ids.
  auto v = validate_profile(*spec, spec->quic ? std::span<const uint16_t>(quic_extra) : std::span<const uint16_t>{});
  if (!v) (void)v.error().display();
  if (spec->quic) {
    auto q = validate_quic_spec(*spec->quic);
    if (!q) (void)q.error().display();
  }
  return 0;
}
