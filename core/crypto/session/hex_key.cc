/*
 * Turns the text of a key setting into a 32-byte secret. parse_hex_key32 trims the text, decodes
 * it with decode_hex, and checks the length last; a decoding error is wrapped together with the
 * setting's name. The decoded bytes sit in an ordinary vector, so they are wiped both when the
 * length is wrong and once the key is built.
 */
#include "core/crypto/session/hex_key.h"

#include <fmt/format.h>

#include "base/text.h"

namespace qv::crypto {

std::expected<std::vector<uint8_t>, std::string> decode_hex(std::string_view text) {
  // Every character is checked before the count, so "abg" is reported for its 'g' at position 2
  // and not for its odd length.
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) < 0) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // Printable ASCII is quoted as it is. Other bytes are shown as an escape such as '\xd0', and
      // positions count bytes, not characters.
      if (c >= 0x20 && c < 0x7f) return std::unexpected(fmt::format("Invalid character '{}' at position {}", text[i], i));
      return std::unexpected(fmt::format("Invalid character '\\x{:02x}' at position {}", c, i));
    }
  }
  // Empty text passes and decodes to no bytes; parse_hex_key32 then refuses it as length 0.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
  }
  return out;
}

std::expected<SecretArray<32>, net::TunnelError> parse_hex_key32(std::string_view setting_name, std::string_view text) {
  auto bytes = decode_hex(trim_whitespace(text));
  if (!bytes) return std::unexpected(net::key_setting_not_hex(setting_name, bytes.error()));
  if (bytes->size() != 32) {
    const size_t n = bytes->size();
    secure_zero(bytes->data(), n);
    return std::unexpected(net::key_setting_bad_length(setting_name, n));
  }
  SecretArray<32> key{ByteView(*bytes)};
  secure_zero(bytes->data(), bytes->size());
  return key;
}

}  // namespace qv::crypto
