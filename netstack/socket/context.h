#pragma once
// What a socket sees of the interface that drives it: the poll time, the MTU,
// the interface's own addresses and its random source; plus the scheduling
// answer every socket gives, the endpoint records and the one error of
// handing a packet to the interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "netstack/socket/rand.h"
#include "netstack/socket/time.h"
#include "netstack/wire/ip.h"

namespace vastrel {

struct IpEndpoint {
  IpAddress addr;
  std::uint16_t port = 0;

  std::string to_string() const;
  friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

// A local endpoint to listen on; no address means any.
struct IpListenEndpoint {
  std::optional<IpAddress> addr;
  std::uint16_t port = 0;

  std::string to_string() const;
  friend bool operator==(const IpListenEndpoint&, const IpListenEndpoint&) = default;
};

// When a socket next needs a poll. Ordered: Now < Time(t) by t < Ingress.
struct PollAt {
  enum class Kind : std::uint8_t { Now, Time, Ingress };
  Kind kind = Kind::Ingress;
  Instant time;

  static constexpr PollAt now() { return {Kind::Now, Instant()}; }
  static constexpr PollAt at(Instant t) { return {Kind::Time, t}; }
  static constexpr PollAt ingress() { return {Kind::Ingress, Instant()}; }

  friend constexpr bool operator==(const PollAt& a, const PollAt& b) {
    return a.kind == b.kind && (a.kind != Kind::Time || a.time == b.time);
  }
  friend constexpr bool operator<(const PollAt& a, const PollAt& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.kind == Kind::Time && a.time < b.time;
  }
  static constexpr PollAt earliest(const PollAt& a, const PollAt& b) { return b < a ? b : a; }
  std::string to_string() const;
};

// The interface's context for one socket call.
struct SocketContext {
  Instant now;
  std::size_t mtu = 1500;
  bool any_ip = false;
  std::span<const IpCidr> addresses;
  Rand* rand = nullptr;

  // True for every address with any_ip, else for the interface's own ones.
  bool has_ip_addr(const IpAddress& addr) const {
    if (any_ip) return true;
    for (const IpCidr& c : addresses)
      if (c.address() == addr) return true;
    return false;
  }
};

// Emission failure reported by the interface: no transmit slot.
enum class DispatchError : std::uint8_t { Exhausted };

}  // namespace vastrel
