// The bridges against kernel sockets on loopback; the tunnel side is a fake
// leg whose queue the test reads.

#include "core/net/connection/bridge.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"
#include "testing/legpair/log_capture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using testing::eventually;

class Sha {
 public:
  Sha() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha() { EVP_MD_CTX_free(c_); }
  void update(const void* p, size_t n) { EVP_DigestUpdate(c_, p, n); }
  std::string hex() {
    unsigned char d[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(c_, d, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt_byte(d[i]);
    return out;
  }

 private:
  static std::string fmt_byte(unsigned char b) {
    static const char* k = "0123456789abcdef";
    return {k[b >> 4], k[b & 15]};
  }
  EVP_MD_CTX* c_;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 12));
  return v;
}

// A connected pair: the bridge's socket (on the runtime) and the target's
// plain descriptor for the test thread.
struct TcpPair {
  tcp::socket bridge_side{rt::io_context()};
  int target = -1;
  TcpPair() {
    tcp::acceptor acc(rt::io_context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    bridge_side.connect(acc.local_endpoint());
    target = acc.accept().release();
  }
  ~TcpPair() {
    if (target >= 0) ::close(target);
  }
};

struct FakeLeg {
  LegSender control, data;
  LegReceiver control_rx, data_rx;
  FakeLeg() {
    auto [c, crx] = leg_channel(64);
    auto [d, drx] = leg_channel(64);
    control = c;
    data = d;
    control_rx = std::move(crx);
    data_rx = std::move(drx);
  }
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    init_global_from_mtu(1380);
    set_global_min_rtt(250);
    m_ = create_muxer("bridge", testing::fast_timings());
    auto [tx, rx] = rt::channel<Bytes>(16);
    inbound_tx_ = tx;
    inbound_rx_ = std::move(rx);
    open_stream(m_, kId, tx, kNodeBacklogBudget);
    start_stream_trace(m_, kId, false, 0, false);
    register_tcp_leg(m_, 1, leg_.control, leg_.data);
  }
  std::optional<std::string_view> end_reason() {
    auto r = m_.traces->get(kId);
    return r ? r->end : std::nullopt;
  }
  // Frames the fake leg received so far for the stream.
  std::vector<quvo::OutboundFrame> drain_frames() {
    std::vector<quvo::OutboundFrame> out;
    for (auto* rx : {&leg_.data_rx, &leg_.control_rx})
      while (auto f = rx->try_recv())
        if (f->stream_id == kId) out.push_back(std::move(*f));
    return out;
  }

  // The peer's Close: the stream's backlog drainer finishes it and drops the
  // muxer's sender.
  void finish_inbound() {
    auto backlog = m_.streams->with_shared(kId, [](const StreamEntry& e) { return e.backlog; });
    ASSERT_TRUE(backlog && *backlog);
    (*backlog)->peer_closed.store(1);
    (*backlog)->notifier.notify_one();
  }
  // One payload delivered to the stream as the dispatch would.
  asio::awaitable<bool> push_one(Bytes b) {
    deliver_stream_data(m_, kId, std::move(b));
    co_return true;
  }
  static int tcp_state(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return info.tcpi_state;
  }

  static constexpr uint32_t kId = 7;
  Muxer m_;
  FakeLeg leg_;
  rt::Sender<Bytes> inbound_tx_;
  rt::Receiver<Bytes> inbound_rx_;
  BridgeTimings t_{};
};

