// Two Muxers over real loopback legs, each side on the serve phase.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/session_caps.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/telemetry.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"
#include "testing/responder/loopback.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using legpair::LegPair;
using legpair::LegPairOptions;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kBulkTotal = 64ull << 20;
#else
constexpr uint64_t kBulkTotal = 1ull << 30;
#endif

// Every wait here is for an event; its limit only bounds a failing run. A
// sanitizer build beside other stages can take tens of seconds to move the
// first megabytes.
template <class P>
bool holds_eventually(P pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs `streams` echo streams of `each` bytes at once.
std::vector<legpair::EchoResult> run_echoes(LegPair& pair, size_t streams, uint64_t each, uint64_t window) {
  std::vector<rt::JoinHandle<legpair::EchoResult>> handles;
  for (size_t i = 0; i < streams; ++i) handles.push_back(rt::spawn(legpair::run_echo_stream(pair.client, each, window)));
  std::vector<legpair::EchoResult> out;
  for (auto& h : handles) {
    auto r = rt::block_on([](const rt::JoinHandle<legpair::EchoResult>& h) -> asio::awaitable<legpair::EchoResult> {
      auto j = co_await h.join();
      co_return j ? *j : legpair::EchoResult{.first_wrong = {}, .send_failed = true};
    }(h));
    out.push_back(r);
  }
  return out;
}

TEST(Serve, EchoOverOneLegIsByteExact) {
  LegPair pair(LegPairOptions{.legs = 1});
  auto res = run_echoes(pair, 1, 3 << 20, 1 << 20);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_FALSE(res[0].send_failed);
  EXPECT_EQ(res[0].received, 3u << 20);
  EXPECT_EQ(res[0].received_digest, res[0].sent_digest);
}

// 64 streams, kBulkTotal bytes in all (half each way), 3 legs, 1 MiB windows.
TEST(Serve, BulkOverThreeLegsIsByteExactPerStream) {
  LegPair pair(LegPairOptions{.legs = 3, .relayed = false});
  const uint64_t each = kBulkTotal / 2 / 64;
  auto res = run_echoes(pair, 64, each, 1 << 20);
  ASSERT_EQ(res.size(), 64u);
  for (const auto& r : res) {
    EXPECT_FALSE(r.send_failed) << r.stream_id;
    EXPECT_EQ(r.received, each) << r.stream_id;
    EXPECT_EQ(r.received_digest, r.sent_digest) << r.stream_id;
    // The far side finishes when the stream's Close reaches it.
    ASSERT_TRUE(holds_eventually([&] {
      auto s = pair.node->result(r.stream_id);
      return s && s->finished;
    })) << r.stream_id;
    EXPECT_EQ(pair.node->result(r.stream_id)->digest, r.sent_digest) << r.stream_id;
  }
  // Every leg carried traffic.
  for (size_t i = 0; i < 3; ++i) {
    auto leg = lookup_leg(*pair.client.legs, pair.leg_id(i));
    ASSERT_TRUE(leg);
    EXPECT_GT(leg->stats->tx_bytes.load(), 0u);
  }
}

using EchoHandle = rt::JoinHandle<legpair::EchoResult>;

std::vector<EchoHandle> start_echoes(LegPair& pair, size_t streams, uint64_t each, uint64_t window = 1 << 20) {
  std::vector<EchoHandle> out;
  for (size_t i = 0; i < streams; ++i) out.push_back(rt::spawn(legpair::run_echo_stream(pair.client, each, window)));
  return out;
}

std::optional<legpair::EchoResult> join_within(const EchoHandle& h, std::chrono::milliseconds limit) {
  return rt::block_on([](const EchoHandle& h, std::chrono::milliseconds limit)
                          -> asio::awaitable<std::optional<legpair::EchoResult>> {
    auto r = co_await rt::timeout(limit, h.join());
    if (!r || !*r) co_return std::nullopt;
    co_return **r;
  }(h, limit));
}

bool moved_bytes(const LegPair& pair, uint64_t at_least) {
  uint64_t total = 0;
  pair.client.legs->for_each([&](uint32_t, const LegEntry& e) { total += e.stats->rx_bytes.load(); });
  return total >= at_least;
}

// The leg's writer holds at most one batch and the frame that filled it;
// more queued than that sits in the leg's queue, where a removal finds it.
// Streams stay on their leg, so a leg whose far side stops reading fills.
bool frames_wait_in_queue(const Muxer& m, uint32_t leg_id) {
  auto leg = lookup_leg(*m.legs, leg_id);
  return leg && leg->stats->queued_bytes.load() > 4 * quvo::kMaxFramePayload;
}

// (a) A leg taken out of the Muxer mid-transfer, by each of the product's
// ways: its frames move to the other legs and every stream stays byte-exact
// both ways (the moved frames wait for the leg's last bytes on either side).
enum class Removal { SendPath, HealthCheck, PeerSendPath };

class RemovedLeg : public ::testing::TestWithParam<Removal> {};

TEST_P(RemovedLeg, RequeuesAndNoStreamLosesABit) {
  (void)legpair::captured_log();
  const uint64_t requeued_before = error_counters().leg_death_requeued.load();
  const uint64_t lost_before = error_counters().leg_death_lost.load();
  // Small socket buffers on the relay keep the leg's frames queued in the
  // writers rather than in the kernel; where the removing side's writes are
  // held until its queue fills, the removal always has frames to move.
  LegPairOptions o{.legs = 3, .relay_buffer = 64 << 10};
  LegPair pair(o);
  // The health check's case starts the check itself, once frames wait.
  struct CancelAtEnd {
    rt::CancellationToken token;
    ~CancelAtEnd() { token.cancel(); }
  } health;
  const uint64_t each = 4 << 20;
  const size_t evictions_before = legpair::count_log_lines("❌ TCP Leg Health Check FAIL/Timeout - Evicting");
  auto handles = start_echoes(pair, 16, each);
  ASSERT_TRUE(holds_eventually([&] { return moved_bytes(pair, 8 << 20); }));
  switch (GetParam()) {
    case Removal::SendPath:
    case Removal::PeerSendPath: {
      // The removing side's writes are held until its queue holds frames.
      const bool client = GetParam() == Removal::SendPath;
      client ? pair.stop_reading(1) : pair.mute(1);
      const Muxer& removing = client ? pair.client : pair.server;
      ASSERT_TRUE(holds_eventually([&] { return frames_wait_in_queue(removing, pair.leg_id(1)); }, 30s));
      client ? pair.remove_leg(1) : pair.remove_leg_on_server(1);
      client ? pair.resume_reading(1) : pair.unmute(1);
      break;
    }
    case Removal::HealthCheck:
      // A mute peer under traffic: the health check evicts the leg while
      // the server still writes on it; what it wrote arrives later. The
      // check starts once the client's queue holds frames, so the eviction
      // always has frames to move. The peer goes mute before it stops
      // reading: with nothing arriving on the leg the client owes no credit
      // on it, so its control queue has room for the probe however late the
      // check starts (a full control queue skips the probe and keeps the
      // leg, and the writer's stuck-write deadline would take it instead).
      pair.mute(1);
      pair.stop_reading(1);
      ASSERT_TRUE(holds_eventually([&] { return frames_wait_in_queue(pair.client, pair.leg_id(1)); }, 30s));
      // The probe waits 3 s: on an overloaded machine (sanitizers beside
      // other work) a live leg's answer can queue behind its worker's bulk
      // for over a second, and such a leg must not be taken for the mute one.
      rt::spawn_detached(leg_health_check_task(WeakMuxer(pair.client), HealthCheckTimings{.round = 50ms,
                                                                                          .fresh_heartbeat = 500ms,
                                                                                          .probe_timeout = 3000ms}),
                         health.token);
      ASSERT_TRUE(holds_eventually([&] { return !lookup_leg(*pair.client.legs, pair.leg_id(1)); }));
      // Which way the leg went, when not by the check: a stuck write, or a
      // closed control channel.
      EXPECT_GT(legpair::count_log_lines("❌ TCP Leg Health Check FAIL/Timeout - Evicting"), evictions_before)
          << "stuck writes: " << legpair::count_log_lines("Physical leg STUCK on write")
          << ", control closed: " << legpair::count_log_lines("Health check: control channel closed");
      pair.resume_reading(1);
      pair.unmute(1);
      break;
  }
  for (auto& h : handles) {
    auto r = join_within(h, 60s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->send_failed) << r->stream_id;
    EXPECT_EQ(r->received, each) << r->stream_id;
    EXPECT_EQ(r->received_digest, r->sent_digest) << "down " << r->stream_id << ", first wrong byte at "
                                                  << r->first_wrong.value_or(UINT64_MAX);
    EXPECT_TRUE(holds_eventually([&] {
      auto server_side = pair.node->result(r->stream_id);
      return server_side && server_side->finished && server_side->bytes == each;
    })) << r->stream_id;
    auto server_side = pair.node->result(r->stream_id);
    ASSERT_TRUE(server_side);
    EXPECT_EQ(server_side->digest, r->sent_digest) << "up " << r->stream_id << ", first wrong byte at "
                                                   << server_side->first_wrong.value_or(UINT64_MAX);
  }
  EXPECT_GT(error_counters().leg_death_requeued.load(), requeued_before);
  EXPECT_EQ(error_counters().leg_death_lost.load(), lost_before);
  EXPECT_TRUE(holds_eventually([&] { return pair.client_leg_ended(1) && pair.server_leg_ended(1); }));
  EXPECT_FALSE(lookup_leg(*pair.client.legs, pair.leg_id(1)));
}

INSTANTIATE_TEST_SUITE_P(Ways, RemovedLeg,
                         ::testing::Values(Removal::SendPath, Removal::HealthCheck, Removal::PeerSendPath),
                         [](const auto& info) {
                           switch (info.param) {
                             case Removal::SendPath: return std::string("SendPath");
                             case Removal::HealthCheck: return std::string("HealthCheckWithMutePeer");
                             case Removal::PeerSendPath: return std::string("PeerSendPath");
                           }
                           return std::string("?");
                         });

// A serve started without one of its queues stops the process, naming it.
TEST(ServeDeathTest, MissingQueueStopsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto serve_without = [](bool control) {
    LegServeState st;
    st.muxer = create_muxer("dead", {});
    if (control) st.control_rx = leg_channel(1).second;
    (void)rt::block_on(serve_phase(st));
  };
  EXPECT_DEATH(serve_without(false), "control_rx is missing");
  EXPECT_DEATH(serve_without(true), "data_rx is missing");
}

// Streams that had a frame assignment on `leg` on either side.
std::set<uint32_t> streams_on_leg(const LegPair& pair, uint32_t leg) {
  std::set<uint32_t> out;
  for (auto& [id, l] : pair.client.stream_legs->entries()) if (l == leg) out.insert(id);
  for (auto& [id, l] : pair.server.stream_legs->entries()) if (l == leg) out.insert(id);
  return out;
}

// (b) The connection of a leg is reset under traffic: the client's leg ends
// promptly, the streams of the other legs stay byte-exact and new streams
// open. What the kernel had taken on the reset leg is gone. Positioned, as
// our client and node speak: the plain form may also cut a stream that moves
// after any reader broke (the leg chaos test holds it to no wrong byte).
TEST(LegDeath, AbortedLegEndsAndOtherLegsStayExact) {
  (void)legpair::captured_log();
  LegPair pair(LegPairOptions{.legs = 4, .session_caps = kCapStreamPositions});
  const uint64_t each = 4 << 20;
  auto handles = start_echoes(pair, 16, each);
  ASSERT_TRUE(holds_eventually([&] { return moved_bytes(pair, 4 << 20); }));
  // Every stream has its legs on both sides before the reset: the streams
  // the reset can touch are known.
  auto assigned = [](const Muxer& m) {
    size_t n = 0;
    for (auto& [id, leg] : m.stream_legs->entries()) n += id != 0;
    return n;
  };
  ASSERT_TRUE(holds_eventually([&] { return assigned(pair.client) >= 16 && assigned(pair.server) >= 16; }));
  // The leg to reset carries streams, and as few as any other that does.
  size_t kKilled = pair.leg_count();
  std::set<uint32_t> touched;
  for (size_t i = 0; i < pair.leg_count(); ++i) {
    auto on = streams_on_leg(pair, pair.leg_id(i));
    if (!on.empty() && (kKilled == pair.leg_count() || on.size() < touched.size())) {
      kKilled = i;
      touched = std::move(on);
    }
  }
  ASSERT_LT(kKilled, pair.leg_count());
  pair.abort_leg(kKilled);
  ASSERT_TRUE(holds_eventually([&] { return pair.client_leg_ended(kKilled); }, 10s));
  // The node takes the leg out as soon as it sees the reset, so no sender
  // waits on it; its serve ends later, after reading what the socket still
  // held (up to the drain grace) and placing the frames the leg had not
  // written on the other legs, whose queues may be full.
  ASSERT_TRUE(holds_eventually([&] { return !lookup_leg(*pair.server.legs, pair.leg_id(kKilled)); }, 10s));
  ASSERT_TRUE(holds_eventually([&] { return pair.server_leg_ended(kKilled); }));
  auto outcome = pair.client_outcome(kKilled);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<TunnelError>(*outcome)) << outcome->index();
  EXPECT_FALSE(lookup_leg(*pair.client.legs, pair.leg_id(kKilled)));
  // Streams that used the reset leg may have lost bytes and never finish:
  // end them. The rest must finish exact.
  for (uint32_t id : touched) close_stream(pair.client, id);
  size_t exact = 0;
  for (auto& h : handles) {
    auto r = join_within(h, 60s);
    ASSERT_TRUE(r);
    if (touched.contains(r->stream_id)) continue;
    ++exact;
    EXPECT_FALSE(r->send_failed) << r->stream_id;
    EXPECT_EQ(r->received, each) << r->stream_id;
    EXPECT_EQ(r->received_digest, r->sent_digest) << r->stream_id;
  }
  EXPECT_GT(exact, 0u);
  auto fresh = run_echoes(pair, 4, 1 << 20, 1 << 20);
  for (const auto& r : fresh) {
    EXPECT_FALSE(r.send_failed) << r.stream_id;
    EXPECT_EQ(r.received, 1u << 20) << r.stream_id;
    EXPECT_EQ(r.received_digest, r.sent_digest) << r.stream_id;
  }
}

