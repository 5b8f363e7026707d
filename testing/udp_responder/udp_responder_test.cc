/*
 * Starts a UdpResponder on loopback and talks to it through a connected client socket, with both
 * sides keyed from the same fixed PRK. A test builds a codec for one shape, seals a frame with it,
 * sends the datagram and opens the answer with the same codec. Codecs keep state from packet to
 * packet, so the number and order of sends and reads matter. Where a test expects silence, it
 * first waits on the responder's receive counter and then polls briefly, so silence means "read
 * but not answered" and not "still on its way".
 */
#include "testing/udp_responder/udp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "core/quiceng/initial.h"
#include "core/tlseng/profile_pools.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// A fixed PRK with the bytes 1, 4, 7 and so on up to 94 (3 * 31 + 1). Responder and client codec
// must get the same value, cipher included, or neither opens what the other seals.
crypto::SessionPrk make_prk() {
  crypto::SessionPrk p;
  p.data_cipher = crypto::DataCipher::Aes128Gcm;
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(3 * i + 1);
  p.prk = crypto::SecretArray<32>(b);
  return p;
}

// A connected UDP socket towards the responder.
class Client {
 public:
  explicit Client(const UdpResponder& r) {
    const bool v6 = r.address() == "::1";
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&a);
      s->sin6_family = AF_INET6;
      s->sin6_addr = in6addr_loopback;
      s->sin6_port = htons(r.port());
      len = sizeof(sockaddr_in6);
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&a);
      s->sin_family = AF_INET;
      s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      s->sin_port = htons(r.port());
      len = sizeof(sockaddr_in);
    }
    // Connecting fixes the peer for send and recv, and lets the kernel report ICMP errors on this
    // socket. ClosedPortIsRefused depends on the latter.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
  }
  ~Client() { ::close(fd_); }
  void send(const std::vector<uint8_t>& d) { ::send(fd_, d.data(), d.size(), 0); }
  // Bytes, or none on timeout or error (errno kept in `error`).
  std::optional<std::vector<uint8_t>> recv(std::chrono::milliseconds timeout = 1000ms) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout leaves `error` untouched; only a failed recv sets it. A pending socket error also
    // wakes poll, although only POLLIN is asked for, so recv gets the chance to report it.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65535);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      error = errno;
      return std::nullopt;
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  int error = 0;

 private:
  int fd_ = -1;
};

// Waits until the responder has read `n` datagrams in all.
void wait_received(const UdpResponder& r, uint64_t n) {
  // `n` is a total since the responder was built, so callers pass a running count. On a timeout
  // the ASSERT below leaves only this helper, and the calling test goes on.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (r.received() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_GE(r.received(), n);
}

quvo::ShapedCodec client_codec(ResponderShape s, const crypto::SessionPrk& prk) {
  if (s == ResponderShape::Quic) return quvo::build_shaped_codec(quvo::MimicryEngine::Quic, prk);
  if (s == ResponderShape::WebRtc) return quvo::build_shaped_codec(quvo::MimicryEngine::WebRtc, prk);
  return quvo::build_raw_codec(prk);
}

