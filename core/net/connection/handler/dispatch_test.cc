// Frame dispatch and the CONNECT refusals and acknowledgements it relies on,
// against legs whose queues the test holds.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/directory/gossip.h"
#include "testing/legpair/log_capture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using quvo::FrameType;
using testing::bytes;
using testing::text;

struct Rig {
  explicit Rig(size_t control_cap = 16, MuxerTimings t = timings()) : m(create_muxer("dispatch", t)) {
    auto [c_tx, c_rx] = leg_channel(control_cap);
    auto [d_tx, d_rx] = leg_channel(16);
    register_tcp_leg(m, 1, std::move(c_tx), std::move(d_tx));
    control = std::move(c_rx);
    data = std::move(d_rx);
    ctx = share_dispatch_context(dispatch_context_new(m, nullptr));
  }
  static MuxerTimings timings() {
    MuxerTimings t = testing::fast_timings();
    t.idle_stop = 60s;
    t.send.ack_queue = 80ms;
    return t;
  }
  void dispatch(uint32_t stream, FrameType t, Bytes payload = {}) {
    rt::block_on(dispatch_frames(ctx, quvo::Frame{.stream_id = stream, .frame_type = t, .payload = std::move(payload)}));
  }
  // What the control queue holds, as "Type stream:payload" entries.
  std::vector<std::string> sent_control() {
    std::vector<std::string> out;
    while (auto f = control.try_recv()) {
      out.push_back(std::string(quvo::frame_type_name(f->frame_type)) + std::to_string(f->stream_id) + ":" +
                    text(f->payload));
    }
    return out;
  }
  rt::Receiver<Bytes> stream(uint32_t id, StreamKind kind = StreamKind::Data) {
    auto [tx, rx] = rt::channel<Bytes>(8);
    register_stream(m, id, std::move(tx), kind);
    return std::move(rx);
  }
  rt::WatchReceiver<uint8_t> open_result(uint32_t id) {
    auto [wtx, wrx] = rt::watch<uint8_t>(0);
    m.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(wtx)));
    return wrx;
  }

  Muxer m;
  LegReceiver control;
  LegReceiver data;
  std::shared_ptr<FrameDispatchContext> ctx;
};

Bytes be32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  return Bytes::copy_from(std::span<const uint8_t>(b, 4));
}

TEST(Dispatch, AuthRejectedOnlyOnStreamZeroAndOnlyAsText) {
  struct Row {
    uint32_t stream;
    std::string payload;
    bool over;
  };
  const std::vector<Row> rows{{0, "auth_rejected", true},
                              {0, "auth_rejected: token expired", true},
                              {5, "auth_rejected", false},
                              {0, std::string("auth_rejected\xff", 14), false},
                              {0, "rejected", false}};
  for (const auto& r : rows) {
    Rig rig;
    auto rx0 = rig.stream(0);
    auto rx5 = rig.stream(5);
    auto backlog5 = *rig.m.streams->with_shared(5, [](const StreamEntry& e) { return e.backlog; });
    rig.dispatch(r.stream, FrameType::Close, bytes(r.payload));
    EXPECT_EQ(rig.m.is_session_over(), r.over) << r.payload;
    if (r.stream == 0) {
      EXPECT_FALSE(rig.m.streams->contains(0)) << r.payload;  // stream 0 is closed
      EXPECT_EQ(backlog5->peer_closed.load(), 0);
    } else {
      // Stream 5 is only marked closed by the peer (its drainer finishes it).
      EXPECT_EQ(backlog5->peer_closed.load(), 1);
      EXPECT_TRUE(rig.m.streams->contains(0));
    }
  }
}

