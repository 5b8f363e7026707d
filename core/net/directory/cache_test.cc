/*
 * Runs the background catalogue refill against merges and Merkle requests on a single exchange.
 * HeldBuild replaces the build step, so a test can stop a build halfway, change the state and then
 * let it finish. The messages go through handle_directory_exchange in encoded form with a fixed
 * clock, while the refresh task ticks in real time; that is why its results are awaited by
 * polling.
 */
#include "core/net/directory/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "base/rt/runtime.h"
#include "core/net/directory/metrics.h"
#include "core/net/directory/test_util.h"
#include "testing/directory/requester.h"

namespace qv::directory {
namespace {

using namespace qv::directory::testing;
using namespace std::chrono_literals;
using Kind = ExchangeOutcome::Kind;

constexpr uint64_t kNow = 1'700'000'000;

// Polls `cond` until it holds or five seconds pass.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, so a condition met during the final sleep still counts.
  return cond();
}

// A build step the test can hold: each call waits for its own release.
struct HeldBuild {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int released = 0;
  std::vector<uint64_t> generations;

  CatalogBuild step() {
    return [this](const CatalogSnapshot& s) {
      std::unique_lock lk(mu);
      // Calls are numbered from 1 and call n goes on once `released` reaches n: after a single
      // release() the first build finishes and the second still waits.
      const int mine = ++started;
      generations.push_back(s.generation);
      cv.notify_all();
      cv.wait(lk, [&] { return released >= mine; });
      // The real build runs without the mutex, leaving the counters open to the test thread.
      lk.unlock();
      return build_merkle_catalog(s.store, s.own, s.generation, s.now);
    };
  }
  bool wait_started(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    ++released;
    cv.notify_all();
  }
  void release_all() {
    std::lock_guard lk(mu);
    // Far above the number of builds a test starts, so later calls pass without waiting.
    released = 1 << 20;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lk(mu);
    return started;
  }
};

std::shared_ptr<DirectoryExchange> make_node(rt::Millis tick) {
  auto ex = std::make_shared<DirectoryExchange>();
  PublicKey static_key;
  static_key.fill(0x42);
  std::array<uint8_t, 32> secret;
  secret.fill(0x77);
  set_identity(*ex, seed_of(9100), static_key, secret);
  ex->own_endpoints = {{"node.example.org", 443, 0}};
  ex->max_requests = 100000;
  ex->refresh_timings.tick = tick;
  return ex;
}

// Signed last, after expires_at has its final value, so that the signature fits the descriptor as
// sent.
NodeDescriptor peer(uint32_t i, uint64_t expires = kNow + 3600) {
  NodeDescriptor d = draft(i, kNow - 10, "h.n" + std::to_string(i) + ".net");
  d.expires_at = expires;
  sign_descriptor(d, seed_of(i));
  return d;
}

ExchangeOutcome send(DirectoryExchange& to, const GossipMessage& m, uint64_t now = kNow) {
  auto bytes = encode_gossip_message(m);
  return handle_directory_exchange(to, bytes.span(), now);
}

bool slot_filled(DirectoryExchange& ex) {
  std::lock_guard lk(ex.state->mu);
  return ex.state->merkle_cache.has_value();
}

TEST(CacheRefresh, NothingIsBuiltBeforeTheFirstMerkleRequest) {
  HeldBuild held;
  auto ex = make_node(5ms);
  ex->refresh_build = held.step();
  // Changes alone start nothing.
  for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(send(*ex, gossip::Push{{peer(i)}}).counts.inserted, 1u);
  EXPECT_FALSE(ex->refresh_task_started.load());

  // A running task does not build while Merkle answering is off.
  auto h = rt::spawn(directory_cache_refresh_task(ex->state, ex->refresh_timings, ex->refresh_build));
  // Twelve ticks' worth of time, enough for a wrongly started build to show in the count.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(held.count(), 0);
  // Drops the strong reference; the task's next weak lock fails and it returns.
  ex->state.reset();
  EXPECT_TRUE(eventually([&] { return h.is_finished(); }));  // dropping the state ended it
  held.release_all();
}

TEST(CacheRefresh, RefillAfterInsertingMergeThenHit) {
  HeldBuild held;
  auto ex = make_node(10ms);
  ex->refresh_build = held.step();
  // The first Merkle request turns answering on and starts the refresh task; the push after it
  // empties the slot.
  ASSERT_EQ(send(*ex, gossip::MerkleRequest{}).kind, Kind::Reply);
  EXPECT_TRUE(ex->refresh_task_started.load());
  ASSERT_EQ(send(*ex, gossip::Push{{peer(1)}}).counts.inserted, 1u);
  // The refill is held once it starts: until released, the slot the merge
  // emptied stays empty however slowly this thread runs.
  ASSERT_TRUE(held.wait_started(1));
  EXPECT_FALSE(slot_filled(*ex));
  held.release_all();
  ASSERT_TRUE(eventually([&] { return slot_filled(*ex); }));

  const uint64_t hits = directory_metrics().merkle_cache_hits_total.load();
  MerkleCatalog expect;
  {
    std::lock_guard lk(ex->state->mu);
    // Built separately from the same state, to give the request a root and count that the refilled
    // catalogue must match.
    expect = build_merkle_catalog(ex->state->store, ex->state->own_descriptor, ex->state->generation, kNow);
  }
  ExchangeOutcome o = send(*ex, gossip::MerkleRequest{expect.root, expect.count});
  auto m = decode_gossip_message(o.reply.span());
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::get<gossip::MerkleReply>(*m).matches);
  // One more hit shows that the reply came from the refilled slot, not from a build made for the
  // request.
  EXPECT_EQ(directory_metrics().merkle_cache_hits_total.load(), hits + 1);
}

