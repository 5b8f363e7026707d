// The fair-queue writer over a real loopback connection whose far end the
// test reads with the peer's codec.

#include <gtest/gtest.h>

#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/engine/fair_queue.h"
#include "core/net/connection/engine/socket_tuner.h"
#include "core/net/connection/engine/writer.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/test_util.h"
#include "testing/legpair/log_capture.h"
#include "testing/responder/loopback.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using quvo::FrameType;
using quvo::OutboundFrame;
using testing::bytes;
using testing::text;

OutboundFrame out_frame(uint32_t stream, FrameType t, Bytes payload = {}) {
  return OutboundFrame{.stream_id = stream, .frame_type = t, .payload = std::move(payload)};
}

Bytes filled(size_t n, uint8_t v) { return Bytes(std::vector<uint8_t>(n, v)); }

// A writer on one end of a loopback connection; the test reads the other.
struct Rig {
  explicit Rig(int buffer = 0, LegTimings timings = quiet()) : m(create_muxer("writer", testing::fast_timings())) {
    auto hs = responder::run_loopback_handshake(responder::LoopbackClient{});
    if (!hs) std::abort();
    peer_rx.emplace(std::move(hs->server_codecs->rx));
    tx.emplace(std::move(hs->client_codecs->tx));
    asio::ip::tcp::acceptor acc(rt::io_context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (buffer > 0) {
      ours.open(asio::ip::tcp::v4());
      ours.set_option(asio::socket_base::send_buffer_size(buffer));
      ours.set_option(asio::socket_base::receive_buffer_size(buffer));
    }
    ours.connect(acc.local_endpoint());
    acc.accept(peer);
    // As the leg's read half does, this keeps the connection open after the
    // writer lets its end go: what it wrote still arrives, then its end.
    read_end = ::dup(ours.native_handle());
    if (buffer > 0) peer.set_option(asio::socket_base::receive_buffer_size(buffer));
    auto [c_tx, c_rx] = leg_channel(16);
    auto [d_tx, d_rx] = leg_channel(16);
    control = std::move(c_tx);
    data = std::move(d_tx);
    inputs.emplace(WriterInputs{.tx = std::move(*tx),
                                .write_half = std::move(ours),
                                .control_rx = std::move(c_rx),
                                .data_rx = std::move(d_rx),
                                .muxer = m,
                                .leg_id = 1,
                                .token = token,
                                .timings = timings});
  }

  // No PING during a test unless it asks for them.
  static LegTimings quiet() {
    LegTimings t;
    t.heartbeat_unit = 600s;
    return t;
  }

  void start() { writer = rt::spawn(fair_queue_writer_task(std::move(*inputs))); }
  WriterOutcome finish() {
    auto w = rt::block_on([](const rt::JoinHandle<WriterOutcome>& h) -> asio::awaitable<WriterOutcome> {
      auto r = co_await h.join();
      if (!r) std::abort();
      co_return std::move(*r);
    }(writer));
    return w;
  }

  // Reads and opens what the writer wrote until `n` frames are in.
  std::vector<quvo::Frame> read_frames(size_t n, std::chrono::milliseconds limit = 5s) {
    std::vector<quvo::Frame> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{peer.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto room = buf.prepare(65536);
      const ssize_t got = ::recv(peer.native_handle(), room.data(), room.size(), 0);
      if (got <= 0) break;
      buf.commit(static_cast<size_t>(got));
      if (!peer_rx->decode_available(buf, out)) std::abort();
    }
    return out;
  }

  ~Rig() {
    if (read_end >= 0) ::close(read_end);
  }

  Muxer m;
  int read_end = -1;
  std::optional<quvo::RxCodec> peer_rx;
  std::optional<quvo::TxCodec> tx;
  TcpSocket ours{rt::io_context()};
  TcpSocket peer{rt::io_context()};
  quvo::RecvBuffer buf{65536};
  LegSender control;
  LegSender data;
  rt::CancellationToken token;
  std::optional<WriterInputs> inputs;
  rt::JoinHandle<WriterOutcome> writer;
};

std::string describe(const std::vector<quvo::Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    out += std::string(quvo::frame_type_name(f.frame_type)) + std::to_string(f.stream_id) + ":" + text(f.payload) + " ";
  }
  return out;
}

