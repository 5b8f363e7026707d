#include "core/net/connection/runtime/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/rt.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/session_caps.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using quvo::FrameType;
using testing::bytes;
using testing::text;
using testing::eventually;


TEST(CommandFrame, ChoiceAndRefusals) {
  struct Row {
    FlowProtocol p;
    CommandKind k;
    bool strong;
    std::expected<FrameType, std::string_view> want;
  } rows[] = {
      {FlowProtocol::Tcp, CommandKind::Connect, false, FrameType::Connect},
      {FlowProtocol::Tcp, CommandKind::Connect, true, FrameType::SecureConnect},
      {FlowProtocol::Tcp, CommandKind::Credit, false, FrameType::Credit},
      {FlowProtocol::Udp, CommandKind::Connect, false, FrameType::UdpConnect},
      {FlowProtocol::Udp, CommandKind::Connect, true, FrameType::SecureUdpConnect},
      {FlowProtocol::Udp, CommandKind::Data, false, FrameType::UdpData},
      {FlowProtocol::Udp, CommandKind::Credit, false, std::unexpected(kUdpNoCredit)},
      {FlowProtocol::Icmp, CommandKind::Close, false, FrameType::Close},
      {FlowProtocol::Icmp, CommandKind::Connect, false, std::unexpected(kIcmpUnsupported)},
      {FlowProtocol::Icmp, CommandKind::Data, false, std::unexpected(kIcmpUnsupported)},
      {FlowProtocol::Tcp, CommandKind::ConnectOpened, false, std::unexpected(kLocalResultEvent)},
      {FlowProtocol::Udp, CommandKind::ConnectFailed, false, std::unexpected(kLocalResultEvent)},
      {FlowProtocol::Tcp, CommandKind::Reset, false, std::unexpected(kLocalResultEvent)},
      {FlowProtocol::Tcp, CommandKind::Shutdown, false, FrameType::Close},
  };
  for (const auto& r : rows) EXPECT_EQ(command_frame(r.p, r.k, r.strong), r.want);

  EngineCommand c;
  c.dst_ip = {10, 0, 0, 5};
  c.dst_port = 8080;
  EXPECT_EQ(text(connect_target(c)), "10.0.0.5:8080");
  c.payload = bytes("example.org:443");
  EXPECT_EQ(text(connect_target(c)), "example.org:443");
}

// The loop against a Muxer whose one leg is a pair of queues the test reads
// itself: every frame the runtime sends is seen in the order it was queued.
class ClientRuntime : public ::testing::Test {
 protected:
  void start(uint8_t acks, ClientRuntimeTimings t = fast(), bool with_leg = true,
             MuxerTimings mt = testing::fast_timings()) {
    init_global_from_mtu(1500);
    rt::block_on(setup(acks, t, with_leg, mt));
  }
  void TearDown() override {
    if (started_) {
      cmd_tx_ = rt::Sender<EngineCommand>();
      rt::block_on(join_loop());
    }
  }

  // The peer's Close frame for a stream, through the leg's own dispatch.
  // The peer's Close: plain (it finished sending) or the reset form.
  void peer_close(uint32_t stream_id, bool reset = false) {
    auto ctx = share_dispatch_context(dispatch_context_new(m_, nullptr));
    quvo::Frame f;
    f.stream_id = stream_id;
    f.frame_type = FrameType::Close;
    if (reset) f.payload = Bytes::copy_from(kStreamResetText);
    rt::block_on(dispatch_frames(ctx, std::move(f)));
  }

