/*
 * Decides whether a packet opens a new flow and, if so, creates its socket and the records that go
 * with it. Both paths turn away duplicates first, then make room under the limit of their kind,
 * and only then add a socket and register it with the tracker. A TCP admission ends with a pending
 * listener, whereas a UDP admission also resolves the target, builds the two queues and hands the
 * flow to its task through a hook.
 */
#include "client/net/flow_admission.h"

#include <fmt/format.h>

#include "tools/log/log.h"

namespace qv::client {

using namespace vastrel;

size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  // The ports fill separate 16-bit halves, then each address byte is mixed in by xor and multiply,
  // which makes the order of the bytes matter. Unsigned overflow simply wraps.
  size_t h = (size_t{k.src_port} << 16) ^ k.dst_port;
  auto mix = [&](const IpAddress& a) {
    for (uint8_t b : a.bytes()) h = (h ^ b) * 0x100000001B3ull;
  };
  mix(k.src_addr);
  mix(k.dst_addr);
  return h;
}

ConnectionManager::ConnectionManager(std::shared_ptr<SocketFactory> factory, std::chrono::milliseconds idle_timeout,
                                     size_t queue_capacity, AdmissionHooks h)
    : tcp_flow_idle_timeout(idle_timeout),
      socket_factory(std::move(factory)),
      stream_queue_capacity(queue_capacity),
      hooks(std::move(h)) {
  icmp_replies.reserve(kIcmpRepliesCapacity);
  handle_snapshot.reserve(kSocketLimit);
}

std::optional<FlowTarget> ConnectionManager::reverse_lookup(const IpAddress& dst, uint16_t port) {
  if (!hooks.reverse_lookup) return reverse_lookup_fake_ip(fake_ips, dst, port);
  std::optional<std::string> target = hooks.reverse_lookup(dst, port);
  if (!target) return std::nullopt;
  // An IPv6 destination has no 32-bit form, so its dst_ip is 0 and the target text alone
  // identifies it.
  return FlowTarget{dst.is_v4() ? dst.v4().to_u32() : 0, std::move(*target)};
}

namespace {

// The remote side of a stack socket is the application's own endpoint. A listener that has not yet
// taken its SYN has no tuple and is not matched here; recent_syns covers that gap.
bool remote_endpoint_in_use(const SocketSet& sockets, const IpEndpoint& remote) {
  bool found = false;
  sockets.for_each([&](SocketHandle, const Socket& s) {
    if (found) return;
    if (const auto* t = std::get_if<TcpSocket>(&s); t && t->tuple() && t->tuple()->remote == remote) found = true;
  });
  return found;
}

size_t tcp_socket_count(const SocketSet& sockets) {
  size_t n = 0;
  sockets.for_each([&](SocketHandle, const Socket& s) { n += std::holds_alternative<TcpSocket>(s); });
  return n;
}

// False when the kind is at its limit and nothing could be evicted.
bool make_room(ConnectionManager& cm, SocketSet& sockets, FlowKind kind) {
  // TCP sockets are counted in the set itself, so listeners still waiting for their SYN take a
  // place. UDP flows are counted in the tracker, which leaves out the engine's own DNS socket.
  const size_t in_use = kind == FlowKind::Tcp ? tcp_socket_count(sockets) : cm.tracker.udp_flow_count();
  if (in_use < (kind == FlowKind::Tcp ? kTcpSocketLimit : kUdpFlowLimit)) return true;
  return cm.tracker.evict_lru_socket(sockets, kind);
}

}  // namespace

