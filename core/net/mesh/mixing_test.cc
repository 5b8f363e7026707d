#include "core/net/mesh/mixing.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "base/metrics.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/mesh/test_state.h"
#include "testing/legpair/legpair.h"
#include "testing/mesh_fabric/mesh_test_kit.h"

namespace qv::mesh {
namespace {

using namespace std::chrono_literals;
using testing::make_state;
using testing::TestClock;

MixPacket packet(std::string flow, std::string body, MixTarget target, rt::CancellationToken token = {}) {
  return MixPacket{std::move(flow), Bytes::copy_from(body), std::move(target), false, std::move(token)};
}

std::string text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(MixReleaseOrder, RoundsTakeOnePacketPerFlowInAFreshOrder) {
  auto [tx, rx] = rt::channel<Bytes>(1);
  std::set<std::string> first_rounds;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    std::vector<MixPacket> batch;
    // Arrival interleaved: a1 b1 c1 a2 c2 a3.
    for (const char* n : {"a1", "b1", "c1", "a2", "c2", "a3"}) batch.push_back(packet(std::string(1, n[0]), n, tx));
    rt::CancellationToken dead;
    dead.cancel();
    batch.push_back(packet("d", "d1", tx, dead));
    SeededRandom rng(seed);
    auto out = mix_release_order(std::move(batch), rng);
    ASSERT_EQ(out.size(), 6u);
    std::vector<std::string> seq;
    for (auto& p : out) seq.push_back(text(p.payload));
    auto flows_of = [&](size_t from, size_t n) {
      std::set<char> s;
      for (size_t i = from; i < from + n; ++i) s.insert(seq[i][0]);
      return s;
    };
    EXPECT_EQ(flows_of(0, 3), (std::set<char>{'a', 'b', 'c'}));
    EXPECT_EQ(flows_of(3, 2), (std::set<char>{'a', 'c'}));
    EXPECT_EQ(seq[5], "a3");
    std::map<char, int> last;
    for (const auto& s : seq) {
      EXPECT_EQ(s[1] - '0', last[s[0]] + 1) << s;
      last[s[0]] = s[1] - '0';
    }
    first_rounds.insert(seq[0] + seq[1] + seq[2]);
  }
  EXPECT_GT(first_rounds.size(), 3u);
}

class Mixer : public ::testing::Test {
 protected:
  void TearDown() override { state.reset(); }
  std::unique_ptr<MeshNodeState> with_window(rt::Millis window, rt::Millis cover_min = 900ms,
                                             rt::Millis cover_max = 2400ms, rt::Millis delivery_limit = 30s) {
    MeshNodeConfig c;
    c.own_mesh_name = "mixer";
    c.rng = std::make_shared<SeededRandom>(42);
    c.timings.mix_window = window;
    c.timings.cover_min = cover_min;
    c.timings.cover_max = cover_max;
    c.timings.flow_delivery_limit = delivery_limit;
    return std::make_unique<MeshNodeState>(std::move(c));
  }
  std::unique_ptr<MeshNodeState> state;
};

asio::awaitable<std::vector<std::string>> take(rt::Receiver<Bytes>& rx, size_t n, rt::Millis limit) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto r = co_await rt::timeout(limit, rx.recv());
    if (!r || !*r) break;
    out.push_back(text(**r));
  }
  co_return out;
}

TEST_F(Mixer, AFlowKeepsItsOrderAcrossBatches) {
  state = with_window(5ms);
  auto [tx, rx] = rt::channel<Bytes>(1);  // the first batch's sender stalls on it
  std::vector<std::string> want;
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = 0; i < 4; ++i) {
      std::string body = std::to_string(batch) + "." + std::to_string(i);
      want.push_back(body);
      ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("flow", body, tx))));
    }
    std::this_thread::sleep_for(30ms);  // past the window: a new batch
  }
  auto got = rt::block_on(take(rx, want.size(), 10s));
  EXPECT_EQ(got, want);
  EXPECT_GE(state->mixer->core->batches.load(), 2u);
}