  // A frame from the peer, through the leg's own dispatch.
  void from_peer(uint32_t stream_id, FrameType type, Bytes payload) {
    auto ctx = share_dispatch_context(dispatch_context_new(m_, nullptr));
    rt::block_on(dispatch_frames(ctx, quvo::Frame{.stream_id = stream_id, .frame_type = type, .payload = payload}));
  }
  static Bytes be(uint64_t v, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = n; i-- > 0; v >>= 8) b[i] = static_cast<uint8_t>(v);
    return Bytes(std::move(b));
  }

  static ClientRuntimeTimings fast() {
    return ClientRuntimeTimings{.flush_tick = 5ms, .ack_wait = 100ms, .flag_poll = 5ms, .open_deadline = 1000ms,
                                .retry_interval = 300ms, .pause_budget = 500ms, .pause_retry = 50ms};
  }

  asio::awaitable<void> setup(uint8_t acks, ClientRuntimeTimings t, bool with_leg, MuxerTimings mt) {
    m_ = create_muxer("0123456789abcdef0123456789abcdef", mt);
    m_.acks_supported->store(acks);
    auto [ctl_tx, ctl_rx] = leg_channel(16);
    auto [data_tx, data_rx] = leg_channel(16);
    if (with_leg) register_tcp_leg(m_, 0, ctl_tx, data_tx);
    control_rx_ = std::move(ctl_rx);
    data_rx_ = std::move(data_rx);
    auto [ctx, crx] = rt::channel<EngineCommand>(16);
    auto [etx, erx] = rt::channel<EngineCommand>(16);
    cmd_tx_ = std::move(ctx);
    ev_rx_ = std::move(erx);
    loop_ = rt::spawn(client_runtime_loop(reg_, std::move(crx), m_, std::move(etx), false, t));
    started_ = true;
    co_return;
  }
  asio::awaitable<void> join_loop() { co_await loop_.join(); }

  void command(CommandKind k, uint64_t conn, std::string payload = {}, FlowProtocol p = FlowProtocol::Tcp) {
    EngineCommand c;
    c.payload = Bytes::copy_from(payload);
    c.connection_id = conn;
    c.dst_ip = {10, 0, 0, 5};
    c.dst_port = 8080;
    c.kind = k;
    c.protocol = p;
    ASSERT_TRUE(rt::block_on(send_cmd(std::move(c))));
  }
  asio::awaitable<bool> send_cmd(EngineCommand c) {
    auto op = cmd_tx_.send(std::move(c));
    auto r = co_await std::move(op);
    co_return r.has_value();
  }

  // Data first when both queues hold frames: a Close behind data must wait.
  std::optional<quvo::OutboundFrame> frame(std::chrono::milliseconds limit = 2000ms) {
    return rt::block_on(next_frame(limit));
  }
  asio::awaitable<std::optional<quvo::OutboundFrame>> next_frame(std::chrono::milliseconds limit) {
    auto d = data_rx_.recv();
    auto c = control_rx_.recv();
    auto both = rt::select(rt::Biased, std::move(d), std::move(c));
    auto r = co_await rt::timeout(limit, std::move(both));
    if (!r) co_return std::nullopt;
    co_return r->index() == 0 ? std::get<0>(*r) : std::get<1>(*r);
  }
  std::optional<EngineCommand> event(std::chrono::milliseconds limit = 2000ms) {
    return rt::block_on(next_event(limit));
  }
  asio::awaitable<std::optional<EngineCommand>> next_event(std::chrono::milliseconds limit) {
    auto rx = ev_rx_.recv();
    auto r = co_await rt::timeout(limit, std::move(rx));
    if (!r) co_return std::nullopt;
    co_return *r;
  }
  void record_result(uint32_t id, uint8_t r) {
    auto w = m_.open_results->get(id);
    ASSERT_TRUE(w.has_value());
    record_open_result(*m_.open_results, id, r);
  }

  Muxer m_;
  StreamRegistry reg_;
  LegReceiver control_rx_, data_rx_;
  rt::Sender<EngineCommand> cmd_tx_;
  rt::Receiver<EngineCommand> ev_rx_;
  rt::JoinHandle<void> loop_;
  bool started_ = false;
};

// A flow is reported open on the node's answer to its CONNECT, not when the
// CONNECT is queued: while the CONNECT still sits in the leg's queue (it has
// not left) no report comes. Stream ids are predictable, so a node that
// answers an id before its CONNECT arrived is believed, and the bytes it
// addresses to that id reach that flow and no other.
TEST_F(ClientRuntime, AFlowIsReportedOpenOnlyOnAnAnswerForItsStream) {
  ClientRuntimeTimings t = fast();
  t.open_deadline = 60s;  // no deadline or repeat within the test
  t.retry_interval = 60s;
  start(1, t);
  command(CommandKind::Connect, 7);
  ASSERT_TRUE(testing::eventually([&] {
    auto q = reg_.queued_signals->get(7);
    return q && q->get();
  }));
  EXPECT_FALSE(event(200ms)) << "reported open with its CONNECT still queued and no answer";
  auto ctx = share_dispatch_context(dispatch_context_new(m_, nullptr));
  auto from_node = [&](uint32_t id, FrameType t, std::string_view payload) {
    rt::block_on(dispatch_frames(ctx, quvo::Frame{.stream_id = id, .frame_type = t, .payload = bytes(payload)}));
  };
  from_node(3, FrameType::Heartbeat, kConnectOpenAck);  // no flow has stream 3
  from_node(1, FrameType::Heartbeat, kConnectOpenAck);
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::ConnectOpened);
  EXPECT_EQ(e->connection_id, 7u);
  from_node(3, FrameType::Data, "not yours");
  from_node(1, FrameType::Data, "yours");
  e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Data);
  EXPECT_EQ(e->connection_id, 7u);
  EXPECT_EQ(text(e->payload), "yours");
  // The CONNECT is still the leg's first frame: it had not left when the
  // flow was reported open.
  auto f = frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, FrameType::Connect);
  EXPECT_EQ(f->stream_id, 1u);
}

