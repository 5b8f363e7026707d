#pragma once
// 32-byte key settings written as 64 hexadecimal digits.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/primitives.h"
#include "core/net/error/tunnel_error.h"

namespace qv::crypto {

// Upper- or lower-case digits, even length. Errors: "Odd number of digits",
// "Invalid character 'c' at position n".
std::expected<std::vector<uint8_t>, std::string> decode_hex(std::string_view text);

// The setting's text, trimmed of surrounding white space, decoded to exactly
// 32 bytes; otherwise an "AUTH_FAILED" record naming the setting.
std::expected<SecretArray<32>, net::TunnelError> parse_hex_key32(std::string_view setting_name, std::string_view text);

}  // namespace qv::crypto
