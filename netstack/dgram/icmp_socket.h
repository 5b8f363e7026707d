#pragma once
// ICMP socket: bound to an echo identifier or to a local TCP or UDP port;
// receives the echo messages with that identifier, or the ICMP errors about
// that port, and sends complete ICMP messages composed by its owner.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "netstack/socket/context.h"
#include "netstack/storage/packet_buffer.h"
#include "netstack/wire/icmpv4.h"
#include "netstack/wire/icmpv6.h"
#include "netstack/wire/ip_repr.h"

namespace vastrel {

struct IcmpEndpoint {
  enum class Kind : std::uint8_t { Unspecified, Ident, Tcp, Udp };
  Kind kind = Kind::Unspecified;
  std::uint16_t ident = 0;    // Ident
  IpListenEndpoint endpoint;  // Tcp, Udp

  static IcmpEndpoint unspecified() { return {}; }
  static IcmpEndpoint of_ident(std::uint16_t id) { return {Kind::Ident, id, {}}; }
  static IcmpEndpoint tcp(IpListenEndpoint e) { return {Kind::Tcp, 0, e}; }
  static IcmpEndpoint udp(IpListenEndpoint e) { return {Kind::Udp, 0, e}; }
  bool is_specified() const;
  friend bool operator==(const IcmpEndpoint&, const IcmpEndpoint&) = default;
};

// Header of each queued message: the peer (source of a received message,
// destination of one to send).
using IcmpPacketBuffer = PacketBuffer<IpAddress>;

enum class IcmpBindError : std::uint8_t { Unaddressable, InvalidState };
enum class IcmpSendError : std::uint8_t { Unaddressable, BufferFull };

class IcmpSocket {
 public:
  static constexpr std::uint8_t kDefaultHopLimit = 64;
  static constexpr Duration kStaleAge = Duration::from_millis(21);
  static constexpr Duration kFutureSkew = Duration::from_micros(21'001);

  IcmpSocket(IcmpPacketBuffer rx_buffer, IcmpPacketBuffer tx_buffer)
      : rx_buffer_(std::move(rx_buffer)), tx_buffer_(std::move(tx_buffer)) {}

  std::expected<void, IcmpBindError> bind(IcmpEndpoint endpoint);
  const IcmpEndpoint& endpoint() const { return endpoint_; }
  void set_hop_limit(std::optional<std::uint8_t> h) { hop_limit_ = h; }
  std::optional<std::uint8_t> hop_limit() const { return hop_limit_; }
  std::uint8_t effective_hop_limit() const { return hop_limit_.value_or(kDefaultHopLimit); }
  void set_stamp_receive_time(bool on) { stamp_receive_time_ = on; }

  bool can_recv() const { return !rx_buffer_.is_empty(); }
  bool can_send() const { return !tx_buffer_.is_full(); }

  // Queues a complete ICMP message for `dst`; nothing is queued for an
  // unspecified destination or when the buffer is full.
  std::expected<void, IcmpSendError> icmp_socket_send(std::span<const std::uint8_t> message,
                                                      const IpAddress& dst);
  // The oldest received message and its source (stale stamped ones skipped).
  std::optional<Datagram<IpAddress>> recv(Instant now);

  // --- stack side ---
  // `dst`: the destination of the packet that carried the message.
  bool accepts_v4(const IpAddress& dst, const Icmpv4Repr& repr) const;
  bool accepts_v6(const IpAddress& dst, const Icmpv6Repr& repr) const;
  // Re-emits the message into the receive buffer; false when it had no room.
  bool process_v4(Instant now, const IpAddress& src, const Icmpv4Repr& repr, const ChecksumCapabilities& caps);
  bool process_v6(Instant now, const IpAddress& src, const IpAddress& dst, const Icmpv6Repr& repr,
                  const ChecksumCapabilities& caps);
  std::optional<Datagram<IpAddress>> peek_tx() { return tx_buffer_.peek(); }
  void pop_tx() { tx_buffer_.dequeue(); }
  PollAt socket_poll_at() const { return tx_buffer_.is_empty() ? PollAt::ingress() : PollAt::now(); }

 private:
  bool accepts_error(const IpAddress& dst, IpProtocol embedded_proto, std::span<const std::uint8_t> data) const;
  template <class Fill>
  bool enqueue_rx(Instant now, const IpAddress& src, std::size_t len, Fill&& fill);

  IcmpEndpoint endpoint_;
  IcmpPacketBuffer rx_buffer_;
  IcmpPacketBuffer tx_buffer_;
  std::optional<std::uint8_t> hop_limit_;
  bool stamp_receive_time_ = false;
};

}  // namespace vastrel
