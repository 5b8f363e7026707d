/*
 * Builds packets with the stack's own emitters and registers them as starting inputs for the wire
 * and interface fuzz targets. A representation is filled in, a buffer is sized from its
 * buffer_len, emit writes the bytes, and the helpers put selector bytes and addresses in front
 * where the target's layout has them. Namespace-scope objects are initialised in order of
 * definition, so the addresses and payload must stay above the registrations that use them.
 */
#include "fuzz/seeds.h"
#include "netstack/wire/icmpv4.h"
#include "netstack/wire/icmpv6.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/ipv6.h"
#include "netstack/wire/tcp.h"
#include "netstack/wire/udp.h"

namespace qv::fuzz {
namespace {

using namespace vastrel;

const Ipv4Address kA4 = Ipv4Address::from_u32(0x0a000001), kB4 = Ipv4Address::from_u32(0x0a000002);
const Ipv6Address kA6 = Ipv6Address::from_groups({0xfd00, 0, 0, 0, 0, 0, 0, 1});
const Ipv6Address kB6 = Ipv6Address::from_groups({0xfd00, 0, 0, 0, 0, 0, 0, 2});
// ff02::16 is the group of all MLDv2-capable routers.
const Ipv6Address kMld = Ipv6Address::from_groups({0xff02, 0, 0, 0, 0, 0, 0, 0x16});
const std::vector<uint8_t> kData = {'q', 'u', 'i', 'l', 'l', 'v', 'a', 'n', 'e'};

// Source first, then destination, with no length: 8 bytes for IPv4, 32 for IPv6.
Seed addresses(bool v6) {
  Seed s;
  if (v6) {
    append(s, kA6.octets);
    append(s, kB6.octets);
  } else {
    append(s, kA4.octets);
    append(s, kB4.octets);
  }
  return s;
}

// The TCP checksum covers a pseudo-header with both addresses, so the pair given to emit must be
// the pair stored in front of the segment.
Seed tcp_segment(const TcpRepr& r, bool v6) {
  Seed s = addresses(v6);
  const IpAddress src = v6 ? IpAddress(kA6) : IpAddress(kA4), dst = v6 ? IpAddress(kB6) : IpAddress(kB4);
  Seed seg(r.buffer_len());
  r.emit(seg, src, dst, ChecksumCapabilities{});
  append(s, seg);
  return s;
}

// The bool callers pass becomes 0 or 1 in the second byte. An IPv4 segment therefore starts at
// offset 2 + 8 = 10, an IPv6 one at 2 + 32 = 34.
Seed with_header(uint8_t caps_byte, uint8_t v6, const Seed& rest) {
  Seed s = {caps_byte, v6};
  append(s, rest);
  return s;
}

RegisterSeeds tcp("wire_tcp", [](Seeds& s) {
  TcpRepr syn;
  syn.src_port = 40000;
  syn.dst_port = 443;
  syn.control = TcpControl::Syn;
  syn.seq_number = SeqNumber(1000);
  syn.window_len = 64240;
  syn.window_scale = 7;
  syn.max_seg_size = 1460;
  syn.sack_permitted = true;
  syn.timestamp = TcpTimestampRepr{1, 0};
  // The copy keeps the ports, window, timestamp and sequence number 1000. Window scale, segment
  // size and SACK-permitted are cleared below because TCP allows them only on a SYN.
  TcpRepr data = syn;
  data.control = TcpControl::Psh;
  data.ack_number = SeqNumber(5000);
  data.window_scale.reset();
  data.max_seg_size.reset();
  data.sack_permitted = false;
  // The range lies above the acknowledged 5000, so it reports bytes 5000 to 5999 as missing.
  data.sack_ranges[0] = TcpSackRange{6000, 7000};
  data.payload = kData;
  for (bool v6 : {false, true}) {
    s.push_back(with_header(1, v6, tcp_segment(syn, v6)));
    s.push_back(with_header(1, v6, tcp_segment(data, v6)));
  }
});

RegisterSeeds udp("wire_udp", [](Seeds& s) {
  for (bool v6 : {false, true}) {
    UdpRepr r{5353, 53};
    // The payload is not part of UdpRepr, so its size is passed in: 8 header bytes + 9 of data =
    // 17.
    Seed pkt(r.buffer_len(kData.size()));
    const IpAddress src = v6 ? IpAddress(kA6) : IpAddress(kA4), dst = v6 ? IpAddress(kB6) : IpAddress(kB4);
    r.emit(pkt, src, dst, kData, ChecksumCapabilities{});
    Seed a = addresses(v6);
    append(a, pkt);
    s.push_back(with_header(1, v6, a));
  }
});

Ipv4Repr ipv4_header(IpProtocol p, size_t payload) {
  Ipv4Repr h;
  h.src_addr = kA4;
  h.dst_addr = kB4;
  h.next_header = p;
  h.payload_len = payload;
  return h;
}

RegisterSeeds ipv4("wire_ipv4", [](Seeds& s) {
  const Ipv4Repr h = ipv4_header(IpProtocol::Udp, kData.size());
  Seed pkt(h.buffer_len() + kData.size());
  h.emit(pkt, ChecksumCapabilities{});
  // emit was given only the representation, which holds the payload's length but not its bytes, so
  // they are copied in behind the header.
  std::copy(kData.begin(), kData.end(), pkt.begin() + static_cast<long>(h.buffer_len()));
  s.push_back(Seed{1});
  append(s.back(), pkt);
});

RegisterSeeds icmpv4("wire_icmpv4", [](Seeds& s) {
  // ICMP errors quote the IP header of the packet that caused them and the start of its payload.
  // The length in this header matches the kData quoted after it.
  const Ipv4Repr quoted = ipv4_header(IpProtocol::Udp, kData.size());
  for (const Icmpv4Repr& r : {Icmpv4Repr::echo_request(7, 1, kData), Icmpv4Repr::echo_reply(7, 1, kData),
                              Icmpv4Repr::dst_unreachable(Icmpv4DstUnreachable::PortUnreachable, quoted, kData),
                              Icmpv4Repr::time_exceeded(Icmpv4TimeExceeded::TtlExpired, quoted, kData)}) {
    Seed pkt(r.buffer_len());
    r.emit(pkt, ChecksumCapabilities{});
    s.push_back(Seed{1});
    append(s.back(), pkt);
  }
});

// Three registrations draw on this list, so a message added here reaches wire_icmpv6, wire_ipv6
// and the IPv6 half of iface_ingress.
std::vector<Icmpv6Repr> icmpv6_messages() {
  Icmpv6Repr echo;
  echo.kind = Icmpv6Repr::Kind::EchoRequest;
  echo.ident = 9;
  echo.seq_no = 2;
  echo.data = kData;
  Icmpv6Repr unreachable;
  unreachable.kind = Icmpv6Repr::Kind::DstUnreachable;
  unreachable.header = Ipv6Repr{kA6, kB6, IpProtocol::Udp, kData.size(), 64};
  unreachable.data = kData;
  Icmpv6Repr too_big = unreachable;
  too_big.kind = Icmpv6Repr::Kind::PktTooBig;
  // 1280 is the smallest MTU IPv6 permits on a link.
  too_big.mtu = 1280;
  Icmpv6Repr query;
  query.kind = Icmpv6Repr::Kind::Mld;
  query.mld.kind = MldRepr::Kind::Query;
  query.mld.mcast_addr = kMld;
  // Codes below 32768 are plain milliseconds, so this is one second; likewise a qqic below 128 is
  // plain seconds.
  query.mld.max_resp_code = 1000;
  query.mld.qrv = 2;
  query.mld.qqic = 125;
  return {echo, unreachable, too_big, query};
}

RegisterSeeds icmpv6("wire_icmpv6", [](Seeds& s) {
  for (const Icmpv6Repr& r : icmpv6_messages()) {
    Seed pkt(r.buffer_len());
    r.emit(kA6, kB6, pkt, ChecksumCapabilities{});
    s.push_back(Seed{1});
    append(s.back(), addresses(true));
    append(s.back(), pkt);
  }
});

// IPv6 with a hop-by-hop header carrying a router alert, as MLD reports go.
RegisterSeeds ipv6("wire_ipv6", [](Seeds& s) {
  for (const Icmpv6Repr& r : icmpv6_messages()) {
    Ipv6HopByHopRepr hbh;
    hbh.push(Ipv6OptionRepr::router_alert_of(RouterAlert::MulticastListenerDiscovery));
    const size_t body = hbh.header_len() + r.buffer_len();
    // The IPv6 payload length counts the extension header as well as the message. Hop limit 1 is
    // what MLD requires.
    const Ipv6Repr h{kA6, kMld, IpProtocol::HopByHop, body, 1};
    Seed pkt(h.buffer_len() + body);
    h.emit(pkt);
    // The headers form a chain: the IPv6 header names HopByHop, and this one names Icmpv6 as what
    // follows it.
    hbh.emit_header(IpProtocol::Icmpv6, std::span(pkt).subspan(h.buffer_len(), hbh.header_len()));
    r.emit(kA6, kMld, std::span(pkt).subspan(h.buffer_len() + hbh.header_len()), ChecksumCapabilities{});
    s.push_back(pkt);
  }
});

// The source alone decides the family, so both addresses must be of the same one.
Seed ip_packet(const IpAddress& src, const IpAddress& dst, IpProtocol proto, std::span<const uint8_t> payload) {
  Seed p;
  if (src.is_v4()) {
    p.resize(kIpv4HeaderLen + payload.size());
    Ipv4Repr{src.v4(), dst.v4(), proto, payload.size(), 64}.emit(std::span(p).first(kIpv4HeaderLen),
                                                                 ChecksumCapabilities{});
    std::copy(payload.begin(), payload.end(), p.begin() + kIpv4HeaderLen);
  } else {
    p.resize(kIpv6HeaderLen + payload.size());
    Ipv6Repr{src.v6(), dst.v6(), proto, payload.size(), 64}.emit(std::span(p).first(kIpv6HeaderLen));
    std::copy(payload.begin(), payload.end(), p.begin() + kIpv6HeaderLen);
  }
  return p;
}

Seed tcp_to(const IpAddress& src, const IpAddress& dst, TcpControl control, uint32_t seq,
            std::optional<uint32_t> ack, std::span<const uint8_t> payload) {
  TcpRepr r;
  r.src_port = 40000;
  r.dst_port = 80;
  r.control = control;
  r.seq_number = SeqNumber(seq);
  if (ack) r.ack_number = SeqNumber(*ack);
  r.window_len = 64240;
  // The same rule as in wire_tcp: these options go on the SYN only.
  if (control == TcpControl::Syn) {
    r.max_seg_size = 1360;
    r.window_scale = 7;
    r.sack_permitted = true;
  }
  r.payload = payload;
  Seed seg(r.buffer_len());
  r.emit(seg, src, dst, ChecksumCapabilities{});
  return ip_packet(src, dst, IpProtocol::Tcp, seg);
}

// A connection: SYN, then (the listener's ISN unknown to us) an ACK and data
// that the fuzzer can correct; plus UDP to the bound port and ICMP echo.
RegisterSeeds ingress("iface_ingress", [](Seeds& s) {
  for (bool v6 : {false, true}) {
    const IpAddress peer = v6 ? IpAddress::parse("fd00::9") : IpAddress::parse("10.0.0.9");
    const IpAddress own = v6 ? IpAddress::parse("fd00::2") : IpAddress::parse("10.0.0.2");
    std::vector<Seed> packets;
    // The SYN uses up sequence number 1000, so data starts at 1001; its 9 bytes end at 1009, which
    // puts the FIN at 1010.
    packets.push_back(tcp_to(peer, own, TcpControl::Syn, 1000, std::nullopt, {}));
    packets.push_back(tcp_to(peer, own, TcpControl::None, 1001, 1, {}));
    packets.push_back(tcp_to(peer, own, TcpControl::Psh, 1001, 1, kData));
    packets.push_back(tcp_to(peer, own, TcpControl::Fin, 1010, 1, {}));
    UdpRepr u{5353, 53};
    Seed d(u.buffer_len(kData.size()));
    u.emit(d, peer, own, kData, ChecksumCapabilities{});
    packets.push_back(ip_packet(peer, own, IpProtocol::Udp, d));
    if (v6) {
      for (const Icmpv6Repr& r : icmpv6_messages()) {
        Seed m(r.buffer_len());
        // Emitted anew for this address pair, since the ICMPv6 checksum covers the addresses too.
        r.emit(peer, own, m, ChecksumCapabilities{});
        packets.push_back(ip_packet(peer, own, IpProtocol::Icmpv6, m));
      }
    } else {
      const auto echo = Icmpv4Repr::echo_request(7, 1, kData);
      Seed m(echo.buffer_len());
      echo.emit(m, ChecksumCapabilities{});
      packets.push_back(ip_packet(peer, own, IpProtocol::Icmp, m));
    }
    for (uint8_t flags : {1, 2}) {
      Seed in = {flags};
      for (const Seed& p : packets) {
        // Each packet is preceded by its length, which marks where the next begins: the bare IPv4
        // ACK is 20 + 20 = 40 bytes. The two seeds of a family differ only in their first byte.
        put16(in, p.size());
        append(in, p);
      }
      s.push_back(in);
    }
  }
});

}  // namespace
}  // namespace qv::fuzz