// Legs whose writers send no PING of their own, so what a test sends is all
// that their relays hold.
LegPairOptions quiet_legs(size_t legs) {
  LegTimings quiet{};
  quiet.heartbeat_unit = 600s;
  return LegPairOptions{.legs = legs, .client_timings = quiet, .server_timings = quiet};
}

// The leg the stream's CONNECT went to, by index.
size_t stream_leg(const LegPair& pair, uint32_t id) {
  auto leg = pair.client.stream_legs->get(id);
  return leg ? *leg - pair.leg_id(0) : pair.leg_count();
}

// Two quiet legs and an echo stream that the node serves.
class ServedStreamLegDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)legpair::captured_log();
    auto opened = rt::block_on(legpair::open_client_stream(pair.client, "echo", 1 << 20));
    ASSERT_TRUE(opened);
    id = opened->id;
    leg = stream_leg(pair, id);
    ASSERT_LT(leg, pair.leg_count());
    ASSERT_TRUE(holds_eventually([&] { return pair.node->phase(id).starts_with("waiting"); }));
  }

  LegPair pair{quiet_legs(2)};
  uint32_t id = 0;
  size_t leg = 0;  // the leg its CONNECT took
};

// The node has stopped serving the stream.
bool node_ended(const LegPair& pair, uint32_t id) {
  return holds_eventually([&] {
    auto r = pair.node->result(id);
    return r && r->finished;
  });
}

