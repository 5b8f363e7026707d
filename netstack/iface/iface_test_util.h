/*
 * Builds raw IP packets as byte vectors and runs them through a real interface on a queue device.
 * Transport bytes are made first and then wrapped in an IPv4 or IPv6 header; fragments and
 * extension headers reuse the same builders. Stack joins device, interface and sockets: a test
 * injects packets, polls at the time held in `now`, and drains what was transmitted.
 */
#pragma once
// Test helpers: packet builders and an interface with its device and sockets.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netstack/iface/interface.h"

namespace vastrel::test {

using Bytes = std::vector<std::uint8_t>;
inline const ChecksumCapabilities kCaps{};

inline IpAddress ip(const char* text) { return IpAddress::parse(text); }

inline Bytes ipv4_packet(const IpAddress& src, const IpAddress& dst, IpProtocol proto,
                         std::span<const std::uint8_t> payload) {
  Bytes p(kIpv4HeaderLen + payload.size());
  Ipv4Repr{src.v4(), dst.v4(), proto, payload.size(), 64}.emit(std::span(p).first(kIpv4HeaderLen), kCaps);
  std::copy(payload.begin(), payload.end(), p.begin() + kIpv4HeaderLen);
  return p;
}

inline Bytes ipv6_packet(const IpAddress& src, const IpAddress& dst, IpProtocol next,
                         std::span<const std::uint8_t> payload) {
  Bytes p(kIpv6HeaderLen + payload.size());
  Ipv6Repr{src.v6(), dst.v6(), next, payload.size(), 64}.emit(std::span(p).first(kIpv6HeaderLen));
  std::copy(payload.begin(), payload.end(), p.begin() + kIpv6HeaderLen);
  return p;
}

inline Bytes udp_datagram(const IpAddress& src, std::uint16_t sport, const IpAddress& dst, std::uint16_t dport,
                          std::span<const std::uint8_t> payload) {
  Bytes d(kUdpHeaderLen + payload.size());
  // The addresses are needed because the UDP checksum also covers a pseudo-header that holds them.
  UdpRepr{sport, dport}.emit(d, src, dst, payload, kCaps);
  return d;
}

inline Bytes udp_packet(const IpAddress& src, std::uint16_t sport, const IpAddress& dst, std::uint16_t dport,
                        std::span<const std::uint8_t> payload) {
  const Bytes d = udp_datagram(src, sport, dst, dport, payload);
  // The source alone picks the version, so `dst` must be of the same family.
  return src.is_v4() ? ipv4_packet(src, dst, IpProtocol::Udp, d) : ipv6_packet(src, dst, IpProtocol::Udp, d);
}

inline Bytes tcp_syn(const IpAddress& src, std::uint16_t sport, const IpAddress& dst, std::uint16_t dport) {
  TcpRepr r;
  r.src_port = sport;
  r.dst_port = dport;
  r.control = TcpControl::Syn;
  r.seq_number = SeqNumber(1000);
  r.window_len = 64240;
  r.max_seg_size = 1460;
  // Sized only after the fields are set, since the maximum segment size option lengthens the
  // header.
  Bytes seg(r.buffer_len());
  r.emit(seg, src, dst, kCaps);
  return src.is_v4() ? ipv4_packet(src, dst, IpProtocol::Tcp, seg) : ipv6_packet(src, dst, IpProtocol::Tcp, seg);
}

// IPv4 fragment: `payload` is this fragment's part of the transport payload.
inline Bytes ipv4_fragment(const IpAddress& src, const IpAddress& dst, IpProtocol proto, std::uint16_t ident,
                           std::size_t offset, bool more, std::span<const std::uint8_t> payload) {
  Bytes p = ipv4_packet(src, dst, proto, payload);
  Ipv4PacketMut m(p);
  m.set_ident(ident);
  m.set_dont_frag(false);
  m.set_more_frags(more);
  m.set_frag_offset(std::uint16_t(offset));
  // The header checksum covers the fields changed above, so it has to be filled in last.
  m.fill_checksum();
  return p;
}

// An IPv6 extension header for ipv6_chain: its type and the bytes after its
// next-header and length bytes (8 bytes in all).
struct Ipv6Ext {
  IpProtocol type;
  std::array<std::uint8_t, 6> body{};
};
// Destination or hop-by-hop options holding one option of `option_type`
// (PadN by default) with 4 bytes of data.
inline Ipv6Ext ipv6_options(IpProtocol type, std::uint8_t option_type = 1) {
  // Two option bytes and 4 of data fill the 6-byte body; with the next-header and length bytes
  // that makes 8.
  return {type, {option_type, 4, 0, 0, 0, 0}};
}
inline Ipv6Ext ipv6_routing(std::uint8_t segments_left) {
  return {IpProtocol::Ipv6Route, {4, segments_left, 0, 0, 0, 0}};
}
// `offset` in bytes (a multiple of 8).
inline Ipv6Ext ipv6_fragment_header(std::size_t offset, bool more, std::uint32_t ident) {
  // The offset field counts 8-byte units in the upper 13 bits, so a byte offset divisible by 8 is
  // already in place and leaves bit 0 for the more flag. Offset 1208 with more set gives 1209,
  // sent as 0x04, 0xB9.
  const std::uint16_t word = std::uint16_t(offset | (more ? 1 : 0));
  return {IpProtocol::Ipv6Frag,
          {std::uint8_t(word >> 8), std::uint8_t(word), std::uint8_t(ident >> 24), std::uint8_t(ident >> 16),
           std::uint8_t(ident >> 8), std::uint8_t(ident)}};
}
// An IPv6 packet whose headers `exts` come, in order, before `transport`
// bytes of protocol `proto`.
inline Bytes ipv6_chain(const IpAddress& src, const IpAddress& dst, const std::vector<Ipv6Ext>& exts, IpProtocol proto,
                        std::span<const std::uint8_t> transport) {
  Bytes body;
  for (std::size_t i = 0; i < exts.size(); ++i) {
    // Each header names the one after it and the last names `proto`: with hop-by-hop then fragment
    // before UDP, the first says fragment and the second UDP, while the IPv6 header itself says
    // hop-by-hop.
    body.push_back(std::uint8_t(i + 1 < exts.size() ? exts[i + 1].type : proto));
    body.push_back(0);  // 8 bytes: no units beyond the first
    body.insert(body.end(), exts[i].body.begin(), exts[i].body.end());
  }
  body.insert(body.end(), transport.begin(), transport.end());
  return ipv6_packet(src, dst, exts.empty() ? proto : exts[0].type, body);
}

inline Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after short cycles. The
    // same seed gives the same bytes.
    b = std::uint8_t(x >> 16);
  }
  return v;
}