TEST_F(Mixer, The512thPacketEndsTheCollection) {
  state = with_window(60s);
  auto [tx, rx] = rt::channel<Bytes>(1024);
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("f" + std::to_string(i % 7), "x", tx))));
  EXPECT_EQ(rt::block_on(take(rx, 512, 20s)).size(), 512u);
  // One more waits for its window.
  ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("late", "y", tx))));
  EXPECT_TRUE(rt::block_on(take(rx, 1, 300ms)).empty());
}

// A packet every millisecond: the 20 ms deadline ends every batch, so each
// packet leaves long before the 512-packet cap would end its batch: within
// the next 200 packets submitted (ten windows' worth; a load that slows the
// stream slows the count too). A batch's first packet waits its window.
TEST_F(Mixer, DeadlineEndsTheBatchUnderASteadyStream) {
  constexpr rt::Millis kWindow = 20ms;
  constexpr size_t kPackets = 400;  // well short of 512
  constexpr size_t kWithin = 200;
  state = with_window(kWindow);
  auto [tx, rx] = rt::channel<Bytes>(1024);
  using Time = std::chrono::steady_clock::time_point;
  std::vector<Time> in(kPackets);
  std::vector<std::optional<Time>> out(kPackets);
  std::vector<size_t> submitted_when_out(kPackets, 0);
  size_t submitted = 0;
  size_t left = 0;
  auto drain = [&] {
    while (auto b = rx.try_recv()) {
      const size_t i = std::stoul(text(*b));
      ASSERT_LT(i, kPackets);
      ASSERT_FALSE(out[i].has_value()) << i << " left twice";
      out[i] = std::chrono::steady_clock::now();
      submitted_when_out[i] = submitted;
      ++left;
    }
  };
  for (; submitted < kPackets;) {
    in[submitted] = std::chrono::steady_clock::now();
    ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("steady", std::to_string(submitted), tx))));
    ++submitted;
    drain();
    std::this_thread::sleep_for(1ms);
  }
  const auto all_out_by = std::chrono::steady_clock::now() + 10s;
  while (left < kPackets && std::chrono::steady_clock::now() < all_out_by) {
    drain();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(left, kPackets) << "packets that left the mixer";
  for (size_t i = 0; i + kWithin < kPackets; ++i) {
    EXPECT_LE(submitted_when_out[i], i + 1 + kWithin)
        << "packet " << i << " left only once " << submitted_when_out[i] << " were submitted, after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*out[i] - in[i]).count() << " ms";
  }
  EXPECT_GE(*out[0] - in[0], kWindow) << "the first packet left before its batch's window ran out";
}

// Every runtime worker held until release(): nothing on the runtime runs
// meanwhile, as on a runtime that a heavy load keeps busy.
class StalledRuntime {
 public:
  StalledRuntime() {
    for (unsigned i = 0; i < rt::worker_count(); ++i) {
      asio::post(rt::executor(), [this] {
        held_.fetch_add(1);
        while (!released_.load()) std::this_thread::sleep_for(1ms);
        held_.fetch_sub(1);
      });
    }
    while (held_.load() < rt::worker_count()) std::this_thread::sleep_for(1ms);
  }
  ~StalledRuntime() { release(); }
  void release() {
    released_.store(true);
    while (held_.load() > 0) std::this_thread::sleep_for(1ms);
  }

 private:
  std::atomic<unsigned> held_{0};
  std::atomic<bool> released_{false};
};

// The size of each batch the mixer lets go, from its metrics, while a test
// holds it. The recorder itself lives on: a call under way as the test ends
// still finds it.
class BatchSizes final : public metrics::Recorder {
 public:
  static BatchSizes& instance() {
    static BatchSizes r;
    return r;
  }
  std::vector<size_t> taken() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sizes_.clear();
  }
  void counter(std::string_view, uint64_t, metrics::Labels) noexcept override {}
  void counter_absolute(std::string_view, uint64_t, metrics::Labels) noexcept override {}
  void gauge(std::string_view, double, metrics::Labels) noexcept override {}
  void gauge_add(std::string_view, double, metrics::Labels) noexcept override {}
  void histogram(std::string_view name, double value, metrics::Labels) noexcept override {
    if (name != "quillvane_mix_batch_packets") return;
    std::lock_guard lock(mu_);
    sizes_.push_back(static_cast<size_t>(value));
  }

 private:
  mutable std::mutex mu_;
  std::vector<size_t> sizes_;
};

