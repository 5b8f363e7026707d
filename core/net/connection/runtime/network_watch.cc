/*
 * Polls the local address the kernel would pick for outgoing traffic and resets the session's legs
 * when that address changes or returns after a long gap. network_change_watcher calls its probe
 * once per tick and remembers the last good address and the start of any outage; the text helpers
 * only shape its log line. Between ticks it keeps nothing but a weak handle to the session.
 */
#include "core/net/connection/runtime/network_watch.h"

#include <fmt/format.h>

#include <asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/rt/runtime.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {
constexpr std::string_view kNetworkWatchTarget = "quillvane_core::net::connection::runtime::client";

// Drops trailing zeros and then a bare point: "10.500000000" becomes "10.5" and "3.000000000"
// becomes "3". Text without a point is returned untouched, so the zeros of a whole number survive.
std::string trim_fraction(std::string s) {
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}
}  // namespace

std::expected<asio::ip::address, std::string> probe_local_address(const std::string& target, uint16_t port) {
  // A private context that is never run, since every call below is synchronous.
  asio::io_context io;
  asio::ip::udp::socket s(io);
  std::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (ec) return std::unexpected(ec.message());
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::unexpected(ec.message());
  // Parses numeric addresses only; a host name is an error, not a lookup.
  auto addr = asio::ip::make_address(target, ec);
  if (ec) return std::unexpected(ec.message());
  // Connecting makes the kernel choose a route and with it the source address. With no route this
  // fails, which the watcher counts as an outage.
  s.connect(asio::ip::udp::endpoint(addr, port), ec);
  if (ec) return std::unexpected(ec.message());
  auto local = s.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  return local.address();
}

std::string optional_address_text(const std::optional<asio::ip::address>& a) {
  return a ? fmt::format("Some({})", a->to_string()) : std::string("None");
}

std::string optional_gap_text(const std::optional<std::chrono::nanoseconds>& gap) {
  if (!gap) return "None";
  const int64_t ns = gap->count();
  if (ns >= 1'000'000'000) {
    return fmt::format("Some({}s)", trim_fraction(fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000)));
  }
  return fmt::format("Some({}ms)", trim_fraction(fmt::format("{}.{:06}", ns / 1'000'000, ns % 1'000'000)));
}

asio::awaitable<void> network_change_watcher(WeakMuxer weak_m, AddressProbe probe, NetworkWatchTimings t) {
  using Clock = std::chrono::steady_clock;
  std::optional<asio::ip::address> last;
  if (auto a = probe()) last = *a;
  std::optional<Clock::time_point> outage_start;
  auto next = Clock::now();
  for (;;) {
    {
      // The strong handle lives only inside this block, so it is released before the sleep.
      std::optional<Muxer> m = weak_m.upgrade();
      if (!m || m->is_session_over()) co_return;
      auto a = probe();
      if (!a) {
        // Only the first failure of a run sets the start, so the gap spans the whole outage as
        // seen by the probes.
        if (!outage_start) outage_start = Clock::now();
      } else {
        std::optional<std::chrono::nanoseconds> gap;
        if (outage_start) gap = Clock::now() - *outage_start;
        outage_start.reset();
        const bool changed = last && *last != *a;
        // A gap equal to the limit counts. With the default 3 s, failures first seen at tick 5 and
        // ending at tick 8 give about 3 s and normally reset; a changed address resets whatever
        // the gap. A first address ever seen is no change, because there is nothing to compare it
        // with.
        if ((gap && *gap >= t.outage) || changed) {
          QV_WARN(kNetworkWatchTarget, fmt::format("🌐 Network Change Detected: {} -> {} (gap {})", optional_address_text(last),
                                       a->to_string(), optional_gap_text(gap)));
          // The time first: whoever sees the legs gone also sees why.
          m->network_reset_ms->store(std::max<uint64_t>(monotonic_ms(), 1), std::memory_order_release);
          reset_muxer(*m);
        }
        // Updated on success only, so the address from before an outage is kept and a different
        // one afterwards is still noticed.
        last = *a;
      }
    }
    // Missed ticks come back to back, as an interval delivers them.
    next += t.tick;
    co_await rt::sleep_until(next);
  }
}

}  // namespace qv::net
