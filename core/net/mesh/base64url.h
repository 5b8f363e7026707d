#pragma once
// URL-safe base64 without padding (RFC 4648 section 5), strict: no '=',
// nothing outside the alphabet, unused trailing bits must be zero.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::mesh {

std::string base64url_encode(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

}  // namespace qv::mesh
