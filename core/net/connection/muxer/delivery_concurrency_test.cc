/*
 * Checks that concurrent delivery neither loses, mixes nor reorders a stream's chunks. Producer
 * tasks push numbered chunks into every stream while one consumer per stream compares each chunk
 * with the stream and sequence number it expects. The mismatches are summed into one result that
 * must be zero. Afterwards the streams' delivered-byte counters are polled until they reach the
 * full amount.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/rt/test_util.h"
#include "base/rt/rt.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"

namespace qv::net {
namespace {

using namespace qv::net::testing;

constexpr uint32_t kStreams = 64;
constexpr uint32_t kProducers = 4;
constexpr uint32_t kChunks = 200;

// Eight bytes in host order, which the consumer copies back into two integers; the byte totals
// below rely on that size.
Bytes chunk(uint32_t stream, uint32_t seq) {
  uint32_t v[2] = {stream, seq};
  return Bytes::copy_from(std::span(reinterpret_cast<const uint8_t*>(v), sizeof v));
}

// Like leg readers: four tasks deliver interleaved chunks for all streams
// (each stream fed by one of them) while consumers with one-slot queues read.
TEST(DeliveryConcurrencyTest, EveryStreamGetsAllItsBytesInOrder) {
  Muxer m = create_muxer("sess", fast_timings());
  std::vector<rt::Receiver<Bytes>> receivers;
  for (uint32_t s = 0; s < kStreams; ++s) {
    // Delivery is not awaited by the producers, so with a single slot most chunks have to wait
    // inside the muxer, where order could be lost.
    auto [tx, rx] = rt::channel<Bytes>(1);
    register_stream(m, 2 * s + 1, std::move(tx));
    receivers.push_back(std::move(rx));
  }

  auto body = [&]() -> asio::awaitable<int> {
    std::vector<rt::JoinHandle<int>> consumers;
    for (uint32_t s = 0; s < kStreams; ++s) {
      // Captures nothing: the lambda object dies with this loop pass, while parameters are kept in
      // the coroutine's frame.
      auto consume = [](rt::Receiver<Bytes>* rx, uint32_t stream) -> asio::awaitable<int> {
        int bad = 0;
        for (uint32_t seq = 0; seq < kChunks; ++seq) {
          auto c = co_await rx->recv();
          // A closed queue or a wrong size ends this consumer with one more error, so the total
          // tells pass from fail, not how many chunks were lost.
          if (!c || c->size() != 8) co_return bad + 1;
          uint32_t v[2];
          std::memcpy(v, c->data(), 8);
          if (v[0] != stream || v[1] != seq) ++bad;
          if (seq % 17 == 0) co_await rt::yield_now();  // a consumer that falls behind now and then
        }
        co_return bad;
      };
      consumers.push_back(rt::spawn(consume(&receivers[s], 2 * s + 1)));
    }
    std::vector<rt::JoinHandle<int>> producers;
    for (uint32_t p = 0; p < kProducers; ++p) {
      auto produce = [](Muxer mux, uint32_t p) -> asio::awaitable<int> {
        for (uint32_t seq = 0; seq < kChunks; ++seq) {
          // Stream s belongs to producer s % 4, so producer 1 feeds 1, 5, 9 up to 61. Two
          // producers on one stream would leave its order undefined.
          for (uint32_t s = p; s < kStreams; s += kProducers) deliver_stream_data(mux, 2 * s + 1, chunk(2 * s + 1, seq));
          if (seq % 8 == 0) co_await rt::yield_now();
        }
        co_return 0;
      };
      producers.push_back(rt::spawn(produce(m, p)));
    }
    for (auto& h : producers) (void)co_await h.join();
    int bad = 0;
    for (auto& h : consumers) {
      auto r = co_await h.join();
      // A consumer that yields no result must not pass for one without errors.
      bad += r ? *r : 1000;
    }
    co_return bad;
  };
  EXPECT_EQ(rt::testing::run(body), 0);
  // A drainer counts a chunk after its send completes, so the consumer can
  // see the last chunk a moment before the counter does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (uint32_t s = 0; s < kStreams; ++s) {
    auto e = m.streams->get(2 * s + 1);
    ASSERT_TRUE(e);
    // Each stream expects 200 x 8 = 1600 bytes. The deadline is shared by all streams, and running
    // out of it leaves the failure to the check below.
    while (e->counters->delivered_bytes.load() < kChunks * 8u && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (uint32_t s = 0; s < kStreams; ++s) {
    auto e = m.streams->get(2 * s + 1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->counters->delivered_bytes.load(), kChunks * 8u);
  }
  close_all_streams(m);
}

}  // namespace
}  // namespace qv::net
