// Legs die under load through every way the product takes a leg out (and a
// TCP reset, a destroyed socket, a Muxer reset and a network change), new
// legs join. With stream positions every stream's bytes arrive whole and in
// order at both ends and no stream is cut or stalls; without them every
// stream gets its bytes whole or is cut, never a wrong byte, and a cut
// stream is replaced by a new one, so streams live through every kill.
//
// QV_CHAOS_BYTES sets the volume (the total moved, both ways together); the
// streams also keep going until every way of killing has killed a leg
// QV_CHAOS_ROUNDS times (default 1). QV_CHAOS_STREAMS sets how many streams
// run at a time (default 64), for the resend buffer's peak with many flows.
// The defaults keep a run of the suite short (one seed under a sanitizer);
// the full run by hand:
//   QV_CHAOS_BYTES=1073741824 QV_CHAOS_ROUNDS=3 build/default/core/net/connection/engine/leg_chaos_test

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/rt/runtime.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/muxer/positions.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/session_caps.h"
#include "core/net/connection/muxer/test_util.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using legpair::LegPair;
using legpair::LegPairOptions;
using quvo::FrameType;

// Waits of the kills: long enough that only the killed leg dies (a second
// leg dying at the same time is another test), short enough for many kills.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kDefaultTotal = 16ull << 20;
constexpr auto kSlow = 3;
#else
constexpr uint64_t kDefaultTotal = 128ull << 20;
constexpr auto kSlow = 1;
#endif
constexpr auto kWriteDeadline = kSlow * 2000ms;
constexpr auto kProbeTimeout = kSlow * 1000ms;
constexpr size_t kDefaultStreams = 64;
constexpr size_t kLegs = 4;
constexpr uint64_t kCreditWindow = 1 << 20;
constexpr size_t kChunk = 65536;
// A stream that moves no byte this long has stalled.
constexpr auto kStall = kSlow * 40s;
// A killed leg ends within this. Its end can wait out the drain and reorder
// waits above (each scaled too), so the limit scales with them.
constexpr auto kLegEnd = kSlow * 30s;

uint64_t env_or(const char* name, uint64_t fallback) {
  if (const char* v = std::getenv(name)) return std::strtoull(v, nullptr, 10);
  return fallback;
}

// The ways a leg is killed, taken in turn.
enum class Kill {
  HealthCheck,    // the server's answers stop: the client's health check evicts the leg
  StuckWrite,     // the server stops reading: the client's write deadline passes
  PeerRemoves,    // the server's send path takes the leg out: the client reads to its end
  LocalRemoves,   // the client's send path takes the leg out
  TcpReset,       // both ends get a TCP reset
  SocketDestroy,  // the client's socket is destroyed as `ss -K` does
  MuxerReset,     // every leg of the client at once
  NetworkChange,  // as the network watcher does it: every leg at once
};
constexpr Kill kKills[] = {Kill::HealthCheck, Kill::StuckWrite,    Kill::PeerRemoves, Kill::LocalRemoves,
                           Kill::TcpReset,    Kill::SocketDestroy, Kill::MuxerReset,  Kill::NetworkChange};

const char* kill_name(Kill k) {
  switch (k) {
    case Kill::HealthCheck: return "health-check eviction (mute peer)";
    case Kill::StuckWrite: return "stuck write";
    case Kill::PeerRemoves: return "removed by the peer";
    case Kill::LocalRemoves: return "removed locally";
    case Kill::TcpReset: return "TCP reset";
    case Kill::SocketDestroy: return "socket destroyed";
    case Kill::MuxerReset: return "Muxer reset";
    case Kill::NetworkChange: return "network change";
  }
  return "?";
}

bool kills_all(Kill k) { return k == Kill::MuxerReset || k == Kill::NetworkChange; }

