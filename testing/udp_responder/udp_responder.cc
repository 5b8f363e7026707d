/*
 * Runs a UDP peer on the loopback address for tests: it opens datagrams in the enabled shapes,
 * answers a "PING" heartbeat with "PONG" and sends UDP data back. The constructor binds the socket
 * and starts one thread, which does all receiving, answering and sending in run(). Answers pass
 * through a queue with due times, where they can be delayed, swapped in pairs or doubled. Counters
 * record what happened to the datagrams, and close_port() ends the thread before it closes the
 * socket.
 */
#include "testing/udp_responder/udp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <vector>

#include "core/quiceng/initial.h"
#include "core/quiceng/initial_reader_test_util.h"

namespace qv::testing {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::string_view kPing = "PING";
constexpr std::string_view kPong = "PONG";
}  // namespace

struct UdpResponder::State {
  struct Shape {
    ResponderShape kind;
    quvo::ShapedCodec codec;
  };
  // Carries its own copy of the address, since answers to different clients share one queue.
  struct Outgoing {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    sockaddr_storage to{};
    socklen_t to_len = 0;
  };
  // Built afresh for every client address, as a node keeps its state per
  // peer: a rebuilt leg starts its packet numbers again on a new port.
  std::vector<Shape> make_shapes() const;
  // Keyed by the raw bytes of the sender's socket address, port included. Entries stay until the
  // responder is destroyed.
  std::map<std::string, std::vector<Shape>> peers;
  crypto::SessionPrk prk;
  UdpResponderOptions options;
  // run() looks only at the front, so an entry can't leave before those ahead of it.
  std::deque<Outgoing> queue;            // by due time
  std::optional<Outgoing> held;          // the first of a pair when reordering
};

// The order here is the order in which run() tries the shapes. A start_counter sets every sealer's
// counter, so each new client address begins at that same number.
std::vector<UdpResponder::State::Shape> UdpResponder::State::make_shapes() const {
  const auto server = quvo::DatagramRole::Server;
  std::vector<Shape> shapes;
  if (options.quic) shapes.push_back({ResponderShape::Quic, quvo::build_shaped_codec(quvo::MimicryEngine::Quic, prk, server)});
  if (options.webrtc) {
    shapes.push_back({ResponderShape::WebRtc, quvo::build_shaped_codec(quvo::MimicryEngine::WebRtc, prk, server)});
  }
  if (options.raw) shapes.push_back({ResponderShape::Raw, quvo::build_raw_codec(prk, server)});
  if (options.start_counter) {
    for (auto& s : shapes) quvo::sealer_of(s.codec.sealer).counter = *options.start_counter;
  }
  return shapes;
}