TEST_F(Bridge, BulkBothWaysArrivesIntact) {
  constexpr size_t kTotal = 64u << 20;
  TcpPair p;
  auto bridge = rt::spawn(tcp_bridge(std::move(p.bridge_side), m_, std::move(inbound_rx_), kId, t_));
  // Target: sends its pattern and hashes what arrives.
  std::string target_got;
  std::thread target([&] {
    auto out = pattern(kTotal, 1);
    Sha h;
    size_t sent = 0, got = 0;
    std::vector<uint8_t> buf(1 << 16);
    while (got < kTotal || sent < kTotal) {
      pollfd pf{p.target, static_cast<short>(POLLIN | (sent < kTotal ? POLLOUT : 0)), 0};
      ::poll(&pf, 1, 1000);
      if (pf.revents & POLLIN) {
        const ssize_t n = ::recv(p.target, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        h.update(buf.data(), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
      }
      if ((pf.revents & POLLOUT) && sent < kTotal) {
        const ssize_t n = ::send(p.target, out.data() + sent, std::min<size_t>(kTotal - sent, 1 << 16), MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
      }
    }
    target_got = h.hex();
  });
  // Tunnel side: pushes its pattern in, hashes the Data frames that come out.
  auto push = [](rt::Sender<Bytes> tx) -> asio::awaitable<void> {
    auto in = pattern(kTotal, 2);
    for (size_t off = 0; off < kTotal; off += 60000) {
      auto chunk = Bytes::copy_from(std::span<const uint8_t>(in.data() + off, std::min<size_t>(60000, kTotal - off)));
      auto send = tx.send(std::move(chunk));
      co_await std::move(send);
    }
  };
  auto pusher = rt::spawn(push(inbound_tx_));
  auto drain = [](LegReceiver& rx) -> asio::awaitable<std::string> {
    Sha h;
    size_t got = 0;
    while (got < kTotal) {
      auto f = co_await rx.recv();
      if (!f) break;
      if (f->frame_type != quvo::FrameType::Data) continue;
      h.update(f->payload.data(), f->payload.size());
      got += f->payload.size();
    }
    co_return h.hex();
  };
  auto tunnel_got = rt::block_on(drain(leg_.data_rx));
  target.join();
  Sha a, b;
  auto pa = pattern(kTotal, 1), pb = pattern(kTotal, 2);
  a.update(pa.data(), kTotal);
  b.update(pb.data(), kTotal);
  EXPECT_EQ(tunnel_got, a.hex());
  EXPECT_EQ(target_got, b.hex());
  rt::block_on(pusher.join());
  bridge.abort();
}

// The bridge grants the peer upload credit as the target takes the bytes:
// 1 MiB at once, then more as its writes drain the stream, so the peer's
// upload follows the target instead of piling up in the stream's backlog.
TEST_F(Bridge, GrantsUploadCreditAsTheTargetDrains) {
  TcpPair p;
  constexpr size_t kTotal = 6u << 20;
  auto bridge = rt::spawn(tcp_bridge(std::move(p.bridge_side), m_, std::move(inbound_rx_), kId, t_));
  auto credits = [this] {
    std::vector<uint32_t> out;
    while (auto f = leg_.control_rx.try_recv()) {
      if (f->stream_id != kId || f->frame_type != quvo::FrameType::Credit || f->payload.size() != 4) continue;
      const auto& b = f->payload;
      out.push_back(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
    }
    return out;
  };
  std::vector<uint32_t> seen;
  ASSERT_TRUE(eventually([&] {
    for (uint32_t c : credits()) seen.push_back(c);
    return !seen.empty();
  }));
  EXPECT_EQ(seen.front(), 1048576u);
  std::thread target([fd = p.target] {
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < kTotal) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  auto push = [](rt::Sender<Bytes> tx) -> asio::awaitable<void> {
    for (size_t off = 0; off < kTotal; off += 60000) {
      auto send = tx.send(Bytes(std::vector<uint8_t>(std::min<size_t>(60000, kTotal - off), 0x42)));
      co_await std::move(send);
    }
  };
  rt::block_on(push(inbound_tx_));
  target.join();
  // Once the target has taken everything, the grants reach past it.
  ASSERT_TRUE(eventually([&] {
    for (uint32_t c : credits()) seen.push_back(c);
    return seen.back() > kTotal;
  })) << "last grant " << seen.back();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  bridge.abort();
}

// The target's FIN ends only its own direction: its bytes and then the
// stream's plain Close go to the tunnel at once, and the bridge lasts until
// the tunnel side has finished too.
TEST_F(Bridge, TargetFinAfterTenBytesSendsOneFrameThenTheClose) {
  TcpPair p;
  ASSERT_EQ(::send(p.target, "0123456789", 10, 0), 10);
  ::shutdown(p.target, SHUT_WR);
  { auto gone = std::move(inbound_tx_); }
  auto bridge = rt::spawn(tcp_bridge(std::move(p.bridge_side), m_, std::move(inbound_rx_), kId, t_));
  std::vector<quvo::OutboundFrame> frames;
  ASSERT_TRUE(eventually([&] {
    for (auto& f : drain_frames())
      if (f.frame_type != quvo::FrameType::Credit) frames.push_back(std::move(f));
    return frames.size() >= 2;
  }));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].frame_type, quvo::FrameType::Data);
  EXPECT_EQ(testing::text(frames[0].payload), "0123456789");
  EXPECT_EQ(frames[1].frame_type, quvo::FrameType::Close);
  EXPECT_TRUE(frames[1].payload.empty()) << "a finished end, not a reset";
  EXPECT_EQ(end_reason(), "dest_fin");
  EXPECT_FALSE(bridge.is_finished()) << "the upload direction is still open";
  finish_inbound();
  auto joined = bridge.join();
  auto end = rt::block_on(rt::timeout(5s, std::move(joined)));
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, StreamEnd::Finished);
  EXPECT_FALSE(m_.streams->contains(kId));  // the guard unregistered it
}

// A target that sends its banner, ends its sending side and keeps reading
// gets every byte uploaded after that (256 KiB), then the peer's FIN.
TEST_F(Bridge, TargetHalfCloseKeepsTheUploadFlowing) {
  constexpr size_t kUpload = 256u << 10;
  TcpPair p;
  ASSERT_EQ(::send(p.target, "banner", 6, 0), 6);
  ::shutdown(p.target, SHUT_WR);
  auto tx = std::move(inbound_tx_);
  auto bridge = rt::spawn(tcp_bridge(std::move(p.bridge_side), m_, std::move(inbound_rx_), kId, t_));
  ASSERT_TRUE(eventually([&] {
    for (auto& f : drain_frames())
      if (f.frame_type == quvo::FrameType::Close) return true;
    return false;
  })) << "the target's end reaches the tunnel";
  std::vector<uint8_t> got;
  bool eof = false;
  std::thread target([&] {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(p.target, buf.data(), buf.size(), 0);
      if (n <= 0) {
        eof = n == 0;
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
  });
  const auto upload = pattern(kUpload, 9);
  auto push = [&upload](rt::Sender<Bytes> tx) -> asio::awaitable<void> {
    for (size_t off = 0; off < upload.size(); off += 16384) {
      auto send = tx.send(Bytes::copy_from(std::span<const uint8_t>(upload.data() + off, 16384)));
      co_await std::move(send);
    }
  };
  rt::block_on(push(std::move(tx)));
  finish_inbound();
  target.join();
  EXPECT_EQ(got.size(), kUpload);
  EXPECT_TRUE(got == upload) << "every byte, in order";
  EXPECT_TRUE(eof) << "the peer's finished end reaches the target as a FIN";
  auto end = rt::block_on(bridge.join());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, StreamEnd::Finished);
}

TEST_F(Bridge, TunnelCloseIsCarriedToTheTargetWhoseAnswerStillFlows) {
  TcpPair p;
  auto tx = std::move(inbound_tx_);
  auto bridge = rt::spawn(tcp_bridge(std::move(p.bridge_side), m_, std::move(inbound_rx_), kId, t_));
  ASSERT_TRUE(tx.try_send(Bytes()));  // an empty payload changes nothing
  ASSERT_TRUE(tx.try_send(testing::bytes("hi")));
  { auto gone = std::move(tx); }
  // The bridge has taken the stream's end record once it grants credit; a
  // Close finished before that is known only for the closing grace (40 ms
  // here), which a loaded machine can outlast.
  ASSERT_TRUE(eventually([&] {
    for (auto& f : drain_frames())
      if (f.frame_type == quvo::FrameType::Credit) return true;
    return false;
  }));
  // The peer's Close: the stream's backlog drainer finishes it and drops the
  // muxer's sender.
  auto backlog = m_.streams->with_shared(kId, [](const StreamEntry& e) { return e.backlog; });
  ASSERT_TRUE(backlog && *backlog);
  (*backlog)->peer_closed.store(1);
  (*backlog)->notifier.notify_one();
  char buf[8];
  ASSERT_EQ(::recv(p.target, buf, sizeof buf, 0), 2);
  EXPECT_EQ(::recv(p.target, buf, sizeof buf, 0), 0) << "the target hears the FIN";
  ASSERT_EQ(::send(p.target, "answer", 6, 0), 6);
  ASSERT_TRUE(eventually([&] {
    for (auto& f : drain_frames())
      if (f.frame_type == quvo::FrameType::Data && testing::text(f.payload) == "answer") return true;
    return false;
  })) << "the answer after the half-close reaches the tunnel";
  EXPECT_FALSE(bridge.is_finished());
  ::shutdown(p.target, SHUT_WR);
  rt::block_on(bridge.join());
}

// A stream cut on the tunnel side reaches the target as a reset, never as a
// FIN: cut while the peer still sends (a reset Close, a cut leg: the stream
// leaves the Muxer), dropped by the peer after it finished sending (a reset
// Close or a second Close, told to the bridge), and cut here after the peer
// finished (close_stream: a positioned cut, a requeue that lost its frames).
// The target, which never closes its side, is left in CLOSE after a reset,
// in CLOSE_WAIT after a FIN.
TEST_F(Bridge, CutStreamReachesTheTargetAsAReset) {
  enum class Cut { WhileSending, ByThePeer, Here };
  struct Row {
    const char* name;
    Cut cut;
  } rows[] = {{"cut while the peer sends", Cut::WhileSending},
              {"dropped after the peer finished", Cut::ByThePeer},
              {"cut here after the peer finished", Cut::Here}};
  bool first = true;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (!first) SetUp();
    first = false;
    TcpPair p;
    { auto gone = std::move(inbound_tx_); }
    auto bridge = rt::spawn(tcp_bridge(std::move(p.bridge_side), m_, std::move(inbound_rx_), kId, t_));
    ASSERT_TRUE(rt::block_on(push_one(testing::bytes("partial"))));
    char buf[16];
    ASSERT_EQ(::recv(p.target, buf, sizeof buf, 0), 7);
    if (r.cut != Cut::WhileSending) {
      finish_inbound();
      ASSERT_EQ(::recv(p.target, buf, sizeof buf, 0), 0) << "the finished upload is a FIN";
      // The stream's closing grace runs out (its token goes) without ending
      // the target's open direction.
      ASSERT_TRUE(eventually([&] { return !m_.closing_streams->contains(kId); }));
      EXPECT_FALSE(bridge.is_finished());
      if (r.cut == Cut::Here) {
        close_stream(m_, kId);
      } else {
        tell_far_abort(m_, kId);
      }
    } else {
      unregister_stream(*m_.streams, *m_.closing_streams, kId);
    }
    auto joined = bridge.join();
    auto end = rt::block_on(rt::timeout(5s, std::move(joined)));
    ASSERT_TRUE(end && *end);
    EXPECT_EQ(**end, StreamEnd::Aborted);
    EXPECT_EQ(tcp_state(p.target), TCP_CLOSE) << "the target saw a reset";
    if (r.cut == Cut::WhileSending) {
      EXPECT_EQ(end_reason(), "tunnel_reset");
    }
  }
}

TEST_F(Bridge, TargetResetIsDestReset) {
  TcpPair p;
  linger l{1, 0};
  ::setsockopt(p.target, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(p.target);
  p.target = -1;
  auto end = rt::block_on(tcp_bridge(std::move(p.bridge_side), m_, std::move(inbound_rx_), kId, t_));
  EXPECT_EQ(end_reason(), "dest_reset");
  EXPECT_EQ(end, StreamEnd::Aborted);
  bool reset_close = false;
  for (auto& f : drain_frames())
    if (f.frame_type == quvo::FrameType::Close) reset_close = testing::text(f.payload) == kStreamResetText;
  EXPECT_TRUE(reset_close) << "the target's reset reaches the tunnel as a reset Close";
}

TEST_F(Bridge, TargetThatStopsReadingIsWriteTimeout) {
  TcpPair p;
  int small = 4096;
  ::setsockopt(p.target, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  t_.write_floor = 200ms;
  t_.write_cap = 200ms;
  auto push = [](rt::Sender<Bytes> tx) -> asio::awaitable<void> {
    for (int i = 0; i < 1000; ++i) {
      auto send = tx.send(Bytes(std::vector<uint8_t>(1 << 16, 0x55)));
      co_await std::move(send);
    }
  };
  auto pusher = rt::spawn(push(inbound_tx_));
  const auto t0 = std::chrono::steady_clock::now();
  rt::block_on(tcp_bridge(std::move(p.bridge_side), m_, std::move(inbound_rx_), kId, t_));
  EXPECT_EQ(end_reason(), "write_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  pusher.abort();
}

TEST_F(Bridge, LegsDownGivesUpAfterThePauseBudget) {
  force_remove_tcp_leg(m_, 1);
  TcpPair p;
  t_.pause_budget = 300ms;
  t_.retry = 20ms;
  ASSERT_EQ(::send(p.target, "x", 1, 0), 1);
  const auto t0 = std::chrono::steady_clock::now();
  rt::block_on(tcp_bridge(std::move(p.bridge_side), m_, std::move(inbound_rx_), kId, t_));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
  EXPECT_EQ(end_reason(), "legs_down");
}

TEST_F(Bridge, ChunkDeliveredWhenALegReturnsInTime) {
  force_remove_tcp_leg(m_, 1);
  TcpPair p;
  t_.pause_budget = 5s;
  t_.retry = 20ms;
  auto bridge = rt::spawn(tcp_bridge(std::move(p.bridge_side), m_, std::move(inbound_rx_), kId, t_));
  ASSERT_EQ(::send(p.target, "held", 4, 0), 4);
  std::this_thread::sleep_for(150ms);
  FakeLeg back;
  register_tcp_leg(m_, 2, back.control, back.data);
  std::string first;
  ASSERT_TRUE(eventually([&] {
    if (auto g = back.data_rx.try_recv()) first = testing::text(g->payload);
    return !first.empty();
  }));
  EXPECT_EQ(first, "held");
  EXPECT_FALSE(bridge.is_finished());
  ASSERT_EQ(::send(p.target, "more", 4, 0), 4);  // reading resumed
  ASSERT_TRUE(eventually([&] {
    auto g = back.data_rx.try_recv();
    return g && testing::text(g->payload) == "more";
  }));
  bridge.abort();
}

class UdpBridge : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    target_.open(udp::v4());
    target_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    bridge_side_.open(udp::v4());
    bridge_side_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    bridge_side_.connect(target_.local_endpoint());
    target_.connect(bridge_side_.local_endpoint());
    target_.non_blocking(false);
  }
  udp::socket target_{rt::io_context()};
  udp::socket bridge_side_{rt::io_context()};
};

TEST_F(UdpBridge, RoundTripsAndEmptyDatagramsBothWays) {
  t_.udp_idle = 5s;
  auto tx = inbound_tx_;
  auto bridge = rt::spawn(udp_bridge(std::move(bridge_side_), m_, std::move(inbound_rx_), kId, t_));
  ASSERT_TRUE(tx.try_send(testing::bytes("query")));
  ASSERT_TRUE(tx.try_send(Bytes()));
  char buf[64];
  EXPECT_EQ(target_.receive(asio::buffer(buf)), 5u);
  EXPECT_EQ(target_.receive(asio::buffer(buf)), 0u);  // the empty payload as an empty datagram
  target_.send(asio::buffer("", 0));
  target_.send(asio::buffer("answer", 6));
  std::vector<std::string> got;
  ASSERT_TRUE(eventually([&] {
    while (auto f = leg_.data_rx.try_recv()) got.push_back(testing::text(f->payload));
    while (auto f = leg_.control_rx.try_recv()) got.push_back(testing::text(f->payload));
    return got.size() >= 2;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"", "answer"}));  // an empty datagram does not end it
  EXPECT_FALSE(bridge.is_finished());
  close_stream(m_, kId);
  { auto gone = std::move(tx); }
  { auto gone = std::move(inbound_tx_); }
  const auto t0 = std::chrono::steady_clock::now();
  rt::block_on(bridge.join());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // at once, not at the idle limit
}

// Both directions busy at once: the target answers each payload with one
// datagram while further payloads keep arriving from the tunnel. A payload
// (or the timer) winning a wake-up must never cost a datagram that the
// target already sent: every answer arrives, in order, in each of five runs.
// At most kInFlight queries are unanswered at a time, so no socket buffer
// can overflow and any loss is the bridge's own.
TEST_F(UdpBridge, LockstepBothWaysDeliversEveryDatagram) {
  constexpr int kExchanges = 400;
  constexpr size_t kInFlight = 16;
  t_.udp_idle = 10s;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run > 0) {
      // A fresh stream and socket pair for each run.
      auto [tx, rx] = rt::channel<Bytes>(16);
      inbound_tx_ = tx;
      inbound_rx_ = std::move(rx);
      open_stream(m_, kId, tx, kNodeBacklogBudget);
      target_ = udp::socket(rt::io_context());
      bridge_side_ = udp::socket(rt::io_context());
      target_.open(udp::v4());
      target_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      bridge_side_.open(udp::v4());
      bridge_side_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      bridge_side_.connect(target_.local_endpoint());
      target_.connect(bridge_side_.local_endpoint());
    }
    // One credit per query in flight, handed back by each answer.
    auto [credit_tx, credit_rx] = rt::channel<int>(kInFlight);
    for (size_t i = 0; i < kInFlight; ++i) ASSERT_TRUE(credit_tx.try_send(0));
    auto tx = inbound_tx_;
    auto bridge = rt::spawn(udp_bridge(std::move(bridge_side_), m_, std::move(inbound_rx_), kId, t_));
    // The target: one answer per query, at once.
    std::thread target([this] {
      const int fd = target_.native_handle();
      char buf[64];
      for (int i = 0; i < kExchanges; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        buf[0] = 'a';
        if (::send(fd, buf, static_cast<size_t>(n), 0) != n) return;
      }
    });
    auto push = [](rt::Sender<Bytes> tx, rt::Receiver<int> credits) -> asio::awaitable<void> {
      for (int i = 0; i < kExchanges; ++i) {
        if (!co_await credits.recv()) co_return;
        auto send = tx.send(testing::bytes("q" + std::to_string(i)));
        if (!co_await std::move(send)) co_return;
      }
    };
    auto pusher = rt::spawn(push(tx, std::move(credit_rx)));
    auto collect = [](LegReceiver& rx, rt::Sender<int> credits) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      while (got.size() < kExchanges) {
        auto next = rx.recv();
        auto f = co_await rt::timeout(10s, std::move(next));
        if (!f || !*f) break;
        if ((*f)->frame_type != quvo::FrameType::UdpData) continue;
        got.push_back(testing::text((*f)->payload));
        (void)credits.try_send(0);
      }
      co_return got;
    };
    const auto got = rt::block_on(collect(leg_.data_rx, std::move(credit_tx)));
    target.join();
    std::vector<std::string> want;
    for (int i = 0; i < kExchanges; ++i) want.push_back("a" + std::to_string(i));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    pusher.abort();
    (void)rt::block_on(pusher.join());
    bridge.abort();
    (void)rt::block_on(bridge.join());
  }
}

TEST_F(UdpBridge, IdleEndsAndLegLossDropsWithoutEnding) {
  t_.udp_idle = 1s;  // well above the 100 ms between sends, even when a sleep overruns on a loaded machine
  force_remove_tcp_leg(m_, 1);
  const size_t warned = legpair::count_log_lines("UDP Tunnel legs dead. Dropping packet: ");
  auto bridge = rt::spawn(udp_bridge(std::move(bridge_side_), m_, std::move(inbound_rx_), kId, t_));
  for (int i = 0; i < 5; ++i) {
    target_.send(asio::buffer("lost", 4));
    std::this_thread::sleep_for(100ms);  // each keeps the bridge from idling out
  }
  EXPECT_FALSE(bridge.is_finished());
  EXPECT_TRUE(eventually([&] { return legpair::count_log_lines("UDP Tunnel legs dead. Dropping packet: ") == warned + 5; }));
  const auto t0 = std::chrono::steady_clock::now();
  rt::block_on(bridge.join());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_FALSE(m_.streams->contains(kId));
}

}  // namespace
}  // namespace qv::net