TEST(Dispatch, CreditPayloadsRaiseTheLimitOnlyForward) {
  (void)legpair::captured_log();
  Rig rig;
  auto rx = rig.stream(3);
  auto credit = *rig.m.credits->get(3);
  const size_t warns = legpair::count_log_lines("Malformed Credit frame payload, ignoring");
  rig.dispatch(3, FrameType::Credit, bytes("abc"));
  rig.dispatch(3, FrameType::Credit, bytes("abcde"));
  EXPECT_EQ(credit->window.load(), -1);
  EXPECT_EQ(legpair::count_log_lines("Malformed Credit frame payload, ignoring"), warns + 2);
  rig.dispatch(3, FrameType::Credit, be32(0xFFFFFFF0u));
  EXPECT_EQ(credit->window.load(), 0xFFFFFFF0);
  rig.dispatch(3, FrameType::Credit, be32(0xFFFFFFF0u));  // stale: same offset
  rig.dispatch(3, FrameType::Credit, be32(0xFFFFFF00u));  // stale: behind
  EXPECT_EQ(credit->window.load(), 0xFFFFFFF0);
  rig.dispatch(3, FrameType::Credit, be32(0x10));  // wrapped past 2^32
  EXPECT_EQ(credit->window.load(), 0x100000010);
  EXPECT_GT(credit->last_grant_ms.load(), 0u);
}

TEST(Dispatch, OpenResultsAndControlTexts) {
  Rig rig;
  auto r3 = rig.open_result(3);
  rig.dispatch(3, FrameType::Heartbeat, bytes(kConnectErrAck));
  rig.dispatch(3, FrameType::Heartbeat, bytes(kConnectOpenAck));  // the first result stays
  EXPECT_EQ(r3.get(), 3);
  auto r5 = rig.open_result(5);
  rig.dispatch(5, FrameType::Close);
  EXPECT_EQ(r5.get(), 2);

  rig.m.acks_supported->store(2);
  rig.dispatch(0, FrameType::Heartbeat, bytes(kConnectAckAnnounce));
  EXPECT_EQ(rig.m.acks_supported->load(), 1);

  // The client answers PING, delivers probe answers and "CAPS:" texts to
  // the probe's stream, and drops the rest.
  auto rx7 = rig.stream(7, StreamKind::Probe);
  rig.dispatch(7, FrameType::Heartbeat, bytes("CAPS:v4=1;v6=0"));
  rig.dispatch(7, FrameType::Heartbeat, bytes("CAPS?"));
  rig.dispatch(7, FrameType::Heartbeat, bytes("PONG"));
  rig.dispatch(7, FrameType::Heartbeat, bytes("HELLO"));
  std::vector<std::string> got;
  while (auto c = rx7.try_recv()) got.push_back(text(*c));
  EXPECT_EQ(got, (std::vector<std::string>{"CAPS:v4=1;v6=0", "PONG"}));
  rig.dispatch(9, FrameType::Heartbeat, bytes("PING"));
  EXPECT_TRUE(testing::eventually([&] {
    auto f = rig.control.try_recv();
    return f && f->stream_id == 9 && text(f->payload) == "PONG";
  }));
}

// Heartbeats are control: a stream that carries a target's bytes (as a node
// registers the streams it serves) never gets one as data; an opener's
// stream takes its one ready answer, a probe's stream its probe answers.
TEST(Dispatch, HeartbeatTextsReachOnlyTheStreamsThatAskForThem) {
  const std::vector<std::string> texts = {"QUVO-MESH-ONION1-READY", "CAPS:v4=true;v6=false", "QUVO-MESH2-READY",
                                          "PONG", "QUVO-MESH-EGRESS-EXHAUSTED", "CAPS:anything"};
  struct Row {
    StreamKind kind;
    std::vector<std::string> taken;
  };
  for (const Row& row : {Row{StreamKind::Data, {}}, Row{StreamKind::Open, {"QUVO-MESH2-READY"}},
                         Row{StreamKind::Probe, {"QUVO-MESH-ONION1-READY", "CAPS:v4=true;v6=false", "PONG",
                                                 "CAPS:anything"}}}) {
    Rig rig;
    auto [tx, rx] = rt::channel<Bytes>(16);
    open_stream(rig.m, 41, std::move(tx), kNodeBacklogBudget, row.kind);
    auto& dropped = mux_dispatch_counters().heartbeat_dropped;
    const uint64_t before = dropped.load();
    for (const auto& t : texts) rig.dispatch(41, FrameType::Heartbeat, bytes(t));
    std::vector<std::string> got;
    while (auto c = rx.try_recv()) got.push_back(text(*c));
    EXPECT_EQ(got, row.taken) << static_cast<int>(row.kind);
    EXPECT_EQ(dropped.load() - before, texts.size() - row.taken.size()) << static_cast<int>(row.kind);
    // Data after the answer is the stream's own.
    rig.dispatch(41, FrameType::Data, bytes("payload"));
    auto d = rx.try_recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(text(*d), "payload");
  }
}

