/*
 * Records which flow belongs to each socket handle, and takes sockets out of the socket set again.
 * Adding a flow fills its flow map and two id maps that mirror each other, with the shared flow
 * registry keyed by the same id; remove_marked clears all of them together. Removal has two steps:
 * mark_for_removal queues a handle, and remove_marked removes it or holds it for a later call.
 * evict_lru_socket picks a victim and sends it down the same path.
 */
#include "client/net/session_tracker.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/log/log.h"

namespace qv::client {

using vastrel::SocketHandle;
using vastrel::TcpState;

// A handle queued twice would be looked up again in remove_marked after its socket had gone.
void SessionTracker::mark_for_removal(SocketHandle h) {
  if (std::find(removals_.begin(), removals_.end(), h) == removals_.end()) removals_.push_back(h);
}

void SessionTracker::remove_marked(vastrel::SocketSet& sockets) {
  std::vector<SocketHandle> later;
  // The exchange empties removals_ first, so the loop walks its own list while held-back handles
  // gather in later.
  for (SocketHandle h : std::exchange(removals_, {})) {
    // A closed TCP socket keeps its tuple until its reset is out; removed
    // before that (the device had no room this pass), the application would
    // wait for bytes that never come.
    if (const auto* t = std::get_if<vastrel::TcpSocket>(&sockets.get(h));
        t && t->state() == TcpState::Closed && t->tuple()) {
      later.push_back(h);
      continue;
    }
    sockets.remove(h);
    tcp_flows_.erase(h);
    udp_flows_.erase(h);
    pending_tcp_.erase(h);
    activity_.erase(h);
    // A handle that is only pending has no id yet, so there may be nothing to erase. The id is
    // read through it, which is why that entry goes last.
    if (auto it = socket_ids_.find(h); it != socket_ids_.end()) {
      flow_registry_->remove(it->second);
      handles_.erase(it->second);
      socket_ids_.erase(it);
    }
  }
  removals_ = std::move(later);
}

// Busy means a connection still being set up, or bytes waiting in the flow's buffers or in the
// socket itself. A handle with no flow counts as quiet.
bool SessionTracker::flow_busy(SocketHandle h, const vastrel::SocketSet& sockets) const {
  if (pending_tcp_.count(h)) return true;
  const vastrel::Socket& sock = sockets.get(h);
  if (const TcpFlow* f = tcp_flow(h)) {
    if (f->state == TcpFlowState::Connecting || f->state == TcpFlowState::Ready) return true;
    if (f->held_chunk || f->upload.len() != 0 || f->download.len() != 0) return true;
    if (const auto* t = std::get_if<vastrel::TcpSocket>(&sock)) return t->recv_queue() != 0 || t->send_queue() != 0;
    return false;
  }
  if (auto it = udp_flows_.find(h); it != udp_flows_.end()) {
    const UdpFlow& f = it->second;
    if (f.uplink.len() != 0 || f.downlink.len() != 0) return true;
    if (const auto* u = std::get_if<vastrel::UdpSocket>(&sock)) return u->can_recv();
  }
  return false;
}

bool SessionTracker::evict_lru_socket(vastrel::SocketSet& sockets, FlowKind kind) {
  std::optional<SocketHandle> victim;
  // The kind test skips this scan for UDP. It takes the first closing socket in slot order,
  // whatever its age, since that connection is ending anyway.
  for (size_t i = 0; kind == FlowKind::Tcp && i < sockets.slot_count() && !victim; ++i) {
    const auto* s = sockets.slot(i) ? std::get_if<vastrel::TcpSocket>(sockets.slot(i)) : nullptr;
    if (!s) continue;
    switch (s->state()) {
      case TcpState::Closed: case TcpState::FinWait1: case TcpState::FinWait2:
      case TcpState::CloseWait: case TcpState::TimeWait:
        victim = SocketHandle{i};
        break;
      default: break;
    }
  }
  if (!victim) {
    // The oldest quiet flow; a busy one only when no quiet one is left.
    std::optional<std::pair<bool, Clock::time_point>> best;
    for (const auto& [h, at] : activity_) {
      // A pending connection counts as TCP, so it can be evicted too, though it ranks as busy.
      const bool ours = kind == FlowKind::Tcp ? (tcp_flows_.count(h) || pending_tcp_.count(h)) : udp_flows_.count(h) != 0;
      if (!ours) continue;
      Clock::time_point seen = at;
      // A UDP flow is looked at every pass; what tells its age is its last answer.
      if (kind == FlowKind::Udp) seen = udp_flows_.at(h).last_reply;
      // Pairs compare the flag first and false sorts before true: a quiet flow seen at 12 s goes
      // before a busy one seen at 3 s, and among quiet ones 10 s goes before 12 s.
      const std::pair<bool, Clock::time_point> rank{flow_busy(h, sockets), seen};
      if (!best || rank < *best) {
        best = rank;
        victim = h;
      }
    }
  }
  if (!victim) return false;
  QV_INFO(kSessionTrackerTarget,
          fmt::format("🔪 LRU Eviction: Force closing socket {} to free up a slot", victim->debug_string()));
  mark_for_removal(*victim);
  remove_marked(sockets);
  return true;
}

TcpFlow* SessionTracker::tcp_flow(SocketHandle h) {
  auto it = tcp_flows_.find(h);
  return it == tcp_flows_.end() ? nullptr : &it->second;
}

const TcpFlow* SessionTracker::tcp_flow(SocketHandle h) const {
  auto it = tcp_flows_.find(h);
  return it == tcp_flows_.end() ? nullptr : &it->second;
}

UdpFlow* SessionTracker::udp_flow(SocketHandle h) {
  auto it = udp_flows_.find(h);
  return it == udp_flows_.end() ? nullptr : &it->second;
}

std::optional<SocketHandle> SessionTracker::handle_of(uint64_t socket_id) const {
  auto it = handles_.find(socket_id);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

bool SessionTracker::has_udp_client_port(uint16_t port) const {
  return std::any_of(udp_flows_.begin(), udp_flows_.end(), [&](const auto& kv) { return kv.second.client_port == port; });
}

// An unknown handle, or a flow still in Connecting or Ready, is not live.
bool SessionTracker::is_live_tcp_flow(SocketHandle h) const {
  const TcpFlow* f = tcp_flow(h);
  // Live while either direction is still open: a finished download leaves
  // the upload going, a finished upload the download.
  return f && f->state == TcpFlowState::Active && !f->stream_closed && !(f->tunnel_closed && f->upload_shut);
}

// Moves the entry out and erases it, so it is handed out once; the handle is then in no TCP map
// until add_tcp_flow is called.
std::optional<PendingTcp> SessionTracker::take_pending_tcp(SocketHandle h) {
  auto it = pending_tcp_.find(h);
  if (it == pending_tcp_.end()) return std::nullopt;
  PendingTcp p = std::move(it->second);
  pending_tcp_.erase(it);
  return p;
}

void SessionTracker::add_tcp_flow(SocketHandle h, TcpFlow flow, std::optional<FlowRegistryEntry> registry) {
  // Read before flow is moved into the map.
  const uint64_t id = flow.socket_id;
  tcp_flows_.insert_or_assign(h, std::move(flow));
  socket_ids_[h] = id;
  handles_[id] = h;
  // Without an entry the registry is left as it is, and the later removal by id still runs.
  if (registry) flow_registry_->insert_or_assign(id, std::move(*registry));
}

void SessionTracker::add_udp_flow(SocketHandle h, UdpFlow flow, FlowRegistryEntry registry) {
  const uint64_t id = flow.socket_id;
  udp_flows_.insert_or_assign(h, std::move(flow));
  socket_ids_[h] = id;
  handles_[id] = h;
  flow_registry_->insert_or_assign(id, std::move(registry));
}

}  // namespace qv::client
