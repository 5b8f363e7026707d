// The leg reader: record decoding across reads, its failures, round-trip
// times from PONGs, and which heartbeats it keeps from the dispatch.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <asio/ip/tcp.hpp>

#include "base/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/engine/reader.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"
#include "testing/responder/loopback.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using quvo::FrameType;
using quvo::OutboundFrame;
using testing::bytes;
using testing::text;

struct Codecs {
  quvo::TxCodec tx;
  quvo::RxCodec rx;
};

Codecs codecs() {
  auto hs = responder::run_loopback_handshake(responder::LoopbackClient{});
  if (!hs) std::abort();
  return Codecs{std::move(hs->client_codecs->tx), std::move(hs->server_codecs->rx)};
}

std::vector<uint8_t> seal(quvo::TxCodec& tx, std::vector<OutboundFrame> frames) {
  std::vector<uint8_t> wire;
  for (auto& f : frames) {
    std::vector<OutboundFrame> one{std::move(f)};
    if (!quvo::encode_frame_batch_into(tx, one, wire)) std::abort();
  }
  return wire;
}

std::string describe_read(const std::vector<quvo::Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    out += std::string(quvo::frame_type_name(f.frame_type)) + std::to_string(f.stream_id) + ":" +
           std::to_string(f.payload.size()) + " ";
  }
  return out;
}

// Records cut by a read at any byte position (inside a header, inside a
// body, at a boundary) decode to the same frames once the rest arrives.
TEST(LegReader, RecordsSplitAtEveryByteDecodeIdentically) {
  Codecs c = codecs();
  const std::string want = "Data5:300 Close5:0 Heartbeat0:4 ";
  auto frames = [] {
    std::vector<uint8_t> big(300, 0x41);
    return std::vector<OutboundFrame>{
        OutboundFrame{.stream_id = 5, .frame_type = FrameType::Data, .payload = Bytes(std::move(big))},
        OutboundFrame{.stream_id = 5, .frame_type = FrameType::Close, .payload = {}},
        OutboundFrame{.stream_id = 0, .frame_type = FrameType::Heartbeat, .payload = bytes("PING")}};
  };
  // Every round seals anew, so both codecs' counters move together; the
  // cut moves one byte further each round until it passes the end.
  for (size_t cut = 0;; ++cut) {
    auto wire = seal(c.tx, frames());
    if (cut > wire.size()) break;
    const size_t at = cut;
    quvo::RecvBuffer buf(0);
    std::vector<quvo::Frame> out;
    buf.append(std::span<const uint8_t>(wire.data(), at));
    ASSERT_TRUE(decode_into(c.rx, buf, out)) << cut;
    buf.append(std::span<const uint8_t>(wire.data() + at, wire.size() - at));
    ASSERT_TRUE(decode_into(c.rx, buf, out)) << cut;
    EXPECT_EQ(describe_read(out), want) << cut;
    EXPECT_EQ(buf.size(), 0u) << cut;
  }
}

TEST(LegReader, DecodeFailuresEndTheLegWithTheirTexts) {
  struct Row {
    const char* name;
    std::vector<uint8_t> wire;
    const char* title;
    const char* detail;
  };
  std::vector<uint8_t> body(40, 0x11);
  auto record = [&](uint8_t type) {
    std::vector<uint8_t> w(5 + body.size(), 0x11);
    w[0] = type;
    w[1] = 3;
    w[2] = 3;
    w[3] = 0;
    w[4] = static_cast<uint8_t>(body.size());
    return w;
  };
  std::vector<Row> rows{
      {"handshake record after the handshake", record(22), "Ошибка шифрования", "Crypto drop"},
      {"record that fails to open", record(23), "Ошибка шифрования", "Crypto drop"},
      {"not a content type", record(0x19), "Сбой кодека", "This is not ContentType"},
  };
  for (auto& r : rows) {
    Codecs c = codecs();
    quvo::RecvBuffer buf(0);
    buf.append(r.wire);
    std::vector<quvo::Frame> out;
    auto d = decode_into(c.rx, buf, out);
    ASSERT_FALSE(d) << r.name;
    EXPECT_EQ(d.error().title, r.title) << r.name;
    EXPECT_EQ(d.error().detail, r.detail) << r.name;
    EXPECT_EQ(d.error().code, "NET_TLS_TAMPER") << r.name;
  }
}