// A leg's connection is reset after its writer wrote a stream's CONNECT and
// before the node read it, and before any data of the stream was written.
// The stream is cut here (the node is told): left open, its data would go
// on the other leg to a node that never heard of the stream, and its echo
// would never come.
TEST(LegDeath, AConnectLostWithAResetLegCutsItsStream) {
  (void)legpair::captured_log();
  LegPair pair(quiet_legs(2));
  std::array<size_t, 2> unread{};
  for (size_t i = 0; i < 2; ++i) {
    pair.stop_reading(i);
    unread[i] = pair.unread_from_client(i);
  }
  auto opened = rt::block_on(legpair::open_client_stream(pair.client, "echo", 1 << 20));
  ASSERT_TRUE(opened);
  const uint32_t id = opened->id;
  const size_t k = stream_leg(pair, id);
  ASSERT_LT(k, 2u);
  // The CONNECT has left the writer: the relay holds it unread.
  ASSERT_TRUE(holds_eventually([&] { return pair.unread_from_client(k) > unread[k]; }));
  pair.resume_reading(1 - k);
  pair.abort_leg(k);
  ASSERT_TRUE(holds_eventually([&] { return pair.client_leg_ended(k); }));
  EXPECT_FALSE(pair.node->connected(id)) << "the CONNECT reached the node";
  EXPECT_TRUE(is_stream_cut(pair.client, id));
  EXPECT_TRUE(opened->token.is_cancelled()) << "the stream is still open here";
  auto sent = rt::block_on(send_frame(pair.client, Bytes::copy_from(std::string_view("x")), id, quvo::FrameType::Data));
  EXPECT_FALSE(sent) << "data sent after a CONNECT that never arrived";
}

