#pragma once
// The node's outbound dialler: resolve a host:port target and race TCP
// connects over its addresses, or connect a UDP socket.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/rt/timings.h"
#include "core/net/connection/resolver.h"
#include "core/net/connection/target_address.h"
#include "core/net/observability/trace.h"

namespace qv::net {

inline constexpr std::string_view kDialLogTarget = "quillvane_core::net::connection::dial";

struct DialTimings {
  rt::Millis resolve_limit{5'000};
  rt::Millis stagger{250};
  rt::Millis slow_dial{800};
};

// What every dial of a node shares.
struct DialSettings {
  std::shared_ptr<Resolver> resolver;
  // Loopback, private and link-local targets, and the node's own interface
  // addresses, may be dialled only when set.
  bool allow_local_targets = false;
  DialTimings timings{};
  // The node's own interface addresses; absent only where a test's targets
  // sit on the dialler's own interfaces.
  std::shared_ptr<const OwnAddresses> own_addresses = system_own_addresses();
};

inline constexpr uint8_t kFamilyV4 = 0;
inline constexpr uint8_t kFamilyV6 = 1;
inline constexpr uint8_t kFamilyName = 2;

struct DialedStream {
  asio::ip::tcp::socket stream;
  uint8_t family = kFamilyV4;
};

std::string_view dial_kind_label(DialErrorKind kind);
DialErrorKind classify_dial_error(std::error_code ec);

// The ordered candidates (IPv4 and IPv6 interleaved, IPv4 first). With
// `vetted`, those addresses are used in place of a lookup.
// These are coroutines that keep their reference arguments: a caller that
// awaits the result after the calling statement must pass named objects, not
// temporaries or the defaults.
asio::awaitable<std::expected<std::vector<asio::ip::address>, DialErrorKind>> resolve_target(
    const DialSettings& s, std::string_view target, const std::optional<IpList>& vetted = std::nullopt);

// One attempt: a stream socket of the address's family, nothing set on it.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> tcp_connect(asio::ip::tcp::endpoint ep);

// Statistics of the last dial_tcp, for callers that log or test them.
struct DialReport {
  uint32_t candidates = 0;
  uint32_t attempts = 0;
  std::chrono::milliseconds resolve{0};
  std::chrono::milliseconds connect{0};
};

// Bounded as a whole (resolution included) by `timeout`.
asio::awaitable<std::expected<DialedStream, DialErrorKind>> dial_tcp(const DialSettings& s, std::string_view target,
                                                                     std::chrono::milliseconds timeout,
                                                                     const std::optional<IpList>& vetted = std::nullopt,
                                                                     DialReport* report = nullptr);

asio::awaitable<std::expected<asio::ip::udp::socket, DialErrorKind>> udp_connect(
    const DialSettings& s, std::string_view target, const std::optional<IpList>& vetted = std::nullopt);

}  // namespace qv::net
