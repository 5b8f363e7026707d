#pragma once
// The process-wide key of the HMAC name tags in node-side stream traces:
// PROXY_QUVO_SECRET as given, or 32 random bytes when it is unset, empty or
// not UTF-8. Fixed at the first call for the life of the process.

#include <cstdint>
#include <span>
#include <vector>

namespace qv::mesh {

std::span<const uint8_t> trace_tag_key();
// The key a given environment value yields (nullptr: unset).
std::vector<uint8_t> make_trace_tag_key(const char* env_value);

}  // namespace qv::mesh
