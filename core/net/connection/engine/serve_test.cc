// Two Muxers over real loopback legs, each side on the serve phase.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/legs.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"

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

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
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
      co_return j ? *j : legpair::EchoResult{.send_failed = true};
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
    ASSERT_TRUE(eventually([&] {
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

// (a) A leg taken out of the Muxer mid-transfer: its frames move to the
// other legs and every stream stays byte-exact.
TEST(LegDeath, RemovedLegRequeuesAndNoStreamLosesABit) {
  (void)legpair::captured_log();
  const uint64_t requeued_before = error_counters().leg_death_requeued.load();
  const uint64_t lost_before = error_counters().leg_death_lost.load();
  LegPair pair(LegPairOptions{.legs = 3, .relayed = false});
  const uint64_t each = 4 << 20;
  auto handles = start_echoes(pair, 16, each);
  ASSERT_TRUE(eventually([&] { return moved_bytes(pair, 8 << 20); }));
  pair.remove_leg(1);
  // Every byte arrives in order, both ways: the moved frames wait for the
  // dead leg's last bytes on either side.
  for (auto& h : handles) {
    auto r = join_within(h, 60s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->send_failed) << r->stream_id;
    EXPECT_EQ(r->received, each) << r->stream_id;
    EXPECT_EQ(r->received_digest, r->sent_digest) << "down " << r->stream_id;
    EXPECT_TRUE(eventually([&] {
      auto server_side = pair.node->result(r->stream_id);
      return server_side && server_side->finished && server_side->bytes == each;
    })) << r->stream_id;
    auto server_side = pair.node->result(r->stream_id);
    ASSERT_TRUE(server_side);
    EXPECT_EQ(server_side->digest, r->sent_digest) << "up " << r->stream_id;
  }
  EXPECT_GT(error_counters().leg_death_requeued.load(), requeued_before);
  EXPECT_EQ(error_counters().leg_death_lost.load(), lost_before);
  EXPECT_TRUE(pair.client_leg_ended(1));
  EXPECT_FALSE(lookup_leg(*pair.client.legs, pair.leg_id(1)));
}

// (d) The last leg goes: every frame it held is lost, its streams close, and
// the warning says nothing was recovered.
TEST(LegDeath, LastLegRemovedLosesEverythingAndClosesStreams) {
  (void)legpair::captured_log();
  const uint64_t lost_before = error_counters().leg_death_lost.load();
  LegPair pair(LegPairOptions{.legs = 1, .relayed = false});
  auto handles = start_echoes(pair, 8, 8 << 20);
  ASSERT_TRUE(eventually([&] { return moved_bytes(pair, 2 << 20); }));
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

}  // namespace
}  // namespace qv::net
