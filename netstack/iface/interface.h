#pragma once
// The stack's one network interface: its addresses, routes and any-address
// switch, IPv4 reassembly and fragmentation, the identification counter and
// the random source. One poll moves packets from the QueueDevice to the
// sockets of a SocketSet and collects what the sockets send.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "netstack/device/queue_device.h"
#include "netstack/iface/route.h"
#include "netstack/iface/socket_set.h"
#include "netstack/socket/context.h"
#include "netstack/storage/assembler.h"
#include "netstack/wire/icmpv4.h"
#include "netstack/wire/icmpv6.h"
#include "netstack/wire/ip_repr.h"
#include "netstack/wire/ipv6.h"
#include "netstack/wire/tcp.h"
#include "netstack/wire/udp.h"

namespace vastrel {

struct InterfaceConfig {
  std::uint64_t random_seed = 0;
};

// At most two interface addresses, in insertion order.
class IpAddrList {
 public:
  static constexpr std::size_t kCapacity = 2;
  // False (list unchanged) when full.
  bool push(const IpCidr& c);
  void clear() { count_ = 0; }
  std::span<const IpCidr> view() const { return {storage_.data(), count_}; }
  std::size_t size() const { return count_; }

 private:
  std::array<IpCidr, kCapacity> storage_{};
  std::size_t count_ = 0;
};

// UDP header and the payload it carries (borrowed).
struct UdpPayload {
  UdpRepr repr;
  std::span<const std::uint8_t> payload;
};

// An MLD-style ICMPv6 message behind a hop-by-hop options header.
struct HopByHopIcmpv6 {
  Ipv6HopByHopRepr options;
  Icmpv6Repr icmp;
};

// What a socket or ingress hands to dispatch. The IP record's payload length
// is recomputed from the payload.
struct IpPacketOut {
  IpRepr ip;
  std::variant<Icmpv4Repr, Icmpv6Repr, UdpPayload, TcpRepr, HopByHopIcmpv6> payload;
};

// Counts of packets the interface dropped or refused, for diagnostics and tests.
struct InterfaceStats {
  // ingress
  std::uint64_t rx_malformed = 0;
  std::uint64_t rx_bad_source = 0;
  std::uint64_t rx_rejected_no_assigned_address = 0;
  std::uint64_t rx_rejected_no_matching_routes = 0;
  std::uint64_t rx_rejected_not_unicast = 0;
  std::uint64_t rx_fragments_no_assembler = 0;
  std::uint64_t rx_fragments_bad_total_size = 0;
  std::uint64_t rx_fragments_reassembled = 0;
  std::uint64_t rx_hop_by_hop_discarded = 0;
  std::uint64_t rx_unrecognized_protocol = 0;
  std::uint64_t rx_udp_unreachable = 0;
  std::uint64_t rx_udp_buffer_full = 0;
  std::uint64_t rx_icmp_unclaimed = 0;
  std::uint64_t rx_tcp_unmatched = 0;
  // TCP segments from 0.0.0.0 (or another address no answer can go to).
  std::uint64_t rx_tcp_non_unicast_source = 0;
  // TCP and UDP packets whose checksum was not summed: the device marked it
  // verified.
  std::uint64_t rx_checksum_trusted = 0;
  // egress
  std::uint64_t tx_dropped_ipv6_too_big = 0;
  std::uint64_t tx_dropped_ipv4_too_big = 0;
  std::uint64_t tx_dropped_no_source = 0;
  std::uint64_t tx_dropped_malformed_icmp = 0;
  // ICMPv4 errors not sent: fewer than 8 payload bytes to quote.
  std::uint64_t tx_icmp_error_short_quote = 0;
  // Sends refused (left queued) because the fragmenter held another packet.
  std::uint64_t tx_refused_fragmenter_busy = 0;
  std::uint64_t tx_fragments = 0;
};

class Interface {
 public:
  static constexpr Duration kReassemblyTimeout = Duration::from_secs(60);
  // The largest IPv4 packet: a UDP answer above the MTU (a large DNS answer,
  // a 3,000-byte datagram) reaches the application in fragments, not never.
  static constexpr std::size_t kFragmentBufferSize = 65535;
  static constexpr std::uint8_t kDefaultHopLimit = 64;
  // Quoted bytes of an offending packet in ICMP errors.
  static constexpr std::size_t kIcmpv4MaxQuote = 576 - 20 - 8 - 20;
  static constexpr std::size_t kIcmpv6MaxQuote = 1280 - 40 - 8 - 40;
  // What an ICMPv4 error must quote after the header for receivers to parse it.
  static constexpr std::size_t kIcmpv4MinQuote = 8;