TEST_F(ClientRuntime, LegacyPeerWaitsOnceThenStreamsCarryDataBothWays) {
  // A wait long against the check that the second CONNECT does not wait: a
  // loaded machine (TSan beside a build) took 157 ms to report a CONNECT
  // that never waited.
  ClientRuntimeTimings t = fast();
  t.ack_wait = 2000ms;
  t.open_deadline = 20000ms;
  start(0, t);
  const auto t0 = std::chrono::steady_clock::now();
  command(CommandKind::Connect, 7);
  auto f = frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, FrameType::Connect);
  EXPECT_EQ(f->stream_id, 1u);
  EXPECT_EQ(text(f->payload), "10.0.0.5:8080");
  auto e = event(10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::ConnectOpened);
  EXPECT_EQ(e->connection_id, 7u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, t.ack_wait - 5ms);  // the acknowledgement wait
  EXPECT_EQ(m_.acks_supported->load(), 2);

  const auto t1 = std::chrono::steady_clock::now();
  command(CommandKind::Connect, 8, "example.org:443");
  f = frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream_id, 3u);
  EXPECT_EQ(text(f->payload), "example.org:443");
  e = event();
  ASSERT_TRUE(e && e->kind == CommandKind::ConnectOpened);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, t.ack_wait / 2);  // no second wait

  command(CommandKind::Data, 7, "up-1");
  command(CommandKind::Data, 7, "up-2");
  for (const char* want : {"up-1", "up-2"}) {
    f = frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame_type, FrameType::Data);
    EXPECT_EQ(text(f->payload), want);
  }
  deliver_stream_data(m_, 1, bytes("down"));
  e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Data);
  EXPECT_EQ(e->connection_id, 7u);
  EXPECT_EQ(text(e->payload), "down");
  EXPECT_FALSE(frame(150ms)) << "one CONNECT per stream";
}

TEST_F(ClientRuntime, AcknowledgingPeerGetsRepeatedConnectsUntilItAnswers) {
  start(1);
  const auto t0 = std::chrono::steady_clock::now();
  command(CommandKind::Connect, 1);
  // Attempts 1 to 3: the third cannot leave before two retry intervals.
  for (int i = 0; i < 3; ++i) {
    auto f = frame(3000ms);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->frame_type, FrameType::Connect);
    EXPECT_EQ(f->stream_id, 1u);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  record_result(1, 1);
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::ConnectOpened);
  EXPECT_EQ(e->connection_id, 1u);
}

TEST_F(ClientRuntime, ExplicitRejectionFailsWithoutCloseFrame) {
  start(1);
  command(CommandKind::Connect, 1);
  ASSERT_TRUE(frame());
  record_result(1, 3);
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::ConnectFailed);
  EXPECT_FALSE(frame(200ms)) << "no Close after a rejection";
}

TEST_F(ClientRuntime, SilentPeerGetsConnectsToTheDeadlineThenCloseAndFailure) {
  start(1);
  command(CommandKind::Connect, 1);
  int connects = 0;
  FrameType last = FrameType::Connect;
  for (;;) {
    auto f = frame(1500ms);
    ASSERT_TRUE(f);
    last = f->frame_type;
    if (last != FrameType::Connect) break;
    ++connects;
  }
  EXPECT_EQ(last, FrameType::Close);
  // 0, 300, 600, 900 ms of a 1000 ms deadline; a loaded machine may run the
  // last retry's timer past the deadline, never one more.
  EXPECT_GE(connects, 3);
  EXPECT_LE(connects, 4);
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::ConnectFailed);
}

TEST_F(ClientRuntime, NoLegFailsAtOnce) {
  start(2, fast(), false);
  command(CommandKind::Connect, 1);
  auto e = event(500ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::ConnectFailed);
  // The stream is gone: the registry's collector reports its end.
  e = event(500ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Close);
}

TEST_F(ClientRuntime, CreditFollowsItsConnectAndUnknownConnectionsAreDropped) {
  start(2);
  command(CommandKind::Credit, 99, "\x00\x10\x00\x00");  // no such connection
  command(CommandKind::Connect, 1);
  command(CommandKind::Credit, 1, std::string("\x00\x20\x00\x00", 4));
  auto f = frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, FrameType::Connect);
  f = frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, FrameType::Credit);
  EXPECT_EQ(f->stream_id, 1u);
  EXPECT_EQ(f->payload.size(), 4u);
  EXPECT_FALSE(frame(100ms));
}

