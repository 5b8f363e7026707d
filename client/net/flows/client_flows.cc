/*
 * Forwards the engine loop's calls to free functions, handing them the engine's connection manager
 * and sockets together with the one DownloadPipe kept here. The constructor fills in the manager's
 * command queue, DNS filter and spawn hooks, so it has to run before the first poll. Backlog that
 * handle_event leaves in the pipe is moved on by retry_pending_downloads, and awaiting_room
 * reports whether either side still has something waiting.
 */
#include "client/net/flows/client_flows.h"

#include "client/net/flows/connection_manager.h"
#include "client/net/flows/flow_tasks.h"
#include "core/net/config/network_config.h"

namespace qv::client {

ClientFlows::ClientFlows(Engine& e) : cm_(&e.conn_mgr) {
  ConnectionManager& cm = e.conn_mgr;
  cm.engine_commands = e.commands;
  cm.upload_chunk_size = net::global_network_config().upload_chunk_size;
  cm.dns_filter = make_dns_filter(e.config.excluded_domains, e.config.cache_path, e.config.ipv6);
  // A ready-made blocklist or address set replaces what make_dns_filter produced; an unset one
  // leaves that in place.
  if (e.blocklist) cm.dns_filter.blocklist = e.blocklist;
  if (e.excluded_addresses) cm.dns_filter.excluded_addresses = e.excluded_addresses;
  cm.spawn_tcp_flow = [](TcpFlowStart s) { spawn_tcp_flow_task(std::move(s)); };
  cm.hooks.spawn_udp_flow = [commands = e.commands](UdpFlowStart s) {
    spawn_udp_flow_task(UdpFlowTaskStart{std::move(s.target), commands, std::move(s.uplink), s.socket_id, s.dst_ip,
                                         s.key.dst_port});
  };
}

bool ClientFlows::retry_pending_downloads(Engine& e) { return qv::client::retry_pending_downloads(pipe_, e.conn_mgr); }

void ClientFlows::handle_event(Engine& e, net::EngineCommand event) {
  handle_runtime_event(pipe_, e.conn_mgr, e.sockets, e.icmp_outbound, event.connection_id, uint8_t(event.kind),
                       std::move(event.payload));
}

void ClientFlows::classify_ingress_packet(Engine& e, std::span<const uint8_t> packet) {
  qv::client::classify_ingress_packet(e.conn_mgr, packet, e.sockets);
}

void ClientFlows::poll_connection_manager(Engine& e, vastrel::Instant now_us) {
  qv::client::poll_connection_manager(e.conn_mgr, e.sockets, now_us);
}

size_t ClientFlows::held_download_bytes(vastrel::SocketHandle h) const { return qv::client::held_download_bytes(*cm_, h); }

DownloadPipeStats ClientFlows::download_pipe_stats() const {
  DownloadPipeStats d;
  d.pending_sockets = pipe_.pending_downloads.size();
  for (const auto& [_, p] : pipe_.pending_downloads) {
    d.pending_frames += p.chunks.size();
    // Backlogs of 3 and 5 chunks give pending_frames 8 and worst_backlog 5.
    d.worst_backlog = std::max<uint64_t>(d.worst_backlog, p.chunks.size());
  }
  d.dispatched = pipe_.dispatched;
  d.recv_closed = pipe_.recv_closed;
  d.stuck_dropped = pipe_.stuck_dropped;
  return d;
}

// The manager's half is as fresh as its last poll, the pipe's half is read live.
bool ClientFlows::awaiting_room() const { return cm_->awaiting_room || !pipe_.pending_downloads.empty(); }

std::unique_ptr<EngineFlows> make_client_flows(Engine& e) { return std::make_unique<ClientFlows>(e); }

}  // namespace qv::client