TEST(Writer, PingSpacingStaysWithinItsJitterBounds) {
  struct Row {
    uint32_t idle;
    int64_t lo, hi;
  };
  for (Row r : {Row{0, 2100, 3900}, Row{1, 4200, 7800}, Row{6, 14700, 27300}, Row{7, 16800, 31200},
                Row{8, 16800, 31200}, Row{UINT32_MAX, 16800, 31200}}) {
    int64_t lo = INT64_MAX, hi = 0;
    for (int i = 0; i < 3000; ++i) {
      const int64_t d = heartbeat_delay(r.idle).count();
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_GE(lo, r.lo) << r.idle;
    EXPECT_LE(hi, r.hi) << r.idle;
    // The jitter spans the range, not one value.
    EXPECT_LT(lo, r.lo + (r.hi - r.lo) / 10) << r.idle;
    EXPECT_GT(hi, r.hi - (r.hi - r.lo) / 10) << r.idle;
  }
}

TEST(Writer, WriteDeadlineIsEightRttsBetweenTwentyAndSixtySeconds) {
  struct Row {
    uint32_t rtt;
    int64_t ms;
  };
  for (Row r : {Row{0, 20'000}, Row{250, 20'000}, Row{2'500, 20'000}, Row{2'501, 20'008}, Row{7'499, 59'992},
                Row{7'500, 60'000}, Row{UINT32_MAX, 60'000}}) {
    EXPECT_EQ(write_deadline(r.rtt).count(), r.ms) << r.rtt;
  }
}

// Dequeue pieces: a lone stream gets more per turn on long round trips,
// competing streams 16,360 bytes each; a stream that turns active goes
// ahead of those being served; the drain hands back new streams first.
TEST(FairQueue, PiecesTurnsAndDrainOrder) {
  struct Budget {
    size_t streams;
    uint32_t rtt;
    uint64_t want;
  };
  for (Budget b : {Budget{1, 0, 16'360}, Budget{1, 249, 16'360}, Budget{1, 250, 32'720}, Budget{1, 800, 65'440},
                   Budget{1, 5'000, 65'440}, Budget{2, 800, 16'360}}) {
    EXPECT_EQ(fair_dequeue_budget(b.streams, b.rtt), b.want) << b.streams << "/" << b.rtt;
  }

  FairQueue q(16);
  fair_queue_push(q, out_frame(3, FrameType::Data, filled(100'000, 3)));
  auto p1 = fair_queue_dequeue(q, 800);
  auto p2 = fair_queue_dequeue(q, 800);
  EXPECT_EQ(p1.payload.size(), 65'440u);
  EXPECT_EQ(p2.payload.size(), 34'560u);
  EXPECT_EQ(q.count(), 0u);

  FairQueue r(16);
  fair_queue_push(r, out_frame(1, FrameType::Data, filled(40'000, 1)));
  fair_queue_push(r, out_frame(1, FrameType::Close));
  fair_queue_push(r, out_frame(3, FrameType::UdpData, filled(30'000, 3)));  // never cut
  EXPECT_EQ(fair_queue_dequeue(r, 800).payload.size(), 16'360u);       // stream 1, two streams queued
  fair_queue_push(r, out_frame(5, FrameType::Data, bytes("new")));
  auto udp = fair_queue_dequeue(r, 800);  // 3 was still new
  EXPECT_EQ(udp.stream_id, 3u);
  EXPECT_EQ(udp.payload.size(), 30'000u);
  EXPECT_EQ(fair_queue_dequeue(r, 800).stream_id, 5u);  // newly active goes ahead of 1
  fair_queue_push(r, out_frame(7, FrameType::Data, bytes("x")));
  EXPECT_EQ(r.count(), 3u);  // the cut Data of stream 1 still counts once
  std::vector<std::string> drained;
  for (auto& f : fair_queue_drain(r)) {
    drained.push_back(std::string(quvo::frame_type_name(f.frame_type)) + std::to_string(f.stream_id) + "/" +
                      std::to_string(f.payload.size()));
  }
  EXPECT_EQ(drained, (std::vector<std::string>{"Data7/1", "Data1/23640", "Close1/0"}));
  EXPECT_EQ(r.count(), 0u);
}

// A Close waits behind its stream's queued data; a Close with nothing
// queued goes out at once, ahead of other streams' data.
// The writer stops its tuner ticks once the tuner is at rest (nothing
// counted, and steps without bytes can change nothing: no rtt, or the floor
// size); a wake applies the decay of the steps it skipped.
TEST(SendBufferTuner, RestsAtItsFloorAndWakesWithTheSkippedDecay) {
  const auto t0 = rt::Clock::now();
  SocketBufferTuner t(TunerKind::SendBuffer, t0);
  EXPECT_TRUE(t.at_rest()) << "no rtt, nothing counted";
  t.add(10'000'000);
  EXPECT_FALSE(t.at_rest()) << "bytes to count";
  auto now = t0 + 250ms;
  ASSERT_EQ(t.run(20, now), std::optional<uint64_t>(2 * kTunerStart)) << "a measured burst doubles the buffer";
  EXPECT_FALSE(t.at_rest()) << "far above the floor: quiet steps still shrink it";
  int steps = 0;
  while (!t.at_rest() && steps < 100) {
    now += 250ms;
    (void)t.run(20, now);
    ++steps;
  }
  ASSERT_TRUE(t.at_rest()) << "quiet steps bring it to rest";
  EXPECT_LT(t.current, 2 * kTunerStart);
  // At rest, quiet steps change nothing: the writer may skip them.
  const uint64_t rested = t.current;
  for (int i = 0; i < 200; ++i) {
    now += 250ms;
    EXPECT_EQ(t.run(20, now), std::nullopt);
  }
  EXPECT_EQ(t.current, rested);
  // What a resting tuner lets pass without waking cannot move the floor
  // size, even at a one-second rtt.
  SocketBufferTuner floor(TunerKind::SendBuffer, t0);
  floor.current = kTunerMin;
  floor.add(kTunerWakeBytes - 1);
  EXPECT_EQ(floor.run(1000, t0 + 250ms), std::nullopt);
  EXPECT_EQ(floor.rtt_ms, 1000u);
  EXPECT_EQ(floor.current, kTunerMin);

  t.peak = 1000.0;
  t.wake(now + 1100ms, 250ms);  // four steps skipped
  EXPECT_NEAR(t.peak, 1000.0 * 0.85 * 0.85 * 0.85 * 0.85, 1e-9);
  EXPECT_EQ(t.last_sample, now + 1100ms);
  t.wake(now + 1200ms, 250ms);
  EXPECT_NEAR(t.peak, 1000.0 * 0.85 * 0.85 * 0.85 * 0.85, 1e-9) << "less than a step: no decay";
}

TEST(Writer, CloseGoesBehindItsStreamsData) {
  Rig rig;
  ASSERT_TRUE(rig.data.try_send(out_frame(3, FrameType::Data, bytes("a"))));
  ASSERT_TRUE(rig.data.try_send(out_frame(3, FrameType::Data, bytes("b"))));
  ASSERT_TRUE(rig.control.try_send(out_frame(5, FrameType::Close)));
  ASSERT_TRUE(rig.control.try_send(out_frame(3, FrameType::Close)));
  rig.start();
  auto frames = rig.read_frames(4);
  EXPECT_EQ(describe(frames), "Close5: Data3:a Data3:b Close3: ");
  rig.token.cancel();
  auto out = rig.finish();
  EXPECT_TRUE(out.result);
  EXPECT_TRUE(out.in_flight.empty());
}

// Cancellation wins over queued data: nothing is written, and the fair
// queue comes back whole in drain order (each stream's frames in order,
// streams by first arrival).
TEST(Writer, CancelledWriterHandsBackItsQueueInDrainOrder) {
  Rig rig;
  ASSERT_TRUE(rig.data.try_send(out_frame(1, FrameType::Data, bytes("a"))));
  ASSERT_TRUE(rig.data.try_send(out_frame(2, FrameType::Data, bytes("b"))));
  ASSERT_TRUE(rig.data.try_send(out_frame(1, FrameType::Data, bytes("c"))));
  ASSERT_TRUE(rig.data.try_send(out_frame(3, FrameType::Data, bytes("d"))));
  rig.token.cancel();
  rig.start();
  auto out = rig.finish();
  EXPECT_TRUE(out.result);
  std::string got;
  for (const auto& f : out.in_flight) got += std::to_string(f.stream_id) + ":" + text(f.payload) + " ";
  EXPECT_EQ(got, "1:a 1:c 2:b 3:d ");
  EXPECT_TRUE(rig.read_frames(1, 200ms).empty());
}

// Data is cut into records of at most 16,360 payload bytes and arrives whole.
TEST(Writer, DataIsCutIntoRecordSizedFrames) {
  Rig rig;
  Bytes big = filled(100'000, 0x5a);
  ASSERT_TRUE(rig.data.try_send(out_frame(9, FrameType::Data, big)));
  rig.start();
  auto frames = rig.read_frames(7);
  size_t total = 0;
  for (const auto& f : frames) {
    EXPECT_LE(f.payload.size(), kFairPiece);
    EXPECT_EQ(f.stream_id, 9u);
    total += f.payload.size();
  }
  EXPECT_EQ(total, 100'000u);
  rig.token.cancel();
  (void)rig.finish();
}

// An idle writer sends PINGs on stream 0 and records the send time for the
// round-trip sample.
TEST(Writer, IdleWriterPingsAndRecordsTheSendTime) {
  LegTimings t;
  t.heartbeat_unit = 20ms;
  Rig rig(0, t);
  rig.start();
  auto frames = rig.read_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.frame_type, FrameType::Heartbeat);
    EXPECT_EQ(f.stream_id, 0u);
    EXPECT_EQ(text(f.payload), "PING");
  }
  EXPECT_TRUE(rig.m.pending_pings->get(1));
  rig.token.cancel();
  (void)rig.finish();
}

// The far side sees this end of the connection only once the leg has left
// the Muxer: it moves the leg's streams elsewhere as soon as it reads the
// end, and by then this side's readers must count the leg as gone.
TEST(Writer, LegLeavesTheMuxerBeforeTheFarSideSeesTheEnd) {
  Rig rig;
  auto reg = register_tcp_leg(rig.m, 1, rig.control, rig.data);
  ASSERT_TRUE(reg);
  rig.inputs->registration = reg;
  rig.start();
  rig.token.cancel();
  bool end_seen = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!end_seen && std::chrono::steady_clock::now() < until) {
    pollfd p{rig.peer.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    uint8_t b[4096];
    end_seen = ::recv(rig.peer.native_handle(), b, sizeof b, 0) == 0;
  }
  ASSERT_TRUE(end_seen);
  EXPECT_TRUE(reg->departure.left.load());
  EXPECT_FALSE(lookup_leg(*rig.m.legs, 1));
  (void)rig.finish();
}

// The connection's sending direction ends as decided first: shut down as
// the writer ends (the far side reads our end), or reset when the serve
// phase's reader broke before (the far side sees a reset, never our end,
// once the connection's last half closes).
TEST(Writer, ItsEndIsShutOrResetAsDecidedFirst) {
  for (SendEnd decided : {SendEnd::Open, SendEnd::Reset}) {
    SCOPED_TRACE(decided == SendEnd::Open ? "nothing decided" : "reset decided");
    Rig rig;
    auto send_end = std::make_shared<std::atomic<SendEnd>>(decided);
    rig.inputs->send_end = send_end;
    rig.start();
    rig.token.cancel();
    (void)rig.finish();
    EXPECT_EQ(send_end->load(), decided == SendEnd::Open ? SendEnd::Shut : SendEnd::Reset);
    ::close(std::exchange(rig.read_end, -1));
    ssize_t got = 1;
    int err = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got > 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{rig.peer.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t b[4096];
      got = ::recv(rig.peer.native_handle(), b, sizeof b, 0);
      err = errno;
    }
    if (decided == SendEnd::Open) {
      EXPECT_EQ(got, 0) << "the far side did not read our end";
    } else {
      EXPECT_EQ(got, -1) << "the far side read an end";
      EXPECT_EQ(err, ECONNRESET);
    }
  }
}

// A write that fails ends the writer with the I/O error; the frame it
// could not write heads the in-flight list, ahead of the queued rest.
TEST(Writer, WriteErrorEndsTheWriterWithTheFailedFrameFirst) {
  Rig rig;
  ::shutdown(rig.inputs->write_half.native_handle(), SHUT_WR);
  ASSERT_TRUE(rig.data.try_send(out_frame(3, FrameType::Data, bytes("lost"))));
  ASSERT_TRUE(rig.data.try_send(out_frame(5, FrameType::Data, bytes("queued"))));
  rig.start();
  auto out = rig.finish();
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().title, "Сбой сети");
  EXPECT_EQ(out.result.error().detail, "Broken pipe");
  ASSERT_EQ(out.in_flight.size(), 2u);
  EXPECT_EQ(text(out.in_flight[0].payload), "lost");
  EXPECT_EQ(text(out.in_flight[1].payload), "queued");
}

// A far side that stops reading: the write deadline passes, the leg is
// declared stuck, and everything unwritten comes back, the stuck frame first.
TEST(Writer, StuckWriteEndsTheLegAndHandsBackItsFrames) {
  (void)legpair::captured_log();
  LegTimings t = Rig::quiet();
  t.write_deadline_min = 50ms;
  t.write_deadline_max = 120ms;
  // Default buffers: a tiny receive window would make the far side's
  // reading back below crawl.
  Rig rig(0, t);
  // The process's minimum RTT as at start: legs of earlier tests in this
  // process may have measured a shorter one.
  set_global_min_rtt(kUnknownMinRttMs);
  const uint64_t stalls = error_counters().tunnel_write_stalls.load();
  rig.start();
  // Fill the connection until the writer holds frames it cannot write. One
  // stream alone is written in pieces of two records or more.
  uint32_t sent = 0;
  for (; sent < 400 && !rig.writer.is_finished(); ++sent) {
    auto f = out_frame(1, FrameType::Data, filled(65'536, static_cast<uint8_t>(sent)));
    auto r = rt::block_on(rt::timeout(500ms, rig.data.send(std::move(f))));
    if (!r || !*r) break;
  }
  auto out = rig.finish();
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().detail, "Physical leg STUCK on write");
  EXPECT_EQ(out.result.error().title, "Таймаут отправки");
  EXPECT_EQ(error_counters().tunnel_write_stalls.load(), stalls + 1);
  ASSERT_FALSE(out.in_flight.empty());
  for (const auto& f : out.in_flight) EXPECT_NE(f.frame_type, FrameType::Heartbeat);
  const std::string line = legpair::last_log_line("🔥 Physical leg STUCK on write. Killing leg.");
  ASSERT_FALSE(line.empty());
  // Unregistered leg: the deadline comes from the process-wide minimum
  // (250 ms x 8, clamped to the test's 120 ms).
  EXPECT_NE(line.find("\"write_timeout_ms\":120"), std::string::npos) << line;
  EXPECT_NE(line.find("\"leg_rtt_ms\":0"), std::string::npos) << line;

  // What the far side reads to the end, then what came back, then what the
  // queue still holds, is each stream's data exactly: the write stopped
  // inside a frame, and no piece the far side got comes back.
  std::map<uint32_t, std::string> got;
  for (const auto& f : rig.read_frames(SIZE_MAX, 10s)) {
    if (f.frame_type == FrameType::Data) got[f.stream_id] += text(f.payload);
  }
  for (const auto& f : out.in_flight) got[f.stream_id] += text(f.payload);
  while (auto f = out.data_rx.try_recv()) got[f->stream_id] += text(f->payload);
  std::map<uint32_t, std::string> want;
  for (uint32_t i = 0; i < sent; ++i) want[1] += std::string(65'536, static_cast<char>(i));
  for (const auto& [id, bytes] : want) {
    EXPECT_EQ(got[id].size(), bytes.size()) << "stream " << id;
    EXPECT_TRUE(got[id] == bytes) << "stream " << id;
  }
}

}  // namespace
}  // namespace qv::net