// The peer's plain Close ends only the download: the engine hears Shutdown
// (its application gets a FIN), the flow's upload still goes out, and the
// engine's own Close then ends the stream with no event back. A reset Close
// after the plain one ends the other flow at once: Reset, then Close.
TEST_F(ClientRuntime, PeerCloseEndsOnlyTheDownloadAndAResetAfterItEndsTheFlow) {
  start(2);
  command(CommandKind::Connect, 1);
  command(CommandKind::Connect, 2);
  ASSERT_TRUE(frame());
  ASSERT_TRUE(frame());
  ASSERT_TRUE(event());
  ASSERT_TRUE(event());
  peer_close(1);
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Shutdown);
  EXPECT_EQ(e->connection_id, 1u);
  EXPECT_FALSE(event(200ms)) << "the stream is not released by the download's end";
  command(CommandKind::Data, 1, "after the peer's end");
  auto f = frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, FrameType::Data);
  EXPECT_EQ(f->payload.as_string_view(), "after the peer's end");
  command(CommandKind::Shutdown, 1);
  f = frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, FrameType::Close) << "the application's FIN";
  command(CommandKind::Close, 1);
  f = frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, FrameType::Close);
  EXPECT_FALSE(event(200ms)) << "the engine closed it: no event back";

  peer_close(3);  // connection 2's stream (client ids step by 2)
  e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Shutdown);
  EXPECT_EQ(e->connection_id, 2u);
  peer_close(3, true);
  e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Reset);
  EXPECT_EQ(e->connection_id, 2u);
  e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Close);
  EXPECT_FALSE(m_.streams->contains(1));
  EXPECT_FALSE(m_.streams->contains(3));
}

// After the peer's finished Close the application's upload goes on as it
// did: on the leg its stream is pinned to, though another leg has become far
// cheaper (on a plain session the peer keeps a stream's order by that
// alone), and held at the window the peer grants. The flow's end releases
// both; a UDP stream the peer closes is released by its collector.
TEST_F(ClientRuntime, UploadAfterThePeersEndKeepsItsLegAndWindow) {
  start(2);
  command(CommandKind::Connect, 1);
  auto f = frame();
  ASSERT_TRUE(f && f->frame_type == FrameType::Connect);
  ASSERT_TRUE(event());
  auto [ctl_tx, ctl_rx] = leg_channel(16);
  auto [data_tx, data_rx] = leg_channel(16);
  register_tcp_leg(m_, 1, ctl_tx, data_tx);
  lookup_leg(*m_.legs, 0)->stats->rtt_ms = 1000;
  lookup_leg(*m_.legs, 1)->stats->rtt_ms = 1;
  from_peer(1, FrameType::Credit, be(4, 4));
  peer_close(1);
  auto e = event();
  ASSERT_TRUE(e && e->kind == CommandKind::Shutdown);

  command(CommandKind::Data, 1, "abcd");
  f = frame();
  ASSERT_TRUE(f) << "not on the stream's own leg";
  EXPECT_EQ(f->frame_type, FrameType::Data);
  EXPECT_EQ(text(f->payload), "abcd");
  command(CommandKind::Data, 1, "efgh");
  EXPECT_FALSE(frame(300ms)) << "sent past the peer's window of 4 bytes";
  from_peer(1, FrameType::Credit, be(8, 4));
  f = frame();
  ASSERT_TRUE(f) << "not sent on the grant, or not on the stream's own leg";
  EXPECT_EQ(text(f->payload), "efgh");
  EXPECT_FALSE(data_rx.try_recv()) << "a frame of the stream took the other leg";
  EXPECT_TRUE(m_.credits->contains(1));
  EXPECT_EQ(m_.stream_legs->get(1), 0u);

  command(CommandKind::Close, 1);
  ASSERT_TRUE(eventually([&] { return !m_.credits->contains(1) && !m_.stream_legs->contains(1); }));

  command(CommandKind::Connect, 2, "", FlowProtocol::Udp);
  ASSERT_TRUE(eventually([&] { return m_.credits->contains(3); }));
  peer_close(3);
  e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Close);
  EXPECT_EQ(e->connection_id, 2u);
  EXPECT_TRUE(eventually([&] { return !m_.credits->contains(3) && !m_.stream_legs->contains(3); }));
}