// The node read a stream's CONNECT on a leg whose connection is then reset,
// with the stream's first data written into it and lost. The client's reset
// of the stream cannot come (its other leg passes nothing), and may come
// after the CONNECT where it does: the node cuts the stream by itself.
TEST_F(ServedStreamLegDeath, TheNodeCutsAStreamWhoseConnectItReadOnAResetLeg) {
  const size_t k = leg;
  for (size_t i = 0; i < 2; ++i) pair.stop_reading(i);
  const size_t before = pair.unread_from_client(k);
  auto sent = rt::block_on(send_frame(pair.client, legpair::pattern_bytes(id, 0, 4096), id, quvo::FrameType::Data));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(holds_eventually([&] { return pair.unread_from_client(k) > before; }));
  pair.abort_leg(k);
  ASSERT_TRUE(holds_eventually([&] { return pair.server_leg_ended(k); }));
  ASSERT_TRUE(node_ended(pair, id)) << "the node still serves the stream: " << pair.node->phase(id);
  EXPECT_TRUE(pair.node->result(id)->cut);
  EXPECT_EQ(pair.node->result(id)->bytes, 0u);
  pair.resume_reading(1 - k);
}

// A stream is cut here after the leg that carried its CONNECT left cleanly;
// its reset goes on the one leg left, whose connection is reset before the
// node read it. Nothing of the stream was on that connection at the node,
// which would serve it for ever: the reset goes again once a leg is back.
TEST_F(ServedStreamLegDeath, AResetLostWithAResetLegGoesAgain) {
  const size_t a = leg;
  const size_t b = 1 - a;
  pair.remove_leg(a);
  ASSERT_TRUE(holds_eventually([&] { return pair.client_leg_ended(a) && pair.server_leg_ended(a); }));
  pair.stop_reading(b);
  const size_t before = pair.unread_from_client(b);
  rt::block_on([](Muxer m, uint32_t id) -> asio::awaitable<void> {
    cut_unordered_stream(m, id);
    co_return;
  }(pair.client, id));
  // The reset has left the writer of the last leg: the relay holds it unread.
  ASSERT_TRUE(holds_eventually([&] { return pair.unread_from_client(b) > before; }));
  pair.abort_leg(b);
  ASSERT_TRUE(holds_eventually([&] { return pair.client_leg_ended(b) && pair.server_leg_ended(b); }));
  EXPECT_FALSE(pair.node->result(id)) << "the stream ended at the node with no reset";
  pair.add_leg();
  ASSERT_TRUE(node_ended(pair, id)) << "the node still serves the stream: " << pair.node->phase(id);
  EXPECT_TRUE(pair.node->result(id)->cut);
}