  Interface(const InterfaceConfig& config, const QueueDevice& device, Instant now);

  // --- configuration ---
  void set_any_ip(bool on) { any_ip_ = on; }
  bool any_ip() const { return any_ip_; }
  std::span<const IpCidr> ip_addrs() const { return addrs_.view(); }
  // The caller edits the list in place; afterwards every address must be
  // unicast or unspecified.
  template <class F>
  void update_ip_addrs(F&& f) {
    f(addrs_);
    assert_unicast_addrs();
  }
  Routes& routes() { return routes_; }
  const Routes& routes() const { return routes_; }
  const DeviceCapabilities& capabilities() const { return caps_; }

  // --- queries ---
  bool has_ip_addr(const IpAddress& addr) const;
  bool is_subnet_broadcast_v4(const Ipv4Address& addr) const;
  bool is_unicast_v4(const Ipv4Address& addr) const;
  std::optional<IpAddress> route_lookup(const IpAddress& addr) const { return routes_.route_lookup(addr, now_); }
  std::optional<Ipv4Address> get_source_address_ipv4(const Ipv4Address& dst) const;
  Ipv6Address get_source_address_ipv6(const Ipv6Address& dst) const;
  std::uint32_t rand_u32() { return rand_.rand_u32(); }
  std::uint16_t rand_u16() { return rand_.rand_u16(); }
  Instant now() const { return now_; }
  std::uint16_t next_ipv4_ident() const { return ipv4_id_; }
  const InterfaceStats& stats() const { return stats_; }
  // The socket slot at which the next egress pass starts.
  std::size_t next_egress_index() const { return next_egress_index_; }
  // A fragmented outgoing packet still has fragments to send.
  bool fragments_pending() const { return frag_.packet_len != 0 && frag_.sent_bytes < frag_.packet_len; }
  // What a socket sees of this interface at the current poll time.
  SocketContext context();

  // --- polling ---
  // One poll: ingress while the transmit queue has room, then egress until a
  // pass emits nothing. True when a packet was taken or anything emitted.
  bool poll(Instant now, QueueDevice& device, SocketSet& sockets);
  // When to poll next: the earliest socket_poll_at over the set, `now` while
  // fragments are pending, nothing when only incoming packets matter.
  std::optional<Instant> poll_at(Instant now, const SocketSet& sockets) const;
  // The same as the sockets say it: Now, a time, or only on ingress.
  PollAt next_poll(Instant now, const SocketSet& sockets) const;
  // poll_at as a wait from `now` (0 when due).
  std::optional<Duration> poll_delay(Instant now, const SocketSet& sockets) const;

  // --- dispatch (used by egress and ingress replies) ---
  // Builds the packet into the transmit queue, or reports Exhausted with
  // nothing built when the queue is full (or, for a packet that needs
  // fragments, while the fragmenter is busy with another one).
  std::expected<void, DispatchError> dispatch_to_device(QueueDevice& device, IpPacketOut packet);
  // Builds the packet without a slot check; drops (and counts) packets that
  // cannot be sent. True when something was queued.
  bool dispatch_ip(QueueDevice& device, IpPacketOut packet);

  // Replies built by the interface; nothing when no reply is due.
  std::optional<IpPacketOut> icmpv4_reply(const Ipv4Repr& received, const Icmpv4Repr& icmp) const;
  IpPacketOut icmpv6_reply(const Ipv6Repr& received, const Icmpv6Repr& icmp) const;

 private:
  // One packet being put together, of either family (IPv4's 16-bit or
  // IPv6's 32-bit identification).
  struct Reassembly {
    bool in_use = false;
    std::uint32_t ident = 0;
    IpAddress src, dst;
    IpProtocol protocol = IpProtocol::Tcp;
    Instant expires_at;
    std::optional<std::size_t> total_size;
    std::vector<std::uint8_t> buffer;
    Assembler assembler;

    void reset() {
      in_use = false;
      total_size.reset();
      expires_at = Instant::zero();
      assembler.clear();
    }
  };

