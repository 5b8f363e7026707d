#pragma once
// Minisign signatures (Ed25519 over the file, or over its BLAKE2b-512 hash),
// checked with libsodium.

#include <expected>
#include <string>
#include <string_view>

namespace qv::app {

// `pubkey_b64`: base64 of the two-line public-key file. `signature_b64`:
// base64 of the four-line signature file. Checks the key id, the signature
// of the data and the signature over the trusted comment.
std::expected<void, std::string> minisign_verify(std::string_view pubkey_b64, std::string_view signature_b64,
                                                 std::string_view data);

std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace qv::app
