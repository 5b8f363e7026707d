// The datagram leg over loopback: set-up and probe against the UDP
// responder, the transport and reader against a socket the test holds, and
// the leg carrying a UDP stream end to end.

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/dgram_engine/client.h"
#include "core/net/connection/dgram_engine/leg_hook.h"
#include "core/net/connection/dgram_engine/timings.h"
#include "core/net/connection/dgram_engine/transport.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"
#include "testing/legpair/log_capture.h"
#include "testing/udp_responder/udp_responder.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using quvo::FrameType;
using testing::eventually;
using udp = asio::ip::udp;
namespace resp = qv::testing;

crypto::SessionPrk make_prk(uint8_t seed = 7) {
  crypto::SessionPrk p;
  p.data_cipher = crypto::DataCipher::Aes128Gcm;
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + 5 * i);
  p.prk = crypto::SecretArray<32>(b);
  return p;
}

// Probe and keep-alive waits in milliseconds; a supervisor that stays out
// of the way unless a test gives it other timings.
DatagramTimings quick_datagram() {
  DatagramTimings t;
  t.probe.ping_schedule = {0ms, 30ms, 80ms, 150ms};
  t.probe.deadline = 300ms;
  t.transport.keepalive_min = 3'600'000ms;
  t.transport.keepalive_spread = 0ms;
  t.supervisor.tick = 3'600'000ms;
  t.supervisor.no_leg_grace = 3'600'000ms;
  return t;
}

// For a test whose set-up must succeed: the shape that answers must not lose
// its probe to a loaded machine (each silent shape before it costs the whole
// deadline).
DatagramTimings answered_datagram() {
  DatagramTimings t = quick_datagram();
  t.probe.deadline = 1000ms;
  return t;
}

class DatagramLegTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    init_global(NetworkConfig{});
    legpair::set_capture_filter("info,quillvane_core::net::connection::dgram_engine=trace");
    legpair::captured_log();
  }
  Muxer muxer(DatagramTimings d = quick_datagram()) {
    MuxerTimings t = testing::fast_timings();
    t.idle_stop = 3'600'000ms;
    t.datagram = d;
    return create_muxer("dgram-test", t);
  }
  static udp::endpoint endpoint_of(const resp::UdpResponder& r) {
    return {asio::ip::make_address(r.address()), r.port()};
  }
  static void setup(const Muxer& m, udp::endpoint server, const crypto::SessionPrk& prk) {
    auto name = std::make_shared<const std::string>("dgram.example");
    rt::block_on(datagram_leg_setup("sess", server, name, prk, m));
  }
};

size_t lines(const std::string& text) { return legpair::count_log_lines(text); }

// --- set-up and probe ---