UdpResponder::UdpResponder(const crypto::SessionPrk& prk, UdpResponderOptions options)
    : st_(std::make_unique<State>()) {
  st_->prk = prk;
  st_->options = options;
  fd_ = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("udp responder: socket");
  sockaddr_storage addr{};
  socklen_t len;
  if (options.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(options.port);
    len = sizeof(sockaddr_in6);
    address_ = "::1";
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(options.port);
    len = sizeof(sockaddr_in);
    address_ = "127.0.0.1";
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("udp responder: bind");
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because binding to port 0 lets the kernel choose one.
  port_ = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Started last: run() uses fd_ and st_ at once.
  thread_ = std::thread([this] { run(); });
}

UdpResponder::~UdpResponder() { close_port(); }

// Can be called again, as the destructor does: the thread is then no longer joinable and fd_ is
// -1. Joining before closing keeps run() from using a closed descriptor. Answers still queued or
// held are not sent.
void UdpResponder::close_port() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UdpResponder::run() {
  std::vector<uint8_t> buf(65535);
  while (!stop_) {
    // Send what is due.
    const auto now = Clock::now();
    while (!st_->queue.empty() && st_->queue.front().due <= now) {
      auto& o = st_->queue.front();
      // Counted before it leaves: the peer may get the answer and read the
      // count before this thread runs again.
      ++sent_;
      if (::sendto(fd_, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<sockaddr*>(&o.to), o.to_len) < 0) --sent_;
      st_->queue.pop_front();
    }
    pollfd p{fd_, POLLIN, 0};
    // The 2 ms limit lets the loop come back to due answers and to stop_ when nothing arrives, so
    // an answer may leave slightly after its due time.
    if (::poll(&p, 1, 2) <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    // Counted last, so a test that sees the count sees the handling done.
    struct Count {
      std::atomic<uint64_t>& c;
      // A destructor, so that every continue below still counts the datagram, dropped ones
      // included.
      ~Count() { ++c; }
    } count{received_};
    if (drop_) continue;
    const std::span<const uint8_t> d(buf.data(), static_cast<size_t>(n));

    // A client Initial (long header): opened with the keys of its DCID, then ignored.
    if ((d[0] & 0xc0) == 0xc0 && d.size() > 6 && d[5] <= 20 && d.size() > 6u + d[5]) {
      // Byte 5 holds the DCID length, after the flags byte and four version bytes, and the DCID
      // starts at byte 6. With a length of 8 it fills bytes 6 to 13, and the size test asks for at
      // least 15 bytes. A datagram that doesn't open goes on to the shapes below.
      const auto keys = quic::quic_initial_secrets(d.subspan(6, d[5]));
      if (quic::testing::open_initial(d, keys)) {
        ++initials_;
        continue;
      }
    }

    State::Shape* shape = nullptr;
    std::optional<quvo::Frame> frame;
    const std::string peer(reinterpret_cast<const char*>(&from), from_len);
    auto known = st_->peers.find(peer);
    if (known == st_->peers.end()) known = st_->peers.emplace(peer, st_->make_shapes()).first;
    for (auto& s : known->second) {
      // The shape isn't announced, so each opener is tried and the first that succeeds decides
      // which sealer makes the answer.
      auto f = quvo::open_shaped_datagram(s.codec.opener, d);
      if (f) {
        shape = &s;
        frame = std::move(*f);
        break;
      }
    }
    if (!shape) {
      ++failed_;
      continue;
    }
    ++opened_[static_cast<size_t>(shape->kind)];
    // Silent mode still opens and counts the datagram by shape, but leaves pings_ and echoed_
    // alone.
    if (silent_) continue;

    std::optional<std::vector<uint8_t>> answer;
    if (frame->frame_type == quvo::FrameType::Heartbeat && frame->payload.as_string_view() == kPing) {
      ++pings_;
      auto w = quvo::wrap_datagram_shape(shape->codec.sealer, 0, quvo::FrameType::Heartbeat,
                                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kPong.data()), 4));
      if (w) answer = std::move(*w);
    } else if (frame->frame_type == quvo::FrameType::UdpData) {
      ++echoed_;
      auto w = quvo::wrap_datagram_shape(shape->codec.sealer, frame->stream_id, quvo::FrameType::UdpData, frame->payload);
      if (w) answer = std::move(*w);
    }
    // Other frame types, heartbeats with another payload and failed wraps end here without an
    // answer.
    if (!answer) continue;

    State::Outgoing out{Clock::now() + std::chrono::milliseconds(delay_ms_.load()), std::move(*answer), from, from_len};
    std::vector<State::Outgoing> batch;
    // The first answer of a pair waits in held until a second comes, which then goes ahead of it:
    // A, B leaves as B, A. B takes A's earlier due time, so the pair isn't delayed further. A lone
    // answer stays held, and the two may belong to different clients.
    if (reorder_) {
      if (!st_->held) {
        st_->held = std::move(out);
        continue;
      }
      out.due = st_->held->due;
      batch.push_back(std::move(out));
      batch.push_back(std::move(*st_->held));
      st_->held.reset();
    } else {
      batch.push_back(std::move(out));
    }
    for (auto& o : batch) {
      // The copy is queued before the move empties o. Both carry the same sealed bytes and due
      // time, so the client receives an exact repeat; together with reordering, A, B leaves as B,
      // B, A, A.
      if (duplicate_) st_->queue.push_back(o);
      st_->queue.push_back(std::move(o));
    }
  }
}

}  // namespace qv::testing