LegPairOptions chaos_options(bool positions) {
  LegTimings t{};
  // A killed leg's serve end waits this long for the peer's end of the
  // connection (and a stream on a new leg for the old connection's end)
  // before it gives up and cuts the leg's streams: a sanitizer's pace under
  // a loaded machine must not look like a peer that never ends.
  t.drain_grace = kSlow * 5000ms;
  t.reorder_wait = kSlow * 5000ms;
  LegPairOptions o;
  o.server_timings = t;
  t.write_deadline_min = kWriteDeadline;
  t.write_deadline_max = kWriteDeadline;
  o.legs = kLegs;
  o.relay_buffer = 256 << 10;
  o.credit_window = kCreditWindow;
  o.client_timings = t;
  o.client_health_check =
      HealthCheckTimings{.round = 50ms, .fresh_heartbeat = kProbeTimeout / 2, .probe_timeout = kProbeTimeout};
  if (positions) o.session_caps = kCapStreamPositions;
  return o;
}

// One client stream: uploads its pattern to the echo node until it has sent
// `at_least` bytes and the driver has had its kills, reading the echo and
// checking it against the pattern as it comes. It stops early once it is cut.
struct StreamRun {
  uint32_t id = 0;
  bool cut = false;  // its echo ended before all of it came back
  uint64_t sent = 0;
  uint64_t received = 0;
  legpair::Digest sent_digest{};
  legpair::Digest received_digest{};
  std::optional<uint64_t> first_wrong;
  bool failed = false;
  std::string failure;  // which send failed, and why
};

// What the driver watches of a slot's running stream.
struct Progress {
  std::atomic<uint32_t> id{0};
  std::atomic<uint64_t> moved{0};  // bytes sent and received so far, over the slot's streams
  std::atomic<bool> done{false};
};

asio::awaitable<StreamRun> run_stream(Muxer m, uint64_t at_least, std::shared_ptr<std::atomic<bool>> kills_done,
                                      std::shared_ptr<Progress> progress) {
  StreamRun out;
  auto opened = co_await legpair::open_client_stream(m, "echo", kCreditWindow);
  if (!opened) {
    out.failed = true;
    co_return out;
  }
  const uint32_t id = opened->id;
  out.id = id;
  progress->id.store(id);
  // The byte count the echo ends at, once the last chunk is decided.
  auto last = std::make_shared<std::atomic<uint64_t>>(UINT64_MAX);
  auto reading = rt::spawn([](Muxer m, uint32_t id, rt::Receiver<Bytes> rx, std::shared_ptr<std::atomic<uint64_t>> last,
                              std::shared_ptr<Progress> progress) -> asio::awaitable<StreamRun> {
    StreamRun r;
    legpair::CreditGranter credit{kCreditWindow};
    credit.granted = kCreditWindow;
    legpair::Sha256 h;
    while (r.received < last->load()) {
      auto chunk = co_await rx.recv();
      if (!chunk) break;
      h.update(chunk->span());
      if (!r.first_wrong) {
        const Bytes want = legpair::pattern_bytes(id, r.received, chunk->size());
        const auto [a, b] = std::mismatch(chunk->span().begin(), chunk->span().end(), want.span().begin());
        if (a != chunk->span().end()) r.first_wrong = r.received + static_cast<uint64_t>(a - chunk->span().begin());
      }
      r.received += chunk->size();
      progress->moved.fetch_add(chunk->size());
      if (auto grant = credit.on_consumed(chunk->size())) {
        (void)co_await send_frame(m, legpair::credit_payload(*grant), id, FrameType::Credit);
      }
    }
    r.received_digest = h.finish();
    co_return r;
  }(m, id, std::move(opened->rx), last, progress));

  legpair::Sha256 h;
  bool ended_early = false;
  for (;;) {
    // The echo ended before its last chunk was decided: the stream was cut,
    // also when that came before its first byte and nothing is missing.
    if (reading.is_finished()) {
      ended_early = true;
      break;
    }
    const bool final = out.sent + kChunk >= at_least && kills_done->load();
    if (final) last->store(out.sent + kChunk);
    Bytes data = legpair::pattern_bytes(id, out.sent, kChunk);
    h.update(data.span());
    if (auto sent = co_await send_frame(m, std::move(data), id, FrameType::Data); !sent) {
      out.failed = true;
      out.failure = fmt::format("Data at {} ({}cut here): {}", out.sent, is_stream_cut(m, id) ? "" : "not ", sent.error());
      close_stream(m, id);
      break;
    }
    out.sent += kChunk;
    progress->moved.fetch_add(kChunk);
    if (final) break;
    // Streams that reached their volume wait for the driver at a trickle.
    if (out.sent >= at_least) co_await rt::sleep_for(250ms);
  }
  out.sent_digest = h.finish();
  auto got = co_await reading.join();
  if (got) {
    out.received = got->received;
    out.received_digest = got->received_digest;
    out.first_wrong = got->first_wrong;
  }
  out.cut = ended_early || out.received < out.sent;
  // Sent once: a Close that finds no leg (after a reset) is kept until one
  // is back. A stream given up after a failed send ends with a reset: a
  // plain Close would tell the node it finished, and the node would echo on
  // to a reader that is gone, one probe per credit stall.
  Bytes end = out.failed ? Bytes::copy_from(kStreamResetText) : Bytes();
  if (auto sent = co_await send_frame(m, std::move(end), id, FrameType::Close); !sent) {
    out.failed = true;
    out.failure += fmt::format("{}Close: {}", out.failure.empty() ? "" : "; ", sent.error());
  }
  close_stream(m, id);
  co_return out;
}