// The client gives up on a leg whose node-to-client direction is dead while
// the node has not read what the client wrote on it yet: the client cuts
// the stream whose CONNECT and data are there and sends its reset on the
// other leg. The node reads the reset first, then, the leg's other
// direction back, the CONNECT and the leg's clean end. It does not open a
// stream that its opener has reset.
TEST(LegDeath, AConnectThatComesAfterItsStreamsResetOpensNothing) {
  (void)legpair::captured_log();
  LegPairOptions o = quiet_legs(2);
  o.client_timings.drain_grace = 200ms;
  LegPair pair(o);
  for (size_t i = 0; i < 2; ++i) pair.stop_reading(i);
  auto opened = rt::block_on(legpair::open_client_stream(pair.client, "echo", 1 << 20));
  ASSERT_TRUE(opened);
  const uint32_t id = opened->id;
  const size_t k = stream_leg(pair, id);
  ASSERT_LT(k, 2u);
  const size_t before = pair.unread_from_client(k);
  ASSERT_TRUE(rt::block_on(send_frame(pair.client, legpair::pattern_bytes(id, 0, 4096), id, quvo::FrameType::Data)));
  ASSERT_TRUE(holds_eventually([&] { return pair.unread_from_client(k) > before; }));
  // Counted from here: the process's log also holds earlier tests' streams
  // of the same id.
  const std::string reset_read =
      fmt::format("Peer reset stream: it was cut, not finished\",\"session\":\"legpair-server\",\"stream_id\":{}}}", id);
  const size_t resets_before = legpair::count_log_lines(reset_read);
  pair.resume_reading(1 - k);
  pair.mute(k);
  pair.remove_leg(k);
  ASSERT_TRUE(holds_eventually([&] { return pair.client_leg_ended(k); }));
  ASSERT_TRUE(is_stream_cut(pair.client, id));
  ASSERT_TRUE(holds_eventually([&] { return legpair::count_log_lines(reset_read) > resets_before; }));
  pair.unmute(k);
  pair.resume_reading(k);
  ASSERT_TRUE(holds_eventually([&] { return pair.server_leg_ended(k); }));
  EXPECT_FALSE(pair.node->connected(id)) << "the node opened the stream: " << pair.node->phase(id);
  EXPECT_FALSE(pair.server.streams->contains(id));
}

