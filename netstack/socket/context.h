#pragma once
// What a socket sees of the interface that drives it: the poll time, the MTU,
// the interface's own addresses and its random source; plus the scheduling
// answer every socket gives and the endpoint records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "netstack/wire/ip.h"

namespace vastrel {

// Microseconds of the interface clock.
using Instant = std::int64_t;
using Duration = std::int64_t;

// sPCG32: the interface's pseudo-random source (initial sequence numbers,
// IPv4 identification).
struct Rand {
  std::uint64_t state = 0;

  explicit Rand(std::uint64_t seed = 0) : state(seed) {}
  std::uint32_t rand_u32() {
    state = state * 0xBB2EFCEC3C39611DULL + 0x7590EF39ULL;
    return static_cast<std::uint32_t>(state >> (29 - (state >> 61)));
  }
  std::uint16_t rand_u16() {
    const std::uint32_t n = rand_u32();
    return static_cast<std::uint16_t>(n ^ (n >> 16));
  }
};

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
  Instant time = 0;

  static constexpr PollAt now() { return {Kind::Now, 0}; }
  static constexpr PollAt at(Instant t) { return {Kind::Time, t}; }
  static constexpr PollAt ingress() { return {Kind::Ingress, 0}; }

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
  Instant now = 0;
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

// A non-owning reference to a callable, so that the per-segment emit path
// never allocates.
template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

}  // namespace vastrel