// A reader over a loopback connection whose far end the test writes.
struct ReaderRig {
  explicit ReaderRig(std::shared_ptr<NodeServices> node = nullptr, size_t leftover = 0,
                     std::vector<OutboundFrame> behind_handshake = {}, LegTimings timings = {},
                     bool registered = false)
      : m(create_muxer("reader", testing::fast_timings())) {
    Codecs c = codecs();
    const std::vector<uint8_t> behind = seal(c.tx, std::move(behind_handshake));
    tx.emplace(std::move(c.tx));
    asio::ip::tcp::acceptor acc(rt::io_context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    TcpSocket ours(rt::io_context());
    ours.connect(acc.local_endpoint());
    acc.accept(peer);
    auto [ctl_tx, ctl_rx] = leg_channel(16);
    auto [data_tx, data_rx] = leg_channel(16);
    auto leg = register_tcp_leg(m, 1, std::move(ctl_tx), std::move(data_tx));
    control = std::move(ctl_rx);
    data = std::move(data_rx);
    ctx = share_dispatch_context(dispatch_context_new(m, std::move(node)));
    quvo::RecvBuffer start(4096);
    if (leftover > 0) start.append(std::vector<uint8_t>(leftover, 0));
    if (!behind.empty()) start.append(behind);
    reader = rt::spawn(leg_reader_task(ReaderInputs{.rx = std::move(c.rx),
                                                     .read_buf = std::move(start),
                                                     .read_half = std::move(ours),
                                                     .ctx = ctx,
                                                     .muxer = m,
                                                     .token = token,
                                                     .leg_id = 1,
                                                     .timings = timings,
                                                     .registration = registered ? leg : nullptr,
                                                     .touched = nullptr,
                                                     .turns = nullptr}));
  }
  void write(std::span<const uint8_t> b) {
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::send(peer.native_handle(), b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  std::expected<ReaderReturn, TunnelError> finish() {
    return rt::block_on([](const rt::JoinHandle<std::expected<ReaderReturn, TunnelError>>& h)
                            -> asio::awaitable<std::expected<ReaderReturn, TunnelError>> {
      auto r = co_await h.join();
      if (!r) std::abort();
      co_return std::move(*r);
    }(reader));
  }

  Muxer m;
  std::optional<quvo::TxCodec> tx;
  TcpSocket peer{rt::io_context()};
  LegReceiver control;
  LegReceiver data;
  std::shared_ptr<FrameDispatchContext> ctx;
  rt::CancellationToken token;
  rt::JoinHandle<std::expected<ReaderReturn, TunnelError>> reader;
};

// Unparsed bytes above 1 MiB end the leg before the next read; exactly
// 1 MiB is still allowed. (The record layer refuses headers that could never
// complete, so only bytes handed over with the connection can pile up so.)
TEST(LegReader, UnparsedBytesOverOneMebibyteEndTheLeg) {
  (void)legpair::captured_log();
  ReaderRig over(nullptr, kReadBufferLimit + 1);
  auto r = over.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "OOM Protection");
  EXPECT_EQ(r.error().title, "Переполнение буфера");
  EXPECT_FALSE(legpair::last_log_line("CRITICAL: Read buffer exceeded 1MB (OOM Protection). Dropping connection!").empty());

  // Exactly 1 MiB passes the guard and reaches the record layer, which
  // refuses the zeros.
  ReaderRig at(nullptr, kReadBufferLimit);
  auto decoded = at.finish();
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().detail, "This is not ContentType");
}

// Frames that came in behind the handshake are served at once, though the
// peer sends nothing more (it waits for their answers).
TEST(LegReader, FramesBehindTheHandshakeAreServedBeforeTheFirstRead) {
  std::vector<OutboundFrame> behind;
  behind.push_back(OutboundFrame{.stream_id = 0, .frame_type = FrameType::Heartbeat, .payload = bytes("PING")});
  ReaderRig rig(nullptr, 0, std::move(behind));
  auto reply = rt::block_on([](LegReceiver& r) -> asio::awaitable<std::optional<OutboundFrame>> {
    auto next = r.recv();
    auto w = co_await rt::timeout(5s, std::move(next));
    if (!w || !*w) co_return std::nullopt;
    co_return std::move(**w);
  }(rig.control));
  ASSERT_TRUE(reply) << "the buffered PING waited for another read";
  EXPECT_EQ(reply->frame_type, FrameType::Heartbeat);
  EXPECT_EQ(text(reply->payload), "PONG");
  ::shutdown(rig.peer.native_handle(), SHUT_WR);
  EXPECT_TRUE(rig.finish());
}

// Frames reach the dispatch in order and a clean end of stream hands the
// codec back as the peer's close.
TEST(LegReader, DispatchesInOrderAndEndsCleanlyOnEof) {
  ReaderRig rig;
  auto [tx, rx] = rt::channel<Bytes>(8);
  register_stream(rig.m, 5, std::move(tx));
  std::vector<OutboundFrame> frames;
  for (int i = 0; i < 5; ++i) {
    frames.push_back(OutboundFrame{.stream_id = 5, .frame_type = FrameType::Data, .payload = bytes(std::to_string(i))});
  }
  rig.write(seal(*rig.tx, std::move(frames)));
  ::shutdown(rig.peer.native_handle(), SHUT_WR);
  auto r = rig.finish();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->peer_closed);
  std::string got;
  while (auto c = rx.try_recv()) got += text(*c);
  EXPECT_EQ(got, "01234");
  EXPECT_GT(lookup_leg(*rig.m.legs, 1)->stats->rx_bytes.load(), 0u);
}

