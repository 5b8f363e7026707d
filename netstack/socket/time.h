#pragma once
// Time of the stack: points and spans of the interface clock, kept in
// microseconds. Distinct types so a point is never passed where a span is
// meant; numbers go in and out only through the named unit functions.
//
//   iface.poll(Instant::from_millis(clock_ms), device, sockets);
//   sock.set_timeout(Duration::from_secs(60));
//   const Duration left = deadline - now;          // point - point = span
//   sleep_ms(left.total_millis());

#include <compare>
#include <cstdint>
#include <limits>
#include <ostream>

namespace vastrel {

namespace detail {

// The microsecond count and unit functions that Instant and Duration share.
template <class T>
class Micros {
 public:
  static constexpr T from_micros(std::int64_t us) {
    T t;
    static_cast<Micros&>(t).us_ = us;
    return t;
  }
  static constexpr T from_millis(std::int64_t ms) { return from_micros(ms * 1000); }
  static constexpr T from_secs(std::int64_t s) { return from_micros(s * 1'000'000); }
  static constexpr T zero() { return T(); }

  constexpr std::int64_t total_micros() const { return us_; }
  // Whole milliseconds and seconds, rounded toward zero.
  constexpr std::int64_t total_millis() const { return us_ / 1000; }
  constexpr std::int64_t total_secs() const { return us_ / 1'000'000; }

  friend constexpr auto operator<=>(const Micros&, const Micros&) = default;

 private:
  std::int64_t us_ = 0;
};

}  // namespace detail

class Duration : public detail::Micros<Duration> {
 public:
  static constexpr Duration max() { return from_micros(std::numeric_limits<std::int64_t>::max()); }

  constexpr Duration operator+(Duration o) const { return from_micros(total_micros() + o.total_micros()); }
  constexpr Duration operator-(Duration o) const { return from_micros(total_micros() - o.total_micros()); }
  constexpr Duration operator*(std::int64_t k) const { return from_micros(total_micros() * k); }
  constexpr Duration operator/(std::int64_t k) const { return from_micros(total_micros() / k); }
  friend constexpr Duration operator*(std::int64_t k, Duration d) { return d * k; }
  constexpr Duration& operator+=(Duration o) { return *this = *this + o; }
  constexpr Duration& operator-=(Duration o) { return *this = *this - o; }
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// Instant::zero() is the clock's origin.
class Instant : public detail::Micros<Instant> {
 public:
  constexpr Instant operator+(Duration d) const { return from_micros(total_micros() + d.total_micros()); }
  constexpr Instant operator-(Duration d) const { return from_micros(total_micros() - d.total_micros()); }
  constexpr Duration operator-(Instant o) const { return Duration::from_micros(total_micros() - o.total_micros()); }
  constexpr Instant& operator+=(Duration d) { return *this = *this + d; }
  constexpr Instant& operator-=(Duration d) { return *this = *this - d; }
  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

// The span between two points, in either order.
constexpr Duration distance(Instant a, Instant b) { return a >= b ? a - b : b - a; }

// For test failure messages and traces: "1500us", "@1500us".
inline std::ostream& operator<<(std::ostream& os, Duration d) { return os << d.total_micros() << "us"; }
inline std::ostream& operator<<(std::ostream& os, Instant t) { return os << "@" << t.total_micros() << "us"; }

}  // namespace vastrel
