/*
 * Builds stack sockets from a port: the port and transport select a profile, the profile selects
 * buffer sizes from the configuration, and the listening and bound variants call the plain create
 * methods before opening the socket. The factory works from its own copy of the configuration
 * until release() drops it. Logging is a separate path that only reads the sockets and asks the
 * caller for the bytes it holds outside them.
 */
#include "client/net/socket_factory.h"

#include <algorithm>

#include <fmt/format.h>

#include "netstack/congestion/bbr.h"
#include "tools/log/log.h"

namespace qv::client {

using namespace vastrel;

// With no default label a compiler can warn when a profile is added; the return after the switch
// serves values outside the enumerators.
std::string_view socket_profile_name(SocketProfile p) {
  switch (p) {
    case SocketProfile::Interactive: return "Interactive";
    case SocketProfile::Bulk: return "Bulk";
    case SocketProfile::Dns: return "Dns";
    case SocketProfile::Default: return "Default";
  }
  return "Default";
}

// The transport matters as much as the port: 443 is Bulk over TCP but Default over UDP, and 53 is
// Dns over UDP but Default over TCP. No port yields Bulk over UDP, so that profile has to be asked
// for directly.
SocketProfile profile_for_port(uint16_t port, Transport t) {
  switch (port) {
    case 22: case 3389: case 5900:
      return t == Transport::Tcp ? SocketProfile::Interactive : SocketProfile::Default;
    case 80: case 443: case 1935: case 8080:
      return t == Transport::Tcp ? SocketProfile::Bulk : SocketProfile::Default;
    case 53: case 123:
      return t == Transport::Tcp ? SocketProfile::Default : SocketProfile::Dns;
    default:
      return SocketProfile::Default;
  }
}

// Dns and Default share twice the small buffers: with a small size of 45,056 bytes each gets
// 90,112.
TcpBufferSizes tcp_buffer_sizes(const net::NetworkConfig& c, SocketProfile p) {
  switch (p) {
    case SocketProfile::Bulk: return {c.tcp_bulk_rx_buffer, c.tcp_bulk_tx_buffer};
    case SocketProfile::Interactive: return {c.tcp_small_rx_buffer, c.tcp_small_tx_buffer};
    case SocketProfile::Dns:
    case SocketProfile::Default: return {2 * c.tcp_small_rx_buffer, 2 * c.tcp_small_tx_buffer};
  }
  return {};
}

// Interactive and Default take a fixed 256 slots with half the bulk payload, so 172,032 configured
// bytes become 86,016.
UdpBufferSizes udp_buffer_sizes(const net::NetworkConfig& c, SocketProfile p) {
  switch (p) {
    case SocketProfile::Bulk: return {c.udp_bulk_packet_slots, c.udp_bulk_payload_bytes};
    case SocketProfile::Dns: return {c.udp_dns_packet_slots, c.udp_dns_payload_bytes};
    case SocketProfile::Interactive:
    case SocketProfile::Default: return {256, c.udp_bulk_payload_bytes / 2};
  }
  return {};
}

namespace {

const char* state_marker(TcpState s) {
  switch (s) {
    case TcpState::Established: return "✅";
    case TcpState::FinWait1:
    case TcpState::FinWait2: return "👋";
    case TcpState::CloseWait: return "⏳";
    default: return "ℹ️ ";
  }
}

// A time already past reads as 0 rather than negative: a deadline at 1,000 ms seen at 1,250 ms
// gives 0.
int64_t ms_until(Instant at, Instant now) { return std::max<int64_t>(0, (at - now).total_millis()); }

class DefaultSocketFactory final : public SocketFactory {
 public:
  // Copies the configuration, so later changes to the caller's object do not reach the factory.
  explicit DefaultSocketFactory(const net::NetworkConfig& c) : config_(std::make_shared<net::NetworkConfig>(c)) {}

  // TCP and UDP sockets, and so the socket set, cannot be created after this, because their sizes
  // are read through config_. ICMP sockets use constants and do not depend on it.
  void release() override { config_.reset(); }

  TcpSocket create_tcp_socket(SocketProfile profile) override {
    const TcpBufferSizes sz = tcp_buffer_sizes(*config_, profile);
    QV_INFO(kSocketFactoryTarget, fmt::format("🚀 TCP Socket Created | Profile: {} | Initial RX: {} KB, TX: {} KB",
                                              socket_profile_name(profile), sz.rx / 1024, sz.tx / 1024));
    TcpSocket s(RingBuffer<uint8_t>(sz.rx), RingBuffer<uint8_t>(sz.tx));
    // New sockets go through the same routine that callers can apply to an existing one, so both
    // end up with equal settings.
    reset_congestion_state(s);
    s.set_keep_alive(kTcpKeepAlive);
    s.set_timeout(kTcpSocketTimeout);
    return s;
  }

  UdpSocket create_udp_socket(SocketProfile profile) override {
    const UdpBufferSizes sz = udp_buffer_sizes(*config_, profile);
    return UdpSocket(UdpPacketBuffer(sz.packets, sz.payload_bytes), UdpPacketBuffer(sz.packets, sz.payload_bytes));
  }