struct Upload {
  uint32_t stream_id = 0;
  uint64_t sent = 0;
  bool failed = false;
};

// Uploads `bytes` of the stream's pattern to a "sink" stream, then closes.
asio::awaitable<Upload> upload_stream(Muxer m, uint64_t bytes, uint64_t window) {
  Upload up;
  auto opened = co_await legpair::open_client_stream(m, "sink", window);
  if (!opened) {
    up.failed = true;
    co_return up;
  }
  up.stream_id = opened->id;
  for (uint64_t off = 0; off < bytes; off += 65536) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(65536, bytes - off));
    Bytes chunk = legpair::pattern_bytes(up.stream_id, off, n);
    if (!co_await send_frame(m, std::move(chunk), up.stream_id, quvo::FrameType::Data)) {
      up.failed = true;
      co_return up;
    }
    up.sent += n;
  }
  Bytes none;
  if (!co_await send_frame(m, std::move(none), up.stream_id, quvo::FrameType::Close)) up.failed = true;
  co_return up;
}

uint64_t sent_bytes(const LegPair& pair) {
  uint64_t total = 0;
  pair.client.legs->for_each([&](uint32_t, const LegEntry& e) { total += e.stats->tx_bytes.load(); });
  return total;
}

// (c) The far side of one leg stops reading mid-transfer. That leg alone has
// a short write deadline: its writer gives up, the leg dies and its unsent
// frames move to the other legs. Once the far side reads again, what the
// kernel already held arrives ahead of the moved frames: nothing is lost.
TEST(LegDeath, StuckWriteKillsTheLegAndItsFramesMove) {
  (void)legpair::captured_log();
  const uint64_t stalls_before = error_counters().tunnel_write_stalls.load();
  const uint64_t requeued_before = error_counters().leg_death_requeued.load();
  const uint64_t lost_before = error_counters().leg_death_lost.load();
  const size_t stuck_lines = legpair::count_log_lines("Physical leg STUCK on write. Killing leg.");
  LegTimings stuck{};
  stuck.write_deadline_min = 300ms;
  stuck.write_deadline_max = 300ms;
  LegPair pair(LegPairOptions{.legs = 3, .relay_buffer = 65536, .client_leg_timings = {{1, stuck}}});
  const uint64_t each = 4 << 20;
  std::vector<rt::JoinHandle<Upload>> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(rt::spawn(upload_stream(pair.client, each, 1 << 20)));
  ASSERT_TRUE(holds_eventually([&] { return sent_bytes(pair) >= (4u << 20); }));
  pair.stop_reading(1);
  ASSERT_TRUE(holds_eventually([&] { return error_counters().tunnel_write_stalls.load() > stalls_before; }, 30s));
  pair.resume_reading(1);
  ASSERT_TRUE(holds_eventually([&] { return pair.client_leg_ended(1); }, 30s));
  auto outcome = pair.client_outcome(1);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<TunnelError>(*outcome));
  EXPECT_EQ(std::get<TunnelError>(*outcome).display(), write_stuck().display());
  EXPECT_EQ(error_counters().tunnel_write_stalls.load(), stalls_before + 1);
  EXPECT_EQ(legpair::count_log_lines("Physical leg STUCK on write. Killing leg."), stuck_lines + 1);
  EXPECT_GT(error_counters().leg_death_requeued.load(), requeued_before);
  for (auto& h : handles) {
    auto up = rt::block_on([](const rt::JoinHandle<Upload>& h) -> asio::awaitable<std::optional<Upload>> {
      auto r = co_await rt::timeout(60s, h.join());
      if (!r || !*r) co_return std::nullopt;
      co_return **r;
    }(h));
    ASSERT_TRUE(up);
    EXPECT_FALSE(up->failed) << up->stream_id;
    EXPECT_EQ(up->sent, each) << up->stream_id;
    ASSERT_TRUE(holds_eventually([&] {
      auto r = pair.node->result(up->stream_id);
      return r && r->finished;
    }, 30s)) << up->stream_id;
    auto r = pair.node->result(up->stream_id);
    EXPECT_EQ(r->bytes, each) << up->stream_id;
    EXPECT_EQ(r->digest, legpair::pattern_digest(up->stream_id, each)) << up->stream_id;
  }
  EXPECT_EQ(error_counters().leg_death_lost.load(), lost_before);
}