// A stream whose earlier frames came on a connection that is still being
// read waits for that connection's end; the reader's other streams do not
// wait with it, and the held frames follow in order once it ends.
TEST(LegReader, StreamWaitingForItsTurnHoldsBackOnlyItself) {
  ReaderRig rig;
  auto [tx5, rx5] = rt::channel<Bytes>(8);
  auto [tx7, rx7] = rt::channel<Bytes>(8);
  register_stream(rig.m, 5, std::move(tx5));
  register_stream(rig.m, 7, std::move(tx7));
  // Stream 5's frames so far came through another reader, still live.
  const uint32_t old_reader = register_reader(rig.m);
  ASSERT_TRUE(try_take_stream_turn(rig.m, 5, old_reader));
  std::vector<OutboundFrame> frames;
  for (const char* p : {"a", "b"}) {
    frames.push_back(OutboundFrame{.stream_id = 5, .frame_type = FrameType::Data, .payload = bytes(p)});
    frames.push_back(OutboundFrame{.stream_id = 7, .frame_type = FrameType::Data, .payload = bytes(p)});
  }
  rig.write(seal(*rig.tx, std::move(frames)));
  std::string got7;
  ASSERT_TRUE(testing::eventually([&] {
    while (auto c = rx7.try_recv()) got7 += text(*c);
    return got7 == "ab";
  }));
  EXPECT_FALSE(rx5.try_recv()) << "stream 5 overtook the connection it came on before";
  unregister_reader(rig.m, old_reader, ReaderEnd::AtPeerEnd);
  std::string got5;
  ASSERT_TRUE(testing::eventually([&] {
    while (auto c = rx5.try_recv()) got5 += text(*c);
    return got5 == "ab";
  }));
  ::shutdown(rig.peer.native_handle(), SHUT_WR);
  EXPECT_TRUE(rig.finish());
}

