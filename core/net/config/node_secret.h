#pragma once
// The node's secret for per-day host tags, and a host:port splitter.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <cstdint>

namespace qv::net {

inline constexpr const char* kNodeSecretEnv = "PROXY_QUVO_SECRET";

// Process-wide, fixed on first use: the bytes of PROXY_QUVO_SECRET when it is
// set, valid UTF-8 and not empty; else 32 random bytes. Never log it.
const std::vector<uint8_t>& node_secret();

// The rule behind node_secret(), given the variable's value (nullopt: unset).
std::vector<uint8_t> node_secret_from(std::optional<std::string_view> env_value);

bool is_valid_utf8(std::string_view s);

// Splits at the first ':' into (before, after); nullopt without a ':'.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(std::string_view text);

}  // namespace qv::net