// (d) The last leg goes: every frame it held is lost, its streams close, and
// the warning says nothing was recovered.
TEST(LegDeath, LastLegRemovedLosesEverythingAndClosesStreams) {
  (void)legpair::captured_log();
  const uint64_t lost_before = error_counters().leg_death_lost.load();
  LegPair pair(LegPairOptions{.legs = 1, .relayed = false});
  auto handles = start_echoes(pair, 8, 8 << 20);
  ASSERT_TRUE(holds_eventually([&] { return moved_bytes(pair, 2 << 20); }));
  pair.remove_leg(0);
  for (auto& h : handles) {
    auto r = join_within(h, 20s);
    ASSERT_TRUE(r);
    EXPECT_LT(r->received, uint64_t{8} << 20);
  }
  EXPECT_GT(error_counters().leg_death_lost.load(), lost_before);
  const std::string warn =
      legpair::last_log_line("Leg death: some in-flight data could not be requeued — no live legs left in session");
  ASSERT_FALSE(warn.empty());
  EXPECT_NE(warn.find("\"recovered\":0"), std::string::npos) << warn;
}

// A connection of one serving side whose far end is a plain socket the test
// holds: nothing is decoded there, only its bytes and its end are seen.
struct OneSidedLeg {
  LegServeState serve;
  LegSender control;  // a copy, so the test can tell the entry apart
  TcpSocket far{rt::io_context()};
};