// A stream whose earlier frames came on a connection that is not read to
// its end (it broke, or it outlived the wait) may have a hole there: the
// stream is cut here and reset at the peer, and none of its frames read on
// the new connection is delivered. A broken reader also cuts the streams it
// was delivering; one that is only late keeps them (it may still deliver
// them in order).
TEST(LegReader, StreamBehindABrokenOrLateReaderIsCutNotDeliveredPastTheHole) {
  enum class OldEnd { Broken, Late };
  for (OldEnd how : {OldEnd::Broken, OldEnd::Late}) {
    SCOPED_TRACE(how == OldEnd::Broken ? "broken" : "late");
    LegTimings t;
    t.reorder_wait = 150ms;
    ReaderRig rig(nullptr, 0, {}, t);
    std::map<uint32_t, rt::Receiver<Bytes>> rx;
    for (uint32_t id : {5u, 7u, 9u}) {
      auto [tx, r] = rt::channel<Bytes>(8);
      register_stream(rig.m, id, std::move(tx));
      rx.emplace(id, std::move(r));
    }
    // Streams 5 and 9 were delivered so far by another reader, still live.
    const uint32_t old_reader = register_reader(rig.m);
    ASSERT_TRUE(try_take_stream_turn(rig.m, 5, old_reader));
    ASSERT_TRUE(try_take_stream_turn(rig.m, 9, old_reader));
    std::vector<OutboundFrame> frames;
    for (const char* p : {"a", "b"}) {
      frames.push_back(OutboundFrame{.stream_id = 5, .frame_type = FrameType::Data, .payload = bytes(p)});
      frames.push_back(OutboundFrame{.stream_id = 7, .frame_type = FrameType::Data, .payload = bytes(p)});
    }
    rig.write(seal(*rig.tx, std::move(frames)));
    std::string got7;
    ASSERT_TRUE(testing::eventually([&] {
      while (auto c = rx.at(7).try_recv()) got7 += text(*c);
      return got7 == "ab";
    }));
    if (how == OldEnd::Broken) unregister_reader(rig.m, old_reader, ReaderEnd::Broken);

    // Stream 5 is cut: its consumer sees the end with no byte, and the
    // peer gets a reset Close.
    std::string got5;
    ASSERT_TRUE(testing::eventually([&] {
      for (;;) {
        auto c = rx.at(5).try_recv();
        if (!c) return c.error() == rt::TryRecvError::Closed;
        got5 += text(*c);
      }
    }, 10s));
    EXPECT_EQ(got5, "") << "bytes behind the hole were delivered";
    EXPECT_FALSE(rig.m.streams->contains(5));
    std::set<uint32_t> reset;
    const std::set<uint32_t> want_reset = how == OldEnd::Broken ? std::set<uint32_t>{5, 9} : std::set<uint32_t>{5};
    ASSERT_TRUE(testing::eventually([&] {
      while (auto f = rig.control.try_recv()) {
        if (f->frame_type == FrameType::Close && f->payload.as_string_view() == kStreamResetText) {
          reset.insert(f->stream_id);
        }
      }
      return reset == want_reset;
    })) << reset.size();
    EXPECT_EQ(rig.m.streams->contains(9), how == OldEnd::Late);
    EXPECT_TRUE(rig.m.streams->contains(7));
    EXPECT_TRUE(is_stream_cut(rig.m, 5));
    EXPECT_EQ(is_reader_live(rig.m, old_reader), how == OldEnd::Late);

    // The cut stream's later frames are dropped, the others' go on.
    rig.write(seal(*rig.tx, {OutboundFrame{.stream_id = 5, .frame_type = FrameType::Data, .payload = bytes("c")},
                             OutboundFrame{.stream_id = 7, .frame_type = FrameType::Data, .payload = bytes("c")}}));
    ASSERT_TRUE(testing::eventually([&] {
      while (auto c = rx.at(7).try_recv()) got7 += text(*c);
      return got7 == "abc";
    }));
    if (how == OldEnd::Late) unregister_reader(rig.m, old_reader, ReaderEnd::AtPeerEnd);
    ::shutdown(rig.peer.native_handle(), SHUT_WR);
    EXPECT_TRUE(rig.finish());
  }
}

