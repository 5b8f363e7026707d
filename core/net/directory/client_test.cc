// The hint client against a node over real loopback legs: every request and
// reply crosses the legs and both sides' frame dispatch.

#include "core/net/directory/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/directory/node_directory.h"
#include "core/net/directory/test_util.h"
#include "testing/directory/cache_file_reader.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"

namespace qv::directory {
namespace {

using namespace qv::directory::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls every 5 ms, and tests once more after the deadline so that a change during the last sleep
// still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The far node: the real directory handler, silence, or a scripted answer.
class DirectoryNode : public legpair::ScriptedNode {
 public:
  DirectoryNode() : ScriptedNode(1 << 20) {}
  // Going silent withdraws the hint directory, which leaves the client to run into its reply wait.
  bool has_hint_directory() const override { return !silent; }
  bool gossip_directory_ready() const override { return false; }
  net::DirectoryOutcome handle_directory_exchange(net::DirectoryKind kind, Bytes payload, uint64_t now) override {
    // Counted before the answer is chosen, so scripted replies are included. The counter is atomic
    // because the test thread polls it while the node is serving requests.
    requests.fetch_add(1);
    if (scripted) return net::DirectoryOutcome{.kind = net::DirectoryOutcome::Kind::Reply, .reply = *scripted};
    return directory.handle(kind, payload, now);
  }

