// A leg's connection killed under traffic, the way the kernel does it: the
// client's socket destroyed (`ss -K`) or a TCP reset on the wire. Whatever
// the kernels' buffers held is gone, so every stream either arrives whole
// both ways or is cut at both ends; never cut short and finished as if
// complete. Two exceptions, in the plain form only, where one end finished
// whole before the loss could show there: a node with every byte of the
// upload in cannot learn that the tail of its echo was in the dead leg (cut
// at the client alone), and a client with the whole echo in cannot learn
// that its Close was (cut at the node alone, every byte in). With stream
// positions agreed nothing is cut: every stream arrives whole both ways.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/connection/session_caps.h"
#include "testing/lab/netns.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using legpair::LegPair;
using legpair::LegPairOptions;

constexpr size_t kStreams = 12;
constexpr uint64_t kEach = 4 << 20;
constexpr int kRounds = 10;

std::optional<legpair::EchoResult> join_within(const rt::JoinHandle<legpair::EchoResult>& h,
                                               std::chrono::milliseconds limit) {
  return rt::block_on([](const rt::JoinHandle<legpair::EchoResult>& h,
                         std::chrono::milliseconds limit) -> asio::awaitable<std::optional<legpair::EchoResult>> {
    auto j = h.join();
    auto r = co_await rt::timeout(limit, std::move(j));
    if (!r || !*r) co_return std::nullopt;
    co_return **r;
  }(h, limit));
}

// Whether stream positions are agreed.
class LegResetLab : public ::testing::TestWithParam<bool> {};

TEST_P(LegResetLab, EveryStreamIsWholeOrCutAtBothEndsAndWithPositionsWhole) {
  if (std::string why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const bool positions = GetParam();
  (void)legpair::captured_log();
  int whole = 0;
  int cut = 0;
  int cut_after_node_end = 0;
  int cut_after_client_end = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool destroy = round % 2 == 0;
    SCOPED_TRACE(fmt::format("round {} ({})", round, destroy ? "ss -K" : "TCP reset"));
    LegPair pair(LegPairOptions{.legs = 3, .relay_buffer = 256 << 10,
                                .session_caps = positions ? kCapStreamPositions : 0u});
    std::vector<rt::JoinHandle<legpair::EchoResult>> handles;
    for (size_t i = 0; i < kStreams; ++i) {
      handles.push_back(rt::spawn(legpair::run_echo_stream(pair.client, kEach, 1 << 20)));
    }
    ASSERT_TRUE(testing::eventually([&] {
      uint64_t rx = 0;
      pair.client.legs->for_each([&](uint32_t, const LegEntry& e) { rx += e.stats->rx_bytes.load(); });
      return rx >= 8u << 20;
    }, 30s));
    if (destroy) {
      ASSERT_TRUE(pair.destroy_client_socket(1));
    } else {
      pair.abort_leg(1);
    }
    for (auto& h : handles) {
      auto r = join_within(h, 60s);
      if (!r) { ADD_FAILURE() << "a stream stalled"; continue; }
      ASSERT_TRUE(testing::eventually([&] {
        auto s = pair.node->result(r->stream_id);
        return s && s->finished;
      }, 30s)) << r->stream_id;
      const auto s = *pair.node->result(r->stream_id);
      if (r->cut && !s.cut && !positions && s.bytes == kEach && s.digest == r->sent_digest) {
        // The node's end finished whole before the loss could show there.
        EXPECT_LT(r->received, kEach) << "stream " << r->stream_id << " cut at the client with every byte in";
        ++cut_after_node_end;
        continue;
      }
      if (s.cut && !r->cut && !positions && s.bytes == kEach && s.digest == r->sent_digest &&
          r->received == kEach && r->received_digest == r->sent_digest) {
        // The client's end finished whole; only its Close was in the dead leg.
        ++cut_after_client_end;
        continue;
      }
      if (r->cut || s.cut) {
        // Cut here and there: both applications see the stream fail.
        EXPECT_TRUE(r->cut && s.cut) << "stream " << r->stream_id << " cut at one end only (client " << r->cut
                                     << ", node " << s.cut << "; client sent " << r->sent << " and received "
                                     << r->received << ", node received " << s.bytes << ")";
        ++cut;
        continue;
      }
      EXPECT_EQ(r->received, kEach) << "stream " << r->stream_id << " ended short without a reset";
      EXPECT_EQ(r->received_digest, r->sent_digest) << "down " << r->stream_id;
      EXPECT_EQ(s.bytes, kEach) << "up " << r->stream_id << " ended short without a reset";
      EXPECT_EQ(s.digest, r->sent_digest) << "up " << r->stream_id;
      ++whole;
    }
  }
  std::cout << fmt::format(
      "{}: {} rounds, {} streams: {} whole both ways, {} cut at both ends, {} cut at the client after the node's "
      "end finished whole, {} cut at the node after the client's end finished whole\n",
      positions ? "positions" : "plain", kRounds, kRounds * kStreams, whole, cut, cut_after_node_end,
      cut_after_client_end);
  EXPECT_EQ(whole + cut + cut_after_node_end + cut_after_client_end, kRounds * static_cast<int>(kStreams))
      << "every stream ends whole or cut";
  if (positions) {
    EXPECT_EQ(cut, 0) << "a leg's death cuts no positioned stream";
  }
}

INSTANTIATE_TEST_SUITE_P(Positions, LegResetLab, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Plain, LegResetLab, ::testing::Values(false));

}  // namespace
}  // namespace qv::net