// The peer moved stream 5 onto a connection that broke before any of its
// frames there was read, so no reader here ever saw it on that connection,
// and the old reader that delivered it before has ended at the peer's end:
// nobody holds the stream's turn. When its next frames come on another
// connection, the broken one may lie between: the stream is cut and reset,
// not carried on past the hole. A stream this reader already delivered, and
// one opened after the break, go on.
TEST(LegReader, StreamWhoseFramesABrokenConnectionLostUnreadIsCutWhereItComesNext) {
  ReaderRig rig;
  std::map<uint32_t, rt::Receiver<Bytes>> rx;
  auto open = [&](uint32_t id) {
    auto [tx, r] = rt::channel<Bytes>(8);
    register_stream(rig.m, id, std::move(tx));
    rx.emplace(id, std::move(r));
  };
  auto take = [&](uint32_t id, std::string& got, std::string_view want) {
    return testing::eventually([&] {
      while (auto c = rx.at(id).try_recv()) got += text(*c);
      return got == want;
    });
  };
  open(5);
  open(7);
  const uint32_t old_reader = register_reader(rig.m);
  ASSERT_TRUE(try_take_stream_turn(rig.m, 5, old_reader));
  rig.write(seal(*rig.tx, {OutboundFrame{.stream_id = 7, .frame_type = FrameType::Data, .payload = bytes("a")}}));
  std::string got7;
  ASSERT_TRUE(take(7, got7, "a"));
  unregister_reader(rig.m, old_reader, ReaderEnd::AtPeerEnd);
  const uint32_t lost_reader = register_reader(rig.m);
  unregister_reader(rig.m, lost_reader, ReaderEnd::Broken);
  EXPECT_FALSE(is_stream_cut(rig.m, 5)) << "cut before its next frames show it moved";
  open(9);

  rig.write(seal(*rig.tx, {OutboundFrame{.stream_id = 5, .frame_type = FrameType::Data, .payload = bytes("b")},
                           OutboundFrame{.stream_id = 7, .frame_type = FrameType::Data, .payload = bytes("b")},
                           OutboundFrame{.stream_id = 9, .frame_type = FrameType::Data, .payload = bytes("x")}}));
  ASSERT_TRUE(take(7, got7, "ab"));
  std::string got9;
  ASSERT_TRUE(take(9, got9, "x"));
  std::string got5;
  bool closed = false;
  ASSERT_TRUE(testing::eventually([&] {
    for (;;) {
      auto c = rx.at(5).try_recv();
      if (!c) {
        closed = c.error() == rt::TryRecvError::Closed;
        return closed || !got5.empty();
      }
      got5 += text(*c);
    }
  })) << "stream 5 was neither delivered nor cut";
  EXPECT_EQ(got5, "") << "bytes behind the hole were delivered";
  EXPECT_TRUE(closed);
  EXPECT_TRUE(is_stream_cut(rig.m, 5));
  bool reset = false;
  ASSERT_TRUE(testing::eventually([&] {
    while (auto f = rig.control.try_recv()) {
      reset = reset || (f->stream_id == 5 && f->frame_type == FrameType::Close &&
                        f->payload.as_string_view() == kStreamResetText);
    }
    return reset;
  })) << "the peer was not told";
  ::shutdown(rig.peer.native_handle(), SHUT_WR);
  EXPECT_TRUE(rig.finish());
}

// The peer moved a stream onto this connection from one that has left this
// Muxer and is still being read here, before the CONNECT it sent there was
// read: the stream is not open here yet. Its frames wait for that
// connection's end and then reach the stream its CONNECT opened; dropped as
// frames of a stream gone here, the stream would start past its first bytes.
// When that connection breaks instead, the stream is cut and reset at the
// peer. A stream this connection carried already does not wait.
TEST(LegReader, FramesOfAStreamNotOpenYetWaitForTheConnectionThatLeftBeforeThisOne) {
  for (ReaderEnd end : {ReaderEnd::AtPeerEnd, ReaderEnd::Broken}) {
    SCOPED_TRACE(end == ReaderEnd::AtPeerEnd ? "old connection read to its end" : "old connection broke");
    ReaderRig rig;
    // Stream 7 came on this connection from the start.
    auto [tx7, rx7] = rt::channel<Bytes>(8);
    register_stream(rig.m, 7, std::move(tx7));
    std::string got7;
    rig.write(seal(*rig.tx, {OutboundFrame{.stream_id = 7, .frame_type = FrameType::Data, .payload = bytes("w")}}));
    ASSERT_TRUE(testing::eventually([&] {
      while (auto c = rx7.try_recv()) got7 += text(*c);
      return got7 == "w";
    }));
    auto [ctl_tx, ctl_rx] = leg_channel(4);
    auto [data_tx, data_rx] = leg_channel(4);
    auto old_leg = register_tcp_leg(rig.m, 2, std::move(ctl_tx), std::move(data_tx));
    ASSERT_TRUE(force_remove_tcp_leg(rig.m, 2));
    const uint32_t old_reader = register_reader(rig.m, old_leg);

    rig.write(seal(*rig.tx, {OutboundFrame{.stream_id = 11, .frame_type = FrameType::Data, .payload = bytes("a")},
                             OutboundFrame{.stream_id = 11, .frame_type = FrameType::Data, .payload = bytes("b")},
                             OutboundFrame{.stream_id = 7, .frame_type = FrameType::Data, .payload = bytes("x")}}));
    // Stream 7's frame came after stream 11's: those have been read too.
    ASSERT_TRUE(testing::eventually([&] {
      while (auto c = rx7.try_recv()) got7 += text(*c);
      return got7 == "wx";
    })) << "stream 7 waited for the old connection";

    // The old connection's reader reads the CONNECT, then ends.
    auto [tx11, rx11] = rt::channel<Bytes>(8);
    register_stream(rig.m, 11, std::move(tx11));
    unregister_reader(rig.m, old_reader, end);

    std::string got11;
    bool closed = false;
    ASSERT_TRUE(testing::eventually([&] {
      for (;;) {
        auto c = rx11.try_recv();
        if (!c) {
          closed = c.error() == rt::TryRecvError::Closed;
          return closed || got11 == "ab";
        }
        got11 += text(*c);
      }
    })) << "stream 11 got \"" << got11 << "\" and was not cut";
    if (end == ReaderEnd::AtPeerEnd) {
      EXPECT_EQ(got11, "ab");
      EXPECT_FALSE(is_stream_cut(rig.m, 11));
    } else {
      EXPECT_EQ(got11, "") << "bytes behind the hole were delivered";
      EXPECT_TRUE(closed);
      bool reset = false;
      ASSERT_TRUE(testing::eventually([&] {
        while (auto f = rig.control.try_recv()) {
          reset = reset || (f->stream_id == 11 && f->frame_type == FrameType::Close &&
                            f->payload.as_string_view() == kStreamResetText);
        }
        return reset;
      })) << "the peer was not told";
    }
    ::shutdown(rig.peer.native_handle(), SHUT_WR);
    EXPECT_TRUE(rig.finish());
  }
}