TEST(CacheRefresh, MergeDuringAHeldBuildDiscardsIt) {
  HeldBuild held;
  auto ex = make_node(5ms);
  ex->refresh_build = held.step();
  ASSERT_EQ(send(*ex, gossip::MerkleRequest{}).kind, Kind::Reply);
  ASSERT_EQ(send(*ex, gossip::Push{{peer(1)}}).counts.inserted, 1u);
  ASSERT_TRUE(held.wait_started(1));
  ASSERT_EQ(send(*ex, gossip::Push{{peer(2)}}).counts.inserted, 1u);  // while the build is held
  // Frees the first build only. Its snapshot holds peer 1 but not peer 2, so its generation is
  // behind by the time it tries to store.
  held.release();
  // A second build only starts on an empty slot: the first was thrown away.
  ASSERT_TRUE(held.wait_started(2));
  EXPECT_FALSE(slot_filled(*ex));
  held.release_all();
  ASSERT_TRUE(eventually([&] { return slot_filled(*ex); }));
  std::lock_guard lk(ex->state->mu);
  EXPECT_EQ(ex->state->merkle_cache->generation, ex->state->generation);
  // Peers 1 and 2 and the node's own descriptor.
  EXPECT_EQ(ex->state->merkle_cache->count, 3u);
  EXPECT_NE(held.generations[0], held.generations[1]);
}

// Nothing is merged during the held build, so its generation and sequence still match at the end;
// only the check for an empty slot keeps it from replacing the request's catalogue.
TEST(CacheRefresh, FilledMeanwhileWinsOverTheBackgroundBuild) {
  HeldBuild held;
  auto ex = make_node(5ms);
  ex->refresh_build = held.step();
  ASSERT_EQ(send(*ex, gossip::MerkleRequest{}).kind, Kind::Reply);
  ASSERT_EQ(send(*ex, gossip::Push{{peer(1)}}).counts.inserted, 1u);
  ASSERT_TRUE(held.wait_started(1));
  ASSERT_EQ(send(*ex, gossip::MerkleRequest{}, kNow + 1).kind, Kind::Reply);  // fills the slot itself
  MerkleCatalog mine;
  {
    std::lock_guard lk(ex->state->mu);
    mine = *ex->state->merkle_cache;
  }
  held.release_all();
  // Gives the released build time to reach its store step; a catalogue that stays the same offers
  // nothing to poll for.
  std::this_thread::sleep_for(30ms);
  std::lock_guard lk(ex->state->mu);
  EXPECT_EQ(*ex->state->merkle_cache, mine);
}

TEST(CacheRefresh, IgnoreOnlyMergeChangesNothing) {
  // With ticks an hour apart, periodic refills stay out of the comparison.
  auto ex = make_node(1h);
  ASSERT_EQ(send(*ex, gossip::Push{{peer(1)}}).counts.inserted, 1u);
  ASSERT_EQ(send(*ex, gossip::MerkleRequest{}, kNow + 5).kind, Kind::Reply);
  uint64_t gen, last;
  MerkleCatalog cat;
  {
    std::lock_guard lk(ex->state->mu);
    gen = ex->state->generation;
    last = ex->state->last_request_at;
    cat = *ex->state->merkle_cache;
  }
  NodeDescriptor bad = peer(2);
  // One flipped bit breaks the signature, so this descriptor is refused, while peer 1 is already
  // held unchanged. Neither alters the store, and the cached catalogue must survive the merge.
  bad.signature[0] ^= 1;
  ExchangeOutcome o = send(*ex, gossip::Push{{peer(1), bad}}, kNow + 9);
  ASSERT_EQ(o.kind, Kind::Merged);
  EXPECT_EQ(o.counts, (MergeCounts{0, 0, 1, 1}));
  std::lock_guard lk(ex->state->mu);
  EXPECT_EQ(ex->state->generation, gen);
  // Still the time of the Merkle request, kNow + 5: the push at kNow + 9 does not move it.
  EXPECT_EQ(ex->state->last_request_at, last);
  ASSERT_TRUE(ex->state->merkle_cache);
  EXPECT_EQ(*ex->state->merkle_cache, cat);
}

TEST(CacheRefresh, EarliestExpiryForcesASynchronousRebuild) {
  auto ex = make_node(1h);
  ASSERT_EQ(send(*ex, gossip::Push{{peer(1, kNow + 100), peer(2)}}).counts.inserted, 2u);
  auto& hits = directory_metrics().merkle_cache_hits_total;
  ASSERT_EQ(send(*ex, gossip::MerkleRequest{}).kind, Kind::Reply);
  const uint64_t h0 = hits.load();
  // Peer 1 expires first, at kNow + 100, which bounds the whole catalogue. At kNow + 99 it still
  // answers and counts a hit; at kNow + 100 the strict comparison fails and the request builds a
  // new one.
  ASSERT_EQ(send(*ex, gossip::MerkleRequest{}, kNow + 99).kind, Kind::Reply);
  EXPECT_EQ(hits.load(), h0 + 1);
  ASSERT_EQ(send(*ex, gossip::MerkleRequest{}, kNow + 100).kind, Kind::Reply);
  EXPECT_EQ(hits.load(), h0 + 1);
  std::lock_guard lk(ex->state->mu);
  EXPECT_EQ(ex->state->merkle_cache->count, 2u);  // peer 2 and the own one
}

}  // namespace
}  // namespace qv::directory
