// The routing state file a killed client leaves behind is read back at the
// next start as outside input: what the reader takes must be written back to
// the same text it would take again.
#include <string>

#include "client/tun/routing_state_file.h"
#include "fuzz/fuzz_input.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto record = client::tun::decode_routing_state(fuzz::as_text(in.rest()));
  if (!record) return 0;
  const std::string text = client::tun::encode_routing_state(*record);
  auto again = client::tun::decode_routing_state(text);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(*again == *record);
  QV_FUZZ_CHECK(client::tun::encode_routing_state(*again) == text);
  return 0;
}