// A stream whose peer had finished sending is cut here while the
// application's upload is idle: the flow hears Reset and then Close at once,
// not on its next send nor from an idle limit. Rows: a plain stream closed
// by the Muxer (as a requeue that lost its frames does), and a positioned
// stream whose peer acknowledges nothing, so that its resend buffer (16 MiB)
// stays full past the cut limit while the application, all its bytes taken,
// sends nothing more.
TEST_F(ClientRuntime, AStreamCutHereAfterThePeersEndResetsTheFlowAtOnce) {
  struct Row {
    const char* name;
    bool positioned;
  } rows[] = {{"plain, closed by the Muxer", false}, {"positioned, resend buffer full", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (started_) TearDown();
    started_ = false;
    reg_ = StreamRegistry{};
    MuxerTimings mt = testing::fast_timings();
    mt.positions.full_cut = 300ms;
    start(2, fast(), true, mt);
    if (r.positioned) m_.caps->agreed.store(kCapStreamPositions);
    command(CommandKind::Connect, 1);
    auto f = frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame_type, r.positioned ? FrameType::PosConnect : FrameType::Connect);
    ASSERT_TRUE(event());
    if (r.positioned) {
      from_peer(1, FrameType::PosClose, be(0, 8));
    } else {
      peer_close(1);
    }
    auto e = event();
    ASSERT_TRUE(e && e->kind == CommandKind::Shutdown);
    std::chrono::steady_clock::time_point cut_at;
    if (r.positioned) {
      constexpr size_t kChunk = 1 << 20;
      for (int i = 0; i < 17; ++i) command(CommandKind::Data, 1, std::string(kChunk, 'u'));
      // The leg writes everything it is given; the peer acknowledges none of it.
      uint64_t carried = 0;
      while (auto g = frame(1000ms)) {
        if (g->frame_type == FrameType::PosData) carried += g->payload.size() - 8;
        if (g->frame_type == FrameType::Close && text(g->payload) == kStreamResetText) break;
      }
      cut_at = std::chrono::steady_clock::now();
      EXPECT_GE(carried, uint64_t{16} << 20) << "cut before its resend buffer was full";
      EXPECT_LT(carried, uint64_t{17} << 20);
    } else {
      cut_at = std::chrono::steady_clock::now();
      close_stream(m_, 1);
    }
    e = event(3000ms);
    ASSERT_TRUE(e) << "the application was not told of the cut";
    const auto told = std::chrono::steady_clock::now() - cut_at;
    EXPECT_EQ(e->kind, CommandKind::Reset);
    EXPECT_EQ(e->connection_id, 1u);
    e = event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, CommandKind::Close);
    EXPECT_LT(told, 1000ms);
    std::printf("[ figure ] %s: reset %lld ms after the cut\n", r.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(told).count()));
  }
}