  IcmpSocket create_icmp_socket() override {
    return IcmpSocket(IcmpPacketBuffer(kIcmpPacketSlots, kIcmpPayloadBytes),
                      IcmpPacketBuffer(kIcmpPacketSlots, kIcmpPayloadBytes));
  }

  TcpSocket create_listening_tcp_socket(const IpEndpoint& local) override {
    // The local port here is the one the application is connecting to, which is why it can select
    // the profile.
    TcpSocket s = create_tcp_socket(profile_for_port(local.port, Transport::Tcp));
    // Set before listening, so the socket is never in Listen without the hold.
    s.set_syn_ack_hold(true);
    (void)s.tcp_listen(IpListenEndpoint{local.addr, local.port});
    return s;
  }

  UdpSocket create_bound_udp_socket(const IpListenEndpoint& local) override {
    UdpSocket s = create_udp_socket(profile_for_port(local.port, Transport::Udp));
    // The result of bind is dropped, so a caller that needs to know has to ask the socket whether
    // it is open.
    if (local.port != 0) (void)s.bind(local);
    return s;
  }

  SocketSet build_socket_set(size_t icmp_sockets) override {
    SocketSet set(kEngineSocketSetCapacity);
    // Added first so that DNS takes slot 0 and the ICMP sockets follow from slot 1. The missing
    // address makes it accept port 53 for any destination.
    set.add(create_bound_udp_socket(IpListenEndpoint{std::nullopt, kDnsPort}));
    for (size_t i = 0; i < icmp_sockets; ++i) set.add(create_icmp_socket());
    return set;
  }

  void reset_congestion_state(TcpSocket& s) override {
    s.set_nagle_enabled(false);
    s.set_ack_delay(std::nullopt);
    // A newly built controller replaces the old one, along with whatever that had measured about
    // the path.
    s.set_congestion_control(Bbr{});
  }

  void log_socket_stats(const SocketSet& sockets, Instant now, const void* context,
                        const AppQueueFn& app_queue) override {
    sockets.for_each([&](SocketHandle h, const Socket& sock) {
      // UDP and ICMP sockets share the set and are passed over here.
      const auto* s = std::get_if<TcpSocket>(&sock);
      if (!s) return;
      const TcpState st = s->state();
      if (st == TcpState::Closed || st == TcpState::Listen || st == TcpState::TimeWait) return;
      // An empty callback counts as nothing queued; context is handed through without being looked
      // at.
      const size_t app = app_queue ? app_queue(context, h) : 0;
      QV_INFO(kSocketFactoryTarget,
              fmt::format("📊 [TCP {}] {:<12} {} | RX_BR: {:>4}/{} KB | TX_BR: {:>4}/{} KB | APP_WAIT: {:>4} KB",
                          h.to_string(), debug_name(st), state_marker(st), s->recv_queue() / 1024,
                          s->recv_capacity() / 1024, s->send_queue() / 1024, s->send_capacity() / 1024, app / 1024));
      QV_DEBUG(kSocketFactoryTarget, fmt::format("   ↳ [TCP {}] {}", h.to_string(), tcp_socket_detail(*s, now)));
      // The limit itself does not warn: 1,048,576 bytes stay quiet and 1,048,577 warn, though both
      // print as 1024 KB above.
      if (app > kBufferbloatBytes)
        QV_WARN(kSocketFactoryTarget,
                fmt::format("⚠️ [TCP {}] Bufferbloat detected! Application queue is > {} KB", h.to_string(), 1024));
    });
  }

 private:
  std::shared_ptr<net::NetworkConfig> config_;
};

}  // namespace

std::string tcp_socket_detail(const TcpSocket& s, Instant now) {
  const TimerReadout t = s.timer();
  std::string timer;
  // Only the kinds that print a deadline read expires_at; idle and fast retransmit are shown
  // without one.
  switch (t.kind) {
    case Timer::Kind::Idle: timer = "idle"; break;
    case Timer::Kind::Retransmit: timer = fmt::format("rtx@{}ms", ms_until(t.expires_at, now)); break;
    case Timer::Kind::FastRetransmit: timer = "fast-rtx"; break;
    case Timer::Kind::ZeroWindowProbe: timer = fmt::format("zwp@{}ms", ms_until(t.expires_at, now)); break;
    case Timer::Kind::Close: timer = fmt::format("close@{}ms", ms_until(t.expires_at, now)); break;
  }
  // Milliseconds since the remote's last recorded time, or "-" when there is none yet, so that 0
  // can only mean just now.
  const std::string rx_ts = s.remote_last_ts() ? fmt::format("{}", std::max<int64_t>(0, (now - *s.remote_last_ts()).total_millis())) : "-";
  return fmt::format("{} txq={}KB inflight={}KB rwnd={}KB rto={}ms srtt={}ms timer={} pace@{}ms dupack={} rx_ts={} | {}",
                     debug_name(s.state()), s.send_queue() / 1024, s.bytes_in_flight() / 1024, s.peer_window() / 1024,
                     s.rto().total_millis(), s.rtt().srtt, timer, ms_until(s.next_send_at(), now), s.dup_ack_count(), rx_ts,
                     s.congestion_control().active_controller().diagnostic_text());
}

std::shared_ptr<SocketFactory> make_socket_factory(const net::NetworkConfig& config) {
  return std::make_shared<DefaultSocketFactory>(config);
}

}  // namespace qv::client
