#pragma once
// Test helpers: a scripted peer that talks to one TcpSocket under virtual time.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netstack/socket/tcp.h"

namespace vastrel {

// What tests read or drive of a socket beyond its public interface.
struct TcpSocketTestProbe {
  static AckSample rate_sample(TcpSocket& s, Instant now, SeqNumber ack, const TcpRepr& repr) {
    return s.rate_sample(now, ack, repr);
  }
};

}  // namespace vastrel

namespace vastrel::test {

inline const IpAddress kPeerAddr = IpAddress::parse("192.168.1.5");
inline const IpAddress kStackAddr = IpAddress::parse("93.184.216.34");
inline constexpr std::uint16_t kPeerPort = 40000;
inline constexpr std::uint16_t kStackPort = 443;
inline constexpr std::uint32_t kPeerIsn = 1000;

// One segment with its own copy of the payload.
struct Seg {
  IpRepr ip;
  TcpRepr tcp;
  std::vector<std::uint8_t> data;

  Seg(const IpRepr& i, const TcpRepr& t) : ip(i), tcp(t), data(t.payload.begin(), t.payload.end()) {
    tcp.payload = {};
  }
  std::span<const std::uint8_t> payload() const { return data; }
  TcpControl control() const { return tcp.control; }
  std::uint32_t seq() const { return tcp.seq_number.value; }
  std::optional<std::uint32_t> ack() const {
    return tcp.ack_number ? std::optional<std::uint32_t>(tcp.ack_number->value) : std::nullopt;
  }
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = std::uint8_t(x >> 16);
  }
  return v;
}

struct ScriptedPeer {
  TcpSocket sock;
  Rand rand{0};
  Instant now;
  std::size_t mtu = 1500;
  std::uint32_t pseq = kPeerIsn;  // the peer's next sequence number

  explicit ScriptedPeer(std::size_t rx = 65536, std::size_t tx = 65536)
      : sock(new_ring_buffer(rx), new_ring_buffer(tx)) {}

  SocketContext cx() {
    SocketContext c;
    c.now = now;
    c.mtu = mtu;
    c.any_ip = true;
    c.rand = &rand;
    return c;
  }

  IpRepr ip_for(const TcpRepr& r) const {
    return IpRepr::make(kPeerAddr, kStackAddr, IpProtocol::Tcp, r.buffer_len(), 64);
  }

  // A segment from the peer at its current sequence number.
  TcpRepr seg(TcpControl c, std::optional<std::uint32_t> ack, std::span<const std::uint8_t> payload = {},
              std::uint16_t window = 65535) const {
    TcpRepr r;
    r.src_port = kPeerPort;
    r.dst_port = kStackPort;
    r.control = c;
    r.seq_number = SeqNumber(pseq);
    if (ack) r.ack_number = SeqNumber(*ack);
    r.window_len = window;
    r.payload = payload;
    return r;
  }

  std::uint32_t stack_next() const { return sock.send_next().value; }
  std::uint32_t stack_una() const { return sock.send_unacked().value; }

  bool accepts(const TcpRepr& r) const { return sock.accepts(ip_for(r), r); }

  // Hands the segment to the socket (it must accept it); returns the reply.
  std::optional<Seg> deliver(const TcpRepr& r) {
    const IpRepr ip = ip_for(r);
    EXPECT_TRUE(sock.accepts(ip, r)) << r.to_string();
    auto reply = sock.process_tcp_segment(cx(), ip, r);
    if (!reply) return std::nullopt;
    return Seg(reply->ip, reply->tcp);
  }

  // One dispatch call.
  std::optional<Seg> poll_one() {
    std::optional<Seg> out;
    auto emit = [&](const IpRepr& ip, const TcpRepr& t) -> std::expected<void, DispatchError> {
      out.emplace(ip, t);
      return {};
    };
    EXPECT_TRUE(sock.tcp_dispatch(cx(), emit).has_value());
    return out;
  }

  // Dispatches until the socket emits nothing more.
  std::vector<Seg> poll(int max = 256) {
    std::vector<Seg> out;
    while (max-- > 0) {
      auto s = poll_one();
      if (!s) break;
      out.push_back(std::move(*s));
    }
    return out;
  }

  // Listen on any address, take a SYN with the given options, send the
  // SYN-ACK and acknowledge it: Established.
  void open(std::optional<std::uint8_t> ws = 7, bool sack = true, std::uint16_t mss = 1460) {
    ASSERT_TRUE(sock.tcp_listen(IpListenEndpoint{std::nullopt, kStackPort}).has_value());
    TcpRepr syn = seg(TcpControl::Syn, std::nullopt);
    syn.window_scale = ws;
    syn.sack_permitted = sack;
    syn.max_seg_size = mss;
    ASSERT_FALSE(deliver(syn).has_value());
    pseq += 1;
    auto synack = poll();
    ASSERT_EQ(synack.size(), 1u);
    ASSERT_EQ(synack[0].control(), TcpControl::Syn);
    ASSERT_FALSE(deliver(seg(TcpControl::None, stack_next())).has_value());
    ASSERT_EQ(sock.state(), TcpState::Established);
  }
};

}  // namespace vastrel::test
