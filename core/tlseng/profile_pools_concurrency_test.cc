#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tlseng/builtin_profiles.h"
#include "core/tlseng/profile_pools.h"

namespace qv::tls {
namespace {

// Legs read the pools while a session start replaces them: every reader sees
// a whole template (old or new), never a torn pool.
TEST(ProfilePoolsConcurrency, ReadersDuringReplacement) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      const std::array<uint8_t, 16> token{static_cast<uint8_t>(r)};
      while (!stop.load(std::memory_order_relaxed)) {
        auto t = select_tls_profile("session-" + std::to_string(r));
        ASSERT_NE(t, nullptr);
        ASSERT_FALSE(t->extension_order.empty());
        if (auto q = select_quic_profile(token)) {
          ASSERT_EQ(q->initial_packets.size(), 2u);
        }
        if (auto s = current_traffic_shape()) {
          ASSERT_FALSE(s->up.empty() && s->down.empty());
        }
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const std::optional<std::string_view> texts[] = {kChrome148Profile, std::nullopt, kFirefox79CaptureProfile,
                                                   R"({"name":"shaped","record_layer_version":771,"cipher_suites":[4865],
                                                       "groups":[29],"signatures":[1027],"versions":[772],
                                                       "extension_order":["key_share","supported_groups","supported_versions"],
                                                       "shape":{"up":[100,200,300,400,500,600,700,800]}})"};
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(load_profile_pools(texts[i % 4]));
  while (reads.load() < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace qv::tls