OneSidedLeg register_one_sided(Muxer m, uint32_t leg_id, LegTimings timings) {
  asio::ip::tcp::acceptor acc(rt::io_context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TcpSocket near(rt::io_context());
  OneSidedLeg leg;
  near.connect(acc.local_endpoint());
  acc.accept(leg.far);
  auto hs = responder::run_loopback_handshake(responder::LoopbackClient{});
  EXPECT_TRUE(hs);
  auto halves = split_leg_socket(std::move(near));
  EXPECT_TRUE(halves);
  auto [ctl_tx, ctl_rx] = leg_channel(16);
  auto [data_tx, data_rx] = leg_channel(16);
  leg.control = ctl_tx;
  leg.serve.registered = register_tcp_leg(m, leg_id, std::move(ctl_tx), std::move(data_tx));
  leg.serve.rx.emplace(std::move(hs->server_codecs->rx));
  leg.serve.tx.emplace(std::move(hs->server_codecs->tx));
  leg.serve.read_half.emplace(std::move(halves->read_half));
  leg.serve.write_half.emplace(std::move(halves->write_half));
  leg.serve.ctx = share_dispatch_context(dispatch_context_new(m, nullptr));
  leg.serve.muxer = m;
  leg.serve.control_rx = std::move(ctl_rx);
  leg.serve.data_rx = std::move(data_rx);
  leg.serve.leg_id = leg_id;
  leg.serve.timings = timings;
  return leg;
}

rt::JoinHandle<ServeOutcome> spawn_serve(LegServeState& st) {
  return rt::spawn([](LegServeState& st) -> asio::awaitable<ServeOutcome> {
    auto serving = serve_phase(st);
    co_return co_await std::move(serving);
  }(st));
}

// A peer's leg reconnects while its old connection is still being served:
// the new registration takes the id, and the old connection ending later
// (here after its drain grace) must not take the new leg with it.
TEST(LegDeath, OldConnectionEndingLeavesTheLegRegisteredAgainUnderItsId) {
  Muxer m = create_muxer("reregistered-leg");
  LegTimings t;
  t.heartbeat_unit = 60s;
  t.drain_grace = 100ms;
  OneSidedLeg old_leg = register_one_sided(m, 0, t);
  auto old_serving = spawn_serve(old_leg.serve);
  old_leg.control = LegSender();  // only the Muxer's entry feeds the old queue now
  OneSidedLeg new_leg = register_one_sided(m, 0, t);
  auto new_serving = spawn_serve(new_leg.serve);

  // Replaced in the Muxer, the old connection's writer ends, and so does its serve.
  auto old_end = rt::block_on([](const rt::JoinHandle<ServeOutcome>& h) -> asio::awaitable<bool> {
    auto joined = h.join();
    auto r = co_await rt::timeout(10s, std::move(joined));
    co_return r.has_value();
  }(old_serving));
  EXPECT_TRUE(old_end);
  auto entry = lookup_leg(*m.legs, 0);
  EXPECT_TRUE(entry) << "the old connection removed the leg registered after it";
  if (entry) {
    EXPECT_TRUE(entry->control.same_channel(new_leg.control));
  }
  entry.reset();
  EXPECT_EQ(load_leg_snapshot(*m.active_legs)->size(), 1u);

  // And the new connection carries frames.
  auto sent = rt::block_on(send_frame(m, Bytes::copy_from(std::string_view("PING")), 0, quvo::FrameType::Heartbeat));
  EXPECT_TRUE(sent);
  std::array<uint8_t, 64> buf{};
  new_leg.far.non_blocking(false);
  ::timeval tv{5, 0};
  ::setsockopt(new_leg.far.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_GT(::recv(new_leg.far.native_handle(), buf.data(), buf.size(), 0), 0);

  new_leg.control = LegSender();
  std::error_code ec;
  new_leg.far.close(ec);
  old_leg.far.close(ec);
  mark_session_over(m);
  auto new_end = rt::block_on([](const rt::JoinHandle<ServeOutcome>& h) -> asio::awaitable<bool> {
    auto joined = h.join();
    auto r = co_await rt::timeout(10s, std::move(joined));
    co_return r.has_value();
  }(new_serving));
  EXPECT_TRUE(new_end);
}

}  // namespace
}  // namespace qv::net
