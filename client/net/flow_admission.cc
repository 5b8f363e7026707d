#include "client/net/flow_admission.h"

#include <fmt/format.h>

#include "tools/log/log.h"

namespace qv::client {

using namespace vastrel;

size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  size_t h = (size_t{k.src_port} << 16) ^ k.dst_port;
  auto mix = [&](const IpAddress& a) {
    for (uint8_t b : a.bytes()) h = (h ^ b) * 0x100000001B3ull;
  };
  mix(k.src_addr);
  mix(k.dst_addr);
  return h;
}

ConnectionManager::ConnectionManager(std::shared_ptr<SocketFactory> factory, std::chrono::seconds idle_timeout,
                                     size_t queue_capacity, AdmissionHooks h)
    : tcp_flow_idle_timeout(idle_timeout),
      socket_factory(std::move(factory)),
      stream_queue_capacity(queue_capacity),
      hooks(std::move(h)) {
  icmp_replies.reserve(kIcmpRepliesCapacity);
  handle_snapshot.reserve(kSocketLimit);
}

namespace {

bool remote_endpoint_in_use(const SocketSet& sockets, const IpEndpoint& remote) {
  bool found = false;
  sockets.for_each([&](SocketHandle, const Socket& s) {
    if (found) return;
    if (const auto* t = std::get_if<TcpSocket>(&s); t && t->tuple() && t->tuple()->remote == remote) found = true;
  });
  return found;
}

// False when the set is at the limit and nothing could be evicted.
bool make_room(ConnectionManager& cm, SocketSet& sockets) {
  if (sockets.size() < kSocketLimit) return true;
  return cm.tracker.evict_lru_socket(sockets);
}

}  // namespace

void admit_tcp_syn(ConnectionManager& cm, const FlowKey& key, SocketSet& sockets) {
  if (cm.recent_syns->contains(key)) return;
  if (remote_endpoint_in_use(sockets, IpEndpoint{key.src_addr, key.src_port})) return;
  if (!make_room(cm, sockets)) {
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
  cm.recent_syns->insert_or_assign(key, now);
  SocketHandle h = sockets.add(cm.socket_factory->create_listening_tcp_socket(IpEndpoint{key.dst_addr, key.dst_port}));
  cm.tracker.add_pending_tcp(h, PendingTcp{now, std::move(*permit)});
  cm.tracker.record_activity(h, now);
}

void admit_udp_flow(ConnectionManager& cm, const FlowKey& key, SocketSet& sockets) {
  switch (key.dst_port) {
    case 0: case 53: case 137: case 138: return;
    default: break;
  }
  if (cm.tracker.has_udp_client_port(key.src_port)) return;
  if (!make_room(cm, sockets)) {
    QV_WARN(kConnectionManagerTarget, "🔥 UDP Socket limit reached and eviction failed! Dropping packet.");
    return;
  }
  std::optional<std::string> target = cm.hooks.reverse_lookup(key.dst_addr, key.dst_port);
  if (!target) {
    QV_WARN(kConnectionManagerTarget, "UDP to a fake IP that lost its domain: not tunneled, the app will re-resolve");
    return;
  }
  const uint64_t socket_id = cm.next_socket_id++;
  UdpSocket socket = cm.socket_factory->create_bound_udp_socket(IpListenEndpoint{key.dst_addr, key.dst_port});
  if (!socket.is_open()) return;
  const SocketHandle h = sockets.add(std::move(socket));
  auto [down_tx, down_rx] = rt::channel<Bytes>(cm.stream_queue_capacity);
  cm.tracker.add_udp_flow(h, UdpFlow{socket_id, key.src_port},
                          FlowRegistryEntry{down_tx, std::make_shared<std::atomic<bool>>(false)});
  cm.tracker.record_activity(h, Clock::now());
  if (!cm.hooks.spawn_udp_flow) return;
  const uint32_t dst_ip = key.dst_addr.is_v4() ? key.dst_addr.v4().to_u32() : 0;
  const std::string dst = IpEndpoint{key.dst_addr, key.dst_port}.to_string();
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Info, kConnectionManagerTarget))
    span.emplace("spawn", std::initializer_list<log::Field>{{"dst_ip", dst_ip},
                                                            {"dst_port", key.dst_port},
                                                            {"target", *target},
                                                            {"socket_id", socket_id},
                                                            {"dst", dst}});
  cm.hooks.spawn_udp_flow(UdpFlowStart{socket_id, key, *target, std::move(down_rx)});
}

}  // namespace qv::client