struct Stack {
  // Declared before iface, whose constructor reads the device's capabilities; members are
  // initialised in this order.
  QueueDevice device;
  Interface iface;
  SocketSet sockets;
  Instant now;

  explicit Stack(std::size_t mtu = 1380, std::uint64_t seed = 0)
      : device(DeviceCapabilities{mtu, std::nullopt, kCaps}), iface(InterfaceConfig{seed}, device, Instant::zero()) {}

  void add_addr(const char* cidr_addr, std::uint8_t prefix) {
    // A third address fails the assertion, which leaves only the lambda and not the calling test.
    iface.update_ip_addrs([&](IpAddrList& l) { ASSERT_TRUE(l.push(IpCidr(ip(cidr_addr), prefix))); });
  }
  bool poll() { return iface.poll(now, device, sockets); }
  void inject(Bytes p, bool checksum_verified = false) {
    ASSERT_TRUE(push_packet_bounded(device, std::move(p), checksum_verified));
  }
  // Injects one packet, polls and returns everything transmitted.
  std::vector<Bytes> exchange(Bytes p) {
    inject(std::move(p));
    poll();
    return drain();
  }
  // Emptying the transmit queue matters between polls, because a full one stops the interface from
  // taking in packets.
  std::vector<Bytes> drain() {
    std::vector<Bytes> out;
    while (auto p = pop_packet(device.tx_queue())) out.push_back(std::move(*p));
    return out;
  }
  SocketHandle add_udp(std::optional<IpAddress> addr, std::uint16_t port, std::size_t packets = 4,
                       std::size_t bytes = 4096) {
    UdpSocket s(UdpPacketBuffer(packets, bytes), UdpPacketBuffer(packets, bytes));
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(s.bind({addr, port}));
    return sockets.add(std::move(s));
  }
  UdpSocket& udp(SocketHandle h) { return sockets.get<UdpSocket>(h); }
};

}  // namespace vastrel::test