struct RecordingBatchSizes {
  RecordingBatchSizes() : sizes(BatchSizes::instance()) {
    sizes.clear();
    metrics::install_recorder(&sizes);
  }
  ~RecordingBatchSizes() { metrics::install_recorder(nullptr); }
  BatchSizes& sizes;
};

// A batch's deadline that passed while the runtime was busy ends the batch
// even though the queue is full by then: what arrived after the deadline
// starts the next batch instead of joining (and stretching) this one.
TEST_F(Mixer, APassedDeadlineEndsTheBatchThoughPacketsAreWaiting) {
  RecordingBatchSizes batches;
  state = with_window(200ms);
  auto [tx, rx] = rt::channel<Bytes>(1024);
  ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("steady", "0", tx))));
  // The mixer has taken the first packet: its batch's deadline runs.
  const auto taken_by = std::chrono::steady_clock::now() + 10s;
  while (state->mixer->input.len() > 0 && std::chrono::steady_clock::now() < taken_by) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(state->mixer->input.len(), 0u);
  constexpr int kLate = 50;
  {
    StalledRuntime stall;
    std::this_thread::sleep_for(300ms);  // past the deadline
    for (int i = 1; i <= kLate; ++i) ASSERT_TRUE(state->mixer->input.try_send(packet("steady", std::to_string(i), tx)));
  }
  auto got = rt::block_on(take(rx, kLate + 1, 10s));
  ASSERT_EQ(got.size(), size_t{kLate + 1});
  EXPECT_EQ(got.front(), "0");
  // The first packet alone, then the late ones: in one batch on an idle
  // machine, in more where the mixer itself waits past the next window.
  const auto sizes = batches.sizes.taken();
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes.front(), 1u) << "the first batch took packets that came after its deadline";
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), size_t{kLate + 1});
}

TEST_F(Mixer, CancelledPacketsAreNeverSentAndClosedTargetsCountAsDrops) {
  state = with_window(10ms);
  auto [tx, rx] = rt::channel<Bytes>(16);
  rt::CancellationToken gone;
  gone.cancel();
  auto [dead_tx, dead_rx] = rt::channel<Bytes>(16);
  ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("cancelled", "never", tx, gone))));
  ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("live", "yes", tx))));
  dead_rx.close();
  ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("closed", "lost", dead_tx))));
  EXPECT_EQ(rt::block_on(take(rx, 1, 10s)), (std::vector<std::string>{"yes"}));
  EXPECT_TRUE(rt::block_on(take(rx, 1, 100ms)).empty());
  for (int i = 0; i < 200 && mix_packet_drops(*state) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mix_packet_drops(*state), 1u);
}

// A target that takes nothing holds every hand-over permit it can get; its
// sender gives up after the delivery limit, the flow is ended (its token,
// for a delivery queue) and the other flows go on.
TEST_F(Mixer, AStuckTargetIsGivenUpAndOtherFlowsGoOn) {
  state = with_window(5ms, 900ms, 2400ms, 300ms);
  auto [stuck_tx, stuck_rx] = rt::channel<Bytes>(1);  // never read
  rt::CancellationToken stuck_token;
  for (size_t i = 0; i < kMixPermits + 64; ++i) {
    ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("stuck", "s", stuck_tx, stuck_token))));
  }
  auto [live_tx, live_rx] = rt::channel<Bytes>(16);
  ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("live", "through", live_tx))));
  EXPECT_EQ(rt::block_on(take(live_rx, 1, 20s)), (std::vector<std::string>{"through"}));
  // On a busy machine the live packet may pass before the stuck flow's limit
  // has run out; the flow must be given up all the same.
  const auto given_up_by = std::chrono::steady_clock::now() + 20s;
  while (!stuck_token.is_cancelled() && std::chrono::steady_clock::now() < given_up_by)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(stuck_token.is_cancelled());
  EXPECT_GE(mix_packet_drops(*state), 1u);
  // Nothing of the given-up flow arrives after the payload that was lost.
  EXPECT_EQ(rt::block_on(take(stuck_rx, 2, 200ms)), (std::vector<std::string>{"s"}));
}

