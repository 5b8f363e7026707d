// Two stack sockets wired back to back through a lossy, reordering and
// duplicating pipe under virtual time: whatever the pipe does, each side must
// receive exactly the bytes the other sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "netstack/socket/tcp.h"
#include "netstack/socket/tcp_test_util.h"

namespace vastrel {
namespace {

using test::pattern;

// One side of the transfer: its socket, the bytes it has to send and those it has received. The
// peak capacities are kept because the socket resizes its buffers, so the capacity left at the end
// would not show whether they ever grew.
struct Endpoint {
  TcpSocket sock;
  Rand rand;
  std::vector<std::uint8_t> to_send;
  std::size_t sent = 0;
  std::vector<std::uint8_t> received;
  std::size_t max_rx_capacity = 0;
  std::size_t max_tx_capacity = 0;
  std::size_t too_many_holes = 0;
  std::size_t closed_reads = 0;

  Endpoint(std::size_t rx, std::size_t tx, std::uint64_t seed, std::vector<std::uint8_t> data)
      : sock(new_ring_buffer(rx), new_ring_buffer(tx)), rand(seed), to_send(std::move(data)) {}
};

// A segment in flight, held as serialized bytes so that the receiver goes through the real parser.
// The addresses travel beside it because the TCP checksum also covers them.
struct Packet {
  bool to_b;
  IpAddress src, dst;
  std::vector<std::uint8_t> bytes;
};

struct Profile {
  const char* name;
  bool client_like;  // BBR, no Nagle, no delayed ACKs
  double loss, dup;
  Duration max_delay;
  std::uint64_t seed;
};

class Link {
 public:
  Link(const Profile& p) : profile_(p), rng_(p.seed) {}

  // Serializes the segment, then draws loss, duplication and delay from the seeded generator. Each
  // copy gets its own delay of 500 us plus up to max_delay, so with 40,000 us a packet can
  // overtake one sent 40 ms earlier.
  void send(Instant now, bool to_b, const IpRepr& ip, const TcpRepr& repr) {
    std::vector<std::uint8_t> bytes(repr.buffer_len());
    repr.emit(bytes, ip.src_addr(), ip.dst_addr(), ChecksumCapabilities{});
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < profile_.loss) return;
    const int copies = u(rng_) < profile_.dup ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      const Duration delay =
          Duration::from_micros(500 + std::int64_t(u(rng_) * double(profile_.max_delay.total_micros())));
      // The running number breaks ties: two packets due in the same microsecond leave in the order
      // they were queued.
      queue_.emplace(std::pair{now + delay, seq_++}, Packet{to_b, ip.src_addr(), ip.dst_addr(), bytes});
    }
  }
  std::optional<Instant> next_time() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
  }
  std::optional<Packet> pop_due(Instant now) {
    if (queue_.empty() || queue_.begin()->first.first > now) return std::nullopt;
    Packet p = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    return p;
  }
  // The applications draw their read decisions from this same generator, so one profile seed fixes
  // the whole run.
  std::mt19937_64& rng() { return rng_; }

 private:
  Profile profile_;
  std::mt19937_64 rng_;
  std::uint64_t seq_ = 0;
  std::multimap<std::pair<Instant, std::uint64_t>, Packet> queue_;
};

SocketContext context(Instant now, Rand& rand) {
  SocketContext c;
  c.now = now;
  c.mtu = 1500;
  c.any_ip = true;
  c.rand = &rand;
  return c;
}