  NodeDirectory directory;
  bool silent = false;
  // When set, this replaces the real directory's answer for every kind of request.
  std::optional<Bytes> scripted;
  std::atomic<int> requests{0};
};

// Makes a signed record for peer i. The static clock value gives repeated calls equal timestamps,
// and Ed25519 signatures are deterministic, so signed_peer(1) can be compared with an earlier copy
// of itself.
NodeDescriptor signed_peer(uint32_t i, uint8_t flags = kFlagListed) {
  static const uint64_t now = unix_now_secs();
  NodeDescriptor d = draft(i, now - 10, "h.n" + std::to_string(i) + ".net");
  // Set before signing because the flags are part of the signed body.
  d.flags = flags;
  sign_descriptor(d, seed_of(i));
  return d;
}

// A file that cannot be opened reads as an empty vector.
std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test one leg to a DirectoryNode, an empty client store and a temporary directory of
// its own.
class HintOverLegs : public ::testing::Test {
 protected:
  void SetUp() override {
    // hint_exchange logs its outcome at debug level, so the client's target has to be captured at
    // that level for the line counts to work.
    legpair::set_capture_filter("info,quillvane_core::net::directory::client=debug");
    (void)legpair::captured_log();
    node_ = std::make_shared<DirectoryNode>();
    auto ex = std::make_shared<DirectoryExchange>();
    PublicKey static_key;
    static_key.fill(0x31);
    std::array<uint8_t, 32> secret;
    secret.fill(0x77);
    set_identity(*ex, seed_of(9200), static_key, secret);
    ex->own_endpoints = {{"node.example.org", 443, 0}};
    node_->directory.hint = ex;
    pair_ = std::make_unique<legpair::LegPair>(
        legpair::LegPairOptions{.legs = 1, .relayed = false, .credit_window = 0, .server_node = node_});
    store_ = std::make_shared<SharedDescriptorStore>();
    // mkdtemp fills in the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qv_hint_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A task a test leaves behind ends at its next check of the session instead of starting
    // another exchange.
    net::mark_session_over(pair_->client);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes straight into the node's store under its lock, passing by the merge checks.
  void node_holds(const NodeDescriptor& d) {
    std::lock_guard lk(node_->directory.hint->state->mu);
    node_->directory.hint->state->store.descriptors.insert_or_assign(d.node_id, d);
  }
  // No first delay and an interval of an hour: a task makes one cycle at once and no second one
  // unless the test shortens the interval.
  HintTaskConfig config() {
    HintTaskConfig c;
    c.muxer = net::WeakMuxer(pair_->client);
    c.store = store_;
    c.interval = std::chrono::hours(1);
    c.timings = {.first_delay = 0ms, .no_leg_wait = 10ms, .reply_wait = 8000ms};
    return c;
  }
  // Runs a single exchange to its end, without the task's cycle or cache write.
  std::expected<HintAnswer, net::TunnelError> exchange(HintTaskConfig c, bool bridge) {
    return rt::block_on(hint_exchange(pair_->client, std::move(c), bridge));
  }

  std::shared_ptr<DirectoryNode> node_;
  std::unique_ptr<legpair::LegPair> pair_;
  std::shared_ptr<SharedDescriptorStore> store_;
  fs::path dir_;
};

TEST_F(HintOverLegs, LearnedRecordsAreMergedAndTheCacheFileIsExact) {
  for (uint32_t i = 1; i <= 5; ++i) node_holds(signed_peer(i));
  node_holds(signed_peer(6, 0));  // not listed: never hinted
  HintTaskConfig c = config();
  c.cache_path = dir_ / "directory.bin";
  // With the random factor this gives pauses of 14 to 26 ms, so the task soon notices the closed
  // session at the end.
  c.interval = 20ms;
  auto task = rt::spawn(peer_hint_task(c));
  // The final name appears only through the rename, after the temporary file was written and
  // closed, so its existence is enough to start reading.
  ASSERT_TRUE(eventually([&] { return fs::exists(*c.cache_path); }));

  std::vector<NodeDescriptor> held;
  {
    std::lock_guard lk(store_->mu);
    // Copied in map order, the order in which the encoder walks the store, so the expected bytes
    // can be built record by record.
    for (const auto& [id, d] : store_->store.descriptors) held.push_back(d);
  }
  ASSERT_EQ(held.size(), 6u);  // five peers and the node's own
  // The magic is followed by the count as four bytes, high byte first: 0, 0, 0, 6.
  std::vector<uint8_t> want = {'Q', 'U', 'V', 'O', 'D', 'I', 'R', '1', 0, 0, 0, 6};
  for (const auto& d : held) {
    auto rec = encode_descriptor_record(d);
    // Lengths are written high byte first; a record of 300 bytes would give 1, 44.
    want.push_back(static_cast<uint8_t>(rec.size() >> 8));
    want.push_back(static_cast<uint8_t>(rec.size()));
    want.insert(want.end(), rec.begin(), rec.end());
  }
  const auto got = file_bytes(*c.cache_path);
  EXPECT_EQ(got, want);
  EXPECT_EQ(read_directory_cache(got), std::optional(held));
  EXPECT_FALSE(fs::exists(dir_ / "directory.tmp"));
  EXPECT_GE(legpair::count_log_lines("PeerHint answered"), 1u);

  // A closed session ends the task at its next cycle.
  net::mark_session_over(pair_->client);
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

// The client starts with everything the node can hint, so the merges learn nothing and the write
// is skipped.
TEST_F(HintOverLegs, NothingLearnedLeavesTheFileUntouched) {
  node_holds(signed_peer(1));
  {
    std::lock_guard lk(store_->mu);
    store_->store.descriptors.emplace(signed_peer(1).node_id, signed_peer(1));
    // The node hints its own descriptor as well. Without this copy the first answer would teach
    // the client one record and the file would be replaced.
    auto own = refresh_own_descriptor(*node_->directory.hint, unix_now_secs());
    store_->store.descriptors.emplace(own.node_id, own);
  }
  HintTaskConfig c = config();
  c.cache_path = dir_ / "directory.bin";
  c.interval = 10ms;
  { std::ofstream(*c.cache_path) << "old"; }
  auto task = rt::spawn(peer_hint_task(c));
  // One request is made per cycle here, so the third shows that two full cycles, including their
  // decision about the cache, are over.
  ASSERT_TRUE(eventually([&] { return node_->requests.load() >= 3; }));
  EXPECT_EQ(file_bytes(*c.cache_path), (std::vector<uint8_t>{'o', 'l', 'd'}));
  net::mark_session_over(pair_->client);
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

TEST_F(HintOverLegs, SilentNodeTimesOutAndTheStreamIsClosed) {
  node_->silent = true;
  HintTaskConfig c = config();
  c.timings.reply_wait = 150ms;
  // Read beforehand because this is the id the exchange will take; it is used below to look for
  // the stream.
  const uint32_t id = pair_->client.next_stream_id->load();
  auto r = exchange(c, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().title, "PeerHint timeout");
  EXPECT_EQ(r.error().detail, "The node did not answer the hint request");
  EXPECT_EQ(r.error().code, net::codes::kInfraTimeout);
  EXPECT_FALSE(pair_->client.streams->contains(id));
  // A step of two means that exactly one stream id was used.
  EXPECT_EQ(pair_->client.next_stream_id->load(), id + 2);
  EXPECT_GE(legpair::count_log_lines("PeerHint failed"), 1u);
}

TEST_F(HintOverLegs, AnswersOfTheWrongKindAreRejected) {
  // This message decodes without error but is no hint reply, so the rejection has to come from the
  // check of the message kind.
  node_->scripted = encode_gossip_message(gossip::MerkleReply{true});
  struct Row {
    bool bridge;
    const char* title;
    const char* detail;
  };
  const Row rows[] = {
      {false, "PeerHint rejected", "malformed gossip message: expected a hint reply"},
      {true, "Bridge hint rejected", "malformed gossip message: expected a bridge hint reply"},
  };
  for (const auto& row : rows) {
    HintTaskConfig c = config();
    // Set for the peer row too, which shows that the `bridge` argument picks the variant and not
    // the token's presence.
    c.bridge_token = "v1.token.sig";
    auto r = exchange(c, row.bridge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().title, row.title);
    EXPECT_EQ(r.error().detail, row.detail);
  }
  // Both requests did reach the node, so the errors come from its answers and not from building
  // the request.
  EXPECT_EQ(node_->requests.load(), 2);
}

TEST_F(HintOverLegs, BadTokenSizesSendNothingAndThePeerExchangeGoesAhead) {
  node_holds(signed_peer(1));
  // The sizes just outside the accepted range of 1 to 1024.
  for (size_t size : {size_t{0}, size_t{1025}}) {
    SCOPED_TRACE(size);
    HintTaskConfig c = config();
    c.bridge_token = std::string(size, 'x');
    const int before = node_->requests.load();
    auto r = exchange(c, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().title, "Bridge hint rejected");
    EXPECT_EQ(r.error().detail, "malformed gossip message: invalid bridge token size");
    // The request fails while being built, before any frame is sent, so the count can be compared
    // at once.
    EXPECT_EQ(node_->requests.load(), before);
  }
  // In a cycle, the peer exchange runs and the bad bridge request is logged.
  HintTaskConfig c = config();
  // An empty string still makes the optional engaged. The session only looks at that, so it
  // attempts the bridge exchange, which then fails on the size.
  c.bridge_token = std::string();
  // The loop above has already logged failures with this text, so the wait is for an increase and
  // not for a first line.
  const size_t failed_before = legpair::count_log_lines("Bridge hint failed");
  auto task = rt::spawn(bridge_hint_task(c));
  // The peer exchange runs before the bridge one in a cycle. Once this line is logged, the request
  // count and the merged record are settled, and the hour's interval keeps a second cycle away.
  ASSERT_TRUE(eventually([&] { return legpair::count_log_lines("Bridge hint failed") > failed_before; }));
  EXPECT_NE(legpair::last_log_line("Bridge hint failed").find("invalid bridge token size"), std::string::npos);
  EXPECT_EQ(node_->requests.load(), 1);
  std::lock_guard lk(store_->mu);
  EXPECT_TRUE(store_->store.descriptors.contains(signed_peer(1).node_id));
}

TEST_F(HintOverLegs, BridgeAnswerMergesOnlyListedBridges) {
  const NodeDescriptor bridge = signed_peer(1, kFlagListed | kFlagBridge);
  // A correctly signed, listed peer: only its missing bridge flag can turn it away.
  const NodeDescriptor plain = signed_peer(2);
  node_->scripted = encode_gossip_message(gossip::HintReply{{bridge, plain}});
  HintTaskConfig c = config();
  c.bridge_token = "v1.token.sig";
  auto r = exchange(c, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->learned, 1u);
  EXPECT_EQ(r->rejected, 1u);
  std::lock_guard lk(store_->mu);
  EXPECT_TRUE(store_->store.descriptors.contains(bridge.node_id));
  EXPECT_FALSE(store_->store.descriptors.contains(plain.node_id));
}

// The node's own services: hints from any session, other gossip only on mesh
// peer sessions.
TEST(NodeServicesDirectory, HintsAnsweredGossipOnlyForMeshPeers) {
  (void)legpair::captured_log();
  auto ex = std::make_shared<DirectoryExchange>();
  PublicKey static_key;
  static_key.fill(0x32);
  set_identity(*ex, seed_of(9300), static_key, std::array<uint8_t, 32>{});
  ex->own_endpoints = {{"node.example.org", 443, 0}};
  // One exchange serves both roles, so the two rounds differ only in whether the session counts as
  // a mesh peer.
  auto dir = std::make_shared<NodeDirectory>(NodeDirectory{.hint = ex, .gossip = ex});
  for (bool mesh_peer : {false, true}) {
    SCOPED_TRACE(mesh_peer);
    auto ctx = std::make_shared<net::NodeContext>();
    ctx->mesh_peer_stream = mesh_peer;
    legpair::LegPair pair(legpair::LegPairOptions{
        .legs = 1, .relayed = false, .credit_window = 0,
        .server_node = std::make_shared<net::NodeContextServices>(ctx, dir)});
    HintTaskConfig c;
    c.muxer = net::WeakMuxer(pair.client);
    // A new store in each round, otherwise the node's descriptor would already be known in the
    // second and `learned` would be 0.
    c.store = std::make_shared<SharedDescriptorStore>();
    auto hint = rt::block_on(hint_exchange(pair.client, c, false));
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->learned, 1u);  // the node's own descriptor

    // A Merkle request on a directory stream of the test's own.
    auto ask = [](net::Muxer m) -> asio::awaitable<bool> {
      const uint32_t id = m.next_stream_id->fetch_add(2);
      auto [tx, rx] = rt::channel<Bytes>(8);
      net::open_stream(m, id, std::move(tx), net::kNodeBacklogBudget, net::StreamKind::Directory);
      Bytes req = encode_gossip_message(gossip::MerkleRequest{});
      auto send_op = net::send_frame(m, std::move(req), id, quvo::FrameType::PeerGossip);
      auto sent = co_await std::move(send_op);
      // Bounds the round in which the request goes unanswered; there the wait runs out and the
      // result is false.
      auto wait_op = rt::timeout(300ms, rx.recv());
      auto got = co_await std::move(wait_op);
      net::close_stream(m, id);
      // True only if the frame was sent and a message came back within the wait.
      co_return sent && got && *got;
    };
    EXPECT_EQ(rt::block_on(ask(pair.client)), mesh_peer);
    net::mark_session_over(pair.client);
  }
}

TEST(HintTask, NoLegMeansNoRequestAndTheTaskEndsWithTheMuxerGoneOrClosed) {
  net::init_global_from_mtu(1380);
  // Covers both ways out of the loop: the weak handle no longer upgrades, or it does and the
  // session is marked over.
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "gone" : "closed");
    // Held in an optional so the test can let go of its handle while the task is running.
    auto m = std::make_optional(
        rt::block_on([]() -> asio::awaitable<net::Muxer> { co_return net::create_muxer("no-leg"); }()));
    HintTaskConfig c;
    c.muxer = net::WeakMuxer(*m);
    c.store = std::make_shared<SharedDescriptorStore>();
    c.timings = {.first_delay = 0ms, .no_leg_wait = 10ms, .reply_wait = 100ms};
    const uint32_t first_id = m->next_stream_id->load();
    auto task = rt::spawn(peer_hint_task(c));
    // Long enough for several of the 10 ms checks for a leg.
    std::this_thread::sleep_for(80ms);
    EXPECT_FALSE(task.is_finished());
    // An exchange takes a stream id as its first step, so an unchanged counter shows that none was
    // started.
    EXPECT_EQ(m->next_stream_id->load(), first_id);
    if (drop) {
      // Ends the task only because the loop gives up its own handle before each of these sleeps.
      m.reset();
    } else {
      net::mark_session_over(*m);  // still held here
    }
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  }
}

TEST(CacheFile, TmpSiblingRenameAndDroppedErrors) {
  char tmpl[] = "/tmp/qv_cache_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  EXPECT_EQ(cache_tmp_path(dir / "d.bin"), dir / "d.tmp");
  // A name without an extension gains one instead of having it replaced.
  EXPECT_EQ(cache_tmp_path(dir / "dir"), dir / "dir.tmp");

  SharedDescriptorStore store;
  const uint64_t now = unix_now_secs();
  // An empty store: magic and a zero count.
  ASSERT_TRUE(write_directory_cache(dir / "d.bin", store, now));
  EXPECT_EQ(file_bytes(dir / "d.bin"), (std::vector<uint8_t>{'Q', 'U', 'V', 'O', 'D', 'I', 'R', '1', 0, 0, 0, 0}));

  // Renamed over an existing file; expired records are left out.
  store.store.descriptors.emplace(signed_peer(1).node_id, signed_peer(1));
  NodeDescriptor old = draft(2, now - 7200, "h.n2.net");
  sign_descriptor(old, seed_of(2));
  store.store.descriptors.emplace(old.node_id, old);
  ASSERT_TRUE(write_directory_cache(dir / "d.bin", store, now));
  EXPECT_EQ(read_directory_cache(file_bytes(dir / "d.bin")),
            std::optional(std::vector<NodeDescriptor>{signed_peer(1)}));

  // The write goes through the tmp sibling: where that cannot be written the
  // file stays as it was.
  fs::create_directory(dir / "d.tmp");
  // With the store emptied, a write that did go through would leave a file without records, so the
  // comparison below can tell the two apart.
  store.store.descriptors.clear();
  // A directory stands at the temporary path, so fopen fails before the real file is touched.
  EXPECT_FALSE(write_directory_cache(dir / "d.bin", store, now));
  EXPECT_EQ(read_directory_cache(file_bytes(dir / "d.bin")),
            std::optional(std::vector<NodeDescriptor>{signed_peer(1)}));
  // The writer creates no parent directories, so a missing one is a plain failure.
  EXPECT_FALSE(write_directory_cache(dir / "missing" / "d.bin", store, now));

  // The strict reader takes exactly the layout.
  auto good = file_bytes(dir / "d.bin");
  auto longer = good;
  longer.push_back(0);
  auto shorter = good;
  shorter.pop_back();
  auto wrong_count = good;
  // Bytes 8 to 11 hold the count, high byte first, so this claims two records where the file has
  // one.
  wrong_count[11] = 2;
  auto bad_magic = good;
  // Index 7 is the last byte of the magic.
  bad_magic[7] = '2';
  for (const auto& bad : {longer, shorter, wrong_count, bad_magic}) EXPECT_FALSE(read_directory_cache(bad));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::directory