// One flow's uploads queue up behind its CONNECT, which the peer leaves
// unanswered (open deadline 60 s): the loop keeps taking commands, and another
// flow's CONNECT leaves while the first open is still pending. A UDP flow's
// datagrams beyond the loop's bound are dropped, oldest first; a TCP flow's
// task waits on its own upload budget and loses nothing.
TEST_F(ClientRuntime, QueuedDataBehindAPendingConnectNeverHoldsAnotherFlow) {
  struct Row {
    FlowProtocol protocol;
    int payloads;
  } rows[] = {{FlowProtocol::Udp, 100}, {FlowProtocol::Udp, 1000}, {FlowProtocol::Tcp, 100},
              {FlowProtocol::Tcp, 1000}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.protocol == FlowProtocol::Udp ? "udp " : "tcp ") + std::to_string(r.payloads));
    if (started_) TearDown();
    started_ = false;
    reg_ = StreamRegistry{};
    auto t = fast();
    t.open_deadline = 60s;
    t.retry_interval = 30s;
    start(1, t);
    auto budget = std::make_shared<const rt::Semaphore>(kMaxPendingPayloads);
    EngineCommand c;
    c.connection_id = 1;
    c.kind = CommandKind::Connect;
    c.protocol = r.protocol;
    if (r.protocol == FlowProtocol::Tcp) c.upload_budget = budget;
    ASSERT_TRUE(rt::block_on(send_cmd(std::move(c))));
    auto f = frame();
    ASSERT_TRUE(f && f->frame_type == (r.protocol == FlowProtocol::Udp ? FrameType::UdpConnect : FrameType::Connect));
    // The flow's task: one Data per payload, a TCP flow taking its budget's
    // permit first, as the engine's flow task does.
    auto flow = [](rt::Sender<EngineCommand> tx, std::shared_ptr<const rt::Semaphore> budget, FlowProtocol p,
                   int n) -> asio::awaitable<int> {
      int sent = 0;
      for (; sent < n; ++sent) {
        if (p == FlowProtocol::Tcp) {
          auto acquiring = budget->acquire();
          auto permit = co_await std::move(acquiring);
          if (!permit) break;
          permit->forget();
        }
        EngineCommand d;
        d.payload = Bytes::copy_from("d-" + std::to_string(sent));
        d.connection_id = 1;
        d.kind = CommandKind::Data;
        d.protocol = p;
        auto sending = rt::timeout(5s, tx.send(std::move(d)));
        auto ok = co_await std::move(sending);
        if (!ok || !*ok) break;
      }
      co_return sent;
    };
    auto flow_task = rt::spawn(flow(cmd_tx_, budget, r.protocol, r.payloads));
    if (r.protocol == FlowProtocol::Udp) {
      auto joined = flow_task.join();
      auto sent = rt::block_on(rt::timeout(10s, std::move(joined)));
      ASSERT_TRUE(sent && *sent);
      EXPECT_EQ(**sent, r.payloads) << "the loop kept taking the flow's commands";
    } else if (r.payloads > 32 + static_cast<int>(kMaxPendingPayloads)) {
      // The stream's upload queue (32) and the loop's bound are full: the
      // flow's own task waits, on its budget.
      ASSERT_TRUE(eventually([&] { return budget->available_permits() == 0; }));
      EXPECT_FALSE(flow_task.is_finished());
    }
    const auto asked = std::chrono::steady_clock::now();
    EngineCommand other;
    other.connection_id = 2;
    other.kind = CommandKind::Connect;
    other.protocol = FlowProtocol::Tcp;
    auto sending = rt::timeout(5s, cmd_tx_.send(std::move(other)));
    auto queued = rt::block_on(std::move(sending));
    ASSERT_TRUE(queued && *queued) << "the loop stopped taking commands";
    std::optional<quvo::OutboundFrame> g;
    do {
      g = frame(5000ms);
    } while (g && g->stream_id != 3u);
    ASSERT_TRUE(g) << "the other flow's CONNECT never left";
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(g->frame_type, FrameType::Connect);
    EXPECT_EQ(m_.open_results->get(1).value()->get(), 0) << "it left while the first open was still pending";
    EXPECT_LT(waited, 2s);
    std::printf("[ figure ] %s %d queued: other CONNECT after %lld ms\n",
                r.protocol == FlowProtocol::Udp ? "udp" : "tcp", r.payloads,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));

    // The first flow opens: what it kept goes out in order.
    record_result(1, 1);
    std::vector<std::string> got;
    while (auto d = frame(500ms)) {
      if (d->stream_id == 1u && (d->frame_type == FrameType::Data || d->frame_type == FrameType::UdpData))
        got.push_back(std::string(text(d->payload)));
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "d-" + std::to_string(r.payloads - 1)) << "the newest payload is kept";
    if (r.protocol == FlowProtocol::Tcp) {
      ASSERT_EQ(got.size(), static_cast<size_t>(r.payloads)) << "a TCP flow loses nothing";
      for (int i = 0; i < r.payloads; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], "d-" + std::to_string(i));
    } else {
      EXPECT_LE(got.size(), 1u + 32u + kMaxPendingPayloads);
    }
    if (r.protocol == FlowProtocol::Tcp) {
      auto joined = flow_task.join();
      auto sent = rt::block_on(rt::timeout(5s, std::move(joined)));
      ASSERT_TRUE(sent && *sent);
      EXPECT_EQ(**sent, r.payloads);
    }
    record_result(3, 3);  // the other open ends before the next round
  }
}

// A TCP flow that keeps sending past the loop's bound without an upload
// budget is refused: its stream is reset at the peer and the application
// hears of it, while the loop goes on.
TEST_F(ClientRuntime, TcpFlowWithoutABudgetPastTheBoundIsReset) {
  start(2);
  command(CommandKind::Connect, 1);
  ASSERT_TRUE(frame());
  ASSERT_TRUE(event());
  for (int i = 0; i < 200; ++i) command(CommandKind::Data, 1, "x-" + std::to_string(i));
  bool reset_close = false;
  while (auto c = rt::block_on(rt::timeout(2s, control_rx_.recv()))) {
    if (!*c) break;
    if ((*c)->stream_id == 1u && (*c)->frame_type == FrameType::Close &&
        text((*c)->payload) == kStreamResetText) {
      reset_close = true;
      break;
    }
  }
  EXPECT_TRUE(reset_close);
  bool told = false;
  while (auto e = event(1000ms)) {
    if (e->connection_id == 1 && e->kind == CommandKind::Reset) told = true;
  }
  EXPECT_TRUE(told);
  command(CommandKind::Connect, 2);  // the loop still takes commands
}

