#pragma once
// The node's static key file: the X25519 secret as 64 hex digits on one line
// ('#' lines are comments), readable by its owner only.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "core/crypto/primitives.h"

namespace qv::node {

std::expected<crypto::SecretArray<32>, std::string> read_static_key_file(const std::string& path);

// Writes a new key to `path` (mode 0600) and gives its public half. Without
// `overwrite` an existing file is left alone and refused.
std::expected<std::array<uint8_t, 32>, std::string> write_new_static_key_file(const std::string& path, bool overwrite);

std::string lower_hex(const std::array<uint8_t, 32>& b);

}  // namespace qv::node