TEST(Dispatch, EarlyUdpDataIsHeldWithinBounds) {
  // Nothing ages out meanwhile: on a loaded machine the reaper could
  // otherwise make room between two chunks and hide the bound.
  MuxerTimings t = Rig::timings();
  t.held_max_age = 60s;
  Rig rig(16, t);
  auto& no_stream = mux_dispatch_counters().no_stream;
  const uint64_t before = no_stream.load();
  rig.dispatch(11, FrameType::UdpData, Bytes(std::vector<uint8_t>(16385, 1)));
  EXPECT_FALSE(rig.m.held->contains(11));
  EXPECT_EQ(no_stream.load(), before + 1);
  rig.dispatch(13, FrameType::UdpData, Bytes(std::vector<uint8_t>(9000, 1)));
  rig.dispatch(13, FrameType::UdpData, Bytes(std::vector<uint8_t>(9000, 2)));
  EXPECT_EQ(no_stream.load(), before + 2);
  auto held = rig.m.held->with_shared(13, [](const HeldEntry& e) { return e.bytes; });
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, 9000u);
}

// Held early data ages out although nothing else gives the reaper work:
// holding it wakes the reaper, which otherwise waits without a timer.
TEST(Dispatch, HeldEarlyDataAgesOutOfAQuietMuxer) {
  Rig rig;  // a leg and no stream: nothing for the reaper to watch
  const auto limit = Rig::timings().held_max_age + 1000ms;
  for (uint32_t id : {21u, 23u}) {
    // The second is held after the reaper found nothing left to watch.
    rig.dispatch(id, FrameType::UdpData, bytes("early"));
    ASSERT_TRUE(rig.m.held->contains(id));
    EXPECT_TRUE(testing::eventually([&] { return !rig.m.held->contains(id); }, limit)) << id;
  }
}

// A client serves no CONNECT: every type is refused and closed, with the
// error acknowledgement when the peer announced them, and no stream opens.
TEST(Dispatch, ConnectToTheClientIsRefusedAndClosed) {
  for (FrameType t : {FrameType::Connect, FrameType::UdpConnect, FrameType::SecureConnect,
                      FrameType::SecureUdpConnect, FrameType::MeshOnionConnect, FrameType::MeshOnionUdpConnect}) {
    Rig rig;
    rig.m.acks_supported->store(1);
    rig.dispatch(21, t, bytes("example.com:443"));
    const std::vector<std::string> want{"Heartbeat21:QUVO-CONNECT-ERR-V1", "Close21:"};
    std::vector<std::string> sent;
    EXPECT_TRUE(testing::eventually([&] {
      for (auto& f : rig.sent_control()) sent.push_back(std::move(f));
      return sent.size() >= want.size();
    })) << quvo::frame_type_name(t);
    EXPECT_EQ(sent, want) << quvo::frame_type_name(t);
    EXPECT_FALSE(rig.m.streams->contains(21));
  }
}