// The application's connection is reset (the flow ends without its FIN)
// while its uploads are backed up behind a leg that takes nothing: the peer
// gets a reset Close at once, not after the queued bytes, so the target never
// takes the cut upload for a whole one; then a plain Close for peers that
// take the reset for a plain one. Nothing held in the loop is sent.
TEST_F(ClientRuntime, AResetFlowSendsAResetCloseAtOnce) {
  start(2);
  command(CommandKind::Connect, 1);
  auto f = frame();
  ASSERT_TRUE(f && f->frame_type == FrameType::Connect);
  ASSERT_TRUE(event());
  for (int i = 0; i < 70; ++i) command(CommandKind::Data, 1, "chunk-" + std::to_string(i));
  command(CommandKind::Close, 1);
  std::vector<std::string> closes;
  while (closes.size() < 2) {
    auto c = rt::block_on(rt::timeout(2s, control_rx_.recv()));
    ASSERT_TRUE(c && *c) << "the Closes did not go out while the data queue was stuck";
    if ((*c)->frame_type == FrameType::Close) closes.push_back(std::string(text((*c)->payload)));
  }
  EXPECT_EQ(closes[0], kStreamResetText);
  EXPECT_EQ(closes[1], "");
  EXPECT_FALSE(m_.streams->contains(1));
  size_t data = 0;
  while (auto d = frame(300ms))
    if (d->frame_type == FrameType::Data) ++data;
  EXPECT_LT(data, 70u) << "what the loop held is dropped";
}

// The flow goes away while its CONNECT still waits for the peer's answer,
// with more uploads queued than the stream's queue holds: the open ends at
// once, nothing queued is sent, and one Close goes out with no CONNECT after it.
TEST_F(ClientRuntime, CloseWhileTheConnectWaitsTakesEffectAtOnce) {
  start(1);
  command(CommandKind::Connect, 1);
  auto f = frame();
  ASSERT_TRUE(f && f->frame_type == FrameType::Connect);
  for (int i = 0; i < 40; ++i) command(CommandKind::Data, 1, "early-" + std::to_string(i));
  command(CommandKind::Close, 1);
  // Everything the stream sends from here to well past its open deadline.
  int connects = 0, closes = 0, data = 0;
  while (auto g = frame(1500ms)) {
    if (g->frame_type == FrameType::Connect) ++connects;
    if (g->frame_type == FrameType::Close) ++closes;
    if (g->frame_type == FrameType::Data) ++data;
  }
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(data, 0) << "what was never sent is dropped";
  EXPECT_LE(connects, 1) << "at most a retry already on its way when the close came, never one after it";
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::ConnectFailed);
}

// The application's FIN and then its close, both while the CONNECT waits
// (open deadline 60 s): the close goes out at once, as for a flow closed
// while opening; one Close, and no CONNECT after it.
TEST_F(ClientRuntime, FinThenCloseWhileTheConnectWaitsGoesOutAtOnce) {
  auto t = fast();
  t.open_deadline = 60s;
  t.retry_interval = 30s;
  start(1, t);
  command(CommandKind::Connect, 1);
  auto f = frame();
  ASSERT_TRUE(f && f->frame_type == FrameType::Connect);
  command(CommandKind::Data, 1, "early");
  command(CommandKind::Shutdown, 1);
  command(CommandKind::Close, 1);
  f = frame(5000ms);
  ASSERT_TRUE(f) << "the close waited for the open";
  EXPECT_EQ(f->frame_type, FrameType::Close);
  EXPECT_FALSE(frame(300ms)) << "one Close, no CONNECT after it";
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::ConnectFailed);
  EXPECT_FALSE(m_.streams->contains(1));
}

// The application's FIN: the Close follows the flow's last bytes, the
// download goes on, and the flow's later end tells the peer to drop its side.
TEST_F(ClientRuntime, ShutdownClosesTheUploadAfterItsBytesAndKeepsTheDownload) {
  start(2);
  command(CommandKind::Connect, 1);
  ASSERT_TRUE(frame());
  auto e = event();
  ASSERT_TRUE(e && e->kind == CommandKind::ConnectOpened);
  command(CommandKind::Data, 1, "last-1");
  command(CommandKind::Data, 1, "last-2");
  command(CommandKind::Shutdown, 1);
  for (const char* want : {"last-1", "last-2"}) {
    auto f = frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame_type, FrameType::Data);
    EXPECT_EQ(text(f->payload), want);
  }
  auto f = frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, FrameType::Close);
  EXPECT_EQ(f->stream_id, 1u);

  deliver_stream_data(m_, 1, bytes("the answer"));
  e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Data);
  EXPECT_EQ(text(e->payload), "the answer");

  command(CommandKind::Close, 1);
  f = frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, FrameType::Close) << "the second Close: the flow is gone for good";
  EXPECT_FALSE(frame(200ms)) << "and no third";
  EXPECT_FALSE(m_.streams->contains(1));
}

