/*
 * Connects raw packets and tunnel events to the flows that the connection manager polls. On the
 * way out, classify_ingress_packet parses just enough of a packet to admit a flow or answer an
 * echo request. On the way in, handle_runtime_event passes data to a flow's bounded queue, and
 * what doesn't fit becomes an ordered backlog that retry_pending_downloads has to be called to
 * drain. The download sender can exist twice, in the registry and in sender_cache, and a queue
 * closes only after both copies are gone. Other events set flags or settle the connect, and the
 * next poll of the flow acts on that.
 */
#include "client/net/flows/download_pipe.h"

#include <fmt/format.h>

#include "client/net/flows/icmp.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/tcp.h"
#include "netstack/wire/udp.h"
#include "tools/log/log.h"

namespace qv::client {

using namespace vastrel;

namespace {

struct TransportPart {
  uint8_t protocol = 0;
  std::span<const uint8_t> payload;
  bool first_fragment = false;
};

// Follows an IPv6 header chain (hop-by-hop first only, routing, destination
// options, one fragment header) to the transport header. Nothing for a later
// fragment, whose payload holds no transport header, or a chain that does not
// parse.
std::optional<TransportPart> ipv6_transport(uint8_t next, std::span<const uint8_t> p) {
  TransportPart t;
  bool fragment_seen = false;
  // Ends for any input, since every header passed takes at least 8 bytes from p; n is there to
  // allow hop-by-hop in first place only.
  for (int n = 0;; ++n) {
    switch (IpProtocol(next)) {
      case IpProtocol::HopByHop:
        if (n != 0) return std::nullopt;
        [[fallthrough]];
      case IpProtocol::Ipv6Route:
      case IpProtocol::Ipv6Opts: {
        if (p.size() < 8) return std::nullopt;
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
        const size_t len = (size_t(p[1]) + 1) * 8;
        if (len > p.size()) return std::nullopt;
        next = p[0];
        p = p.subspan(len);
        continue;
      }
      case IpProtocol::Ipv6Frag: {
        if (fragment_seen || p.size() < 8) return std::nullopt;
        fragment_seen = true;
        // The upper 13 bits are the offset, the lowest bit says more follow. 0x0001 is a first
        // fragment, 0x05A8 is one at byte 1448 and is refused, and 0x0000 is a whole datagram that
        // merely carries the header.
        const uint16_t word = read_u16_be(&p[2]);
        if ((word & 0xFFF8) != 0) return std::nullopt;
        t.first_fragment = (word & 1) != 0;
        next = p[0];
        p = p.subspan(8);
        continue;
      }
      default:
        t.protocol = next;
        t.payload = p;
        return t;
    }
  }
}

}  // namespace

void classify_ingress_packet(ConnectionManager& cm, std::span<const uint8_t> packet, SocketSet& sockets,
                             Clock::time_point now) {
  if (packet.empty()) return;
  IpAddress src, dst;
  uint8_t protocol = 0;
  std::span<const uint8_t> payload;
  // The first fragment of a larger datagram: its transport header is whole,
  // its length fields speak for the reassembled packet.
  bool first_fragment = false;
  switch (packet[0] >> 4) {
    case 4: {
      auto ip = Ipv4Packet::new_checked(packet);
      if (!ip) return;
      // A later fragment has no transport header: its payload read as one
      // would admit a flow to whatever ports its bytes spell. The stack
      // reassembles it for the flow its first fragment admitted.
      if (ip->frag_offset() != 0) return;
      first_fragment = ip->more_frags();
      src = ip->src_addr();
      dst = ip->dst_addr();
      protocol = uint8_t(ip->next_header());
      payload = ip->payload();
      break;
    }
    case 6: {
      if (packet.size() < 40) return;
      // The length leaves out the fixed 40-byte header: 60 here needs 100 bytes in the packet, and
      // bytes beyond that are cut off.
      const size_t len = read_u16_be(&packet[4]);
      if (40 + len > packet.size()) return;
      // As for IPv4: only the first fragment admits, from its transport
      // header; the stack puts the datagram together for that flow.
      auto part = ipv6_transport(packet[6], packet.subspan(40, len));
      if (!part) return;
      src = Ipv6Address::from_bytes(packet.subspan(8, 16));
      dst = Ipv6Address::from_bytes(packet.subspan(24, 16));
      protocol = part->protocol;
      payload = part->payload;
      first_fragment = part->first_fragment;
      break;
    }
    default: return;
  }
  switch (IpProtocol(protocol)) {
    case IpProtocol::Tcp: {
      auto tcp = TcpPacket::new_checked(payload);
      if (!tcp || !tcp->syn() || tcp->ack()) return;
      admit_tcp_syn(cm, FlowKey{tcp->src_port(), tcp->dst_port(), src, dst}, sockets);
      return;
    }
    case IpProtocol::Udp: {
      if (first_fragment) {
        // The datagram's length field may say 3008 while this fragment holds 1480, so the length
        // is not checked here and the 8 header bytes are all that is needed.
        if (payload.size() < 8) return;
        admit_udp_flow(cm, FlowKey{read_u16_be(&payload[0]), read_u16_be(&payload[2]), src, dst}, sockets, now);
        return;
      }
      auto udp = UdpPacket::new_checked(payload);
      if (!udp) return;
      admit_udp_flow(cm, FlowKey{udp->src_port(), udp->dst_port(), src, dst}, sockets, now);
      return;
    }
    case IpProtocol::Icmp:
    case IpProtocol::Icmpv6: {
      if (first_fragment) return;  // a part of an echo request is no echo request
      // The stack takes echo requests nowhere: they are answered here.
      auto reply = build_echo_reply_packet(packet);
      if (reply && cm.icmp_replies.size() < kIcmpRepliesLimit) cm.icmp_replies.push_back(std::move(*reply));
      return;
    }
    default: return;
  }
}

namespace {

// As durations print in the logs: "30s", "250ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The flow's registry entry, cached; nothing when the flow is gone.
FlowRegistryEntry* find_sender(DownloadPipe& pipe, ConnectionManager& cm, uint64_t socket_id) {
  // The cached copy keeps the queue open by itself, so code that removes the registry entry to
  // close the queue must erase this one too. The pointer returned lies in the cache and must not
  // be used after that erase.
  if (auto it = pipe.sender_cache.find(socket_id); it != pipe.sender_cache.end()) return &it->second;
  std::optional<FlowRegistryEntry> entry = cm.tracker.flow_registry()->get(socket_id);
  if (!entry) return nullptr;
  return &pipe.sender_cache.insert_or_assign(socket_id, std::move(*entry)).first->second;
}

// Gives up on a flow's data: both copies of its download sender go, so its
// queue closes; a TCP flow must then not look complete to its application.
void drop_download_side(DownloadPipe& pipe, ConnectionManager& cm, uint64_t socket_id) {
  ++pipe.stuck_dropped;
  pipe.pending_downloads.erase(socket_id);
  pipe.sender_cache.erase(socket_id);
  cm.tracker.flow_registry()->remove(socket_id);
  if (auto h = cm.tracker.handle_of(socket_id))
    if (TcpFlow* flow = cm.tracker.tcp_flow(*h)) flow->truncated = true;
}

}  // namespace

void download_pipe_dispatch(DownloadPipe& pipe, ConnectionManager& cm, uint64_t socket_id, Bytes chunk) {
  // While a backlog exists new chunks go behind it, even if the queue has room again; sending one
  // directly would put it ahead of older data.
  if (auto it = pipe.pending_downloads.find(socket_id); it != pipe.pending_downloads.end()) {
    PendingDownload& p = it->second;
    // A chunk that brings the backlog exactly to the cap is still taken; one byte more drops the
    // flow's data.
    if (p.bytes + chunk.size() > kBacklogByteCap) {
      QV_WARN(kDownloadTarget, fmt::format("📥 Download: socket {} backlog byte cap ({} B) hit — dropping socket to bound memory",
                                           socket_id, kBacklogByteCap));
      drop_download_side(pipe, cm, socket_id);
      return;
    }
    p.bytes += chunk.size();
    p.chunks.push_back(std::move(chunk));
    return;
  }
  FlowRegistryEntry* entry = find_sender(pipe, cm, socket_id);
  if (!entry) return;
  auto sent = entry->download.try_send(std::move(chunk));
  if (sent) {
    ++pipe.dispatched;
    return;
  }
  if (sent.error().kind == rt::TrySendError::Full) {
    PendingDownload p;
    // The refused chunk comes back inside the error. The stall clock starts now, since the
    // consumer has just failed to keep up.
    p.chunks.push_back(std::move(sent.error().value));
    p.last_progress = Clock::now();
    p.bytes = p.chunks.back().size();
    pipe.pending_downloads.emplace(socket_id, std::move(p));
    return;
  }
  ++pipe.recv_closed;
  pipe.sender_cache.erase(socket_id);
}

bool retry_pending_downloads(DownloadPipe& pipe, ConnectionManager& cm, Clock::time_point now) {
  bool moved = false;
  std::vector<uint64_t> ids;
  ids.reserve(pipe.pending_downloads.size());
  for (const auto& [id, _] : pipe.pending_downloads) ids.push_back(id);
  for (uint64_t id : ids) {
    FlowRegistryEntry* entry = find_sender(pipe, cm, id);
    if (!entry) {
      pipe.pending_downloads.erase(id);
      pipe.sender_cache.erase(id);
      continue;
    }
    PendingDownload& p = pipe.pending_downloads.at(id);
    while (!p.chunks.empty()) {
      const uint64_t len = p.chunks.front().size();
      auto sent = entry->download.try_send(std::move(p.chunks.front()));
      p.chunks.pop_front();
      if (sent) {
        moved = true;
        ++pipe.dispatched;
        p.bytes = p.bytes > len ? p.bytes - len : 0;
        p.last_progress = now;
        continue;
      }
      if (sent.error().kind == rt::TrySendError::Full) {
        // Back to the front, so the order holds and bytes still matches the list.
        p.chunks.push_front(std::move(sent.error().value));
        break;
      }
      ++pipe.recv_closed;
      p.chunks.clear();
      p.bytes = 0;
      break;
    }
    // Each chunk taken resets the clock, so a slow reader survives and only a standstill longer
    // than no_progress drops the flow's data.
    if (!p.chunks.empty() && now - p.last_progress > pipe.timings.no_progress) {
      QV_WARN(kEngineRuntimeLogTarget,
              fmt::format("📥 Download: socket {} made no progress for {} — consumer dead, dropping", id,
                          duration_text(pipe.timings.no_progress)));
      drop_download_side(pipe, cm, id);
      continue;
    }
    if (p.chunks.empty()) {
      // Copied out first, because erasing the entry ends p. A close that arrived during the
      // backlog takes effect now, after the last chunk.
      const bool release = p.close_after_drain;
      pipe.pending_downloads.erase(id);
      if (release) {
        pipe.sender_cache.erase(id);
        cm.tracker.flow_registry()->remove(id);
      }
    }
  }
  return moved;
}

void connect_opened(ConnectionManager& cm, uint64_t socket_id, SocketSet& sockets) {
  auto h = cm.tracker.handle_of(socket_id);
  if (!h) return;
  TcpFlow* flow = cm.tracker.tcp_flow(*h);
  if (!flow) return;
  if (flow->connect_notifier) {
    (void)std::move(*flow->connect_notifier).send(true);
    flow->connect_notifier.reset();
  }
  // Until the next poll the flow still reads Connecting; this flag keeps a close arriving in
  // between from resetting a connection whose SYN-ACK is already released.
  flow->connect_announced = true;
  if (auto* tcp = std::get_if<TcpSocket>(&sockets.get(*h))) tcp->set_syn_ack_hold(false);
}

void connect_failed(ConnectionManager& cm, uint64_t socket_id, SocketSet& sockets) {
  auto h = cm.tracker.handle_of(socket_id);
  if (!h) return;
  auto* tcp = std::get_if<TcpSocket>(&sockets.get(*h));
  if (!tcp || tcp->state() != TcpState::SynReceived) return;
  TcpFlow* flow = cm.tracker.tcp_flow(*h);
  // Once the connect was announced the handshake completes, and the end of
  // the stream reaches the application after its data.
  if (!flow || flow->state != TcpFlowState::Connecting || flow->connect_announced) return;
  flow->connect_notifier.reset();
  flow->connect_signal.reset();
  flow->permit.reset();
  flow->state = TcpFlowState::Finished;
  tcp->force_tcp_closed();
}

void answer_closed_udp_flow(DownloadPipe& pipe, ConnectionManager& cm, uint64_t socket_id,
                            std::deque<Packet>& icmp_outbound, Clock::time_point now) {
  auto h = cm.tracker.handle_of(socket_id);
  if (!h) return;
  const UdpFlow* flow = cm.tracker.udp_flow(*h);
  // The error is for a target that never answered and was closed early: after one reply, or later
  // than late_udp_answer from creation, the flow ends without one.
  if (!flow || flow->replied) return;
  if (now - flow->created_at > pipe.timings.late_udp_answer) return;
  if (!flow->client || !flow->remote) return;
  auto packet = build_icmp_error(*flow->client, *flow->remote);
  if (!packet) return;
  if (icmp_outbound.size() < kIcmpOutboundCap) icmp_outbound.push_back(std::move(*packet));
  QV_INFO(kDownloadTarget, "udp flow closed by the tunnel before any reply: answering ICMP port unreachable",
          {"socket_id", socket_id});
}

void mark_stream_gone(ConnectionManager& cm, uint64_t socket_id, bool lost) {
  auto h = cm.tracker.handle_of(socket_id);
  if (!h) return;
  TcpFlow* flow = cm.tracker.tcp_flow(*h);
  if (!flow) return;
  flow->stream_closed = true;
  if (lost) flow->upload_lost = true;
}

void release_after_drain(DownloadPipe& pipe, ConnectionManager& cm, uint64_t socket_id) {
  if (auto it = pipe.pending_downloads.find(socket_id); it != pipe.pending_downloads.end()) {
    // Closing now would cut off the backlog, so retry_pending_downloads does it after the last
    // chunk. With no backlog both sender copies go at once, and download() sees its queue closed
    // after the chunks still in it.
    it->second.close_after_drain = true;
    return;
  }
  pipe.sender_cache.erase(socket_id);
  cm.tracker.flow_registry()->remove(socket_id);
}

void handle_runtime_event(DownloadPipe& pipe, ConnectionManager& cm, SocketSet& sockets,
                          std::deque<Packet>& icmp_outbound, uint64_t socket_id, uint8_t kind, Bytes payload) {
  switch (EventKind(kind)) {
    case EventKind::Data: download_pipe_dispatch(pipe, cm, socket_id, std::move(payload)); return;
    case EventKind::Closed:
      // The first three helpers check the flow's kind and state and return when it is not their
      // case, so one event serves a failed connect, an unanswered UDP flow and an ended stream
      // alike.
      mark_stream_gone(cm, socket_id, false);
      connect_failed(cm, socket_id, sockets);
      answer_closed_udp_flow(pipe, cm, socket_id, icmp_outbound);
      release_after_drain(pipe, cm, socket_id);
      return;
    // Only the download is over: stream_closed stays unset, so the upload goes on.
    case EventKind::Finished: release_after_drain(pipe, cm, socket_id); return;
    case EventKind::ConnectOpened: connect_opened(cm, socket_id, sockets); return;
    case EventKind::ConnectFailed: connect_failed(cm, socket_id, sockets); return;
    // The download senders stay, so data already received can still be read; the socket is reset
    // once the download has ended and been taken.
    case EventKind::Reset: mark_stream_gone(cm, socket_id, true); return;
    default: return;
  }
}

}  // namespace qv::client
