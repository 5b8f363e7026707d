#include "netstack/iface/interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tools/log/log.h"

namespace vastrel {
namespace {

constexpr const char* kTarget = "vastrel::iface::interface";
constexpr const char* kTargetTcp = "vastrel::iface::interface::tcp";
constexpr const char* kTargetUdp = "vastrel::iface::interface::udp";
constexpr const char* kTargetIcmp = "vastrel::iface::interface::icmp";

const Ipv4Address kAllHostsV4 = Ipv4Address::from_u32(0xE0000001);  // 224.0.0.1
const Ipv6Address kAllNodesV6 = Ipv6Address::from_groups({0xff02, 0, 0, 0, 0, 0, 0, 1});

// Scope of an IPv6 address for source selection (RFC 6724, simplified).
int ipv6_scope(const Ipv6Address& a) {
  if (a.is_multicast()) {
    switch (a.octets[1] & 0x0F) {
      case 1: return 1;
      case 2: return 2;
      case 4: return 4;
      case 5: return 5;
      case 8: return 8;
      case 14: return 14;
      default: return 255;
    }
  }
  if (a.is_link_local()) return 2;
  if ((a.octets[0] & 0xFE) == 0xFC || (a.octets[0] & 0xE0) == 0x20) return 14;
  return 255;
}

std::size_t common_prefix_len(const Ipv6Address& a, const Ipv6Address& b) {
  std::size_t bits = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t x = a.octets[i] ^ b.octets[i];
    if (x == 0) {
      bits += 8;
      continue;
    }
    bits += std::size_t(__builtin_clz(x)) - 24;
    break;
  }
  return bits;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

bool IpAddrList::push(const IpCidr& c) {
  if (count_ == kCapacity) return false;
  storage_[count_++] = c;
  return true;
}

Interface::Interface(const InterfaceConfig& config, const QueueDevice& device, Instant now)
    : now_(now), caps_(device.capabilities()), rand_(config.random_seed) {
  do {
    ipv4_id_ = rand_.rand_u16();
  } while (ipv4_id_ == 0);
}

void Interface::assert_unicast_addrs() const {
  for (const IpCidr& c : addrs_.view()) {
    const IpAddress a = c.address();
    if (!a.is_unicast() && !a.is_unspecified()) panic(fmt::format("IP address {} is not unicast", a.to_string()));
  }
}

SocketContext Interface::context() {
  SocketContext cx;
  cx.now = now_;
  cx.mtu = caps_.mtu;
  cx.any_ip = any_ip_;
  cx.addresses = addrs_.view();
  cx.rand = &rand_;
  return cx;
}

// ---------------------------------------------------------------- queries

bool Interface::has_ip_addr(const IpAddress& addr) const {
  if (any_ip_) return true;
  for (const IpCidr& c : addrs_.view())
    if (c.address() == addr) return true;
  return false;
}

bool Interface::is_subnet_broadcast_v4(const Ipv4Address& addr) const {
  if (addr.is_broadcast()) return true;
  for (const IpCidr& c : addrs_.view()) {
    if (!c.is_v4() || !c.v4().has_broadcast()) continue;
    if (c.v4().broadcast() == addr) return true;
  }
  return false;
}

bool Interface::is_unicast_v4(const Ipv4Address& addr) const {
  return addr.is_unicast() && !is_subnet_broadcast_v4(addr);
}

std::optional<Ipv4Address> Interface::get_source_address_ipv4(const Ipv4Address& dst) const {
  std::optional<Ipv4Address> first;
  for (const IpCidr& c : addrs_.view()) {
    if (!c.is_v4()) continue;
    if (c.v4().contains_addr(dst)) return c.v4().address;
    if (!first) first = c.v4().address;
  }
  return first;
}

Ipv6Address Interface::get_source_address_ipv6(const Ipv6Address& dst) const {
  if (dst.is_unspecified()) panic("assertion failed: !dst_addr.is_unspecified()");
  const Ipv6Address loopback = Ipv6Address::loopback();
  if (dst == loopback) return loopback;
  const Ipv6Cidr* chosen = nullptr;
  for (const IpCidr& c : addrs_.view())
    if (c.is_v6()) {
      chosen = &c.v6();
      break;
    }
  if (!chosen) return loopback;

  const int dst_scope = ipv6_scope(dst);
  for (const IpCidr& c : addrs_.view()) {
    if (!c.is_v6()) continue;
    const Ipv6Cidr& cand = c.v6();
    if (cand.address.is_unspecified() || cand.address.is_multicast()) continue;
    if (dst.is_link_local() && !cand.address.is_link_local()) continue;
    // Rule 1: prefer the same address.
    if (chosen->address != dst && cand.address == dst) {
      chosen = &cand;
      continue;
    }
    // Rule 2: prefer the appropriate scope.
    const int cur_scope = ipv6_scope(chosen->address), cand_scope = ipv6_scope(cand.address);
    if (cur_scope < cand_scope) {
      if (cur_scope < dst_scope) {
        chosen = &cand;
        continue;
      }
    } else if (cand_scope > dst_scope) {
      chosen = &cand;
      continue;
    }
    // Rule 8: longest matching prefix.
    const std::size_t cand_len = std::min<std::size_t>(common_prefix_len(cand.address, dst), cand.prefix_len);
    const std::size_t cur_len = std::min<std::size_t>(common_prefix_len(chosen->address, dst), chosen->prefix_len);
    if (cand_len > cur_len) chosen = &cand;
  }
  return chosen->address;
}

// ---------------------------------------------------------------- polling

bool Interface::poll(Instant now, QueueDevice& device, SocketSet& sockets) {
  now_ = now;
  if (reassembly_.in_use && reassembly_.expires_at < now_) reassembly_.reset();

  bool did_something = false;
  while (device.has_tx_slot()) {
    std::optional<Packet> packet = device.receive();
    if (!packet) break;
    if (packet->empty()) continue;
    did_something = true;
    process_packet(*packet, device, sockets);
  }
  if (egress(device, sockets)) did_something = true;
  return did_something;
}

std::optional<Instant> Interface::poll_at(Instant now, const SocketSet& sockets) const {
  if (fragments_pending()) return now;
  SocketContext cx;
  cx.now = now;
  cx.mtu = caps_.mtu;
  cx.any_ip = any_ip_;
  cx.addresses = addrs_.view();
  PollAt best = PollAt::ingress();
  sockets.for_each([&](SocketHandle, const Socket& s) {
    best = PollAt::earliest(best, socket_poll_at(s, cx));
  });
  switch (best.kind) {
    case PollAt::Kind::Now: return now;
    case PollAt::Kind::Time: return best.time;
    case PollAt::Kind::Ingress: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Duration> Interface::poll_delay(Instant now, const SocketSet& sockets) const {
  std::optional<Instant> at = poll_at(now, sockets);
  if (!at) return std::nullopt;
  return *at > now ? *at - now : 0;
}

// ---------------------------------------------------------------- ingress

void Interface::process_packet(std::span<const std::uint8_t> packet, QueueDevice& device, SocketSet& sockets) {
  switch (packet[0] >> 4) {
    case 4: process_ipv4(packet, device, sockets); break;
    case 6: process_ipv6(packet, device, sockets); break;
    default: break;
  }
}

std::optional<std::span<const std::uint8_t>> Interface::reassemble(const Ipv4Packet& packet) {
  Reassembly& r = reassembly_;
  const bool same_key = r.in_use && r.ident == packet.ident() && r.src == packet.src_addr() &&
                        r.dst == packet.dst_addr() && r.protocol == packet.next_header();
  if (!same_key) {
    if (r.in_use) {
      QV_DEBUG(kTarget, "No available packet assembler for fragmented packet");
      ++stats_.rx_fragments_no_assembler;
      return std::nullopt;
    }
    r.reset();
    r.in_use = true;
    r.ident = packet.ident();
    r.src = packet.src_addr();
    r.dst = packet.dst_addr();
    r.protocol = packet.next_header();
    r.expires_at = now_ + kReassemblyTimeout;
    r.buffer.clear();
  }

  const std::size_t offset = packet.frag_offset();
  const std::span<const std::uint8_t> payload = packet.payload();
  if (!packet.more_frags()) {
    const std::size_t total = std::size_t(packet.total_len()) - packet.header_len() + offset;
    if (r.total_size && *r.total_size != total) {
      QV_TRACE(kTarget,
               "iface: malformed f.set_total_size(ipv4_packet.total_len() as usize - ipv4_packet.header_len()\n"
               "as usize + ipv4_packet.frag_offset() as usize,)");
      ++stats_.rx_fragments_bad_total_size;
      return std::nullopt;
    }
    if (r.buffer.size() < total) r.buffer.resize(total, 0);
    r.total_size = total;
  }
  if (r.buffer.size() < offset + payload.size()) r.buffer.resize(offset + payload.size(), 0);
  std::copy(payload.begin(), payload.end(), r.buffer.begin() + std::ptrdiff_t(offset));
  QV_DEBUG(kTarget, fmt::format("frag assembler: receiving {} octets at offset {}", payload.size(), offset));
  // A range the assembler cannot hold stays in the buffer uncounted: the
  // packet then completes only if other fragments cover it.
  (void)r.assembler.add(offset, payload.size());

  if (!r.total_size) return std::nullopt;
  const Contig& first = r.assembler.contig(0);
  if (first.gap_size != 0 || first.data_size != *r.total_size) return std::nullopt;
  const std::size_t total = *r.total_size;
  r.reset();
  ++stats_.rx_fragments_reassembled;
  return std::span<const std::uint8_t>(r.buffer.data(), total);
}

void Interface::reject_destination(const IpAddress& dst) {
  const char* family = dst.is_v4() ? "IPv4" : "IPv6";
  if (dst.is_unicast()) {
    std::optional<IpAddress> gw = routes_.route_lookup(dst, now_);
    if (gw && has_ip_addr(*gw)) {
      QV_TRACE(kTarget, fmt::format("Rejecting {} packet; no assigned address", family));
      ++stats_.rx_rejected_no_assigned_address;
    } else {
      QV_TRACE(kTarget, fmt::format("Rejecting {} packet; no matching routes", family));
      ++stats_.rx_rejected_no_matching_routes;
    }
    return;
  }
  QV_TRACE(kTarget, fmt::format("Rejecting {} packet; {} is not a unicast address", family, dst.to_string()));
  ++stats_.rx_rejected_not_unicast;
}

void Interface::process_ipv4(std::span<const std::uint8_t> bytes, QueueDevice& device, SocketSet& sockets) {
  auto packet = Ipv4Packet::new_checked(bytes);
  if (!packet) {
    QV_TRACE(kTarget, "iface: malformed Ipv4Packet::new_checked(ip_payload)");
    ++stats_.rx_malformed;
    return;
  }
  auto parsed = Ipv4Repr::parse(*packet, caps_.checksum);
  if (!parsed) {
    QV_TRACE(kTarget, "iface: malformed Ipv4Repr::parse(ipv4_packet, &self.caps.checksum)");
    ++stats_.rx_malformed;
    return;
  }
  Ipv4Repr repr = *parsed;
  if (!is_unicast_v4(repr.src_addr) && !repr.src_addr.is_unspecified()) {
    QV_DEBUG(kTarget, "non-unicast or unspecified source address");
    ++stats_.rx_bad_source;
    return;
  }

  std::span<const std::uint8_t> payload = packet->payload();
  if (packet->more_frags() || packet->frag_offset() != 0) {
    auto whole = reassemble(*packet);
    if (!whole) return;
    payload = *whole;
    repr.payload_len = payload.size();
  }

  if (!any_ip_) {
    const Ipv4Address dst = repr.dst_addr;
    bool accepted = dst == kAllHostsV4 || is_subnet_broadcast_v4(dst);
    for (const IpCidr& c : addrs_.view())
      if (c.is_v4() && c.v4().address == dst) accepted = true;
    if (!accepted) {
      reject_destination(dst);
      return;
    }
  }

  switch (repr.next_header) {
    case IpProtocol::Tcp: process_tcp(IpRepr(repr), payload, device, sockets); return;
    case IpProtocol::Udp: process_udp(IpRepr(repr), payload, device, sockets); return;
    case IpProtocol::Icmp: process_icmpv4(repr, payload, sockets); return;
    default:
      ++stats_.rx_unrecognized_protocol;
      send_icmpv4_error(device, Icmpv4DstUnreachable::ProtoUnreachable, repr, payload);
      return;
  }
}

void Interface::process_ipv6(std::span<const std::uint8_t> bytes, QueueDevice& device, SocketSet& sockets) {
  auto packet = Ipv6Packet::new_checked(bytes);
  if (!packet) {
    QV_TRACE(kTarget, "iface: malformed Ipv6Packet::new_checked(ip_payload)");
    ++stats_.rx_malformed;
    return;
  }
  auto parsed = Ipv6Repr::parse(*packet);
  if (!parsed) {
    QV_TRACE(kTarget, "iface: malformed Ipv6Repr::parse(ipv6_packet)");
    ++stats_.rx_malformed;
    return;
  }
  const Ipv6Repr received = *parsed;
  if (received.src_addr.is_unspecified() || received.src_addr.is_multicast()) {
    QV_DEBUG(kTarget, "non-unicast source address");
    ++stats_.rx_bad_source;
    return;
  }

  const std::span<const std::uint8_t> ip_payload = packet->payload();
  auto param_problem = [&](Icmpv6ParamProblem code) {
    Icmpv6Repr icmp;
    icmp.kind = Icmpv6Repr::Kind::ParamProblem;
    icmp.reason = std::uint8_t(code);
    icmp.pointer = kIpv6HeaderLen;
    icmp.header = received;
    icmp.data = ip_payload.first(std::min(ip_payload.size(), kIcmpv6MaxQuote));
    dispatch_ip(device, icmpv6_reply(received, icmp));
  };

  IpProtocol next = received.next_header;
  std::span<const std::uint8_t> payload = ip_payload;
  if (next == IpProtocol::HopByHop) {
    auto ext = Ipv6ExtHeader::new_checked(payload);
    if (!ext) {
      QV_TRACE(kTarget, "iface: malformed Ipv6ExtHeader::new_checked(ip_payload)");
      ++stats_.rx_malformed;
      return;
    }
    auto ext_repr = Ipv6ExtHeaderRepr::parse(*ext);
    if (!ext_repr) {
      QV_TRACE(kTarget, "iface: malformed Ipv6ExtHeaderRepr::parse(&ext_hdr)");
      ++stats_.rx_malformed;
      return;
    }
    auto hbh = Ipv6HopByHopRepr::parse(ext_repr->data);
    if (!hbh) {
      QV_TRACE(kTarget, "iface: malformed Ipv6HopByHopRepr::parse(&hbh_hdr)");
      ++stats_.rx_malformed;
      return;
    }
    for (const Ipv6OptionRepr& opt : hbh->view()) {
      if (opt.kind != Ipv6OptionKind::Unknown) continue;
      switch (opt.failure_action()) {
        case Ipv6OptionFailure::Skip: continue;
        case Ipv6OptionFailure::Discard: ++stats_.rx_hop_by_hop_discarded; return;
        case Ipv6OptionFailure::DiscardSendAll:
          ++stats_.rx_hop_by_hop_discarded;
          param_problem(Icmpv6ParamProblem::UnrecognizedOption);
          return;
        case Ipv6OptionFailure::DiscardSendUnicast:
          ++stats_.rx_hop_by_hop_discarded;
          if (!received.dst_addr.is_multicast()) param_problem(Icmpv6ParamProblem::UnrecognizedOption);
          return;
      }
    }
    next = ext->next_header();
    payload = ext->payload();
  }

  if (!any_ip_) {
    const Ipv6Address dst = received.dst_addr;
    bool accepted = dst == kAllNodesV6 || dst == Ipv6Address::loopback();
    for (const IpCidr& c : addrs_.view()) {
      if (!c.is_v6()) continue;
      const Ipv6Address& own = c.v6().address;
      if (own == dst) accepted = true;
      if (own != Ipv6Address::loopback() && own.octets[14] == dst.octets[14] && own.octets[15] == dst.octets[15])
        accepted = true;
    }
    if (!accepted) {
      reject_destination(dst);
      return;
    }
  }

  Ipv6Repr repr = received;
  repr.next_header = next;
  repr.payload_len = payload.size();
  switch (next) {
    case IpProtocol::Tcp: process_tcp(IpRepr(repr), payload, device, sockets); return;
    case IpProtocol::Udp: process_udp(IpRepr(repr), payload, device, sockets); return;
    case IpProtocol::Icmpv6: process_icmpv6(repr, payload, sockets); return;
    default:
      ++stats_.rx_unrecognized_protocol;
      param_problem(Icmpv6ParamProblem::UnrecognizedNxtHdr);
      return;
  }
}

void Interface::process_tcp(const IpRepr& ip, std::span<const std::uint8_t> payload, QueueDevice& device,
                            SocketSet& sockets) {
  auto packet = TcpPacket::new_checked(payload);
  if (!packet) {
    QV_TRACE(kTargetTcp, "iface: malformed TcpPacket::new_checked(ip_payload)");
    ++stats_.rx_malformed;
    return;
  }
  const IpAddress src = ip.src_addr(), dst = ip.dst_addr();
  auto repr = TcpRepr::parse(*packet, src, dst, caps_.checksum);
  if (!repr) {
    QV_TRACE(kTargetTcp, "iface: malformed TcpRepr::parse(&tcp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
    ++stats_.rx_malformed;
    return;
  }
  // Every segment that reaches a socket or the unmatched path gets an answer
  // addressed to its source, which must therefore be one we can send to.
  if (!src.is_unicast()) {
    QV_DEBUG(kTargetTcp, "non-unicast source address, segment dropped");
    ++stats_.rx_tcp_non_unicast_source;
    return;
  }
  const SocketContext cx = context();
  for (std::size_t i = 0; i < sockets.slot_count(); ++i) {
    Socket* s = sockets.slot(i);
    TcpSocket* tcp = s ? std::get_if<TcpSocket>(s) : nullptr;
    if (!tcp || !tcp->accepts(ip, *repr)) continue;
    if (std::optional<TcpReply> reply = tcp->process_tcp_segment(cx, ip, *repr))
      dispatch_ip(device, IpPacketOut{reply->ip, reply->tcp});
    return;
  }
  ++stats_.rx_tcp_unmatched;
  if (repr->control == TcpControl::Rst || dst.is_unspecified()) return;
  const TcpReply rst = TcpSocket::rst_reply(ip, *repr);
  dispatch_ip(device, IpPacketOut{rst.ip, rst.tcp});
}

void Interface::process_udp(const IpRepr& ip, std::span<const std::uint8_t> payload, QueueDevice& device,
                            SocketSet& sockets) {
  auto packet = UdpPacket::new_checked(payload);
  if (!packet) {
    QV_TRACE(kTargetUdp, "iface: malformed UdpPacket::new_checked(ip_payload)");
    ++stats_.rx_malformed;
    return;
  }
  const IpAddress src = ip.src_addr(), dst = ip.dst_addr();
  auto repr = UdpRepr::parse(*packet, src, dst, caps_.checksum);
  if (!repr) {
    QV_TRACE(kTargetUdp,
             "iface: malformed UdpRepr::parse(&udp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
    ++stats_.rx_malformed;
    return;
  }
  const bool dst_broadcast = dst.is_v4() && is_subnet_broadcast_v4(dst.v4());
  for (std::size_t i = 0; i < sockets.slot_count(); ++i) {
    Socket* s = sockets.slot(i);
    UdpSocket* udp = s ? std::get_if<UdpSocket>(s) : nullptr;
    if (!udp || !udp->accepts(ip, *repr, dst_broadcast)) continue;
    if (!udp->process(now_, ip, *repr, packet->payload())) ++stats_.rx_udp_buffer_full;
    return;
  }

  ++stats_.rx_udp_unreachable;
  if (ip.is_v4()) {
    send_icmpv4_error(device, Icmpv4DstUnreachable::PortUnreachable, ip.v4(), payload);
  } else {
    Icmpv6Repr icmp;
    icmp.kind = Icmpv6Repr::Kind::DstUnreachable;
    icmp.reason = std::uint8_t(Icmpv6DstUnreachable::PortUnreachable);
    icmp.header = ip.v6();
    icmp.data = payload.first(std::min(payload.size(), kIcmpv6MaxQuote));
    dispatch_ip(device, icmpv6_reply(ip.v6(), icmp));
  }
}

void Interface::process_icmpv4(const Ipv4Repr& ip, std::span<const std::uint8_t> payload, SocketSet& sockets) {
  auto packet = Icmpv4Packet::new_checked(payload);
  if (!packet) {
    QV_TRACE(kTargetIcmp, "iface: malformed Icmpv4Packet::new_checked(ip_payload)");
    ++stats_.rx_malformed;
    return;
  }
  auto repr = Icmpv4Repr::parse(*packet, caps_.checksum);
  if (!repr) {
    QV_TRACE(kTargetIcmp, "iface: malformed Icmpv4Repr::parse(&icmp_packet, &self.caps.checksum)");
    ++stats_.rx_malformed;
    return;
  }
  const IpAddress src(ip.src_addr), dst(ip.dst_addr);
  bool claimed = false;
  for (std::size_t i = 0; i < sockets.slot_count(); ++i) {
    Socket* s = sockets.slot(i);
    IcmpSocket* icmp = s ? std::get_if<IcmpSocket>(s) : nullptr;
    if (!icmp || !icmp->accepts_v4(dst, *repr)) continue;
    claimed = true;
    icmp->process_v4(now_, src, *repr, caps_.checksum);
  }
  if (!claimed) ++stats_.rx_icmp_unclaimed;
}

void Interface::process_icmpv6(const Ipv6Repr& ip, std::span<const std::uint8_t> payload, SocketSet& sockets) {
  auto packet = Icmpv6Packet::new_checked(payload);
  if (!packet) {
    QV_TRACE(kTargetIcmp, "iface: malformed Icmpv6Packet::new_checked(ip_payload)");
    ++stats_.rx_malformed;
    return;
  }
  const IpAddress src(ip.src_addr), dst(ip.dst_addr);
  auto repr = Icmpv6Repr::parse(src, dst, *packet, caps_.checksum);
  if (!repr) {
    QV_TRACE(kTargetIcmp,
             "iface: malformed Icmpv6Repr::parse(&ip_repr.src_addr, &ip_repr.dst_addr, &icmp_packet,\n"
             "&self.caps.checksum,)");
    ++stats_.rx_malformed;
    return;
  }
  bool claimed = false;
  for (std::size_t i = 0; i < sockets.slot_count(); ++i) {
    Socket* s = sockets.slot(i);
    IcmpSocket* icmp = s ? std::get_if<IcmpSocket>(s) : nullptr;
    if (!icmp || !icmp->accepts_v6(dst, *repr)) continue;
    claimed = true;
    icmp->process_v6(now_, src, dst, *repr, caps_.checksum);
  }
  if (!claimed) ++stats_.rx_icmp_unclaimed;
}

void Interface::send_icmpv4_error(QueueDevice& device, Icmpv4DstUnreachable reason, const Ipv4Repr& received,
                                  std::span<const std::uint8_t> payload) {
  // The received header is quoted as it came (its total length included),
  // with the start of its payload. Receivers, our own parser among them, need
  // at least the 8 bytes that hold the transport ports.
  const auto quote = payload.first(std::min(payload.size(), kIcmpv4MaxQuote));
  if (quote.size() < kIcmpv4MinQuote) {
    QV_DEBUG(kTarget, "payload too short to quote in an ICMP error, no answer");
    ++stats_.tx_icmp_error_short_quote;
    return;
  }
  const Icmpv4Repr icmp = Icmpv4Repr::dst_unreachable(reason, received, quote);
  if (auto reply = icmpv4_reply(received, icmp)) dispatch_ip(device, std::move(*reply));
}

std::optional<IpPacketOut> Interface::icmpv4_reply(const Ipv4Repr& received, const Icmpv4Repr& icmp) const {
  if (!is_unicast_v4(received.src_addr)) return std::nullopt;
  const std::size_t len = icmp.buffer_len();
  if (is_unicast_v4(received.dst_addr))
    return IpPacketOut{Ipv4Repr{received.dst_addr, received.src_addr, IpProtocol::Icmp, len, kDefaultHopLimit}, icmp};
  if (is_subnet_broadcast_v4(received.dst_addr) && icmp.kind == Icmpv4Repr::Kind::EchoReply) {
    for (const IpCidr& c : addrs_.view())
      if (c.is_v4())
        return IpPacketOut{Ipv4Repr{c.v4().address, received.src_addr, IpProtocol::Icmp, len, kDefaultHopLimit},
                           icmp};
  }
  return std::nullopt;
}

IpPacketOut Interface::icmpv6_reply(const Ipv6Repr& received, const Icmpv6Repr& icmp) const {
  const Ipv6Address src = received.dst_addr.is_multicast() || received.dst_addr.is_unspecified()
                              ? get_source_address_ipv6(received.src_addr)
                              : received.dst_addr;
  return IpPacketOut{Ipv6Repr{src, received.src_addr, IpProtocol::Icmpv6, icmpv6_buffer_len(icmp), kDefaultHopLimit},
                     icmp};
}

// ---------------------------------------------------------------- egress

bool Interface::egress(QueueDevice& device, SocketSet& sockets) {
  bool emitted_any = false;
  for (;;) {
    emitted_in_pass_ = false;
    // Fragment step: at most one fragment per round. A fragment counts for
    // the poll's result but does not keep the loop going; only a socket's
    // emission does, so the rest of a packet follows in later polls.
    if (frag_.packet_len != 0) {
      if (frag_.sent_bytes >= frag_.packet_len)
        frag_.reset();
      else if (device.has_tx_slot() && send_next_fragment(device))
        emitted_any = true;
    }

    // Socket pass, starting where the last one was refused.
    const std::size_t n = sockets.slot_count();
    const std::size_t start = n ? next_egress_index_ % n : 0;
    bool exhausted = false;
    for (std::size_t k = 0; k < n && !exhausted; ++k) {
      const std::size_t i = (start + k) % n;
      Socket* s = sockets.slot(i);
      if (!s) continue;
      DispatchResult r = DispatchResult::Ok;
      if (auto* tcp = std::get_if<TcpSocket>(s)) {
        if (!tcp->tuple()) continue;
        const SocketContext cx = context();
        auto emit = [&](const IpRepr& ip, const TcpRepr& seg) -> std::expected<void, DispatchError> {
          if (dispatch_to_device(device, IpPacketOut{ip, seg}) == DispatchResult::Exhausted)
            return std::unexpected(DispatchError::Exhausted);
          return {};
        };
        if (!tcp->tcp_dispatch(cx, emit)) r = DispatchResult::Exhausted;
      } else if (auto* udp = std::get_if<UdpSocket>(s)) {
        r = dispatch_udp(device, *udp);
      } else if (auto* icmp = std::get_if<IcmpSocket>(s)) {
        r = dispatch_icmp(device, *icmp);
      }
      if (r == DispatchResult::Exhausted) {
        next_egress_index_ = i;
        exhausted = true;
      }
    }
    if (!exhausted) next_egress_index_ = 0;

    if (!emitted_in_pass_) break;
    emitted_any = true;
  }
  return emitted_any;
}

DispatchResult Interface::dispatch_udp(QueueDevice& device, UdpSocket& s) {
  std::optional<vastrel::Datagram<UdpMetadata>> p = s.peek_tx();
  if (!p) return DispatchResult::Ok;
  const IpEndpoint& remote = p->header.endpoint;
  std::optional<IpAddress> src = p->header.local_address;
  if (!src) src = s.endpoint().addr;
  if (!src) {
    if (remote.addr.is_v4()) {
      if (auto a = get_source_address_ipv4(remote.addr.v4())) src = IpAddress(*a);
    } else {
      src = IpAddress(get_source_address_ipv6(remote.addr.v6()));
    }
  }
  if (!src || src->version() != remote.addr.version()) {
    QV_TRACE(kTargetUdp, fmt::format("udp:{}:{}: cannot find suitable source address, dropping.",
                                     s.endpoint().to_string(), remote.to_string()));
    ++stats_.tx_dropped_no_source;
    s.pop_tx();
    return DispatchResult::Ok;
  }
  QV_TRACE(kTargetUdp, fmt::format("udp:{}:{}: sending {} octets", s.endpoint().to_string(), remote.to_string(),
                                   p->payload.size()));
  IpPacketOut out{IpRepr::make(*src, remote.addr, IpProtocol::Udp, kUdpHeaderLen + p->payload.size(),
                               s.effective_hop_limit()),
                  UdpPayload{UdpRepr{s.endpoint().port, remote.port}, p->payload}};
  if (dispatch_to_device(device, std::move(out)) == DispatchResult::Exhausted) return DispatchResult::Exhausted;
  s.pop_tx();
  return DispatchResult::Ok;
}

DispatchResult Interface::dispatch_icmp(QueueDevice& device, IcmpSocket& s) {
  std::optional<vastrel::Datagram<IpAddress>> p = s.peek_tx();
  if (!p) return DispatchResult::Ok;
  const IpAddress dst = p->header;
  QV_TRACE(kTargetIcmp, fmt::format("icmp:{}: sending {} octets", dst.to_string(), p->payload.size()));
  const ChecksumCapabilities unchecked = ChecksumCapabilities::ignored();
  auto malformed = [&] {
    QV_TRACE(kTargetIcmp, fmt::format("icmp:{}: malformed packet in queue, dropping", dst.to_string()));
    ++stats_.tx_dropped_malformed_icmp;
    s.pop_tx();
    return DispatchResult::Ok;
  };
  std::optional<IpPacketOut> out;
  if (dst.is_v4()) {
    std::optional<Ipv4Address> src = get_source_address_ipv4(dst.v4());
    if (!src) {
      QV_TRACE(kTargetIcmp, fmt::format("icmp:{}: not find suitable source address, dropping", dst.to_string()));
      ++stats_.tx_dropped_no_source;
      s.pop_tx();
      return DispatchResult::Ok;
    }
    auto packet = Icmpv4Packet::new_checked(p->payload);
    if (!packet) return malformed();
    auto repr = Icmpv4Repr::parse(*packet, unchecked);
    if (!repr) return malformed();
    out = IpPacketOut{Ipv4Repr{*src, dst.v4(), IpProtocol::Icmp, repr->buffer_len(), s.effective_hop_limit()},
                      *repr};
  } else {
    const IpAddress src(get_source_address_ipv6(dst.v6()));
    auto packet = Icmpv6Packet::new_checked(p->payload);
    if (!packet) return malformed();
    auto repr = Icmpv6Repr::parse(src, dst, *packet, unchecked);
    if (!repr) return malformed();
    out = IpPacketOut{Ipv6Repr{src.v6(), dst.v6(), IpProtocol::Icmpv6, repr->buffer_len(), s.effective_hop_limit()},
                      *repr};
  }
  if (dispatch_to_device(device, std::move(*out)) == DispatchResult::Exhausted) return DispatchResult::Exhausted;
  s.pop_tx();
  return DispatchResult::Ok;
}

namespace {

std::size_t payload_len_of(const IpPacketOut& p) {
  return std::visit(Overloaded{[](const Icmpv4Repr& r) { return r.buffer_len(); },
                               [](const Icmpv6Repr& r) { return icmpv6_buffer_len(r); },
                               [](const UdpPayload& u) { return u.repr.buffer_len(u.payload.size()); },
                               [](const TcpRepr& t) { return t.buffer_len(); },
                               [](const HopByHopIcmpv6& h) { return h.options.header_len() + icmpv6_buffer_len(h.icmp); }},
                    p.payload);
}

}  // namespace

bool Interface::needs_fragments(const IpPacketOut& p) const {
  return p.ip.is_v4() && kIpv4HeaderLen + payload_len_of(p) > caps_.mtu;
}

DispatchResult Interface::dispatch_to_device(QueueDevice& device, IpPacketOut packet) {
  if (!device.has_tx_slot()) {
    QV_DEBUG(kTarget, "failed to transmit IP: device exhausted");
    return DispatchResult::Exhausted;
  }
  // One packet in fragments at a time: a second one waits with its sender
  // instead of overwriting the first one's remaining fragments.
  if (frag_.packet_len != 0 && needs_fragments(packet) &&
      kIpv4HeaderLen + payload_len_of(packet) <= kFragmentBufferSize) {
    QV_DEBUG(kTarget, "fragmenter busy, packet left with its sender");
    ++stats_.tx_refused_fragmenter_busy;
    return DispatchResult::Exhausted;
  }
  dispatch_ip(device, std::move(packet));
  emitted_in_pass_ = true;
  return DispatchResult::Ok;
}

bool Interface::dispatch_ip(QueueDevice& device, IpPacketOut packet) {
  if (packet.ip.dst_addr().is_unspecified()) panic("assertion failed: !ip_repr.dst_addr().is_unspecified()");
  const std::uint16_t ident = ipv4_id_;
  ipv4_id_ = std::uint16_t(ipv4_id_ + 1);

  packet.ip.set_payload_len(payload_len_of(packet));
  if (std::holds_alternative<HopByHopIcmpv6>(packet.payload) && packet.ip.is_v6())
    packet.ip.v6().next_header = IpProtocol::HopByHop;
  const std::size_t total = packet.ip.buffer_len();
  if (total <= caps_.mtu) {
    Packet out(total, 0);
    emit_packet(packet, out);
    push_packet(device.tx_queue(), std::move(out));
    return true;
  }
  if (packet.ip.is_v6()) {
    QV_DEBUG(kTarget, "IPv6 fragmentation support is unimplemented. Dropping.");
    ++stats_.tx_dropped_ipv6_too_big;
    return false;
  }
  QV_DEBUG(kTarget, "start fragmentation");
  const std::size_t piece = fragment_payload_size();
  if (total > kFragmentBufferSize || piece == 0) {
    QV_DEBUG(kTarget, fmt::format("Fragmentation buffer is too small, at least {} needed. Dropping", total));
    ++stats_.tx_dropped_ipv4_too_big;
    return false;
  }
  if (frag_.packet_len != 0) {
    // Only ingress replies get here while busy (egress waits instead); they
    // are dropped and counted rather than cutting the packet in flight short.
    ++stats_.tx_refused_fragmenter_busy;
    return false;
  }

  Ipv4Repr first = packet.ip.v4();
  first.payload_len = piece;
  frag_.packet_len = total;
  frag_.repr = first;
  frag_.ident = ident;
  std::span<std::uint8_t> buf(frag_.buffer.data(), total);
  std::fill(buf.begin(), buf.end(), std::uint8_t{0});
  first.emit(buf.first(kIpv4HeaderLen), caps_.checksum);
  emit_payload(packet, buf.subspan(kIpv4HeaderLen));
  Ipv4PacketMut header(buf.first(kIpv4HeaderLen));
  header.set_ident(ident);
  header.set_more_frags(true);
  header.set_dont_frag(false);
  header.set_frag_offset(0);
  if (computes(caps_.checksum.ipv4)) header.fill_checksum();

  Packet out(buf.begin(), buf.begin() + std::ptrdiff_t(kIpv4HeaderLen + piece));
  push_packet(device.tx_queue(), std::move(out));
  ++stats_.tx_fragments;
  frag_.frag_offset = piece;
  frag_.sent_bytes = kIpv4HeaderLen + piece;
  return true;
}

bool Interface::send_next_fragment(QueueDevice& device) {
  const std::size_t remaining = frag_.packet_len - frag_.sent_bytes;
  const std::size_t len = std::min(remaining, fragment_payload_size());
  Ipv4Repr repr = *frag_.repr;
  repr.payload_len = len;
  Packet out(kIpv4HeaderLen + len, 0);
  repr.emit(std::span<std::uint8_t>(out).first(kIpv4HeaderLen), caps_.checksum);
  Ipv4PacketMut header(std::span<std::uint8_t>(out).first(kIpv4HeaderLen));
  header.set_ident(frag_.ident);
  header.set_more_frags(remaining > len);
  header.set_dont_frag(false);
  header.set_frag_offset(std::uint16_t(frag_.frag_offset));
  if (computes(caps_.checksum.ipv4)) header.fill_checksum();
  const auto from = frag_.buffer.begin() + std::ptrdiff_t(kIpv4HeaderLen + frag_.frag_offset);
  std::copy(from, from + std::ptrdiff_t(len), out.begin() + std::ptrdiff_t(kIpv4HeaderLen));
  push_packet(device.tx_queue(), std::move(out));
  ++stats_.tx_fragments;
  frag_.frag_offset += len;
  frag_.sent_bytes += len;
  return true;
}

void Interface::emit_packet(const IpPacketOut& p, std::span<std::uint8_t> out) const {
  p.ip.emit(out.first(p.ip.header_len()), caps_.checksum);
  emit_payload(p, out.subspan(p.ip.header_len()));
}

void Interface::emit_payload(const IpPacketOut& p, std::span<std::uint8_t> out) const {
  const IpAddress src = p.ip.src_addr(), dst = p.ip.dst_addr();
  std::visit(
      Overloaded{
          [&](const Icmpv4Repr& r) { emit_icmpv4(r, out.first(r.buffer_len()), caps_.checksum); },
          [&](const Icmpv6Repr& r) { emit_icmpv6(r, src, dst, out.first(icmpv6_buffer_len(r)), caps_.checksum); },
          [&](const UdpPayload& u) {
            u.repr.emit(out.first(u.repr.buffer_len(u.payload.size())), src, dst, u.payload, caps_.checksum);
          },
          [&](const TcpRepr& t) {
            // Keep the advertised window within what a burst of full segments
            // can carry over this device.
            const std::size_t ip_len = p.ip.header_len(), tcp_len = t.header_len();
            const std::size_t mss = caps_.mtu > ip_len + tcp_len ? caps_.mtu - ip_len - tcp_len : 0;
            const std::size_t burst = caps_.max_burst_size.value_or(4);
            const std::size_t limit = burst * mss;
            if (t.window_len > limit) {
              TcpRepr clamped = t;
              clamped.window_len = std::uint16_t(limit);
              clamped.emit(out.first(clamped.buffer_len()), src, dst, caps_.checksum);
            } else {
              t.emit(out.first(t.buffer_len()), src, dst, caps_.checksum);
            }
          },
          [&](const HopByHopIcmpv6& h) {
            const std::size_t hl = h.options.header_len();
            h.options.emit_header(IpProtocol::Icmpv6, out.first(hl));
            emit_icmpv6(h.icmp, src, dst, out.subspan(hl, icmpv6_buffer_len(h.icmp)), caps_.checksum);
          }},
      p.payload);
}

}  // namespace vastrel
