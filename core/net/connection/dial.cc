/*
 * Turns a host:port target into a connected TCP or UDP socket. Both dialers go through
 * resolve_target, which yields a filtered address list alternating between the families. The TCP
 * dialer then races the addresses: each attempt is a spawned task reporting to one queue, and a
 * single loop starts attempts, counts the running ones and takes the first success. The UDP dialer
 * tries the addresses one after another.
 */
#include "core/net/connection/dial.h"

#include <cerrno>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/metrics.h"
#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/target_address.h"
#include "tools/log/log.h"

namespace qv::net {

using asio::ip::tcp;
using asio::ip::udp;
using Ms = std::chrono::milliseconds;

std::string_view dial_kind_label(DialErrorKind kind) { return dial_error_label(static_cast<uint8_t>(kind)); }

// The portable comparisons come first; the switch then reads raw errno values, only for codes of
// the system categories, since the same number means something else in another category.
DialErrorKind classify_dial_error(std::error_code ec) {
  if (ec == std::errc::connection_refused) return DialErrorKind::Refused;
  if (ec == std::errc::host_unreachable) return DialErrorKind::HostUnreachable;
  if (ec == std::errc::network_unreachable) return DialErrorKind::NetUnreachable;
  if (ec == std::errc::timed_out) return DialErrorKind::Timeout;
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
    switch (ec.value()) {
      case ENETUNREACH: return DialErrorKind::NetUnreachable;
      case ETIMEDOUT: return DialErrorKind::Timeout;
      case ECONNREFUSED: return DialErrorKind::Refused;
      case EHOSTUNREACH: return DialErrorKind::HostUnreachable;
      default: break;
    }
  }
  return DialErrorKind::Other;
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, DialErrorKind>> resolve_target(
    const DialSettings& s, std::string_view target, const std::optional<IpList>& vetted) {
  // Parsed even when `vetted` is given, because the callers take the port from the same target
  // afterwards and rely on it being valid.
  auto hp = parse_socket_target(target);
  if (!hp) co_return std::unexpected(DialErrorKind::Resolve);
  IpList found;
  const auto reading = read_host(hp->host);
  // A vetted list replaces the lookup, so no second DNS answer can differ from the one the caller
  // holds. Its addresses still pass the filter below.
  if (vetted) {
    found = *vetted;
  } else if (reading.kind == HostReading::Kind::Address) {
    found = {reading.address};
  } else if (reading.kind == HostReading::Kind::Invalid) {
    co_return std::unexpected(DialErrorKind::Resolve);
  } else {
    auto lookup = rt::timeout(s.timings.resolve_limit, s.resolver->lookup(hp->host));
    auto r = co_await std::move(lookup);
    // Two layers: an empty outer result means the time limit ran out, an empty inner one that the
    // lookup itself failed.
    if (!r) co_return std::unexpected(DialErrorKind::Timeout);
    if (!*r) co_return std::unexpected(DialErrorKind::Resolve);
    found = std::move(**r);
  }
  if (found.empty()) co_return std::unexpected(DialErrorKind::Resolve);
  std::vector<asio::ip::address> v4, v6;
  for (const auto& a : found) {
    // Applied to each address whatever its source, so a literal IP or a vetted entry is held to
    // the same rule as a DNS answer.
    if (is_dialler_filtered(a) || !may_dial_address(a, s.allow_local_targets, s.own_addresses.get())) continue;
    (a.is_v4() ? v4 : v6).push_back(a);
  }
  // Addresses were found but none may be dialled, which is reported apart from a name that gave
  // none.
  if (v4.empty() && v6.empty()) co_return std::unexpected(DialErrorKind::Blocked);
  std::vector<asio::ip::address> out;
  // Alternates the families, IPv4 first, so that one broken family delays the race by a single
  // step. IPv4 A, B, C with IPv6 X gives A, X, B, C.
  for (size_t i = 0; i < std::max(v4.size(), v6.size()); ++i) {
    if (i < v4.size()) out.push_back(v4[i]);
    if (i < v6.size()) out.push_back(v6[i]);
  }
  co_return out;
}

asio::awaitable<std::expected<tcp::socket, std::error_code>> tcp_connect(tcp::endpoint ep) {
  tcp::socket sock(rt::io_context());
  std::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return std::unexpected(ec);
  co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  co_return std::move(sock);
}

namespace {

uint8_t family_of(const asio::ip::address& a) { return a.is_v4() ? kFamilyV4 : kFamilyV6; }

// One attempt's outcome: `sock` on success, `ec` on a failed connect, or `abnormal` alone when the
// task ended before it had either.
struct AttemptDone {
  uint8_t family = 0;
  std::optional<tcp::socket> sock;
  std::error_code ec;
  bool abnormal = false;
};

// Reports an attempt that ended without a result (aborted), so the race
// knows it is no longer running.
struct AttemptGuard {
  // Unbounded, because the report is sent from a destructor, which cannot wait for room.
  rt::UnboundedSender<AttemptDone> tx;
  bool sent = false;
  ~AttemptGuard() {
    if (sent) return;
    AttemptDone d;
    d.abnormal = true;
    (void)tx.send(std::move(d));
  }
};

asio::awaitable<void> run_attempt(tcp::endpoint ep, rt::UnboundedSender<AttemptDone> tx) {
  AttemptGuard guard{tx};
  auto connecting = tcp_connect(ep);
  auto r = co_await std::move(connecting);
  AttemptDone d;
  d.family = family_of(ep.address());
  if (r) {
    d.sock.emplace(std::move(*r));
  } else {
    d.ec = r.error();
  }
  // Set before the send, or the guard would report a second time and the race would count one
  // attempt as ended twice.
  guard.sent = true;
  (void)tx.send(std::move(d));  // a late winner's socket closes with the dropped queue
}

}  // namespace

// `report` may be null. Otherwise the candidate count is filled in after resolution, the attempt
// count on each pass of the loop, and the two durations only on success.
asio::awaitable<std::expected<DialedStream, DialErrorKind>> dial_tcp(const DialSettings& s, std::string_view target,
                                                                     Ms timeout, const std::optional<IpList>& vetted,
                                                                     DialReport* report) {
  const auto start = rt::Clock::now();
  // Counted from before the resolution: with a 10 s timeout and 2 s spent resolving, the connects
  // have 8 s left.
  const auto deadline = start + timeout;
  auto resolving = resolve_target(s, target, vetted);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  // The dereference relies on resolve_target having already parsed this same target.
  const auto port = parse_socket_target(target)->port;
  const auto resolve_time = std::chrono::duration_cast<Ms>(rt::Clock::now() - start);
  metrics::histogram("quillvane_dial_resolve_seconds", resolve_time.count() / 1000.0);

  const auto& candidates = *resolved;
  size_t cursor = 0;
  uint32_t attempts = 0;
  size_t running = 0;
  DialErrorKind last = DialErrorKind::Other;
  auto [tx, rx] = rt::unbounded_channel<AttemptDone>();
  std::vector<rt::JoinHandle<void>> set;
  // Stops the remaining attempts on whichever return is taken. It is declared after `set`, so it
  // is destroyed first, while the handles still exist.
  struct AbortAll {
    std::vector<rt::JoinHandle<void>>& set;
    ~AbortAll() {
      for (auto& h : set) h.abort();
    }
  } abort_all{set};
  // Needs cursor < candidates.size(). The first call meets this because resolve_target never
  // succeeds with an empty list.
  auto start_next = [&] {
    const tcp::endpoint ep(candidates[cursor++], port);
    set.push_back(rt::spawn(run_attempt(ep, tx)));
    ++attempts;
    ++running;
  };
  if (report) report->candidates = static_cast<uint32_t>(candidates.size());

  start_next();
  auto stagger_at = rt::Clock::now() + s.timings.stagger;
  for (;;) {
    if (report) report->attempts = attempts;
    // Nothing is in flight, for instance after an abnormal end: go on with the next candidate at
    // once, or give up with the last classified error.
    if (running == 0) {
      if (cursor < candidates.size()) {
        start_next();
        stagger_at = rt::Clock::now() + s.timings.stagger;
        continue;
      }
      co_return std::unexpected(last);
    }
    const bool left = cursor < candidates.size();
    // A stagger already due starts the next attempt before any result is
    // read: a zero stagger means every candidate races from the start.
    if (left && rt::Clock::now() >= stagger_at) {
      start_next();
      stagger_at = rt::Clock::now() + s.timings.stagger;
      continue;
    }
    // The stagger timer takes part only while candidates are left; after that the loop waits for a
    // result or the deadline.
    auto wait = rt::select(rt::Random, rx.recv(), rt::when(left, rt::sleep_until(stagger_at)), rt::sleep_until(deadline));
    auto ev = co_await std::move(wait);
    if (ev.index() == 2) co_return std::unexpected(DialErrorKind::Timeout);
    if (ev.index() == 1) {
      if (cursor < candidates.size()) start_next();
      stagger_at = rt::Clock::now() + s.timings.stagger;
      continue;
    }
    auto& got = std::get<0>(ev);
    if (!got) co_return std::unexpected(last);  // cannot happen: we hold a sender
    --running;
    if (got->abnormal) continue;
    if (!got->sock) {
      // A failure starts the next candidate without waiting for the stagger, and restarts the
      // timer. If all fail, the caller sees the error that arrived last, not the first.
      last = classify_dial_error(got->ec);
      if (cursor < candidates.size()) {
        start_next();
        stagger_at = rt::Clock::now() + s.timings.stagger;
      }
      continue;
    }
    const auto total = std::chrono::duration_cast<Ms>(rt::Clock::now() - start);
    // Measured from the end of the resolution, so it includes stagger waits and failed attempts
    // before the winner, not just the winner's own handshake.
    const auto connect_time = std::max(Ms(0), total - resolve_time);
    const std::string_view fam = family_label(got->family);
    metrics::histogram("quillvane_dial_connect_seconds", connect_time.count() / 1000.0, {{"family", fam}});
    if (resolve_time + connect_time >= s.timings.slow_dial) {
      log::event(log::Level::Warn, kDialLogTarget, "slow dial",
                 {{"resolve_ms", static_cast<uint64_t>(resolve_time.count())},
                  {"connect_ms", static_cast<uint64_t>(connect_time.count())},
                  {"family", fam},
                  {"candidates", static_cast<uint64_t>(candidates.size())},
                  {"attempts", attempts}});
    }
    // Also counts a win where the first attempt had already failed before the second began.
    if (attempts >= 2) metrics::counter("quillvane_dial_race_won_total", 1, {{"family", fam}});
    if (report) {
      report->resolve = resolve_time;
      report->connect = connect_time;
    }
    co_return DialedStream{std::move(*got->sock), got->family};
  }
}

// Connecting a UDP socket sends nothing; it fixes the peer address and picks a route. Success
// therefore does not show that the peer answers, and a later candidate is tried only after a local
// error.
asio::awaitable<std::expected<udp::socket, DialErrorKind>> udp_connect(const DialSettings& s,
                                                                       std::string_view target,
                                                                       const std::optional<IpList>& vetted) {
  auto resolving = resolve_target(s, target, vetted);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  const auto port = parse_socket_target(target)->port;
  DialErrorKind last = DialErrorKind::Other;
  for (const auto& a : *resolved) {
    udp::socket sock(rt::io_context());
    std::error_code ec;
    // The wildcard address must be of the candidate's family, and port 0 lets the system choose a
    // free port.
    const udp::endpoint local(a.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                        : asio::ip::address(asio::ip::address_v6::any()),
                              0);
    sock.open(local.protocol(), ec);
    // Each step runs only if the one before succeeded, so `ec` keeps the first error.
    if (!ec) sock.bind(local, ec);
    if (!ec) sock.connect(udp::endpoint(a, port), ec);
    if (ec) {
      last = classify_dial_error(ec);
      continue;
    }
    co_return std::move(sock);
  }
  co_return std::unexpected(last);
}

}  // namespace qv::net
