#include "core/net/mesh/trace_tag_key.h"

#include <cstdlib>
#include <cstring>

#include "base/random.h"
#include "core/net/directory/wire.h"

namespace qv::mesh {

std::vector<uint8_t> make_trace_tag_key(const char* env_value) {
  if (env_value != nullptr && env_value[0] != '\0') {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(env_value), std::strlen(env_value));
    if (directory::wire::is_utf8(bytes)) return {bytes.begin(), bytes.end()};
  }
  std::vector<uint8_t> key(32);
  fill_random(key);
  return key;
}

std::span<const uint8_t> trace_tag_key() {
  // Never freed: tags may be computed until the very end of the process.
  static const std::vector<uint8_t>* key = new std::vector<uint8_t>(make_trace_tag_key(std::getenv("PROXY_QUVO_SECRET")));
  return *key;
}

}  // namespace qv::mesh