void admit_tcp_syn(ConnectionManager& cm, const FlowKey& key, SocketSet& sockets) {
  // Both duplicate checks come before make_room, so a retransmitted SYN cannot evict a living
  // flow.
  if (cm.recent_syns->contains(key)) return;
  if (remote_endpoint_in_use(sockets, IpEndpoint{key.src_addr, key.src_port})) return;
  if (!make_room(cm, sockets, FlowKind::Tcp)) {
    QV_WARN(kConnectionManagerTarget, "🔥 TCP Socket limit reached and eviction failed! Dropping SYN.");
    return;
  }
  // Admission never waits for a permit: one is added when none is free.
  auto permit = cm.tcp_permits->try_acquire();
  if (!permit) {
    cm.tcp_permits->add_permits(1);
    permit = cm.tcp_permits->try_acquire();
  }
  const auto now = Clock::now();
  // Recorded only once there is room: a SYN dropped at the limit leaves no entry, and its
  // retransmission gets a fresh try.
  cm.recent_syns->insert_or_assign(key, now);
  SocketHandle h = sockets.add(cm.socket_factory->create_listening_tcp_socket(IpEndpoint{key.dst_addr, key.dst_port}));
  // The pending record takes over the permit, which returns to the semaphore when the socket is
  // removed.
  cm.tracker.add_pending_tcp(h, PendingTcp{now, std::move(*permit)});
  cm.tracker.record_activity(h, now);
}

void admit_udp_flow(ConnectionManager& cm, const FlowKey& key, SocketSet& sockets, Clock::time_point now) {
  switch (key.dst_port) {
    case 0: case 53: case 137: case 138: return;
    default: break;
  }
  // A flow is identified by the client's port alone. While port 40000 has a flow to one address,
  // its datagrams to another address open no second one.
  if (cm.tracker.has_udp_client_port(key.src_port)) return;
  if (!make_room(cm, sockets, FlowKind::Udp)) {
    QV_WARN(kConnectionManagerTarget, "🔥 UDP Socket limit reached and eviction failed! Dropping packet.");
    return;
  }
  std::optional<FlowTarget> target = cm.reverse_lookup(key.dst_addr, key.dst_port);
  if (!target) {
    QV_WARN(kConnectionManagerTarget, "UDP to a fake IP that lost its domain: not tunneled, the app will re-resolve");
    return;
  }
  UdpSocket socket = cm.socket_factory->create_bound_udp_socket(IpListenEndpoint{key.dst_addr, key.dst_port});
  if (!socket.is_open()) return;
  // Another application may send to the same destination from its own port:
  // that one gets its own socket, so this one takes only its client's port.
  socket.set_remote_port(key.src_port);
  // Ids are taken after the last early return and are not reused, unlike socket handles, so they
  // can tell an old flow from a new one in the same slot.
  const uint64_t socket_id = cm.next_socket_id++;
  const SocketHandle h = sockets.add(std::move(socket));
  // Each queue is split between two owners: the task reads the uplink that the flow fills, and the
  // flow reads the downlink that the registry entry fills. Removing the flow and its entry
  // therefore closes both.
  auto [up_tx, up_rx] = rt::channel<UdpDatagram>(cm.stream_queue_capacity);
  auto [down_tx, down_rx] = rt::channel<Bytes>(cm.stream_queue_capacity);
  UdpFlow flow;
  flow.handle = h;
  flow.socket_id = socket_id;
  flow.client = IpEndpoint{key.src_addr, key.src_port};
  flow.remote = IpEndpoint{key.dst_addr, key.dst_port};
  flow.client_port = key.src_port;
  flow.created_at = now;
  // No reply has come yet, so the creation time stands in for one.
  flow.last_reply = now;
  flow.idle_timeout = cm.tcp_flow_idle_timeout;
  flow.uplink = std::move(up_tx);
  flow.downlink = std::move(down_rx);
  // Built before the next line moves the flow away, because it takes the backpressure object from
  // it.
  FlowRegistryEntry entry{std::move(down_tx), flow.backpressure};
  cm.tracker.add_udp_flow(h, std::move(flow), std::move(entry));
  cm.tracker.record_activity(h, now);
  if (!cm.hooks.spawn_udp_flow) return;
  // Declared outside the condition so that the span, when enabled, still lives while the hook
  // below runs.
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Info, kConnectionManagerTarget))
    span.emplace("spawn", std::initializer_list<log::Field>{{"dst_ip", Ipv4Address::from_u32(target->dst_ip).to_string()},
                                                            {"dst_port", key.dst_port},
                                                            {"target", target->target},
                                                            {"socket_id", socket_id},
                                                            {"dst", target->target}});
  cm.hooks.spawn_udp_flow(UdpFlowStart{socket_id, key, target->target, target->dst_ip, std::move(up_rx)});
}

}  // namespace qv::client