// A flow's quota holds its own submitter once the flow has that many
// packets in the mixer; other flows are not held, and the quota comes back
// as the flow's packets are handled (here, dropped with the given-up flow).
TEST_F(Mixer, AFlowQuotaHoldsOnlyItsOwnSubmitter) {
  state = with_window(5ms, 900ms, 2400ms, 500ms);
  auto [stuck_tx, stuck_rx] = rt::channel<Bytes>(1);  // full, never read
  ASSERT_TRUE(stuck_tx.try_send(Bytes::copy_from(std::string_view("full"))));
  rt::Semaphore quota(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("stuck", "s", stuck_tx), &quota)));
  }
  EXPECT_FALSE(rt::block_on(rt::timeout(200ms, submit_to_mixer(*state, packet("stuck", "s", stuck_tx), &quota))));
  auto [live_tx, live_rx] = rt::channel<Bytes>(16);
  rt::Semaphore live_quota(4);
  ASSERT_TRUE(rt::block_on(submit_to_mixer(*state, packet("live", "through", live_tx), &live_quota)));
  EXPECT_EQ(rt::block_on(take(live_rx, 1, 10s)), (std::vector<std::string>{"through"}));
  auto later = rt::block_on(rt::timeout(20s, submit_to_mixer(*state, packet("stuck", "s", stuck_tx), &quota)));
  ASSERT_TRUE(later);
  EXPECT_TRUE(*later);
}

// Records the Cover frames that reach the far end of a legpair.
class CoverRecorder : public meshfab::QuietNode {
 public:
  struct Seen {
    std::chrono::steady_clock::time_point at;
    uint32_t stream_id;
    size_t len;
  };
  void observe_frame(const quvo::Frame& f) override {
    if (f.frame_type != quvo::FrameType::Cover) return;
    std::lock_guard lk(mu);
    seen.push_back({std::chrono::steady_clock::now(), f.stream_id, f.payload.size()});
  }
  std::vector<Seen> snapshot() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<Seen> seen;
};

TEST_F(Mixer, CoverFramesWhileRegisteredAndNoneAfter) {
  state = with_window(20ms, 15ms, 40ms);
  auto recorder = std::make_shared<CoverRecorder>();
  auto pair = std::make_unique<legpair::LegPair>(
      legpair::LegPairOptions{.legs = 1, .relayed = false, .credit_window = 0, .server_node = recorder});
  const auto start = std::chrono::steady_clock::now();
  {
    auto first = rt::block_on(register_mix_flow(*state, pair->client));
    auto second = rt::block_on(register_mix_flow(*state, pair->client));
    EXPECT_EQ(first.registration(), second.registration());
    EXPECT_EQ(rt::block_on(mix_registration_count(*state)), 1u);
    for (int i = 0; i < 500 && recorder->snapshot().size() < 6; ++i) std::this_thread::sleep_for(10ms);
    second.release();
    EXPECT_FALSE(first.registration()->token.is_cancelled());
  }
  for (int i = 0; i < 500 && rt::block_on(mix_registration_count(*state)) != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rt::block_on(mix_registration_count(*state)), 0u);
  const auto lived = std::chrono::steady_clock::now() - start;
  const auto seen = recorder->snapshot();
  // Every gap is a drawn delay of at least 15 ms: a load can only stretch them.
  EXPECT_LE(seen.size(), static_cast<size_t>(lived / 15ms) + 1);
  ASSERT_GE(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].stream_id, 0u);
    EXPECT_GE(seen[i].len, kCoverMinLen);
    EXPECT_LE(seen[i].len, kCoverMaxLen);
  }
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(recorder->snapshot().size(), seen.size());
  // A new registration after the last release starts afresh.
  auto again = rt::block_on(register_mix_flow(*state, pair->client));
  EXPECT_FALSE(again.registration()->token.is_cancelled());
  again.release();
  pair.reset();
}

}  // namespace
}  // namespace qv::mesh