TEST_F(DatagramLegTest, SetUpTakesTheFirstShapeThatAnswers) {
  struct Case {
    const char* name;
    resp::UdpResponderOptions options;
    resp::ResponderShape shape;
  };
  const Case cases[] = {
      {"raw only", resp::UdpResponderOptions::only(resp::ResponderShape::Raw), resp::ResponderShape::Raw},
      {"quic only", resp::UdpResponderOptions::only(resp::ResponderShape::Quic), resp::ResponderShape::Quic},
      {"rtp only over ::1", resp::UdpResponderOptions::only(resp::ResponderShape::WebRtc, true), resp::ResponderShape::WebRtc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prk = make_prk();
    resp::UdpResponder responder(prk, c.options);
    // The shape that answers must not lose its probe to a slow machine: each
    // silent shape costs the whole deadline, the answering one only its reply.
    DatagramTimings d = quick_datagram();
    d.probe.deadline = 2000ms;
    Muxer m = muxer(d);
    const size_t no_reply = lines("Datagram leg: mimicry engine got no reply, trying next");
    const size_t to_raw = lines("Datagram leg: both mimicry engines failed, trying raw UDP");
    const size_t established = lines("Physical UDP leg established");
    setup(m, endpoint_of(responder), prk);

    auto slot = m.udp_leg->load();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->leg_id, kDatagramLegId);
    EXPECT_EQ((*slot)->tag, 1290u);
    EXPECT_TRUE(udp_leg_is_fresh(**slot));
    EXPECT_EQ(lines("Physical UDP leg established"), established + 1);
    EXPECT_GE(responder.opened(c.shape), 1u);
    if (c.shape == resp::ResponderShape::Raw) {
      // Both engines were tried, the QUIC one with its Initials.
      EXPECT_EQ(lines("Datagram leg: mimicry engine got no reply, trying next"), no_reply + 2);
      EXPECT_EQ(lines("Datagram leg: both mimicry engines failed, trying raw UDP"), to_raw + 1);
      EXPECT_GE(responder.initials(), 1u);
    } else {
      EXPECT_LE(lines("Datagram leg: mimicry engine got no reply, trying next"), no_reply + 1);
      EXPECT_EQ(lines("Datagram leg: both mimicry engines failed, trying raw UDP"), to_raw);
    }
    if (c.shape == resp::ResponderShape::Quic) {
      EXPECT_GE(responder.initials(), 1u);
    }
    mark_session_over(m);
  }
}

TEST_F(DatagramLegTest, RefusedPathSendsFourPingsAndFailsAtTheDeadline) {
  // A port that was bound and closed: every datagram draws a port unreachable.
  asio::io_context io;
  udp::socket closed(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint target = closed.local_endpoint();
  closed.close();

  udp::socket sock(rt::executor(), udp::endpoint(udp::v4(), 0));
  sock.connect(target);
  quvo::ShapedCodec codec = quvo::build_raw_codec(make_prk());
  const auto timings = quick_datagram().probe;
  const std::vector<std::vector<uint8_t>> none;
  const auto start = std::chrono::steady_clock::now();
  const bool answered = rt::block_on(probe_datagram_path(codec, sock, none, timings));
  EXPECT_FALSE(answered);
  EXPECT_GE(std::chrono::steady_clock::now() - start, timings.deadline);
  EXPECT_EQ(quvo::sealer_of(codec.sealer).counter, 4u);

  // The whole set-up then leaves the session without a datagram leg.
  Muxer m = muxer();
  const size_t none_reached = lines("Datagram leg: no engine reached the server, staying TCP-only");
  setup(m, target, make_prk());
  EXPECT_FALSE(m.udp_leg->load()->has_value());
  EXPECT_EQ(lines("Datagram leg: no engine reached the server, staying TCP-only"), none_reached + 1);
  EXPECT_EQ(datagram_leg_contexts(*m.datagram_queue).size(), 1u);  // kept for the supervisor
  mark_session_over(m);
}

// A peer that answers the first datagram it gets with garbage and then a
// UdpData frame (no PONG): any frame that opens ends the probe.
TEST_F(DatagramLegTest, AnyAuthenticatedFrameEndsTheProbe) {
  const auto prk = make_prk();
  int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread peer([&] {
    quvo::ShapedCodec codec = quvo::build_raw_codec(prk, quvo::DatagramRole::Server);
    std::vector<uint8_t> buf(2048);
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    pollfd p{server, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ::recvfrom(server, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    const std::vector<uint8_t> junk(60, 0xab);
    ::sendto(server, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    const std::string_view text = "datagram";
    auto d = quvo::wrap_datagram_shape(codec.sealer, 9, FrameType::UdpData,
                                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), 8));
    ::sendto(server, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  });
  udp::socket sock(rt::executor(), udp::endpoint(udp::v4(), 0));
  sock.connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port)));
  quvo::ShapedCodec codec = quvo::build_raw_codec(prk);
  DatagramProbeTimings timings;  // product waits: the answer comes long before the second PING
  timings.deadline = 5'000ms;
  const std::vector<std::vector<uint8_t>> none;
  EXPECT_TRUE(rt::block_on(probe_datagram_path(codec, sock, none, timings)));
  EXPECT_TRUE(quvo::opener_of(codec.opener).current.window.started());  // the codec learned the answer
  peer.join();
  ::close(server);
}