// One of the test's concurrent flows: a stream that is cut is replaced by a
// new one, so the streams go on through every kill until the slot has sent
// `at_least` bytes and the driver has had its kills.
asio::awaitable<std::vector<StreamRun>> run_slot(Muxer m, uint64_t at_least,
                                                 std::shared_ptr<std::atomic<bool>> kills_done,
                                                 std::shared_ptr<Progress> progress) {
  std::vector<StreamRun> runs;
  uint64_t sent = 0;
  for (;;) {
    StreamRun r = co_await run_stream(m, at_least - std::min(sent, at_least), kills_done, progress);
    sent += r.sent;
    const bool whole = !r.cut && !r.failed;
    const bool opened = r.id != 0;
    if (opened) runs.push_back(std::move(r));
    if (whole) break;
    // A CONNECT that found no leg: tried again once legs are back.
    if (!opened) co_await rt::sleep_for(50ms);
  }
  progress->done.store(true);
  co_return runs;
}

// A leg being killed.
struct Dying {
  size_t leg;
  std::vector<size_t> all;  // a reset's legs
  Kill how;
  rt::Clock::time_point since;
  bool undone = false;  // the relay passes both ways again
  size_t evictions_before = 0;  // the client's evictions of the leg when it was muted
};

// How many times the client's health check evicted the leg, by its log.
size_t evictions_of(uint32_t leg_id) {
  return legpair::count_log_lines(fmt::format("Evicting\",\"leg_id\":{}}}", leg_id));
}

// (seed, stream positions agreed)
class LegChaos : public ::testing::TestWithParam<std::tuple<uint32_t, bool>> {};

