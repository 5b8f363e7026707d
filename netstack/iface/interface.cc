/*
 * Runs what both IP families share in the interface: address queries, source selection, the poll
 * loop, and TCP and UDP ingress. poll sets the clock, expires old reassemblies, hands received
 * packets to the handler for their version, then lets egress send what the sockets queued. The
 * transport handlers offer a parsed packet to the sockets in slot order, and the first to accept
 * it ends the search; without one, a reset or port-unreachable error may go back. They read the
 * time and checksum flag that poll sets.
 */
#include "netstack/iface/interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "netstack/iface/interface_detail.h"
#include "tools/log/log.h"

namespace vastrel {

using namespace iface_detail;
namespace {

// Puts addresses on one scale so that source and destination scopes can be compared. A multicast
// address carries its scope in the low four bits of the second octet: ff02::fb gives 2, the same
// as a link-local unicast address.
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
  // The first mask matches fc00::/7 and the second 2000::/3; a unicast address that fits neither
  // gets 255, above the named scopes.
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
    // x is widened to 32 bits, so 24 of the leading zeros are not its own: 0x20 against 0x28
    // leaves 0x08, and 28 - 24 gives 4 common bits. Zero is handled above because __builtin_clz is
    // undefined for it.
    bits += std::size_t(__builtin_clz(x)) - 24;
    break;
  }
  return bits;
}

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

// The result holds a pointer to the interface's own random source, so it must not outlive the
// interface.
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

// Starts from the first IPv6 address and lets usable candidates replace it by the rules below.
// Loopback is the answer for itself and when the interface has no IPv6 address; an unspecified
// destination panics.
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
    // For a link-local destination, only link-local candidates can take over the choice.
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
    // Matching bits beyond an address's own prefix do not count: 70 common bits with a /64 score
    // 64. The comparison is strict, so a tie keeps the address already chosen.
    const std::size_t cur_len = std::min<std::size_t>(common_prefix_len(chosen->address, dst), chosen->prefix_len);
    if (cand_len > cur_len) chosen = &cand;
  }
  return chosen->address;
}

// ---------------------------------------------------------------- polling

bool Interface::poll(Instant now, QueueDevice& device, SocketSet& sockets) {
  now_ = now;
  // A slot is dropped only once its deadline has passed, and before ingress, so that a late
  // fragment cannot join an expired packet.
  if (reassembly_.in_use && reassembly_.expires_at < now_) reassembly_.reset();
  if (reassembly6_.in_use && reassembly6_.expires_at < now_) reassembly6_.reset();

  bool did_something = false;
  // A received packet can call for a reply, and dispatch_ip does not check for room, so a slot
  // must be free before each packet is taken.
  while (device.has_tx_slot()) {
    std::optional<RxPacket> rx = device.receive_marked();
    if (!rx) break;
    // process_packet reads the first byte, so an empty packet must not reach it.
    if (rx->packet.empty()) continue;
    did_something = true;
    rx_checksum_verified_ = rx->checksum_verified;
    process_packet(rx->packet, device, sockets);
    // Cleared so that the device's mark does not carry over beyond this packet.
    rx_checksum_verified_ = false;
    device.recycle(std::move(rx->packet));
  }
  if (egress(device, sockets)) did_something = true;
  return did_something;
}

PollAt Interface::next_poll(Instant now, const SocketSet& sockets) const {
  if (fragments_pending()) return PollAt::now();
  // Filled in by hand because context() is not const; the random source is left unset.
  SocketContext cx;
  cx.now = now;
  cx.mtu = caps_.mtu;
  cx.any_ip = any_ip_;
  cx.addresses = addrs_.view();
  PollAt best = PollAt::ingress();
  sockets.for_each([&](SocketHandle, const Socket& s) {
    best = PollAt::earliest(best, socket_poll_at(s, cx));
  });
  return best;
}

std::optional<Instant> Interface::poll_at(Instant now, const SocketSet& sockets) const {
  const PollAt best = next_poll(now, sockets);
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
  return *at > now ? *at - now : Duration::zero();
}

// ---------------------------------------------------------------- ingress of both families

void Interface::process_packet(std::span<const std::uint8_t> packet, QueueDevice& device, SocketSet& sockets) {
  // The version is the upper half of the first byte: 0x45 >> 4 is 4. Other versions are dropped
  // without being counted.
  switch (packet[0] >> 4) {
    case 4: process_ipv4(packet, device, sockets); break;
    case 6: process_ipv6(packet, device, sockets); break;
    default: break;
  }
}

namespace {

constexpr ChecksumMode without_rx(ChecksumMode m) {
  // Keeps the sending half of the mode, so only the check on receipt is dropped.
  return computes(m) ? ChecksumMode::Tx : ChecksumMode::None;
}

}  // namespace

ChecksumCapabilities Interface::transport_rx_caps() {
  if (!rx_checksum_verified_) return caps_.checksum;
  ++stats_.rx_checksum_trusted;
  ChecksumCapabilities c = caps_.checksum;
  c.tcp = without_rx(c.tcp);
  c.udp = without_rx(c.udp);
  return c;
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
      // Also counts a destination that has a route, when its gateway is not one of the interface's
      // addresses.
      ++stats_.rx_rejected_no_matching_routes;
    }
    return;
  }
  QV_TRACE(kTarget, fmt::format("Rejecting {} packet; {} is not a unicast address", family, dst.to_string()));
  ++stats_.rx_rejected_not_unicast;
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
  auto repr = TcpRepr::parse(*packet, src, dst, transport_rx_caps());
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
  // Answering a reset with a reset could have two hosts reset each other without end.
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
  auto repr = UdpRepr::parse(*packet, src, dst, transport_rx_caps());
  if (!repr) {
    QV_TRACE(kTargetUdp,
             "iface: malformed UdpRepr::parse(&udp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
    ++stats_.rx_malformed;
    return;
  }
  // The socket does not know the interface's prefixes, so it has to be told whether this is a
  // subnet broadcast. IPv6 has no broadcast.
  const bool dst_broadcast = dst.is_v4() && is_subnet_broadcast_v4(dst.v4());
  for (std::size_t i = 0; i < sockets.slot_count(); ++i) {
    Socket* s = sockets.slot(i);
    UdpSocket* udp = s ? std::get_if<UdpSocket>(s) : nullptr;
    if (!udp || !udp->accepts(ip, *repr, dst_broadcast)) continue;
    // A full buffer still ends the search: the datagram is dropped and counted, but no
    // port-unreachable error is sent, because a socket does serve the port.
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
    // `payload` starts at the UDP header, so the quote includes the ports. The limit is 1280 - 40
    // - 8 - 40 = 1192 bytes, so a 1,400-byte datagram is cut to that.
    icmp.data = payload.first(std::min(payload.size(), kIcmpv6MaxQuote));
    dispatch_ip(device, icmpv6_reply(ip.v6(), icmp));
  }
}
}  // namespace vastrel
