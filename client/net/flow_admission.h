#pragma once
// Admission of new flows into the stack: a listening socket for every new SYN
// (on the SYN's own destination, SYN-ACK held) and a bound socket for every new
// UDP flow, under limits of 256 TCP sockets and 256 UDP flows counted apart
// (the engine's DNS and ICMP sockets count for neither). At a limit a closing
// TCP socket goes first, then the least recently active quiet flow of that
// kind; a flow with bytes in flight only when no quiet one is left. The
// connection manager record that the flow Parts share lives here too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/sync.h"
#include "client/net/concurrent_map.h"
#include "client/net/dns/dns_answer.h"
#include "client/net/dns/fake_ip_store.h"
#include "client/net/flows/flow_tasks.h"
#include "client/net/session_tracker.h"
#include "client/net/socket_factory.h"
#include "netstack/wire/ip.h"

namespace qv::client {

inline constexpr std::string_view kConnectionManagerTarget = "quillvane_client::net::connection_manager";
inline constexpr size_t kSocketLimit = 256;  // room of the socket set
inline constexpr size_t kTcpSocketLimit = 256;
inline constexpr size_t kUdpFlowLimit = 256;
inline constexpr size_t kTcpPermits = 256;
inline constexpr size_t kIcmpRepliesCapacity = 16;
// icmp_replies takes no more packets than this.
inline constexpr size_t kIcmpRepliesLimit = 64;

struct FlowKey {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  vastrel::IpAddress src_addr;
  vastrel::IpAddress dst_addr;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept;
};
using RecentSyns = ConcurrentMap<FlowKey, Clock::time_point, FlowKeyHash>;

// A new UDP flow as its task receives it.
struct UdpFlowStart {
  uint64_t socket_id = 0;
  FlowKey key;
  std::string target;
  uint32_t dst_ip = 0;
  rt::Receiver<UdpDatagram> uplink;
};

// What admission needs of the parts around it.
struct AdmissionHooks {
  // The tunnel target of a destination ("name:port" for a fake address, the
  // address and port otherwise); nothing for a fake address whose name is
  // gone. Unset: the manager's own fake-address store answers.
  std::function<std::optional<std::string>(const vastrel::IpAddress&, uint16_t)> reverse_lookup;
  // Starts the UDP flow's task.
  std::function<void(UdpFlowStart)> spawn_udp_flow;
};

struct ConnectionManager {
  ConnectionManager(std::shared_ptr<SocketFactory> factory, std::chrono::milliseconds idle_timeout,
                    size_t stream_queue_capacity, AdmissionHooks hooks);

  // The flow target of a destination: the hook's when set, else the store's.
  std::optional<FlowTarget> reverse_lookup(const vastrel::IpAddress& dst, uint16_t port);

  std::chrono::milliseconds tcp_flow_idle_timeout;
  std::shared_ptr<SocketFactory> socket_factory;
  SessionTracker tracker;
  uint64_t next_socket_id = 1;
  std::vector<std::vector<uint8_t>> icmp_replies;
  std::vector<vastrel::SocketHandle> handle_snapshot;
  std::shared_ptr<RecentSyns> recent_syns = std::make_shared<RecentSyns>();
  std::shared_ptr<rt::Semaphore> tcp_permits = std::make_shared<rt::Semaphore>(kTcpPermits);
  size_t stream_queue_capacity;
  AdmissionHooks hooks;
  DnsFilter dns_filter;
  FakeIpStore fake_ips;
  // Flows clone it for their tasks and credit grants.
  rt::Sender<net::EngineCommand> engine_commands;
  // Starts a TCP flow's task (flows are made once the stack took the SYN).
  std::function<void(TcpFlowStart)> spawn_tcp_flow;
  size_t upload_chunk_size = 65'536;
  // Set by each poll: a flow waits for room that frees without waking the
  // engine loop (its upload queue, the command queue, its socket's buffer).
  bool awaiting_room = false;
};

// For a TCP segment with SYN set and ACK clear, already queued for the stack.
void admit_tcp_syn(ConnectionManager& cm, const FlowKey& key, vastrel::SocketSet& sockets);
// For every UDP datagram, already queued for the stack.
void admit_udp_flow(ConnectionManager& cm, const FlowKey& key, vastrel::SocketSet& sockets,
                    Clock::time_point now = Clock::now());

}  // namespace qv::client
