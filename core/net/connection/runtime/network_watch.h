#pragma once
// Watches the local address the machine would use toward the internet and
// resets the session's legs when it changes or comes back after an outage.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/rt/timings.h"
#include "core/net/connection/muxer/telemetry.h"

namespace qv::net {

using AddressProbe = std::function<std::expected<asio::ip::address, std::string>()>;

// Connects a UDP socket (no datagram is sent) and reads its local address.
std::expected<asio::ip::address, std::string> probe_local_address(const std::string& target = "8.8.8.8",
                                                                  uint16_t port = 80);

struct NetworkWatchTimings {
  rt::Millis tick{1'000};
  rt::Millis outage{3'000};  // a gap this long resets even when the address is the same
};

// "None" or "Some(...)".
std::string optional_address_text(const std::optional<asio::ip::address>& a);
std::string optional_gap_text(const std::optional<std::chrono::nanoseconds>& gap);

// Holds the session weakly and ends at the first tick that finds it over or
// gone, so a stopped session is not kept alive.
asio::awaitable<void> network_change_watcher(WeakMuxer m, AddressProbe probe = [] { return probe_local_address(); },
                                             NetworkWatchTimings timings = {});

}  // namespace qv::net