TEST(LegReader, SmoothedRttSaturates) {
  struct Row {
    uint32_t rtt, sample, want;
  };
  for (Row r : {Row{0, 80, 80}, Row{80, 40, 70}, Row{100, 100, 100}, Row{0x60000000, 5, 0x3FFFFFFF},
                Row{0x50000000, UINT32_MAX, 0x3FFFFFFF}, Row{1, 0, 0}}) {
    EXPECT_EQ(smoothed_rtt(r.rtt, r.sample), r.want) << r.rtt << "/" << r.sample;
  }
}

// PONGs measure the leg from its pending PING; the minimum over the legs is
// 250 until a leg has a sample; a PONG without a pending PING refreshes the
// heartbeat time only; a PONG on stream 0 stays in the reader unless stream
// 0 is registered, on other streams it goes to the dispatch.
TEST(LegReader, PongsMeasureTheLegAndTheSessionMinimum) {
  Muxer m = create_muxer("rtt", testing::fast_timings());
  auto [c1, r1] = leg_channel(4);
  auto [d1, e1] = leg_channel(4);
  auto [c2, r2] = leg_channel(4);
  auto [d2, e2] = leg_channel(4);
  register_tcp_leg(m, 1, std::move(c1), std::move(d1));
  register_tcp_leg(m, 2, std::move(c2), std::move(d2));
  auto ctx = share_dispatch_context(dispatch_context_new(m, nullptr));
  const auto pong = [](uint32_t stream) {
    return quvo::Frame{.stream_id = stream, .frame_type = FrameType::Heartbeat, .payload = bytes("PONG")};
  };
  auto leg1 = *lookup_leg(*m.legs, 1);
  set_global_min_rtt(kUnknownMinRttMs);

  EXPECT_TRUE(handle_heartbeat_in_reader(*ctx, 1, pong(0)));
  EXPECT_EQ(leg1.stats->rtt_ms.load(), 0u);
  EXPECT_GT(leg1.stats->last_heartbeat.load(), 0u);
  EXPECT_EQ(recompute_global_min_rtt(m), 250u);
  EXPECT_FALSE(handle_heartbeat_in_reader(*ctx, 1, pong(5)));

  while (monotonic_ms() < 200) std::this_thread::sleep_for(5ms);
  m.pending_pings->insert_or_assign(1, MonoMs(monotonic_ms() - 80));
  EXPECT_TRUE(handle_heartbeat_in_reader(*ctx, 1, pong(0)));
  const uint32_t first = leg1.stats->rtt_ms.load();
  // The samples are taken on the real clock: a loaded machine only adds to
  // them, so the upper bounds leave room for that.
  constexpr uint32_t kSlack = 200;
  EXPECT_GE(first, 80u);
  EXPECT_LT(first, 80u + kSlack);
  EXPECT_EQ(global_min_rtt(), first);  // leg 2 has no sample
  EXPECT_FALSE(m.pending_pings->get(1));

  m.pending_pings->insert_or_assign(1, MonoMs(monotonic_ms() - 40));
  (void)handle_heartbeat_in_reader(*ctx, 1, pong(0));
  const uint32_t second = leg1.stats->rtt_ms.load();
  EXPECT_GE(second, (3 * first + 40) / 4);
  EXPECT_LT(second, (3 * first + 40 + kSlack) / 4);

  auto [tx, rx] = rt::channel<Bytes>(4);
  register_stream(m, 0, std::move(tx));
  EXPECT_FALSE(handle_heartbeat_in_reader(*ctx, 1, pong(0)));  // the registered stream 0 reads it

  force_remove_tcp_leg(m, 1);
  EXPECT_EQ(recompute_global_min_rtt(m), 250u);
}