void run_transfer(const Profile& profile, std::size_t a_bytes, std::size_t b_bytes, Endpoint& a, Endpoint& b) {
  const IpEndpoint a_ep{IpAddress::parse("10.0.0.1"), 50000};
  const IpEndpoint b_ep{IpAddress::parse("10.0.0.2"), 443};
  Link link(profile);
  Instant now;
  for (Endpoint* e : {&a, &b}) {
    // Applied before listen and connect, so that the handshake already runs under these settings.
    if (profile.client_like) {
      e->sock.set_congestion_control(Bbr{});
      e->sock.set_nagle_enabled(false);
      e->sock.set_ack_delay(std::nullopt);
    }
  }
  ASSERT_TRUE(b.sock.tcp_listen({std::nullopt, b_ep.port}).has_value());
  ASSERT_TRUE(a.sock.tcp_connect(context(now, a.rand), b_ep, a_ep).has_value());

  std::uniform_real_distribution<double> u(0, 1);
  bool closing = false;
  for (int iter = 0; iter < 2'000'000; ++iter) {
    // Applications: keep the send buffers full, read lazily (so that the
    // receive buffers fill up and get resized).
    for (Endpoint* e : {&a, &b}) {
      if (e->sock.may_send() && e->sent < e->to_send.size()) {
        e->sent += e->sock.send_slice(std::span(e->to_send).subspan(e->sent)).value();
      }
      if (e->sock.can_recv() && u(link.rng()) < 0.3) {
        std::uint8_t buf[6000];
        // The draw is below 1, so the size lies between 1 and 6000 and fits the buffer.
        const std::size_t want = 1 + std::size_t(u(link.rng()) * sizeof buf);
        auto n = e->sock.recv_slice(std::span(buf, want));
        ASSERT_TRUE(n.has_value());
        e->received.insert(e->received.end(), buf, buf + *n);
      }
      e->max_rx_capacity = std::max(e->max_rx_capacity, e->sock.recv_capacity());
      e->max_tx_capacity = std::max(e->max_tx_capacity, e->sock.send_capacity());
    }
    // Closing waits until both directions are complete, so the FINs cannot cut off data still on
    // its way.
    const bool all_delivered = a.received.size() == b_bytes && b.received.size() == a_bytes;
    if (all_delivered && !closing) {
      closing = true;
      a.sock.tcp_close();
      b.sock.tcp_close();
    }
    if (closing && !a.sock.is_open() && !b.sock.is_open()) break;

    // Egress.
    for (Endpoint* e : {&a, &b}) {
      const bool to_b = e == &a;
      for (int i = 0; i < 64; ++i) {
        bool emitted = false;
        auto emit = [&](const IpRepr& ip, const TcpRepr& r) -> std::expected<void, DispatchError> {
          emitted = true;
          link.send(now, to_b, ip, r);
          return {};
        };
        ASSERT_TRUE(e->sock.tcp_dispatch(context(now, e->rand), emit).has_value());
        if (!emitted) break;
      }
    }
    // Ingress of everything due.
    while (auto p = link.pop_due(now)) {
      Endpoint& to = p->to_b ? b : a;
      auto packet = TcpPacket::new_checked(p->bytes);
      ASSERT_TRUE(packet.has_value());
      auto repr = TcpRepr::parse(*packet, p->src, p->dst, ChecksumCapabilities{});
      ASSERT_TRUE(repr.has_value());
      const IpRepr ip = IpRepr::make(p->src, p->dst, IpProtocol::Tcp, p->bytes.size(), 64);
      if (!to.sock.accepts(ip, *repr)) continue;
      // Count segments the four-range assembler cannot place.
      const std::int64_t offset = repr->seq_number - to.sock.recv_next();
      if (!repr->payload.empty() && offset > 0 && to.sock.state() == TcpState::Established) {
        Assembler probe = to.sock.assembler();
        if (!probe.add(std::size_t(offset), repr->payload.size())) ++to.too_many_holes;
      }
      if (auto reply = to.sock.process_tcp_segment(context(now, to.rand), ip, *repr))
        link.send(now, !p->to_b, reply->ip, reply->tcp);
    }
    // Advance virtual time to the next thing that can happen.
    PollAt next = PollAt::earliest(a.sock.socket_poll_at(context(now, a.rand)),
                                   b.sock.socket_poll_at(context(now, b.rand)));
    if (auto t = link.next_time()) next = PollAt::earliest(next, PollAt::at(*t));
    Instant step = now + Duration::from_micros(200);  // the applications act at least this often
    if (next.kind == PollAt::Kind::Time) step = std::min(step, next.time);
    // Time moves by at least 1 us even when a deadline is already due, otherwise the loop could
    // spin at one instant. A future deadline only shortens the 200 us step.
    now = std::max(now + Duration::from_micros(1), step);
  }
  EXPECT_FALSE(a.sock.is_open());
  EXPECT_FALSE(b.sock.is_open());
  ASSERT_EQ(a.received.size(), b_bytes);
  ASSERT_EQ(b.received.size(), a_bytes);
}

TEST(TcpIntegrity, ByteStreamsSurviveLossReorderingAndDuplication) {
  const Profile profiles[] = {
      {"client settings, heavy reordering", true, 0.04, 0.03, Duration::from_micros(40'000), 11},
      {"client settings, loss", true, 0.08, 0.02, Duration::from_micros(8'000), 12},
      {"stack defaults", false, 0.05, 0.05, Duration::from_micros(30'000), 14},
  };
  for (const Profile& profile : profiles) {
    SCOPED_TRACE(profile.name);
    const std::size_t a_bytes = 400'000, b_bytes = 250'000;
    // The two sides get different random seeds (78 and 79 for profile seed 11) and different
    // patterns, so bytes delivered in the wrong direction would not compare equal.
    Endpoint a(16'384, 16'384, profile.seed * 7 + 1, pattern(a_bytes, std::uint32_t(profile.seed)));
    Endpoint b(16'384, 16'384, profile.seed * 7 + 2, pattern(b_bytes, std::uint32_t(profile.seed + 100)));
    run_transfer(profile, a_bytes, b_bytes, a, b);
    // A failed ASSERT leaves only run_transfer, so the caller has to check before it compares
    // incomplete streams.
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(a.received == b.to_send);
    EXPECT_TRUE(b.received == a.to_send);
    // The script really did stress the receive path.
    EXPECT_GT(a.too_many_holes + b.too_many_holes, 0u);
    // Growth past the initial 16 KiB is expected only in the profiles that run BBR.
    if (profile.client_like) {
      EXPECT_GT(std::max(a.max_rx_capacity, b.max_rx_capacity), 16'384u);
      EXPECT_GT(std::max(a.max_tx_capacity, b.max_tx_capacity), 16'384u);
    }
  }
}

}  // namespace
}  // namespace vastrel