// An onion CONNECT on a client leg is refused from a task of its own: the
// leg reads on while the refusal waits for room, and a repeat of the
// CONNECT is refused again.
TEST(Dispatch, OnionConnectToTheClientIsRefusedWithoutHoldingTheLeg) {
  MuxerTimings t = Rig::timings();
  t.send.ack_queue = 60s;
  Rig rig(1, t);
  rig.m.acks_supported->store(1);
  ASSERT_TRUE(rig.m.legs->get(1)->control.try_send(quvo::OutboundFrame{0, FrameType::Heartbeat, bytes("filler")}));
  auto rx = rig.stream(23);
  auto dispatching = [&](uint32_t id, FrameType type, Bytes payload) {
    return rt::block_on(rt::timeout(5s, dispatch_frames(rig.ctx, quvo::Frame{.stream_id = id, .frame_type = type,
                                                                              .payload = std::move(payload)})));
  };
  ASSERT_TRUE(dispatching(21, FrameType::MeshOnionConnect, bytes("capsule")));
  ASSERT_TRUE(dispatching(23, FrameType::Data, bytes("after")));
  EXPECT_EQ(text(*rx.try_recv()), "after");
  std::vector<std::string> sent;
  auto drain = [&](size_t n) {
    return testing::eventually([&] {
      while (auto f = rig.control.try_recv()) {
        sent.push_back(std::string(quvo::frame_type_name(f->frame_type)) + std::to_string(f->stream_id) + ":" +
                       text(f->payload));
      }
      return sent.size() >= n;
    });
  };
  EXPECT_TRUE(drain(3));
  EXPECT_EQ(sent, (std::vector<std::string>{"Heartbeat0:filler", "Heartbeat21:QUVO-CONNECT-ERR-V1", "Close21:"}));
  // A repeat is answered as the first one was (and, like any repeat, by the
  // dispatch itself).
  auto repeat = rt::spawn(dispatch_frames(
      rig.ctx, quvo::Frame{.stream_id = 21, .frame_type = FrameType::MeshOnionConnect, .payload = bytes("capsule")}));
  EXPECT_TRUE(drain(5));
  EXPECT_TRUE(rt::block_on(rt::timeout(5s, repeat.join())));
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 3, sent.end()),
            (std::vector<std::string>{"Heartbeat21:QUVO-CONNECT-ERR-V1", "Close21:"}));
  EXPECT_FALSE(rig.m.streams->contains(21));
}

// A node whose CONNECT handlers only count their calls.
class CountingNode : public NodeServices {
 public:
  asio::awaitable<void> open_connect(std::shared_ptr<FrameDispatchContext>, quvo::Frame, uint32_t, FrameType, bool,
                                     bool) override {
    ++opened;
    co_return;
  }
  asio::awaitable<void> open_mesh_connect(std::shared_ptr<FrameDispatchContext>, quvo::Frame, uint32_t,
                                          bool) override {
    ++opened;
    co_return;
  }
  std::optional<Bytes> peer_control(FrameDispatchContext&, uint32_t, std::span<const uint8_t>) override {
    return std::nullopt;
  }
  bool has_hint_directory() const override { return false; }
  bool gossip_directory_ready() const override { return false; }
  DirectoryOutcome handle_directory_exchange(DirectoryKind, Bytes, uint64_t) override { return {}; }
  int opened = 0;
};