// On a node the control handler answers anything it does not know with an
// empty reply; the CONNECT acknowledgement texts still reach the dispatch.
TEST(LegReader, ConnectAckTextsPassTheNodesControlHandler) {
  auto node = std::make_shared<legpair::ScriptedNode>(0);
  Muxer m = create_muxer("node", testing::fast_timings());
  auto ctx = share_dispatch_context(dispatch_context_new(m, node));
  auto [wtx3, wrx3] = rt::watch<uint8_t>(0);
  auto [wtx5, wrx5] = rt::watch<uint8_t>(0);
  m.open_results->insert_or_assign(3, std::make_shared<rt::WatchSender<uint8_t>>(std::move(wtx3)));
  m.open_results->insert_or_assign(5, std::make_shared<rt::WatchSender<uint8_t>>(std::move(wtx5)));
  const auto through_reader = [&](uint32_t stream, std::string_view payload) {
    quvo::Frame f{.stream_id = stream, .frame_type = FrameType::Heartbeat, .payload = bytes(payload)};
    if (handle_heartbeat_in_reader(*ctx, 7, f)) return false;
    rt::block_on(dispatch_frames(ctx, std::move(f)));
    return true;
  };
  EXPECT_FALSE(through_reader(0, "SOMETHING-ELSE"));  // the node's empty reply ends it
  EXPECT_TRUE(through_reader(0, kConnectAckAnnounce));
  EXPECT_EQ(m.acks_supported->load(), 1);
  EXPECT_TRUE(through_reader(3, kConnectOpenAck));
  EXPECT_EQ(wrx3.get(), 1);
  EXPECT_TRUE(through_reader(5, kConnectErrAck));
  EXPECT_EQ(wrx5.get(), 3);
}

// A long-lived leg forgets closed streams whose last frame is old, and keeps
// open ones and anything recent: its record of carried streams stays bounded.
TEST(TouchedStreams, ForgetsOldClosedStreamsOnly) {
  const auto t0 = TouchedStreams::Clock::now();
  TouchedStreams t([](uint32_t id) { return id % 4 == 1; });  // 1, 5, 9, ... are open
  for (uint32_t id = 1; id < 4000; id += 2) t.note(id, FrameType::Data, t0);
  t.note(0, FrameType::Data, t0);               // the control stream never counts
  t.note(7777, FrameType::Heartbeat, t0);       // nor control texts
  const auto later = t0 + TouchedStreams::kKeepClosed + 1s;
  for (uint32_t id = 4001; id < 6001; id += 2) t.note(id, FrameType::Close, later);
  auto ids = t.ids();
  std::sort(ids.begin(), ids.end());
  std::vector<uint32_t> want;
  for (uint32_t id = 1; id < 4000; id += 2) {
    if (id % 4 == 1) want.push_back(id);
  }
  for (uint32_t id = 4001; id < 6001; id += 2) want.push_back(id);
  EXPECT_EQ(ids, want);
}