// Bytes the engine hands over for a stream the far side dropped can only be
// dropped: the flow hears of it, once.
TEST_F(ClientRuntime, DataForAStreamThePeerDroppedResetsTheFlow) {
  start(2);
  command(CommandKind::Connect, 1);
  ASSERT_TRUE(frame());
  ASSERT_TRUE(event());
  peer_close(1, true);
  auto e = event();
  ASSERT_TRUE(e && e->kind == CommandKind::Reset);
  e = event();
  ASSERT_TRUE(e && e->kind == CommandKind::Close);
  command(CommandKind::Data, 1, "too late");
  command(CommandKind::Data, 1, "later still");
  e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Reset);
  EXPECT_EQ(e->connection_id, 1u);
  EXPECT_FALSE(event(200ms)) << "once";
  EXPECT_FALSE(frame(100ms));
}

// An opened stream cut without the peer's Close (its legs died, its upload
// gave up, the session ended) may have lost what the application sent: the
// flow hears Reset before Close, so the application gets a reset, not a FIN.
// The peer's Close (above) stays a clean end.
TEST_F(ClientRuntime, AnOpenedStreamCutWithoutThePeersCloseResetsTheFlow) {
  start(2);
  command(CommandKind::Connect, 1);
  ASSERT_TRUE(frame());
  ASSERT_TRUE(event());
  close_stream(m_, 1);
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Reset);
  EXPECT_EQ(e->connection_id, 1u);
  e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::Close);
  EXPECT_FALSE(event(200ms));
}

// What the node says about the session, as the client's legs read it: only
// a later "fresh" answer (the node lost the session) or an agreed going-away
// cuts the client's streams; the first answer of a session is always fresh.
TEST(SessionEndWords, OnlyALostSessionOrAGoingNodeCutsTheStreams) {
  struct Row {
    const char* name;
    std::vector<std::string> texts;  // Heartbeats on stream 0, in order
    bool cut;
    bool legs_dropped;
  } rows[] = {
      {"first answer, fresh", {"QUVO-CAPS1-OK:6;fresh=1"}, false, false},
      {"answers of a held session", {"QUVO-CAPS1-OK:6;fresh=1", "QUVO-CAPS1-OK:6;fresh=0", "QUVO-CAPS1-OK:6"}, false, false},
      {"fresh again: the node lost it", {"QUVO-CAPS1-OK:6;fresh=1", "QUVO-CAPS1-OK:6;fresh=0", "QUVO-CAPS1-OK:6;fresh=1"}, true, false},
      {"going away, agreed", {"QUVO-CAPS1-OK:6;fresh=1", "QUVO-GOING-AWAY"}, true, true},
      {"going away, never agreed", {"QUVO-CAPS1-OK:2;fresh=1", "QUVO-GOING-AWAY"}, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Muxer m = rt::block_on([]() -> asio::awaitable<Muxer> {
      co_return create_muxer("0123456789abcdef0123456789abcdef", testing::fast_timings());
    }());
    m.caps->offered.store(kClientSessionCaps);
    auto [ctl_tx, ctl_rx] = leg_channel(8);
    auto [data_tx, data_rx] = leg_channel(8);
    register_tcp_leg(m, 0, ctl_tx, data_tx);
    std::vector<rt::CancellationToken> tokens;
    for (uint32_t id : {1u, 3u}) {
      auto [tx, rx] = rt::channel<Bytes>(4);
      tokens.push_back(register_stream(m, id, std::move(tx)));
    }
    const auto generation = m.current_leg_generation();
    for (const auto& t : r.texts) {
      auto taken = take_caps_text(m, 0, bytes(t).span());
      // A going-away never agreed on is no word of the exchange: it goes on
      // as any heartbeat.
      if (t == kGoingAwayText && !r.legs_dropped) {
        EXPECT_FALSE(taken);
      } else {
        EXPECT_TRUE(taken && taken->empty()) << t << " is the exchange's, with no answer back";
      }
    }
    // The legs are dropped off the reader's turn.
    if (r.legs_dropped) {
      EXPECT_TRUE(eventually([&] { return generation.is_cancelled(); }, 2000ms));
    }
    for (auto& tok : tokens) EXPECT_EQ(tok.is_cancelled(), r.cut);
    EXPECT_EQ(m.streams->size(), r.cut ? 0u : 2u);
    EXPECT_EQ(generation.is_cancelled(), r.legs_dropped);
    EXPECT_EQ(load_leg_snapshot(*m.active_legs)->size(), r.legs_dropped ? 0u : 1u);
    mark_session_over(m);
  }
}

}  // namespace
}  // namespace qv::net
