#pragma once
// Every stack socket of the client engine is made here: buffers sized by a
// profile chosen from the destination port, the client's TCP settings (60 s
// time-out, 15 s keep-alive, no Nagle, no delayed ACK, a fresh BBR), the
// engine's socket set with its DNS and ICMP sockets, and the per-socket
// statistics log.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/net/config/network_config.h"
#include "netstack/iface/socket_set.h"

namespace qv::client {

inline constexpr std::string_view kSocketFactoryTarget = "quillvane_client::net::socket_factory";

enum class SocketProfile : uint8_t { Interactive = 0, Bulk = 1, Dns = 2, Default = 3 };
enum class Transport : uint8_t { Tcp, Udp };

std::string_view socket_profile_name(SocketProfile p);
SocketProfile profile_for_port(uint16_t port, Transport transport);

struct TcpBufferSizes {
  size_t rx = 0, tx = 0;
};
struct UdpBufferSizes {
  size_t packets = 0, payload_bytes = 0;  // per direction
};
TcpBufferSizes tcp_buffer_sizes(const net::NetworkConfig& c, SocketProfile p);
UdpBufferSizes udp_buffer_sizes(const net::NetworkConfig& c, SocketProfile p);

inline constexpr vastrel::Duration kTcpSocketTimeout = vastrel::Duration::from_secs(60);
inline constexpr vastrel::Duration kTcpKeepAlive = vastrel::Duration::from_secs(15);
inline constexpr size_t kIcmpPacketSlots = 4;
inline constexpr size_t kIcmpPayloadBytes = 512;
inline constexpr size_t kEngineSocketSetCapacity = 256;
inline constexpr uint16_t kDnsPort = 53;
// Above this many bytes held outside the stack a socket is called bloated.
inline constexpr size_t kBufferbloatBytes = 1'048'576;

// Bytes the caller holds for a socket outside the stack.
using AppQueueFn = std::function<size_t(const void* context, vastrel::SocketHandle)>;

class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  virtual void release() = 0;
  virtual vastrel::TcpSocket create_tcp_socket(SocketProfile profile) = 0;
  virtual vastrel::UdpSocket create_udp_socket(SocketProfile profile) = 0;
  virtual vastrel::IcmpSocket create_icmp_socket() = 0;
  // Listens on the endpoint with the SYN-ACK held; a port of 0 leaves it closed.
  virtual vastrel::TcpSocket create_listening_tcp_socket(const vastrel::IpEndpoint& local) = 0;
  // Bound unless the port is 0.
  virtual vastrel::UdpSocket create_bound_udp_socket(const vastrel::IpListenEndpoint& local) = 0;
  // The DNS socket on port 53 (any address) first, then `icmp_sockets` ICMP sockets.
  virtual vastrel::SocketSet build_socket_set(size_t icmp_sockets) = 0;
  virtual void reset_congestion_state(vastrel::TcpSocket& socket) = 0;
  virtual void log_socket_stats(const vastrel::SocketSet& sockets, vastrel::Instant now, const void* context,
                                const AppQueueFn& app_queue) = 0;
};

// The default factory over a shared copy of the configuration.
std::shared_ptr<SocketFactory> make_socket_factory(const net::NetworkConfig& config);

// "{state} txq={}KB inflight={}KB rwnd={}KB rto={}ms srtt={}ms timer={} pace@{}ms dupack={} rx_ts={} | {cc}"
std::string tcp_socket_detail(const vastrel::TcpSocket& s, vastrel::Instant now);

}  // namespace qv::client