// A stream whose only frame was its CONNECT counts while the CONNECT may
// still be in flight, and no longer once no live connection holds bytes
// that old; a stream with data counts while it is open.
TEST(TouchedStreams, AConnectAloneCountsOnlyWhileItMayBeInFlight) {
  const auto t0 = TouchedStreams::Clock::now();
  const auto old = t0 + TouchedStreams::kKeepClosed + 1s;
  TouchedStreams t([](uint32_t) { return true; });  // all open
  const auto sorted = [](std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  t.note(1, FrameType::Connect, t0);     // CONNECT alone
  t.note(3, FrameType::UdpConnect, t0);  // the same for a UDP flow
  t.note(5, FrameType::Connect, t0);     // CONNECT, then data
  t.note(5, FrameType::Data, t0);
  t.note(7, FrameType::Data, t0);  // data, then another opening
  t.note(7, FrameType::PosConnect, t0);
  EXPECT_EQ(sorted(t.ids(t0 + 1s)), (std::vector<uint32_t>{1, 3, 5, 7}));
  EXPECT_EQ(sorted(t.ids(old)), (std::vector<uint32_t>{5, 7}));
}

// Legs 2 and 1 leave together, 2 first; the connection of leg 1 is read
// here. A frame of stream 5 that reader 1 holds for its turn (behind
// reader 2, which left first) keeps reader 2 from taking the stream's turn
// until leg 1's connection is read to its end, and then the stream is cut:
// which connection holds its earlier bytes cannot be told. When leg 1's
// connection carried other streams only, reader 2 delivers once it is read
// to its end.
TEST(LegReader, ADrainingReaderTellsTheReadersOfLegsThatLeftBeforeItWhatItHolds) {
  for (bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "leg 1 holds a frame of the stream" : "leg 1 carried another stream");
    ReaderRig rig({}, 0, {}, {}, true);
    std::map<uint32_t, rt::Receiver<Bytes>> rx;
    for (uint32_t id : {5u, 7u}) {
      auto [tx, r] = rt::channel<Bytes>(8);
      register_stream(rig.m, id, std::move(tx));
      rx.emplace(id, std::move(r));
    }
    // Reader 1 is the rig's task: it must be live before the legs leave.
    ASSERT_TRUE(testing::eventually([&] { return rig.m.moving_streams->live_readers.size() == 1; }));
    auto [ctl_tx, ctl_rx] = leg_channel(4);
    auto [data_tx, data_rx] = leg_channel(4);
    auto leg2 = register_tcp_leg(rig.m, 2, std::move(ctl_tx), std::move(data_tx));
    const uint32_t reader2 = register_reader(rig.m, leg2);
    ASSERT_TRUE(force_remove_tcp_leg(rig.m, 2));
    ASSERT_TRUE(force_remove_tcp_leg(rig.m, 1));

    const uint32_t held = holds ? 5 : 7;
    rig.write(seal(*rig.tx, {OutboundFrame{.stream_id = held, .frame_type = FrameType::Data, .payload = bytes("a")}}));
    auto turn = rt::spawn(take_stream_turn(rig.m, 5, reader2, 30s));
    EXPECT_FALSE(testing::eventually([&] { return turn.is_finished(); }, 200ms))
        << "reader 2 took the turn while leg 1's connection was still read";
    ::shutdown(rig.peer.native_handle(), SHUT_WR);
    ASSERT_TRUE(testing::eventually([&] { return turn.is_finished(); }));
    const bool taken = rt::block_on([](const rt::JoinHandle<bool>& h) -> asio::awaitable<bool> {
      auto r = co_await h.join();
      co_return r && *r;
    }(turn));
    EXPECT_EQ(taken, !holds);
    if (!taken) cut_unordered_stream(rig.m, 5);
    unregister_reader(rig.m, reader2, ReaderEnd::AtPeerEnd);
    // What reader 1 held goes to its stream once reader 2 is done, unless
    // that stream was cut.
    std::string got;
    bool closed = false;
    ASSERT_TRUE(testing::eventually([&] {
      for (;;) {
        auto c = rx.at(held).try_recv();
        if (!c) {
          closed = c.error() == rt::TryRecvError::Closed;
          return closed || got == "a";
        }
        got += text(*c);
      }
    }));
    EXPECT_EQ(got, holds ? "" : "a");
    EXPECT_EQ(closed, holds);
    EXPECT_TRUE(rig.finish());
  }
}

}  // namespace
}  // namespace qv::net