  struct Fragmenter {
    std::optional<Ipv4Repr> repr;
    std::uint16_t ident = 0;
    std::size_t frag_offset = 0;
    std::size_t packet_len = 0;  // 0: idle
    std::size_t sent_bytes = 0;
    std::vector<std::uint8_t> buffer;  // grown to the largest packet fragmented so far

    void reset() {
      repr.reset();
      packet_len = 0;
      sent_bytes = 0;
      frag_offset = 0;
    }
  };

  void assert_unicast_addrs() const;
  std::size_t fragment_payload_size() const { return (caps_.mtu - 20) / 8 * 8; }
  bool needs_fragments(const IpPacketOut& p) const;

  // ingress (interface.cc: both families and their transports;
  // interface_ipv4.cc, interface_ipv6.cc: each family and its ICMP)
  void process_packet(std::span<const std::uint8_t> packet, QueueDevice& device, SocketSet& sockets);
  void process_ipv4(std::span<const std::uint8_t> packet, QueueDevice& device, SocketSet& sockets);
  void process_ipv6(std::span<const std::uint8_t> packet, QueueDevice& device, SocketSet& sockets);
  // The reassembled payload once the packet is complete (interface_fragment.cc).
  std::optional<std::span<const std::uint8_t>> reassemble(const Ipv4Packet& packet);
  // An IPv6 fragment: `fragment` starts at its Fragment header; the payload
  // after that header once the packet is complete, its next header in `next`.
  std::optional<std::span<const std::uint8_t>> reassemble_ipv6(const Ipv6Repr& ip,
                                                               std::span<const std::uint8_t> fragment,
                                                               IpProtocol& next);
  // Adds one fragment to the slot `r` already keyed for its packet.
  std::optional<std::span<const std::uint8_t>> assemble(Reassembly& r, std::size_t offset, bool more,
                                                        std::span<const std::uint8_t> payload);
  void reject_destination(const IpAddress& dst);
  // The checksum settings for the transport of the packet being processed:
  // a checksum the device marked verified is not summed again.
  ChecksumCapabilities transport_rx_caps();
  void process_tcp(const IpRepr& ip, std::span<const std::uint8_t> payload, QueueDevice& device,
                   SocketSet& sockets);
  void process_udp(const IpRepr& ip, std::span<const std::uint8_t> payload, QueueDevice& device,
                   SocketSet& sockets);
  // Destination unreachable for a received IPv4 packet, when one is due.
  void send_icmpv4_error(QueueDevice& device, Icmpv4DstUnreachable reason, const Ipv4Repr& received,
                         std::span<const std::uint8_t> payload);
  void process_icmpv4(const Ipv4Repr& ip, std::span<const std::uint8_t> payload, SocketSet& sockets);
  void process_icmpv6(const Ipv6Repr& ip, std::span<const std::uint8_t> payload, SocketSet& sockets);

  // egress (interface_egress.cc)
  bool egress(QueueDevice& device, SocketSet& sockets);
  // fragmentation (interface_fragment.cc): the first fragment of an IPv4
  // packet above the MTU, then one more per egress round.
  bool start_fragmenting(QueueDevice& device, const IpPacketOut& packet, std::uint16_t ident, std::size_t total);
  bool send_next_fragment(QueueDevice& device);
  std::expected<void, DispatchError> dispatch_udp(QueueDevice& device, UdpSocket& s);
  std::expected<void, DispatchError> dispatch_icmp(QueueDevice& device, IcmpSocket& s);
  void emit_packet(const IpPacketOut& p, std::span<std::uint8_t> out) const;
  void emit_payload(const IpPacketOut& p, std::span<std::uint8_t> out) const;

  Instant now_;
  DeviceCapabilities caps_;
  Rand rand_;
  IpAddrList addrs_;
  bool any_ip_ = false;
  Routes routes_;
  std::uint16_t ipv4_id_ = 0;
  Reassembly reassembly_;
  Reassembly reassembly6_;
  Fragmenter frag_;
  std::size_t next_egress_index_ = 0;
  bool emitted_in_pass_ = false;
  // The packet being processed came with a verified transport checksum.
  bool rx_checksum_verified_ = false;
  InterfaceStats stats_;
};

// The stack's poll, as the client engine calls it.
inline bool poll_interface(Interface& iface, Instant now, QueueDevice& device, SocketSet& sockets) {
  return iface.poll(now, device, sockets);
}

}  // namespace vastrel