TEST_F(DatagramLegTest, SessionOverDuringTheProbeRegistersNothing) {
  const auto prk = make_prk();
  resp::UdpResponder responder(prk, resp::UdpResponderOptions::only(resp::ResponderShape::Quic));
  responder.set_silent(true);
  DatagramTimings t = quick_datagram();
  t.probe.ping_schedule = {0ms, 50ms, 100ms, 2'000ms};  // the last one late enough for a loaded machine
  t.probe.deadline = 2'500ms;
  Muxer m = muxer(t);
  const size_t established = lines("Physical UDP leg established");
  auto name = std::make_shared<const std::string>("dgram.example");
  auto task = rt::spawn(datagram_leg_setup("sess", endpoint_of(responder), name, prk, m));
  // The QUIC-like probe has begun: end the session, then let a later PING be answered.
  ASSERT_TRUE(eventually([&] { return responder.opened(resp::ResponderShape::Quic) >= 1; }, 10'000ms));
  m.session_over->store(true);
  responder.set_silent(false);
  ASSERT_TRUE(rt::block_on(task.join()));
  EXPECT_GE(responder.sent(), 1u);  // the probe was answered
  EXPECT_FALSE(m.udp_leg->load()->has_value());
  EXPECT_EQ(lines("Physical UDP leg established"), established);
}

TEST_F(DatagramLegTest, SecondSetUpReplacesTheFirstAndEndsItsTasks) {
  const auto prk = make_prk();
  resp::UdpResponder responder(prk, resp::UdpResponderOptions::only(resp::ResponderShape::Raw));
  Muxer m = muxer(answered_datagram());
  setup(m, endpoint_of(responder), prk);
  ASSERT_TRUE(m.udp_leg->load()->has_value());
  const LegEntry first = **m.udp_leg->load();
  const rt::CancellationToken first_token = *m.datagram_state->token;
  setup(m, endpoint_of(responder), prk);
  ASSERT_TRUE(m.udp_leg->load()->has_value());
  const LegEntry second = **m.udp_leg->load();
  EXPECT_FALSE(second.control.same_channel(first.control));
  EXPECT_TRUE(first_token.is_cancelled());
  EXPECT_FALSE(m.datagram_state->token->is_cancelled());
  // The first transport has ended (its queue closed)...
  ASSERT_TRUE(eventually([&] {
    quvo::OutboundFrame f{.stream_id = 0, .frame_type = FrameType::Heartbeat, .payload = Bytes::copy_from("PING")};
    auto r = first.control.try_send(std::move(f));
    return !r && r.error().kind == rt::TrySendError::Closed;
  }));
  // ... and its reader left the newer leg in the slot.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(m.udp_leg->load()->has_value());
  EXPECT_TRUE((*m.udp_leg->load())->control.same_channel(second.control));
  EXPECT_EQ(datagram_leg_contexts(*m.datagram_queue).size(), 1u);
  mark_session_over(m);
}

// The leg engine's hook: the first connect that installs the leg token sets
// the leg up; later handshakes with the token held only register their
// context (a reconnect) or do nothing (a first connect).
TEST_F(DatagramLegTest, HandshakeHookSetsUpOnceAndRegistersReconnects) {
  const auto prk = make_prk(31);
  resp::UdpResponder responder(prk, resp::UdpResponderOptions::only(resp::ResponderShape::Raw));
  Muxer m = muxer(answered_datagram());
  const auto hook = datagram_leg_hook("dgram.example");
  const asio::ip::tcp::endpoint peer(asio::ip::make_address(responder.address()), responder.port());
  hook(m, prk, peer, true);
  ASSERT_TRUE(eventually([&] { return m.udp_leg->load()->has_value(); }, 15000ms));
  const LegEntry first = **m.udp_leg->load();
  {
    std::lock_guard lock(m.datagram_sender->mu);
    EXPECT_EQ(m.datagram_sender->token, crypto::derive_client_datagram_keys(prk).leg_token);
  }

  hook(m, make_prk(32), peer, true);   // another leg's first connect
  hook(m, make_prk(33), peer, false);  // another leg's reconnect
  ASSERT_TRUE(eventually([&] { return datagram_leg_contexts(*m.datagram_queue).size() == 2; }));
  const auto contexts = datagram_leg_contexts(*m.datagram_queue);
  EXPECT_EQ(contexts[0]->leg_token, crypto::derive_client_datagram_keys(make_prk(33)).leg_token);
  EXPECT_EQ(contexts[0]->server, endpoint_of(responder));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE((*m.udp_leg->load())->control.same_channel(first.control));  // no second set-up

  // After a reset (network change) the next reconnect installs its token and sets up anew.
  reset_muxer(m);
  hook(m, prk, peer, false);
  ASSERT_TRUE(eventually([&] { return m.udp_leg->load()->has_value(); }, 15000ms));
  EXPECT_FALSE((*m.udp_leg->load())->control.same_channel(first.control));
  mark_session_over(m);
}

// --- transport and reader, against a socket the test holds ---

// A connected pair: the leg's socket in the Muxer's slot with its tasks
// running, and the peer's plain socket with the server-side codec.
class ManualLeg {
 public:
  explicit ManualLeg(const Muxer& m)
      : prk_(make_prk(3)), peer_codec_(quvo::build_raw_codec(prk_, quvo::DatagramRole::Server)) {
    peer_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(peer_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(peer_, reinterpret_cast<sockaddr*>(&a), &len);
    peer_port_ = ntohs(a.sin_port);
    socket_ = std::make_shared<udp::socket>(rt::executor(), udp::endpoint(udp::v4(), 0));
    socket_->connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), peer_port_));
    connect_peer();
    install_datagram_leg(m, socket_, quvo::build_raw_codec(prk_));
    control = (*m.udp_leg->load())->control;
  }
  ~ManualLeg() { ::close(peer_); }

  void send(FrameType type, uint32_t stream, std::string_view text) {
    auto d = quvo::wrap_datagram_shape(peer_codec_.sealer, stream, type,
                                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    last_ = *d;
    send_raw(*d);
  }
  void send_raw(const std::vector<uint8_t>& d) { ::send(peer_, d.data(), d.size(), 0); }
  void replay_last() { send_raw(last_); }
  // The next frame from the leg as "type:stream:payload", or "" on none.
  std::string next(std::chrono::milliseconds timeout = 2000ms) {
    pollfd p{peer_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    std::vector<uint8_t> buf(65535);
    const ssize_t n = ::recv(peer_, buf.data(), buf.size(), 0);
    if (n <= 0) return "";
    auto f = quvo::open_shaped_datagram(peer_codec_.opener, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!f) return "unopened";
    return fmt::format("{}:{}:{}", f->frame_type, f->stream_id, f->payload.as_string_view());
  }
  // Waits until the leg's socket has read everything sent to it.
  void drained() {
    ASSERT_TRUE(eventually([&] {
      int pending = 0;
      ::ioctl(socket_->native_handle(), FIONREAD, &pending);
      return pending == 0;
    }));
    std::this_thread::sleep_for(20ms);
  }
  // The peer closes its port; a new one opens on it when `reopen`.
  void close_peer() {
    ::close(peer_);
    peer_ = -1;
  }
  void reopen_peer() {
    peer_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(peer_port_);
    ASSERT_EQ(::bind(peer_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    connect_peer();
  }
  std::shared_ptr<udp::socket> socket() const { return socket_; }

  LegSender control;

 private:
  void connect_peer() {
    const auto local = socket_->local_endpoint();
    sockaddr_in c{};
    c.sin_family = AF_INET;
    c.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.sin_port = htons(local.port());
    ::connect(peer_, reinterpret_cast<sockaddr*>(&c), sizeof c);
  }

  crypto::SessionPrk prk_;
  quvo::ShapedCodec peer_codec_;
  int peer_ = -1;
  uint16_t peer_port_ = 0;
  std::shared_ptr<udp::socket> socket_;
  std::vector<uint8_t> last_;
};

uint64_t heartbeat(const Muxer& m) {
  auto stats = udp_leg_stats(*m.udp_leg);
  return stats ? stats->last_heartbeat.load() : 0;
}
void set_heartbeat(const Muxer& m, uint64_t v) { udp_leg_stats(*m.udp_leg)->last_heartbeat.store(v); }

TEST_F(DatagramLegTest, ReaderAnswersPingsAndCountsOnlyAuthenticatedDatagrams) {
  Muxer m = muxer();
  ManualLeg leg(m);

  // One PONG per PING; a PONG is only a heartbeat.
  set_heartbeat(m, 1);
  leg.send(FrameType::Heartbeat, 0, "PING");
  EXPECT_EQ(leg.next(), "Heartbeat:0:PONG");
  EXPECT_EQ(leg.next(100ms), "");
  EXPECT_GT(heartbeat(m), 1u);
  set_heartbeat(m, 1);
  leg.send(FrameType::Heartbeat, 0, "PONG");
  leg.drained();
  EXPECT_EQ(leg.next(100ms), "");
  EXPECT_GT(heartbeat(m), 1u);

  // A Data frame is not carried over UDP: dropped, yet a heartbeat.
  const size_t dropped = lines("Datagram leg: dropping frame type not carried over UDP");
  set_heartbeat(m, 1);
  leg.send(FrameType::Data, 5, "tcp only");
  leg.drained();
  EXPECT_GT(heartbeat(m), 1u);
  EXPECT_EQ(lines("Datagram leg: dropping frame type not carried over UDP"), dropped + 1);

  // A replay and a forgery open nothing and refresh nothing.
  set_heartbeat(m, 1);
  leg.replay_last();
  leg.send_raw(std::vector<uint8_t>(64, 0x5a));
  leg.drained();
  EXPECT_EQ(heartbeat(m), 1u);
  mark_session_over(m);
}

TEST_F(DatagramLegTest, UdpDataIsDeliveredToItsStream) {
  Muxer m = muxer();
  ManualLeg leg(m);
  auto [tx, rx] = rt::channel<Bytes>(8);
  register_stream(m, 11, std::move(tx));
  for (std::string_view s : {"one", "two", "three"}) leg.send(FrameType::UdpData, 11, s);
  for (std::string_view s : {"one", "two", "three"}) {
    auto got = rt::block_on(rt::timeout(2s, rx.recv()));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->as_string_view(), s);
  }
  mark_session_over(m);
}

TEST_F(DatagramLegTest, KeepAliveOnlyAfterSilenceFromThisSide) {
  DatagramTimings t = quick_datagram();
  // Far above the 20 ms between sends below, so a stalled sender thread on a
  // loaded machine does not read as silence.
  t.transport.keepalive_min = 800ms;
  t.transport.keepalive_spread = 100ms;
  Muxer m = muxer(t);
  // Taken before the leg is made: its writer's wait starts there, and a
  // loaded machine may run it before this thread goes on.
  const auto start = std::chrono::steady_clock::now();
  ManualLeg leg(m);

  // Nothing to send: a PING within 800 to 900 ms, then another.
  EXPECT_EQ(leg.next(3000ms), "Heartbeat:0:PING");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  EXPECT_EQ(leg.next(3000ms), "Heartbeat:0:PING");

  // Received datagrams do not hold it back.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  int pings = 0;
  std::thread noise([&] {
    while (std::chrono::steady_clock::now() < until) {
      leg.send(FrameType::Heartbeat, 0, "PONG");
      std::this_thread::sleep_for(20ms);
    }
  });
  while (std::chrono::steady_clock::now() < until) {
    if (leg.next(100ms) == "Heartbeat:0:PING") ++pings;
  }
  noise.join();
  EXPECT_GE(pings, 1);

  // Frames sent from this side more often than the interval: no PING.
  const LegEntry entry = **m.udp_leg->load();
  const auto busy_until = std::chrono::steady_clock::now() + 1500ms;
  std::map<std::string, int> seen;
  std::thread sender([&] {
    while (std::chrono::steady_clock::now() < busy_until) {
      quvo::OutboundFrame f{.stream_id = 3, .frame_type = FrameType::UdpData, .payload = Bytes::copy_from("x")};
      (void)entry.data.try_send(std::move(f));
      std::this_thread::sleep_for(20ms);
    }
  });
  leg.next(3000ms);  // whatever was in flight when the sending began
  while (std::chrono::steady_clock::now() < busy_until) ++seen[leg.next(100ms)];
  sender.join();
  EXPECT_EQ(seen["Heartbeat:0:PING"], 0);
  EXPECT_GT(seen["UdpData:3:x"], 10);
  mark_session_over(m);
}

TEST_F(DatagramLegTest, RefusedReceivesDoNotEndTheReader) {
  Muxer m = muxer();
  ManualLeg leg(m);
  leg.close_peer();
  const size_t transient = lines("Datagram leg reader: transient ECONNREFUSED, continuing");
  for (int i = 0; i < 3; ++i) {
    quvo::OutboundFrame f{.stream_id = 0, .frame_type = FrameType::Heartbeat, .payload = Bytes::copy_from("PING")};
    ASSERT_TRUE(leg.control.try_send(std::move(f)));
  }
  ASSERT_TRUE(eventually([&] { return lines("Datagram leg reader: transient ECONNREFUSED, continuing") > transient; }));
  leg.reopen_peer();
  leg.send(FrameType::Heartbeat, 0, "PING");
  // A PING of ours still on its way may come first.
  std::string got = leg.next();
  for (int i = 0; i < 3 && got == "Heartbeat:0:PING"; ++i) got = leg.next();
  EXPECT_EQ(got, "Heartbeat:0:PONG");
  EXPECT_TRUE(m.udp_leg->load()->has_value());
  mark_session_over(m);
}

TEST_F(DatagramLegTest, HardErrorEndsTheReaderWhichClearsOnlyItsOwnLeg) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "slot holds a newer leg" : "slot holds this leg");
    Muxer m = muxer();
    ManualLeg leg(m);
    auto [ctl, ctl_rx] = leg_channel(4);
    auto [data, data_rx] = leg_channel(4);
    if (replaced) register_udp_leg(*m.udp_leg, ctl, data);
    // A cancelled receive is an error of another kind than a refusal. Unlike
    // a close, a cancel only reads the socket, so it may come from this
    // thread while the reader starts its next receive; one that comes before
    // the receive is parked finds nothing to cancel, hence the repeats.
    const size_t ended = lines("Datagram leg reader: receive failed, the leg ends");
    auto sock = leg.socket();
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      sock->cancel(ec);
      return lines("Datagram leg reader: receive failed, the leg ends") > ended;
    }));
    if (replaced) {
      ASSERT_TRUE(m.udp_leg->load()->has_value());
      EXPECT_TRUE((*m.udp_leg->load())->control.same_channel(ctl));
    } else {
      EXPECT_FALSE(m.udp_leg->load()->has_value());
    }
    mark_session_over(m);
  }
}

