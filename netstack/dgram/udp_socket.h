#pragma once
// UDP socket: bound to a port (and optionally an address), receives the
// datagrams addressed to it with their sender, sends datagrams to any endpoint.
// The interface delivers and collects datagrams; this class only queues them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "netstack/socket/context.h"
#include "netstack/storage/packet_buffer.h"
#include "netstack/wire/ip_repr.h"
#include "netstack/wire/udp.h"

namespace vastrel {

// Per-datagram header: the remote endpoint (sender of a received datagram,
// destination of one to send) and the local address it was sent to / from.
struct UdpMetadata {
  IpEndpoint endpoint;
  std::optional<IpAddress> local_address;
  friend bool operator==(const UdpMetadata&, const UdpMetadata&) = default;
};

using UdpPacketBuffer = PacketBuffer<UdpMetadata>;

enum class UdpBindError : std::uint8_t { Unaddressable };
enum class UdpSendError : std::uint8_t { Unaddressable, BufferFull };

class UdpSocket {
 public:
  static constexpr std::uint8_t kDefaultHopLimit = 64;
  // A stamped datagram this much older than the reader's clock is stale.
  static constexpr Duration kStaleAge = Duration::from_millis(21);
  static constexpr Duration kFutureSkew = Duration::from_micros(21'001);

  UdpSocket(UdpPacketBuffer rx_buffer, UdpPacketBuffer tx_buffer)
      : rx_buffer_(std::move(rx_buffer)), tx_buffer_(std::move(tx_buffer)) {}

  // --- application side ---
  std::expected<void, UdpBindError> bind(IpListenEndpoint endpoint);
  void unbind() { endpoint_ = {}; }
  // Takes only datagrams from this source port (none: from any port), so that
  // two sockets bound on one endpoint can each serve their own peer.
  void set_remote_port(std::optional<std::uint16_t> port) { remote_port_ = port; }
  std::optional<std::uint16_t> remote_port() const { return remote_port_; }
  const IpListenEndpoint& endpoint() const { return endpoint_; }
  bool is_open() const { return endpoint_.port != 0; }
  void set_hop_limit(std::optional<std::uint8_t> h) { hop_limit_ = h; }
  std::optional<std::uint8_t> hop_limit() const { return hop_limit_; }
  // Record the poll time on each received datagram, so that udp_socket_recv
  // skips the stale ones. Off by default: every datagram is delivered.
  void set_stamp_receive_time(bool on) { stamp_receive_time_ = on; }

  bool can_recv() const { return !rx_buffer_.is_empty(); }
  // Room for one more datagram record.
  bool can_send() const { return !tx_buffer_.is_full(); }
  std::size_t packet_recv_capacity() const { return rx_buffer_.packet_capacity(); }
  std::size_t packet_send_capacity() const { return tx_buffer_.packet_capacity(); }

  // Queues a copy of `payload` for `meta.endpoint`.
  std::expected<void, UdpSendError> send_slice(std::span<const std::uint8_t> payload, const UdpMetadata& meta);
  std::expected<void, UdpSendError> send_slice(std::span<const std::uint8_t> payload, const IpEndpoint& remote) {
    return send_slice(payload, UdpMetadata{remote, std::nullopt});
  }
  // The oldest received datagram that is not stale at `now`; the payload slice
  // stays valid until the next datagram is received.
  std::optional<Datagram<UdpMetadata>> udp_socket_recv(Instant now);
  void clear() {
    rx_buffer_.clear();
    tx_buffer_.clear();
  }

  // --- stack side ---
  // `dst_is_broadcast`: the destination is a broadcast address of the interface.
  bool accepts(const IpRepr& ip, const UdpRepr& udp, bool dst_is_broadcast) const;
  // Copies the datagram into the receive buffer; false when it had no room.
  bool process(Instant now, const IpRepr& ip, const UdpRepr& udp, std::span<const std::uint8_t> payload);
  // The oldest datagram to send, left queued until pop_tx.
  std::optional<Datagram<UdpMetadata>> peek_tx() { return tx_buffer_.peek(); }
  void pop_tx() { tx_buffer_.dequeue(); }
  PollAt socket_poll_at() const { return tx_buffer_.is_empty() ? PollAt::ingress() : PollAt::now(); }
  std::uint8_t effective_hop_limit() const { return hop_limit_.value_or(kDefaultHopLimit); }

 private:
  IpListenEndpoint endpoint_;
  std::optional<std::uint16_t> remote_port_;
  UdpPacketBuffer rx_buffer_;
  UdpPacketBuffer tx_buffer_;
  std::optional<std::uint8_t> hop_limit_;
  bool stamp_receive_time_ = false;
};

}  // namespace vastrel