std::vector<uint8_t> wrap(quvo::ShapedCodec& c, quvo::FrameType type, uint32_t stream, std::string_view text) {
  auto d = quvo::wrap_datagram_shape(c.sealer, stream, type,
                                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // A failed seal marks the test as failed but still returns an empty vector, so the caller can
  // carry on.
  EXPECT_TRUE(d);
  return d ? *d : std::vector<uint8_t>{};
}

// The frame of the next answer as "type:stream:payload", or "" on none.
std::string next_answer(Client& client, quvo::ShapedCodec& c, std::chrono::milliseconds timeout = 1000ms) {
  auto d = client.recv(timeout);
  if (!d) return "";
  auto f = quvo::open_shaped_datagram(c.opener, *d);
  // The error comes back as text instead of failing here, so a test can expect it, as Switches
  // does for a replayed answer.
  if (!f) return "unopened: " + f.error();
  return fmt::format("{}:{}:{}", f->frame_type, f->stream_id, f->payload.as_string_view());
}

TEST(UdpResponder, AnswersPingAndEchoesUdpDataInEveryShape) {
  const auto prk = make_prk();
  UdpResponder responder(prk);
  uint64_t sent = 0;
  for (ResponderShape s : {ResponderShape::Quic, ResponderShape::WebRtc, ResponderShape::Raw}) {
    SCOPED_TRACE(static_cast<int>(s));
    Client client(responder);
    auto codec = client_codec(s, prk);
    // One responder serves all three shapes, so its received count runs on: the waits below are
    // for 3, 6 and 9 datagrams.
    sent += 3;
    client.send(wrap(codec, quvo::FrameType::Heartbeat, 0, "PING"));
    EXPECT_EQ(next_answer(client, codec), "Heartbeat:0:PONG");
    client.send(wrap(codec, quvo::FrameType::UdpData, 41, "flow bytes"));
    EXPECT_EQ(next_answer(client, codec), "UdpData:41:flow bytes");
    client.send(wrap(codec, quvo::FrameType::Heartbeat, 0, "PONG"));  // a heartbeat, nothing to answer
    wait_received(responder, sent);
    EXPECT_EQ(next_answer(client, codec, 50ms), "");
    EXPECT_EQ(responder.opened(s), 3u);
  }
  // One ping per shape: the "PONG" heartbeats were opened, hence 3 opened in each shape, but did
  // not count as pings.
  EXPECT_EQ(responder.pings(), 3u);
  EXPECT_EQ(responder.echoed(), 3u);
  EXPECT_EQ(responder.failed(), 0u);
}

TEST(UdpResponder, OpensInitialsAndIgnoresThem) {
  const auto prk = make_prk();
  UdpResponder responder(prk);
  Client client(responder);
  tls::set_quic_profile_pool({});
  for (const auto& d : quic::build_quic_initials(quvo::MimicryEngine::Quic, prk, "lab.example.net")) client.send(d);
  wait_received(responder, 1);
  EXPECT_EQ(client.recv(50ms), std::nullopt);
  // Silence alone would also fit a datagram that nothing could open. The two counters show that it
  // was opened as an Initial.
  EXPECT_EQ(responder.initials(), 1u);
  EXPECT_EQ(responder.failed(), 0u);
}

TEST(UdpResponder, ShapeSwitchedOffGetsNoAnswer) {
  const auto prk = make_prk();
  UdpResponderOptions options;
  options.quic = options.webrtc = false;
  UdpResponder responder(prk, options);
  Client client(responder);
  auto quic = client_codec(ResponderShape::Quic, prk);
  client.send(wrap(quic, quvo::FrameType::Heartbeat, 0, "PING"));
  wait_received(responder, 1);
  EXPECT_EQ(next_answer(client, quic, 50ms), "");
  auto raw = client_codec(ResponderShape::Raw, prk);
  client.send(wrap(raw, quvo::FrameType::Heartbeat, 0, "PING"));
  EXPECT_EQ(next_answer(client, raw), "Heartbeat:0:PONG");
  // The QUIC datagram counts as failed because its shape is off. The raw exchange before this
  // shows that the responder went on working afterwards.
  EXPECT_EQ(responder.failed(), 1u);
}

TEST(UdpResponder, Switches) {
  const auto prk = make_prk();
  UdpResponderOptions options;
  options.ipv6 = true;
  UdpResponder responder(prk, options);
  Client client(responder);
  // One codec and one socket serve all the steps, so each switch is turned off again before the
  // next one is tried, and the received totals add up.
  auto c = client_codec(ResponderShape::Raw, prk);

  responder.set_silent(true);
  client.send(wrap(c, quvo::FrameType::Heartbeat, 0, "PING"));
  wait_received(responder, 1);
  EXPECT_EQ(next_answer(client, c, 50ms), "");
  // Silent still opens the datagram, so this count rises to 1. In the drop step below the received
  // total goes to 2 while this one stays at 1.
  EXPECT_EQ(responder.opened(ResponderShape::Raw), 1u);
  responder.set_silent(false);

  responder.set_drop(true);
  client.send(wrap(c, quvo::FrameType::Heartbeat, 0, "PING"));
  wait_received(responder, 2);
  EXPECT_EQ(next_answer(client, c, 50ms), "");
  EXPECT_EQ(responder.opened(ResponderShape::Raw), 1u);
  responder.set_drop(false);

  // Both copies have to be read in this step. One left in the socket would be taken for the first
  // answer of the reorder step.
  responder.set_duplicate(true);
  client.send(wrap(c, quvo::FrameType::UdpData, 5, "twice"));
  EXPECT_EQ(next_answer(client, c), "UdpData:5:twice");
  EXPECT_EQ(next_answer(client, c), "unopened: Datagram AEAD open failed (current epoch)");  // the replay
  responder.set_duplicate(false);

  responder.set_reorder(true);
  // Both datagrams go out before the first read, because answers are swapped in pairs. The answer
  // to "a" arrives after the one to "b" and must still open, so the client's opener has to accept
  // packets out of order.
  client.send(wrap(c, quvo::FrameType::UdpData, 5, "a"));
  client.send(wrap(c, quvo::FrameType::UdpData, 5, "b"));
  EXPECT_EQ(next_answer(client, c), "UdpData:5:b");
  EXPECT_EQ(next_answer(client, c), "UdpData:5:a");
  responder.set_reorder(false);

  responder.set_delay(80ms);
  // The clock starts before the send, so the measured time covers the whole delay. The upper bound
  // is the 1000 ms default timeout of next_answer.
  const auto start = std::chrono::steady_clock::now();
  client.send(wrap(c, quvo::FrameType::UdpData, 5, "late"));
  EXPECT_EQ(next_answer(client, c), "UdpData:5:late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
}

TEST(UdpResponder, SealersStartingNearTheEpochEndMoveTheClientOn) {
  const auto prk = make_prk();
  UdpResponderOptions options;
  // The responder's first packet number lies two short of kEpochDatagrams, so the four answers
  // below run past the end of the epoch. The client's opener has to follow without losing one, and
  // ends in epoch 1 with the previous epoch still held.
  options.start_counter = quvo::kEpochDatagrams - 2;
  UdpResponder responder(prk, options);
  for (ResponderShape s : {ResponderShape::Quic, ResponderShape::Raw}) {
    SCOPED_TRACE(static_cast<int>(s));
    Client client(responder);
    auto c = client_codec(s, prk);
    for (int i = 0; i < 4; ++i) {
      client.send(wrap(c, quvo::FrameType::Heartbeat, 0, "PING"));
      EXPECT_EQ(next_answer(client, c), "Heartbeat:0:PONG");
    }
    EXPECT_EQ(quvo::opener_of(c.opener).current.epoch, 1);
    ASSERT_TRUE(quvo::opener_of(c.opener).previous);
  }
}

TEST(UdpResponder, ClosedPortIsRefused) {
  const auto prk = make_prk();
  UdpResponder responder(prk);
  Client client(responder);
  auto c = client_codec(ResponderShape::Raw, prk);
  // The client connected while the port was open. The PING sent after the close draws the ICMP
  // error, which the following recv reports as ECONNREFUSED.
  responder.close_port();
  client.send(wrap(c, quvo::FrameType::Heartbeat, 0, "PING"));
  EXPECT_EQ(client.recv(1000ms), std::nullopt);
  EXPECT_EQ(client.error, ECONNREFUSED);
}

}  // namespace
}  // namespace qv::testing