// Stream 0 is the session's control stream: a node opens no target on it,
// whatever CONNECT names it, and refuses the CONNECT instead.
TEST(Dispatch, NodeRefusesEveryConnectOnStreamZero) {
  for (FrameType t : {FrameType::Connect, FrameType::UdpConnect, FrameType::SecureConnect,
                      FrameType::SecureUdpConnect, FrameType::MeshOnionConnect, FrameType::MeshOnionUdpConnect}) {
    Rig rig;
    auto node = std::make_shared<CountingNode>();
    rig.ctx->node = node;
    rig.m.acks_supported->store(1);
    rig.dispatch(0, t, bytes("echo.lab.test:7"));
    const std::vector<std::string> want{"Heartbeat0:QUVO-CONNECT-ERR-V1", "Close0:"};
    std::vector<std::string> sent;
    EXPECT_TRUE(testing::eventually([&] {
      for (auto& f : rig.sent_control()) sent.push_back(std::move(f));
      return sent.size() >= want.size();
    })) << quvo::frame_type_name(t);
    EXPECT_EQ(sent, want) << quvo::frame_type_name(t);
    EXPECT_EQ(node->opened, 0) << quvo::frame_type_name(t);
    EXPECT_FALSE(rig.m.streams->contains(0)) << quvo::frame_type_name(t);
    // The same CONNECT on another stream reaches the node's handler.
    rig.dispatch(2, t, bytes("echo.lab.test:7"));
    EXPECT_EQ(node->opened, 1) << quvo::frame_type_name(t);
  }
}

// Only the set-up's own control stream takes texts on stream 0: a stream 0
// registered any other way (as a target's would be) gets none as data.
TEST(Dispatch, ControlTextsOnStreamZeroReachOnlyTheControlStream) {
  const std::vector<std::string> texts = {"PONG", "QUVO-MESH2-READY", "QUVO-MESH-ONION1-READY", "CAPS:v4=1;v6=0",
                                          "QUVO-CAPS1:v=1", "QUVO-D-OK", "anything"};
  for (StreamKind kind : {StreamKind::Data, StreamKind::Open, StreamKind::Directory, StreamKind::Control}) {
    Rig rig;
    auto rx0 = rig.stream(0, kind);
    for (const auto& t : texts) rig.dispatch(0, FrameType::Heartbeat, bytes(t));
    std::vector<std::string> got;
    while (auto c = rx0.try_recv()) got.push_back(text(*c));
    EXPECT_EQ(got, kind == StreamKind::Control ? texts : std::vector<std::string>{}) << static_cast<int>(kind);
  }
}

// Gossip replies reach only a directory exchange's own stream: every reply
// kind sent at a flow's or a target's stream is dropped, client and node.
TEST(Dispatch, GossipRepliesReachOnlyADirectoryExchangeStream) {
  using namespace directory::gossip;
  const std::vector<Bytes> replies{
      directory::encode_gossip_message(HintReply{}),
      directory::encode_gossip_message(PushWithWants{}),
      directory::encode_gossip_message(MerkleReply{}),
      directory::encode_gossip_message(ReconcileFailed{}),
      directory::encode_gossip_message(TopologyReportsReply{}),
      directory::encode_gossip_message(Encrypted{.reply_flag = 1, .payload = Bytes(std::vector<uint8_t>(48, 7))}),
  };
  for (const bool on_node : {false, true}) {
    for (StreamKind kind : {StreamKind::Data, StreamKind::Open, StreamKind::Probe, StreamKind::Control,
                            StreamKind::Directory}) {
      Rig rig;
      if (on_node) rig.ctx->node = std::make_shared<CountingNode>();
      auto rx = rig.stream(kind == StreamKind::Control ? 0 : 15, kind);
      size_t got = 0;
      for (const Bytes& r : replies) {
        rig.dispatch(kind == StreamKind::Control ? 0 : 15, FrameType::PeerGossip, r);
        if (auto c = rx.try_recv()) {
          EXPECT_EQ(c->size(), r.size());
          ++got;
        }
      }
      EXPECT_EQ(got, kind == StreamKind::Directory ? replies.size() : 0u)
          << "node " << on_node << " kind " << static_cast<int>(kind);
      EXPECT_TRUE(rig.sent_control().empty());
    }
  }
}

