#pragma once
// The engine's per-socket bookkeeping: last activity, the TCP and UDP flow
// tables, admitted SYNs whose flow does not exist yet, the socket-id maps and
// the sockets to remove; and the eviction that frees a slot at the limit.
// Everything runs on the engine loop's task except the flow registry, which
// the download pipe shares.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/rt/channel.h"
#include "base/rt/sync.h"
#include "client/net/concurrent_map.h"
#include "client/net/flows/flow_records.h"
#include "netstack/iface/socket_set.h"

namespace qv::client {

inline constexpr std::string_view kSessionTrackerTarget = "quillvane_client::net::session_tracker";

struct SocketHandleHash {
  size_t operator()(const vastrel::SocketHandle& h) const noexcept { return std::hash<size_t>{}(h.index); }
};

// What the download pipe needs of a flow: where its downloaded chunks go and
// whether the flow is pushing back.
struct FlowRegistryEntry {
  rt::Sender<Bytes> download;
  std::shared_ptr<std::atomic<bool>> backpressure;
};
using FlowRegistry = ConcurrentMap<uint64_t, FlowRegistryEntry>;

// An admitted SYN: dropping it returns the permit.
struct PendingTcp {
  Clock::time_point admitted_at;
  rt::SemaphorePermit permit;
};

enum class FlowKind : uint8_t { Tcp, Udp };

class SessionTracker {
 public:
  SessionTracker() : flow_registry_(std::make_shared<FlowRegistry>()) {}

  void touch(vastrel::SocketHandle h) { record_activity(h, Clock::now()); }
  void record_activity(vastrel::SocketHandle h, Clock::time_point at) { activity_[h] = at; }
  void mark_for_removal(vastrel::SocketHandle h);
  // Removes every marked socket and all it left in the maps.
  void remove_marked(vastrel::SocketSet& sockets);
  // Frees one place of the kind: for TCP the first socket that is closing;
  // else the least recently active tracked flow of the kind, a quiet one
  // before any with bytes in flight. False when nothing may go.
  bool evict_lru_socket(vastrel::SocketSet& sockets, FlowKind kind);
  size_t udp_flow_count() const { return udp_flows_.size(); }

  bool is_pending_tcp(vastrel::SocketHandle h) const { return pending_tcp_.count(h) != 0; }
  bool has_tcp_flow(vastrel::SocketHandle h) const { return tcp_flows_.count(h) != 0; }
  TcpFlow* tcp_flow(vastrel::SocketHandle h);
  const TcpFlow* tcp_flow(vastrel::SocketHandle h) const;
  UdpFlow* udp_flow(vastrel::SocketHandle h);
  std::optional<vastrel::SocketHandle> handle_of(uint64_t socket_id) const;
  bool has_udp_client_port(uint16_t port) const;
  // An established TCP flow whose application and stream are both there: no
  // ghost, however quiet (the stack's keep-alive finds an application that
  // went away).
  bool is_live_tcp_flow(vastrel::SocketHandle h) const;

  void add_pending_tcp(vastrel::SocketHandle h, PendingTcp p) { pending_tcp_.insert_or_assign(h, std::move(p)); }
  // Moves a pending admission's permit into its new flow.
  void add_tcp_flow(vastrel::SocketHandle h, TcpFlow flow, std::optional<FlowRegistryEntry> registry);
  void add_udp_flow(vastrel::SocketHandle h, UdpFlow flow, FlowRegistryEntry registry);
  std::optional<PendingTcp> take_pending_tcp(vastrel::SocketHandle h);

  const std::shared_ptr<FlowRegistry>& flow_registry() const { return flow_registry_; }
  const std::unordered_map<vastrel::SocketHandle, Clock::time_point, SocketHandleHash>& activity() const {
    return activity_;
  }
  const std::vector<vastrel::SocketHandle>& removals() const { return removals_; }

 private:
  // Bytes of the flow still on their way (or its handshake still running).
  bool flow_busy(vastrel::SocketHandle h, const vastrel::SocketSet& sockets) const;

  std::vector<vastrel::SocketHandle> removals_;
  std::unordered_map<vastrel::SocketHandle, Clock::time_point, SocketHandleHash> activity_;
  std::unordered_map<vastrel::SocketHandle, TcpFlow, SocketHandleHash> tcp_flows_;
  std::unordered_map<vastrel::SocketHandle, UdpFlow, SocketHandleHash> udp_flows_;
  std::shared_ptr<FlowRegistry> flow_registry_;
  std::unordered_map<vastrel::SocketHandle, uint64_t, SocketHandleHash> socket_ids_;
  std::unordered_map<uint64_t, vastrel::SocketHandle> handles_;
  std::unordered_map<vastrel::SocketHandle, PendingTcp, SocketHandleHash> pending_tcp_;
};

}  // namespace qv::client
