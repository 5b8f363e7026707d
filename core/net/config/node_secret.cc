/*
 * Chooses the node's secret bytes, from the environment or at random, and provides the UTF-8 check
 * and the host:port split. node_secret() reads the variable on its first call and passes it
 * through node_secret_from; the result then stays for the life of the process.
 */
#include "core/net/config/node_secret.h"

#include <cstdlib>

#include "base/random.h"

namespace qv::net {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut off by the end is refused
    // instead of read past.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

std::vector<uint8_t> node_secret_from(std::optional<std::string_view> env_value) {
  if (env_value && !env_value->empty() && is_valid_utf8(*env_value)) {
    return std::vector<uint8_t>(env_value->begin(), env_value->end());
  }
  std::vector<uint8_t> out(32);
  fill_random(out);
  return out;
}

const std::vector<uint8_t>& node_secret() {
  // The static's initializer runs once even under concurrent first calls; later changes to the
  // variable have no effect.
  static const std::vector<uint8_t> secret = [] {
    const char* v = std::getenv(kNodeSecretEnv);
    return node_secret_from(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return secret;
}

std::optional<std::pair<std::string_view, std::string_view>> split_host_port(std::string_view text) {
  const size_t pos = text.find(':');
  if (pos == std::string_view::npos) return std::nullopt;
  // Both views point into the caller's text, which must outlive them. Either may be empty: ":80"
  // gives an empty first part.
  return std::pair{text.substr(0, pos), text.substr(pos + 1)};
}

}  // namespace qv::net