TEST_F(DatagramLegTest, EmptiedSlotEndsTheTransportButNotTheReader) {
  Muxer m = muxer();
  ManualLeg leg(m);
  auto [tx, rx] = rt::channel<Bytes>(8);
  register_stream(m, 13, std::move(tx));
  clear_udp_leg(m);  // drops the data queue's last sender
  ASSERT_TRUE(eventually([&] {
    quvo::OutboundFrame f{.stream_id = 0, .frame_type = FrameType::Heartbeat, .payload = Bytes::copy_from("PING")};
    auto r = leg.control.try_send(std::move(f));
    return !r && r.error().kind == rt::TrySendError::Closed;
  }));
  leg.send(FrameType::UdpData, 13, "still read");
  auto got = rt::block_on(rt::timeout(2s, rx.recv()));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->as_string_view(), "still read");
  mark_session_over(m);
}

// --- end to end ---

// Each datagram comes back once and intact while the responder duplicates
// and swaps its answers. The raw case starts the responder's sealers 5000
// datagrams before their epoch ends, so the answers cross into the next
// epoch with late ones of the old epoch among them (a QUIC-like datagram of
// the previous epoch is not opened, so that shape is not used there).
TEST_F(DatagramLegTest, UdpStreamEchoesNativelyThroughDuplicatesAndReordering) {
  struct Case {
    const char* name;
    resp::UdpResponderOptions options;
    uint32_t count;
  };
  resp::UdpResponderOptions near_flip = resp::UdpResponderOptions::only(resp::ResponderShape::Raw);
  near_flip.start_counter = quvo::kEpochDatagrams - 5'000;
  const Case cases[] = {{"every shape offered", resp::UdpResponderOptions{}, 10'000}, {"raw, epoch flip", near_flip, 6'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prk = make_prk(21);
    resp::UdpResponder responder(prk, c.options);
    Muxer m = muxer(answered_datagram());
    setup(m, endpoint_of(responder), prk);
    ASSERT_TRUE(m.udp_leg->load()->has_value());
    std::this_thread::sleep_for(200ms);  // late answers of the probe come in
    responder.set_duplicate(true);
    responder.set_reorder(true);

    auto [tx, rx] = rt::channel<Bytes>(64);
    const uint32_t stream = 21;
    register_stream(m, stream, std::move(tx));
    constexpr uint32_t kWindow = 8;  // well inside the leg's queue
    auto payload = [](uint32_t i) {
      std::string s = fmt::format("{:05}:", i);
      s.append(40 + i % 900, static_cast<char>('a' + i % 26));
      return s;
    };
    std::set<uint32_t> got;
    uint32_t sent = 0;
    bool intact = true;
    auto send_one = [&] {
      const std::string p = payload(sent++);
      auto r = rt::block_on(send_to_network(
          m, quvo::OutboundFrame{.stream_id = stream, .frame_type = FrameType::UdpData, .payload = Bytes::copy_from(p)}));
      ASSERT_TRUE(r);
    };
    while (sent < kWindow) send_one();
    while (got.size() < c.count) {
      auto r = rt::block_on(rt::timeout(5s, rx.recv()));
      if (!(r && *r)) {
        std::string missing;
        for (uint32_t i = 0; i < sent; ++i) {
          if (!got.count(i)) missing += fmt::format(" {}", i);
        }
        FAIL() << "after " << got.size() << " echoes, missing:" << missing;
      }
      const std::string_view s = (*r)->as_string_view();
      const uint32_t i = static_cast<uint32_t>(std::stoul(std::string(s.substr(0, 5))));
      intact = intact && s == payload(i);
      EXPECT_TRUE(got.insert(i).second) << "twice: " << i;
      if (sent < c.count) send_one();
    }
    EXPECT_TRUE(intact);
    EXPECT_EQ(responder.echoed(), c.count);    // every datagram went natively
    EXPECT_GE(responder.sent(), 2 * c.count);  // and every answer came twice
    mark_session_over(m);
  }
}

}  // namespace
}  // namespace qv::net