TEST(Dispatch, PeerGossipOnTheClient) {
  Rig rig;
  auto rx = rig.stream(15, StreamKind::Directory);
  // A hint request asks a node's directory; a client drops it unanswered.
  rig.dispatch(15, FrameType::PeerGossip,
               directory::encode_gossip_message(directory::gossip::PeerHintRequest{.count = 4}));
  EXPECT_TRUE(rig.sent_control().empty());
  EXPECT_FALSE(rx.try_recv());
  // A hint reply goes to the stream that asked.
  Bytes reply = directory::encode_gossip_message(directory::gossip::HintReply{});
  rig.dispatch(15, FrameType::PeerGossip, reply);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), reply.size());
}

// Refusals: the error acknowledgement only while the peer announced them
// and the stream was not opened; the Close always.
TEST(ConnectAck, RefusalsByLatchAndPeerSupport) {
  struct Row {
    const char* name;
    uint8_t acks;
    std::optional<uint8_t> latch;  // none: no close signal
    std::vector<std::string> want;
    uint8_t latch_after;
  };
  const std::vector<Row> rows{
      {"pending, acks", 1, CloseSignal::kPending, {"Heartbeat5:QUVO-CONNECT-ERR-V1", "Close5:"}, CloseSignal::kClosed},
      {"pending, undecided", 0, CloseSignal::kPending, {"Close5:"}, CloseSignal::kClosed},
      {"pending, legacy", 2, CloseSignal::kPending, {"Close5:"}, CloseSignal::kClosed},
      {"already opened", 1, CloseSignal::kOpened, {"Close5:"}, CloseSignal::kOpened},
      {"already closed", 1, CloseSignal::kClosed, {"Heartbeat5:QUVO-CONNECT-ERR-V1", "Close5:"}, CloseSignal::kClosed},
      {"no close signal", 1, std::nullopt, {"Close5:"}, 0},
  };
  for (const auto& r : rows) {
    Rig rig;
    rig.m.acks_supported->store(r.acks);
    std::shared_ptr<CloseSignal> sig;
    if (r.latch) {
      register_close_signal(*rig.m.close_signals, 5, 0, bytes("t").span());
      sig = lookup_stream_close_signal(*rig.m.close_signals, 5);
      sig->state.store(*r.latch);
    }
    rt::block_on(refuse_connect(rig.m, 5));
    EXPECT_EQ(rig.sent_control(), r.want) << r.name;
    if (sig) {
      EXPECT_EQ(sig->state.load(), r.latch_after) << r.name;
    }
  }
}

TEST(ConnectAck, OpenAckOnlyOnceAndNeverAfterARefusal) {
  Rig rig;
  rig.m.acks_supported->store(1);
  register_close_signal(*rig.m.close_signals, 5, 0, bytes("t").span());
  rt::block_on(acknowledge_connect_open(rig.m, 5));
  rt::block_on(acknowledge_connect_open(rig.m, 5));
  rt::block_on(refuse_connect(rig.m, 5));
  EXPECT_EQ(rig.sent_control(), (std::vector<std::string>{"Heartbeat5:QUVO-CONNECT-OPEN-V1", "Close5:"}));
}

// An open acknowledgement that finds the control queue full for its whole
// deadline is dropped with one warning and never sent later.
TEST(ConnectAck, OpenAckThatCannotBeQueuedIsDropped) {
  (void)legpair::captured_log();
  Rig rig(1);
  rig.m.acks_supported->store(1);
  register_close_signal(*rig.m.close_signals, 5, 0, bytes("t").span());
  auto filler = rt::block_on(send_frame(rig.m, bytes("x"), 9, FrameType::Credit));
  ASSERT_TRUE(filler);
  const size_t warns = legpair::count_log_lines("CONNECT acknowledgement could not be queued");
  rt::block_on(acknowledge_connect_open(rig.m, 5));
  EXPECT_EQ(legpair::count_log_lines("CONNECT acknowledgement could not be queued"), warns + 1);
  EXPECT_EQ(rig.sent_control(), (std::vector<std::string>{"Credit9:x"}));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.sent_control().empty());
}

}  // namespace
}  // namespace qv::net