TEST_P(LegChaos, NoWrongByteWhileLegsDieAndJoinAndWithPositionsEveryStreamWhole) {
  (void)legpair::captured_log();
  const auto [seed, positions] = GetParam();
  const uint64_t total = env_or("QV_CHAOS_BYTES", kDefaultTotal);
  const uint64_t rounds = std::max<uint64_t>(env_or("QV_CHAOS_ROUNDS", 1), 1);
  const size_t streams = std::max<uint64_t>(env_or("QV_CHAOS_STREAMS", kDefaultStreams), 1);
  const uint64_t each = total / 2 / streams;  // echoed: each byte moves up and down
  std::mt19937 rng(seed);
  LegPair pair(chaos_options(positions));
  const uint64_t cuts_at_start = position_counters().cuts.load();
  const auto started = std::chrono::steady_clock::now();
  // Generous: the point is that nothing stalls for good, not speed.
  const auto deadline = started + kSlow * (120s + std::chrono::seconds(total >> 24));

  auto save_log = [&] {
    if (const char* path = std::getenv("QV_CHAOS_LOG")) {
      std::ofstream(fmt::format("{}.{}.{}", path, seed, positions ? "positions" : "plain")) << legpair::captured_log();
    }
  };
  auto kills_done = std::make_shared<std::atomic<bool>>(false);
  std::vector<rt::JoinHandle<std::vector<StreamRun>>> handles;
  std::vector<std::shared_ptr<Progress>> progress;
  struct LastMove {
    uint32_t id = 0;
    uint64_t moved = 0;
    rt::Clock::time_point at;
  };
  std::vector<LastMove> last_move(streams, LastMove{.at = rt::Clock::now()});
  for (size_t i = 0; i < streams; ++i) {
    progress.push_back(std::make_shared<Progress>());
    handles.push_back(rt::spawn(run_slot(pair.client, each, kills_done, progress.back())));
  }
  auto all_done = [&] {
    return std::all_of(handles.begin(), handles.end(), [](const auto& h) { return h.is_finished(); });
  };

  // 20-100 ms after a leg's death, the next way of killing kills a random
  // live leg (a reset: all of them), and a new leg joins (as many as died).
  std::map<Kill, uint64_t> killed;
  size_t turn = 0;
  std::optional<Dying> dying;
  std::map<size_t, bool> counted;  // legs whose end has been counted
  uint64_t unplanned = 0;          // legs that died without being killed
  // Muted legs that something else ended before the health check did: not
  // counted as its kills, so the health-check path itself is shown to run.
  uint64_t muted_ended_otherwise = 0;
  auto kill_counts = [&] {
    std::string out;
    for (Kill k : kKills) out += fmt::format("{}{}: {}", out.empty() ? "" : ", ", kill_name(k), killed[k]);
    return out;
  };
  rt::Clock::duration slowest_kill{};
  auto next_kill_at = rt::Clock::now();
  const uint64_t stalls_at_start = error_counters().tunnel_write_stalls.load();
  while (!all_done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    const auto now = rt::Clock::now();
    for (size_t i = 0; i < streams; ++i) {
      // A stream that replaced a cut one has moved.
      const uint32_t id = progress[i]->id.load();
      const uint64_t moved = progress[i]->moved.load();
      if (id != last_move[i].id || moved != last_move[i].moved || progress[i]->done.load()) {
        last_move[i] = {id, moved, now};
      } else {
        if (now - last_move[i].at >= kStall) {
          save_log();
          FAIL() << "stream " << id << " moved nothing for " << kStall.count() << " s; slot moved " << moved
                 << " bytes; open here " << pair.client.streams->contains(id) << ", cut here "
                 << is_stream_cut(pair.client, id) << ", moving here " << is_stream_moving(pair.client, id)
                 << "; open at the node " << pair.server.streams->contains(id) << ", cut there "
                 << is_stream_cut(pair.server, id) << ", moving there " << is_stream_moving(pair.server, id)
                 << ", its CONNECT read there " << pair.node->connected(id) << ", served there: "
                 << pair.node->phase(id);
        }
      }
    }
    for (size_t i = 0; i < pair.leg_count(); ++i) {
      const bool planned = dying && (dying->leg == i || std::count(dying->all.begin(), dying->all.end(), i) > 0);
      if (pair.client_leg_ended(i) && !counted[i] && !planned) {
        // A leg the health check took for dead on a loaded machine: a new
        // one joins in its place, or the kills would run out of legs.
        counted[i] = true;
        ++unplanned;
        pair.add_leg();
      }
    }
    if (dying) {
      Dying& d = *dying;
      if (!d.undone) {
        // Out of the client's Muxer: evicted, or its writer gave up (the
        // stall counter is the process's, the node's writers count too).
        const bool gone = !lookup_leg(*pair.client.legs, pair.leg_id(d.leg));
        if (d.how == Kill::HealthCheck && gone) {
          pair.unmute(d.leg);
          d.undone = true;
        } else if (d.how == Kill::StuckWrite && (gone || pair.client_leg_ended(d.leg))) {
          pair.resume_reading(d.leg);
          d.undone = true;
        } else if (d.how == Kill::StuckWrite && now - d.since > 5 * kWriteDeadline) {
          // A leg with nothing to write never gets stuck: its turn comes again.
          pair.resume_reading(d.leg);
          dying.reset();
          continue;
        }
      }
      if (kills_all(d.how)) {
        bool all_ended = true;
        for (size_t i : d.all) all_ended = all_ended && pair.client_leg_ended(i);
        if (!all_ended) {
          if (now - d.since >= kLegEnd) save_log();
          ASSERT_LT(now - d.since, kLegEnd) << kill_name(d.how) << " never ended every leg";
          continue;
        }
        for (size_t i : d.all) counted[i] = true;
        ++killed[d.how];
        slowest_kill = std::max(slowest_kill, now - d.since);
        dying.reset();
        next_kill_at = now + std::chrono::milliseconds(20 + rng() % 80);
        if (std::all_of(std::begin(kKills), std::end(kKills), [&](Kill k) { return killed[k] >= rounds; })) {
          kills_done->store(true);
        }
        continue;
      }
      if (pair.client_leg_ended(d.leg)) {
        counted[d.leg] = true;
        if (d.how == Kill::HealthCheck && evictions_of(pair.leg_id(d.leg)) == d.evictions_before) {
          ++muted_ended_otherwise;
          // Its probe times out in half the write deadline: eviction comes
          // first bar a rare stall of the health check's task.
          ASSERT_LE(muted_ended_otherwise, rounds)
              << "the health check evicted none of the muted legs; legs killed: " << kill_counts();
        } else {
          ++killed[d.how];
        }
        slowest_kill = std::max(slowest_kill, now - d.since);
        dying.reset();
        next_kill_at = now + std::chrono::milliseconds(20 + rng() % 80);
        if (std::all_of(std::begin(kKills), std::end(kKills), [&](Kill k) { return killed[k] >= rounds; })) {
          kills_done->store(true);
        }
        continue;
      }
      if (now - d.since >= kLegEnd) save_log();
      ASSERT_LT(now - d.since, kLegEnd) << kill_name(d.how) << " never ended leg " << pair.leg_id(d.leg)
                                    << (d.undone ? " (undone)" : "") << "; in the client's Muxer "
                                    << lookup_leg(*pair.client.legs, pair.leg_id(d.leg)).has_value();
      continue;
    }
    if (now < next_kill_at) continue;
    std::vector<size_t> live;
    for (size_t i = 0; i < pair.leg_count(); ++i) {
      if (!pair.client_leg_ended(i) && lookup_leg(*pair.client.legs, pair.leg_id(i))) live.push_back(i);
    }
    if (live.size() < 2) continue;
    const Kill how = kKills[turn++ % std::size(kKills)];
    Dying d{.leg = live[rng() % live.size()], .all = {}, .how = how, .since = now};
    switch (how) {
      case Kill::HealthCheck:
        d.evictions_before = evictions_of(pair.leg_id(d.leg));
        pair.mute(d.leg);
        break;
      case Kill::StuckWrite: pair.stop_reading(d.leg); break;
      case Kill::PeerRemoves:
        pair.remove_leg_on_server(d.leg);
        d.undone = true;
        break;
      case Kill::LocalRemoves:
        pair.remove_leg(d.leg);
        d.undone = true;
        break;
      case Kill::TcpReset:
        pair.abort_leg(d.leg);
        d.undone = true;
        break;
      case Kill::SocketDestroy:
        // Needs CAP_NET_ADMIN; without it a reset stands in.
        if (!pair.destroy_client_socket(d.leg)) pair.abort_leg(d.leg);
        d.undone = true;
        break;
      case Kill::MuxerReset:
      case Kill::NetworkChange:
        d.all = live;
        if (how == Kill::NetworkChange) pair.client.network_reset_ms->store(std::max<uint64_t>(monotonic_ms(), 1));
        reset_muxer(pair.client);
        d.undone = true;
        break;
    }
    dying = d;
    for (size_t n = kills_all(how) ? live.size() : 1; n > 0; --n) pair.add_leg();
  }
  if (dying) {
    pair.unmute(dying->leg);
    pair.resume_reading(dying->leg);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  save_log();
  if (!all_done()) {
    std::string stuck;
    for (auto& [id, e] : pair.client.streams->entries()) {
      stuck += fmt::format(" {}{}{}", id, is_stream_moving(pair.client, id) ? " (moving here)" : "",
                           is_stream_moving(pair.server, id) ? " (moving there)" : "");
    }
    FAIL() << "streams stalled after " << secs << " s (" << unplanned << " legs died unasked; legs killed: "
           << kill_counts() << "; muted legs ended by other means: " << muted_ended_otherwise
           << "); open on the client:" << stuck;
  }

  uint64_t moved = 0;
  uint64_t cut = 0;
  uint64_t wrong = 0;
  std::vector<StreamRun> runs;
  for (auto& h : handles) {
    auto slot = rt::block_on([](const rt::JoinHandle<std::vector<StreamRun>>& h) -> asio::awaitable<std::vector<StreamRun>> {
      auto j = co_await h.join();
      if (j) co_return *j;
      StreamRun failed;
      failed.failed = true;
      co_return std::vector<StreamRun>{failed};
    }(h));
    for (auto& r : slot) runs.push_back(std::move(r));
  }
  for (const StreamRun& r : runs) {
    moved += r.sent + r.received;
    EXPECT_FALSE(r.first_wrong) << "down " << r.id << ", first wrong byte at " << *r.first_wrong;
    if (!positions && !pair.node->connected(r.id)) {
      // Its CONNECT was lost with a leg: nothing of it is open at the node,
      // and here it was cut.
      EXPECT_TRUE(r.cut || r.failed) << "stream " << r.id << " never reached the node but was not cut";
      EXPECT_FALSE(pair.server.streams->contains(r.id)) << r.id;
      ++cut;
      continue;
    }
    const bool ended = testing::eventually([&] {
      auto s = pair.node->result(r.id);
      return s && (s->finished || s->cut);
    }, 30s);
    if (!ended) save_log();
    ASSERT_TRUE(ended) << "stream " << r.id << " never ended at the node (" << pair.node->phase(r.id)
                       << "): open there " << pair.server.streams->contains(r.id)
               << ", moving there " << is_stream_moving(pair.server, r.id) << ", cut there "
               << is_stream_cut(pair.server, r.id) << "; here cut " << is_stream_cut(pair.client, r.id) << ", "
               << r.received << " of " << r.sent << " bytes back" << (r.failed ? ", a send failed: " + r.failure : "");
    auto s = pair.node->result(r.id);
    EXPECT_FALSE(s->first_wrong) << "up " << r.id << ", first wrong byte at " << *s->first_wrong;
    if (r.first_wrong || s->first_wrong) ++wrong;
    // Given up after a failed send, the stream was reset: the node must not
    // take it for finished.
    if (r.failure.starts_with("Data")) {
      EXPECT_TRUE(s->cut) << "stream " << r.id << " given up here: " << r.failure;
    }
    const bool was_cut = r.cut || s->cut || r.failed;
    if (was_cut) ++cut;
    if (!positions && !was_cut) {
      // Whole, or cut: a stream that was not cut came through entire.
      EXPECT_EQ(r.received_digest, r.sent_digest) << "down " << r.id;
      EXPECT_EQ(s->bytes, r.sent) << r.id;
      EXPECT_EQ(s->digest, r.sent_digest) << "up " << r.id;
    }
    if (positions) {
      EXPECT_FALSE(r.failed) << r.id;
      EXPECT_FALSE(r.cut) << r.id;
      EXPECT_FALSE(s->cut) << r.id;
      EXPECT_EQ(r.received, r.sent) << r.id;
      EXPECT_EQ(r.received_digest, r.sent_digest) << "down " << r.id;
      EXPECT_EQ(s->bytes, r.sent) << r.id;
      EXPECT_EQ(s->digest, r.sent_digest) << "up " << r.id;
    }
  }
  if (positions) {
    EXPECT_EQ(position_counters().cuts.load() - cuts_at_start, 0u);
  }
  for (Kill k : kKills) EXPECT_GE(killed[k], rounds) << kill_name(k);
  std::cout << fmt::format("seed {}{}: {} MiB moved by {} streams at a time ({} in all) over {} legs ({} joined) in {:.1f} s; legs killed: "
                           "{}; muted legs ended by other means: {}; slowest kill {:.1f} s; died unasked: {}; write stalls {}; streams whole {}, cut {} (replaced), with a wrong byte {}; pieces resent {}, probes {}; "
                           "resend buffer peak {} KiB a stream, {} KiB over all streams\n",
                           seed, positions ? " positions" : " plain", moved >> 20, streams, runs.size(), kLegs,
                           pair.leg_count() - kLegs, secs, kill_counts(), muted_ended_otherwise,
                           std::chrono::duration<double>(slowest_kill).count(), unplanned,
                           error_counters().tunnel_write_stalls.load() - stalls_at_start, runs.size() - cut, cut, wrong,
                           position_counters().resent_pieces.load(), position_counters().probes.load(),
                           position_counters().peak_stream_unacked.load() >> 10,
                           position_counters().peak_session_unacked.load() >> 10);
}

// The echo node's answer to a chunk whose send finds no leg (a Muxer reset
// at the client takes every leg of the node out for a moment): it goes out
// once a leg is back, ahead of the next chunk, as the product's bridge does.
// Skipped, the peer would read the next chunk in its place.
TEST(ChaosEcho, AChunkThatFindsNoLegGoesOutOnceALegIsBackAheadOfTheNext) {
  auto node = std::make_shared<legpair::ScriptedNode>(0);
  Muxer m = create_muxer("node", testing::fast_timings());
  auto ctx = share_dispatch_context(dispatch_context_new(m, node));
  quvo::Frame connect{.stream_id = 7, .frame_type = FrameType::Connect, .payload = Bytes::copy_from(std::string_view("echo"))};
  rt::block_on(node->open_connect(ctx, std::move(connect), 7, FrameType::Connect, false, false));
  ASSERT_TRUE(m.streams->contains(7));
  deliver_stream_data(m, 7, Bytes::copy_from(std::string_view("first")));
  ASSERT_TRUE(testing::eventually([&] { return node->echo_retries() > 0; }, 10s)) << "the echo never met the missing leg";
  deliver_stream_data(m, 7, Bytes::copy_from(std::string_view("second")));
  auto [ctl, ctl_rx] = leg_channel(16);
  auto [data, data_rx] = leg_channel(16);
  ASSERT_TRUE(register_tcp_leg(m, 1, ctl, data));
  std::vector<std::string> echoed;
  ASSERT_TRUE(testing::eventually([&] {
    while (auto f = data_rx.try_recv()) {
      if (f->stream_id == 7 && f->frame_type == FrameType::Data) echoed.emplace_back(f->payload.as_string_view());
    }
    return echoed.size() >= 2;
  }, 10s)) << "echoed: " << echoed.size();
  EXPECT_EQ(echoed, (std::vector<std::string>{"first", "second"}));
  close_stream(m, 7);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
INSTANTIATE_TEST_SUITE_P(Positions, LegChaos, ::testing::Combine(::testing::Values(1u), ::testing::Values(true)));
#else
INSTANTIATE_TEST_SUITE_P(Positions, LegChaos, ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Values(true)));
#endif
// Without positions a stream may be cut, never carried on past a hole.
// CI runs one seed at the size above (128 MiB moved, 16 MiB under a
// sanitizer), every way of killing once.
INSTANTIATE_TEST_SUITE_P(Plain, LegChaos, ::testing::Combine(::testing::Values(1u), ::testing::Values(false)));

}  // namespace
}  // namespace qv::net
