/*
 * Serves the sockets of the set one by one in each pass, choosing the path by socket kind. A TCP
 * flow goes through Connecting, Ready, Active and Finished: create_tcp_flow builds it with two
 * bounded queues, step_connecting waits for the tunnel's answer, and step_active moves bytes until
 * one side ends. What doesn't fit waits in the socket, in held_chunk or in pending_credit, and
 * awaiting_room tells the engine that such a flow exists. Event handlers outside the poll set the
 * flow's flags (stream_closed, upload_lost, truncated), and a later pass acts on them. Flows are
 * marked for removal here, not destroyed.
 */
#include "client/net/flows/connection_manager.h"

#include <cmath>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "client/net/flows/icmp.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/positions.h"
#include "core/quvo/recv_buffer.h"
#include "netstack/congestion/bbr.h"
#include "tools/log/log.h"

namespace qv::client {

using namespace vastrel;
using std::chrono::milliseconds;

namespace {

constexpr int64_t kRttCheckEveryMs = 50;
constexpr double kRttChangeThreshold = 0.1;
constexpr milliseconds kUdpDefaultIdle{15'000};
// The CONNECT acknowledgement is awaited this long when no idle limit is set.
constexpr milliseconds kConnectAckDefault{10'000};

int64_t ms(milliseconds d) { return d.count(); }

std::string handle_field(SocketHandle h) { return h.debug_string(); }

// --- TCP ------------------------------------------------------------------

void create_tcp_flow(ConnectionManager& cm, SocketHandle h, TcpSocket& s, Clock::time_point now) {
  const TcpTuple& tuple = *s.tuple();
  // The key is spelled as the application's SYN had it, the socket's remote end as source and its
  // local end as destination, which is how classify_ingress_packet builds it for admission.
  cm.recent_syns->remove(FlowKey{tuple.remote.port, tuple.local.port, tuple.remote.addr, tuple.local.addr});
  std::optional<FlowTarget> target = cm.reverse_lookup(tuple.local.addr, tuple.local.port);
  if (!target) {
    QV_WARN(kConnectionManagerTarget, "TCP to a fake IP that lost its domain: reset, the app will re-resolve");
    s.force_tcp_closed();
    cm.tracker.mark_for_removal(h);
    return;
  }
  std::optional<PendingTcp> pending = cm.tracker.take_pending_tcp(h);
  if (!pending) panic("Permit must exist for pending TCP connection");
  const uint64_t socket_id = cm.next_socket_id++;
  // Two bounded queues with their ends split up: the flow keeps the upload sender and the download
  // receiver, the flow task gets the upload receiver, and the registry entry gets the download
  // sender that the pipe feeds. The flow learns that the other side is gone when a queue closes.
  auto [up_tx, up_rx] = rt::channel<Bytes>(cm.stream_queue_capacity);
  auto [down_tx, down_rx] = rt::channel<Bytes>(cm.stream_queue_capacity);
  // Both ends stay in the flow: connect_opened fires the notifier, step_connecting polls the
  // signal.
  auto [notifier, signal] = rt::oneshot<bool>();

  TcpFlow f;
  f.handle = h;
  f.socket_id = socket_id;
  f.dst_ip = target->dst_ip;
  f.dst_port = tuple.local.port;
  f.connect_signal.emplace(std::move(signal));
  f.connect_notifier.emplace(std::move(notifier));
  f.permit = std::move(pending->permit);
  f.idle_timeout = cm.tcp_flow_idle_timeout;
  // An idle limit of 30 s also bounds the wait for the CONNECT; a limit of 0 switches the idle
  // check off but still leaves the wait its 10 s.
  f.connect_timeout = cm.tcp_flow_idle_timeout.count() != 0 ? cm.tcp_flow_idle_timeout : kConnectAckDefault;
  f.created_at = now;
  // With 0 here every take in upload() would be empty and the application's data would never move.
  f.upload_chunk = std::max<size_t>(cm.upload_chunk_size, 1);
  f.upload = std::move(up_tx);
  f.download = std::move(down_rx);
  f.credit_window.emplace();
  f.commands = cm.engine_commands;
  // Built before f is moved away: the entry shares the flow's backpressure flag, which download()
  // raises and clears.
  FlowRegistryEntry entry{std::move(down_tx), f.backpressure};
  const uint32_t dst_ip = f.dst_ip;
  const uint16_t dst_port = f.dst_port;
  cm.tracker.add_tcp_flow(h, std::move(f), std::move(entry));
  cm.tracker.record_activity(h, now);
  if (!cm.spawn_tcp_flow) return;
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Info, kConnectionManagerTarget))
    span.emplace("spawn", std::initializer_list<log::Field>{{"dst_ip", Ipv4Address::from_u32(dst_ip).to_string()},
                                                            {"dst_port", dst_port},
                                                            {"target", target->target},
                                                            {"socket_id", socket_id},
                                                            {"dst", target->target}});
  cm.spawn_tcp_flow(TcpFlowStart{target->target, cm.engine_commands, std::move(up_rx), socket_id, dst_ip, dst_port});
}

void step_connecting(TcpFlow& f, TcpSocket& s, Clock::time_point now) {
  if (!f.connect_signal) return;
  // A value in the signal counts as success whatever it holds; Closed means the notifier was
  // dropped without firing; otherwise the wait goes on until the time limit.
  auto fired = f.connect_signal->try_recv();
  if (fired) {
    f.connect_signal.reset();
    QV_DEBUG(kConnectionTarget, "TCP Handshake successful, State -> Active", {"self.core.handle", handle_field(f.handle)});
    f.permit.reset();
    f.state = TcpFlowState::Ready;
    return;
  }
  if (fired.error() == rt::OneshotTryError::Closed) {
    f.connect_signal.reset();
    f.state = TcpFlowState::Finished;
    return;
  }
  if (f.connect_timeout.count() != 0 && now - f.created_at >= f.connect_timeout) {
    QV_WARN(kConnectionTarget, "TCP CONNECT acknowledgement timed out; resetting local socket",
            {"self.core.handle", handle_field(f.handle)}, {"timeout_ms", ms(f.connect_timeout)});
    // With the notifier gone, a late ConnectOpened has nothing to fire and the flow stays
    // Finished.
    f.connect_notifier.reset();
    f.connect_signal.reset();
    f.permit.reset();
    f.state = TcpFlowState::Finished;
    s.force_tcp_closed();
  }
}

void hand_over_rtt(TcpFlow& f, TcpSocket& s, Instant now_us) {
  const int64_t now_ms = now_us.total_millis();
  if (f.rtt_checked_at && now_ms - *f.rtt_checked_at < kRttCheckEveryMs) return;
  const uint32_t rtt = net::global_min_rtt();
  // No measurement yet: the check time is left as it was, so the next pass asks again instead of
  // waiting out the interval.
  if (rtt == 0) return;
  // Compared with the applied value, not the last one seen, so slow drift adds up: with 50 ms
  // applied, 54 (8%) is skipped, and 58 after it is 16% away from 50 and gets applied.
  if (f.applied_rtt != 0 && f.rtt_checked_at &&
      std::abs(double(rtt) - double(f.applied_rtt)) / double(f.applied_rtt) < kRttChangeThreshold) {
    f.rtt_checked_at = now_ms;
    return;
  }
  if (Bbr* bbr = s.congestion_control().get_if<Bbr>()) bbr->set_rtt_override(uint64_t(rtt) * 1000);
  f.applied_rtt = rtt;
  f.rtt_checked_at = now_ms;
  QV_DEBUG(kConnectionTarget, fmt::format("BBR RTT: {} ms", rtt), {"self.core.handle", handle_field(f.handle)});
}

void note_upload_congested(TcpFlow& f) {
  if (f.upload_congested) return;
  QV_DEBUG(kConnectionTarget, "🟡 Upload Congestion: Channel to Muxer is full. Pausing.",
           {"self.core.handle", handle_field(f.handle)});
  f.upload_congested = true;
}

// A large chunk goes into a block of the flow's chunk size from the pool of
// receive blocks: at line rate fresh heap for every chunk is faulted in page
// by page. A small one gets its own size.
Bytes chunk_copy(std::span<const uint8_t> from, size_t chunk) {
  // With a chunk of 65536, copies of 32768 to 65536 bytes take a pooled block; anything smaller
  // would leave over half of the block unused.
  if (from.size() < chunk / 2 || from.size() > chunk) return Bytes::copy_from(from);
  std::shared_ptr<uint8_t[]> block = quvo::take_block(chunk);
  std::memcpy(block.get(), from.data(), from.size());
  const uint8_t* at = block.get();
  return Bytes(std::move(block), at, from.size());
}

void upload(TcpFlow& f, TcpSocket& s, Clock::time_point now) {
  while (s.recv_queue() > 0) {
    // A full queue is seen before a chunk is copied for it.
    if (f.upload.capacity() == 0 && !f.upload.is_closed()) {
      note_upload_congested(f);
      return;
    }
    // A full chunk ends on a whole positioned piece, so it leaves no short
    // piece (its own frame, and an acknowledgement) behind it.
    size_t take = std::min(s.recv_queue(), f.upload_chunk);
    // If a piece were 1000 bytes and the chunk 2500, a full take would be cut to 2000 and the
    // other 500 would start the next chunk. A take below the full chunk goes out uncut, so a small
    // write does not wait for more.
    if (take == f.upload_chunk && take > net::kPositionPiece) take -= take % net::kPositionPiece;
    auto peeked = s.recv_peek(take);
    if (!peeked || peeked->empty()) return;
    const size_t n = peeked->size();
    // Straight from the socket's buffer into the chunk: one copy.
    Bytes chunk = chunk_copy(*peeked, f.upload_chunk);
    // The socket's bytes were only peeked at; they are discarded after the queue has taken the
    // copy, so a refused chunk loses nothing and is read again later.
    auto sent = f.upload.try_send(std::move(chunk));
    if (sent) {
      (void)s.recv_discard(n);
      f.up_bytes += n;
      f.last_activity = now;
      if (f.upload_congested) {
        QV_DEBUG(kConnectionTarget, "🟢 Upload channel cleared. Resuming read from browser.",
                 {"self.core.handle", handle_field(f.handle)});
        f.upload_congested = false;
      }
      continue;
    }
    if (sent.error().kind == rt::TrySendError::Full) {
      note_upload_congested(f);
      return;
    }
    // The flow's task is gone: nothing more can be carried either way.
    f.stream_closed = true;
    f.tunnel_closed = true;
    return;
  }
}

void try_send_credit(TcpFlow& f) {
  if (!f.pending_credit) return;
  auto sent = f.commands.try_send(credit_command(f.socket_id, f.dst_ip, f.dst_port, *f.pending_credit));
  // A full command queue keeps the limit for a later pass, and a newer grant overwrites it, so
  // just the latest one is sent. With a closed queue there is nobody left to tell.
  if (sent || sent.error().kind == rt::TrySendError::Closed) f.pending_credit.reset();
}

void download(TcpFlow& f, TcpSocket& s, Clock::time_point now) {
  while (!f.tunnel_closed) {
    Bytes chunk;
    // The remainder of the last chunk goes first, or later data would overtake it in the byte
    // stream.
    if (f.held_chunk) {
      chunk = std::move(*f.held_chunk);
      f.held_chunk.reset();
    } else {
      auto got = f.download.try_recv();
      if (!got) {
        if (got.error() == rt::TryRecvError::Closed) f.tunnel_closed = true;
        break;
      }
      chunk = std::move(*got);
      f.down_bytes += chunk.size();
      if (!chunk.empty()) f.last_activity = now;
    }
    if (!s.can_send()) {
      f.held_chunk = std::move(chunk);
      f.backpressure->store(true, std::memory_order_relaxed);
      break;
    }
    // A failed send counts as 0 written and the whole chunk is held. Of 1400 bytes with 1000
    // accepted, the last 400 are held and the credit tuner is told 1000, so grants follow what the
    // socket took and not what was queued.
    const size_t written = s.send_slice(chunk).value_or(0);
    const uint32_t rtt = net::global_min_rtt();
    const net::CreditAnnounce grant =
        net::autotune_credit_window(*f.credit_window, written, now, net::tuner_rtt(rtt));
    if (grant.announce) {
      f.pending_credit = grant.limit;
      try_send_credit(f);
    }
    if (written < chunk.size()) {
      f.held_chunk = chunk.slice_from(written);
      break;
    }
  }
  if (!f.held_chunk && s.can_send()) f.backpressure->store(false, std::memory_order_relaxed);
}

// The application's FIN, once every byte before it is on its way, ends the
// upload direction (an empty chunk marks it for the flow task), also after
// the far side has finished its own.
void carry_application_fin(TcpFlow& f, TcpSocket& s) {
  if (f.upload_shut || f.stream_closed || !s.rx_fin_received() || s.recv_queue() != 0) return;
  auto sent = f.upload.try_send(Bytes());
  if (sent) {
    f.upload_shut = true;
    QV_DEBUG(kConnectionTarget, "Application finished sending; closing the stream's upload",
             {"self.core.handle", handle_field(f.handle)});
  } else if (sent.error().kind == rt::TrySendError::Closed) {
    f.stream_closed = true;
    f.tunnel_closed = true;
  }
}

// Bytes of this flow still on their way in either direction.
bool has_bytes_in_flight(const TcpFlow& f, const TcpSocket& s) {
  return s.recv_queue() != 0 || s.send_queue() != 0 || f.held_chunk || f.upload.len() != 0 || f.download.len() != 0;
}

// The order counts: upload drains the socket before the FIN is considered, and download runs
// before the end check, so a queue that closes in this pass is acted on at once.
void step_active(TcpFlow& f, TcpSocket& s, Instant now_us, Clock::time_point now) {
  if (f.truncated) {
    // The pipe gave up on this flow's data: a FIN would make the cut-off
    // download look complete.
    QV_WARN(kConnectionTarget, "TCP download truncated; resetting local socket",
            {"self.core.handle", handle_field(f.handle)}, {"UP", f.up_bytes}, {"DOWN", f.down_bytes});
    s.force_tcp_closed();
    f.state = TcpFlowState::Finished;
    return;
  }
  hand_over_rtt(f, s, now_us);
  // Once the far side closed the stream, bytes taken from the application
  // could only be dropped after it was told they arrived. A download that
  // merely finished leaves the upload going.
  if (!f.stream_closed && !f.upload_shut) upload(f, s, now);
  carry_application_fin(f, s);
  download(f, s, now);
  try_send_credit(f);
  if (f.tunnel_closed && !f.held_chunk) {
    // upload_lost comes from a Reset event; stream_closed with unread bytes means upload() has
    // stopped taking what the application wrote. While download bytes still sit in the send queue
    // the flow stays Active and the check repeats on the next pass.
    if (f.upload_lost || (f.stream_closed && s.recv_queue() != 0)) {
      // Application bytes that will never reach the target: a reset, once
      // the download before it has been taken by the application.
      if (s.send_queue() == 0) {
        QV_WARN(kConnectionTarget, "TCP stream ended with the application's data undelivered; resetting local socket",
                {"self.core.handle", handle_field(f.handle)}, {"UP", f.up_bytes}, {"DOWN", f.down_bytes});
        s.force_tcp_closed();
        f.state = TcpFlowState::Finished;
        return;
      }
    } else if (s.may_send()) {
      QV_DEBUG(kConnectionTarget, "All data flushed, sending FIN to browser",
               {"self.core.handle", handle_field(f.handle)});
      // The flow stays Active after this, so an upload that is still open goes on in later passes.
      s.tcp_close();
    }
  }
  // A quiet connection is not a dead one: only an idle limit asked for
  // ends it, and never while its bytes are still moving.
  if (f.idle_timeout.count() != 0 && f.last_activity && now - *f.last_activity >= f.idle_timeout &&
      !has_bytes_in_flight(f, s)) {
    QV_WARN(kConnectionTarget, "TCP flow idle timeout; resetting local socket",
            {"self.core.handle", handle_field(f.handle)}, {"timeout_ms", ms(f.idle_timeout)}, {"UP", f.up_bytes},
            {"DOWN", f.down_bytes});
    s.force_tcp_closed();
    f.state = TcpFlowState::Finished;
  }
}

void serve_tcp(ConnectionManager& cm, SocketHandle h, TcpSocket& s, Instant now_us, Clock::time_point now) {
  if (s.state() == TcpState::TimeWait) {
    // The application's last bytes and FIN came after the far side's end:
    // they go out before the flow does.
    TcpFlow* f = cm.tracker.tcp_flow(h);
    if (f && f->state == TcpFlowState::Active && !f->stream_closed && !f->upload_shut) {
      upload(*f, s, now);
      carry_application_fin(*f, s);
      // The end marker is not queued yet: returning here keeps the socket from being marked for
      // removal, and awaiting_room shows that work is left.
      if (!f->stream_closed && !f->upload_shut) {
        cm.awaiting_room = true;
        return;
      }
    }
  }
  if (s.state() == TcpState::Closed || s.state() == TcpState::TimeWait) {
    cm.tracker.mark_for_removal(h);
    return;
  }
  if (s.state() == TcpState::SynReceived && cm.tracker.is_pending_tcp(h) && !cm.tracker.has_tcp_flow(h) && s.tuple()) {
    create_tcp_flow(cm, h, s, now);
    if (!cm.tracker.has_tcp_flow(h)) return;
  }
  TcpFlow* f = cm.tracker.tcp_flow(h);
  if (!f) return;
  switch (f->state) {
    // Each state change ends the pass for this flow, so the first bytes move two passes after the
    // signal was seen: one turns Ready into Active, the next runs step_active.
    case TcpFlowState::Ready:
      QV_INFO(kConnectionTarget, fmt::format("✅ [TCP {}] Connection fully established and ready for data", h.to_string()));
      f->last_activity = now;
      f->state = TcpFlowState::Active;
      break;
    case TcpFlowState::Connecting: step_connecting(*f, s, now); break;
    case TcpFlowState::Active: step_active(*f, s, now_us, now); break;
    case TcpFlowState::Finished: break;
  }
  if (f->state == TcpFlowState::Active && (f->upload_congested || f->pending_credit || f->held_chunk))
    cm.awaiting_room = true;
  const uint64_t total = f->up_bytes + f->down_bytes;
  if (total != f->last_total) {
    f->last_total = total;
    cm.tracker.touch(h);
  }
}

// --- UDP ------------------------------------------------------------------

void end_udp_flow(ConnectionManager& cm, SocketHandle h, UdpFlow& f, UdpSocket& s, milliseconds timeout) {
  QV_WARN(kConnectionTarget, "UDP flow received no server response; returning ICMP port unreachable",
          {"self.core.handle", handle_field(h)}, {"timeout_ms", ms(timeout)});
  s.unbind();
  s.clear();
  // client is unset until the first datagram has been read, and an ICMP error needs both
  // addresses. When the reply list is full the error is dropped, but the flow still goes.
  if (f.client && f.remote) {
    auto packet = build_icmp_error(*f.client, *f.remote);
    if (packet && cm.icmp_replies.size() < kIcmpRepliesLimit) cm.icmp_replies.push_back(std::move(*packet));
  }
  cm.tracker.mark_for_removal(h);
}

void serve_udp(ConnectionManager& cm, SocketHandle h, UdpSocket& s, Instant now_us, Clock::time_point now) {
  if (s.endpoint().port == kDnsPort) {
    answer_dns_queries(cm.fake_ips, cm.dns_filter, s, now_us);
    return;
  }
  UdpFlow* f = cm.tracker.udp_flow(h);
  if (!f) return;
  const milliseconds timeout = f->idle_timeout.count() != 0 ? f->idle_timeout : kUdpDefaultIdle;
  if (now - f->last_reply >= timeout) {
    end_udp_flow(cm, h, *f, s, timeout);
    return;
  }
  while (s.can_recv()) {
    auto d = s.udp_socket_recv(now_us);
    if (!d) break;
    const IpEndpoint from = d->header.endpoint;
    // Replies go to whoever sent last.
    f->client = from;
    // An IPv6 sender is passed on with address 0 and only its port.
    UdpDatagram item{Bytes::copy_from(d->payload), from.addr.is_v4() ? from.addr.v4().to_u32() : 0, from.port};
    (void)f->uplink.try_send(std::move(item));
  }
  // Without a known client the replies stay queued. Once taken, a datagram the socket refuses is
  // dropped and logged, not held back as a TCP chunk would be, and it does not renew last_reply.
  while (f->client && s.can_send()) {
    auto got = f->downlink.try_recv();
    if (!got) break;
    auto sent = s.send_slice(*got, *f->client);
    if (sent) {
      f->last_reply = now;
      f->replied = true;
    } else {
      QV_DEBUG(kConnectionTarget, fmt::format("Dropped UDP packet: {}",
                                              sent.error() == UdpSendError::Unaddressable ? "Unaddressable" : "BufferFull"));
    }
  }
  cm.tracker.touch(h);
}

}  // namespace

void poll_connection_manager(ConnectionManager& cm, SocketSet& sockets, Instant now_us, Clock::time_point now) {
  // Handles are collected first and served afterwards, so the set is not being walked while
  // sockets are closed or marked. awaiting_room starts false and is raised again by flows that
  // still wait.
  cm.handle_snapshot.clear();
  cm.awaiting_room = false;
  sockets.for_each([&](SocketHandle h, const Socket&) { cm.handle_snapshot.push_back(h); });
  for (SocketHandle h : cm.handle_snapshot) {
    Socket& socket = sockets.get(h);
    if (auto* icmp = std::get_if<IcmpSocket>(&socket))
      serve_icmp_echo(*icmp, now_us);
    else if (auto* udp = std::get_if<UdpSocket>(&socket))
      serve_udp(cm, h, *udp, now_us, now);
    else
      serve_tcp(cm, h, std::get<TcpSocket>(socket), now_us, now);
  }
}

size_t held_download_bytes(const ConnectionManager& cm, SocketHandle h) {
  const TcpFlow* f = cm.tracker.tcp_flow(h);
  return f && f->held_chunk ? f->held_chunk->size() : 0;
}

}  // namespace qv::client
