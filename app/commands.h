#pragma once
// The application's own commands (no plugin prefix).

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "app/app_shell.h"
#include "app/release_lookup.h"

namespace qv::app {

inline constexpr std::chrono::milliseconds kLatencyTimeout{2500};

// TCP connect time to ip:port in whole milliseconds, or the error text.
std::expected<uint64_t, std::string> measure_node_latency(const std::string& ip, uint16_t port,
                                                          std::chrono::milliseconds timeout = kLatencyTimeout);

// Parses "a.b.c.d:port" or "[v6]:port" strictly, without name resolution.
struct ParsedSocketAddress {
  int family = 0;
  unsigned char addr[16] = {};
  uint16_t port = 0;
};
std::expected<ParsedSocketAddress, std::string> parse_socket_address(const std::string& text);

Dispatcher app_command_handler(ReleaseLookupOptions release);

}  // namespace qv::app
