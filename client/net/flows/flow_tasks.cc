#include "client/net/flows/flow_tasks.h"

#include <fmt/format.h>

#include "base/rt/runtime.h"
#include "client/net/flows/icmp.h"
#include "tools/log/log.h"

namespace qv::client {

using net::CommandKind;
using net::EngineCommand;
using net::FlowProtocol;

std::array<uint8_t, 4> ipv4_bytes(uint32_t ip) {
  return {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)};
}

namespace {

EngineCommand command(FlowProtocol protocol, CommandKind kind, uint64_t socket_id, uint32_t ip, uint16_t port,
                      Bytes payload = {}) {
  EngineCommand c;
  c.payload = std::move(payload);
  c.connection_id = socket_id;
  c.dst_ip = ipv4_bytes(ip);
  c.dst_port = port;
  c.kind = kind;
  c.protocol = protocol;
  return c;
}

// False once the command queue is closed (the runtime loop has ended).
// The command is taken by reference: a by-value argument built inside the
// caller's co_await would be destroyed twice by g++ 12.
asio::awaitable<bool> send(rt::Sender<EngineCommand>& commands, EngineCommand& c) {
  auto sending = commands.send(std::move(c));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

}  // namespace

EngineCommand credit_command(uint64_t socket_id, uint32_t dst_ip, uint16_t dst_port, uint32_t limit) {
  std::vector<uint8_t> p = {uint8_t(limit >> 24), uint8_t(limit >> 16), uint8_t(limit >> 8), uint8_t(limit)};
  return command(FlowProtocol::Tcp, CommandKind::Credit, socket_id, dst_ip, dst_port, Bytes(std::move(p)));
}

asio::awaitable<void> tcp_flow_task(TcpFlowStart s) {
  EngineCommand connect = command(FlowProtocol::Tcp, CommandKind::Connect, s.socket_id, s.dst_ip, s.dst_port,
                                  Bytes::copy_from(std::string_view(s.target)));
  // This flow's bytes wait here while its stream cannot take them, so the
  // runtime loop never has to wait for it.
  rt::Semaphore budget(net::kMaxPendingPayloads);
  connect.upload_budget = std::make_shared<const rt::Semaphore>(budget);
  if (!co_await send(s.commands, connect)) {
    QV_ERROR(kConnectionTarget, fmt::format("❌ [TCP {}] Failed to send CONNECT to tunnel", s.socket_id));
    co_return;
  }
  EngineCommand credit = credit_command(s.socket_id, s.dst_ip, s.dst_port, kInitialCredit);
  (void)co_await send(s.commands, credit);
  bool shut = false;
  for (;;) {
    std::optional<Bytes> chunk = co_await s.upload.recv();
    if (!chunk) break;
    if (chunk->empty()) {
      // The application's FIN: the stream's upload direction ends here.
      if (shut) continue;
      shut = true;
      EngineCommand end = command(FlowProtocol::Tcp, CommandKind::Shutdown, s.socket_id, s.dst_ip, s.dst_port);
      if (!co_await send(s.commands, end)) break;
      continue;
    }
    // A closed budget: the flow is gone in the loop, which drops the bytes
    // and tells the flow.
    auto acquiring = budget.acquire();
    if (auto permit = co_await std::move(acquiring)) permit->forget();
    EngineCommand data = command(FlowProtocol::Tcp, CommandKind::Data, s.socket_id, s.dst_ip, s.dst_port,
                                 std::move(*chunk));
    if (!co_await send(s.commands, data)) break;
  }
  EngineCommand close = command(FlowProtocol::Tcp, CommandKind::Close, s.socket_id, s.dst_ip, s.dst_port);
  (void)co_await send(s.commands, close);
  QV_DEBUG(kConnectionTarget, fmt::format("🏁 [TCP {}] Spawned task finished", s.socket_id));
}

asio::awaitable<void> udp_flow_task(UdpFlowTaskStart s) {
  QV_DEBUG(kConnectionTarget, fmt::format("📡 [UDP {}] Task started for {}", s.socket_id, s.target));
  EngineCommand connect = command(FlowProtocol::Udp, CommandKind::Connect, s.socket_id, s.dst_ip, s.dst_port,
                                  Bytes::copy_from(std::string_view(s.target)));
  if (!co_await send(s.commands, connect)) {
    QV_ERROR(kConnectionTarget, fmt::format("❌ [UDP {}] Failed to send CONNECT to tunnel", s.socket_id));
    co_return;
  }
  for (;;) {
    std::optional<UdpDatagram> d = co_await s.uplink.recv();
    if (!d) break;
    EngineCommand data =
        command(FlowProtocol::Udp, CommandKind::Data, s.socket_id, d->src_ip, d->src_port, std::move(d->payload));
    if (!co_await send(s.commands, data)) break;
  }
  EngineCommand close = command(FlowProtocol::Udp, CommandKind::Close, s.socket_id, s.dst_ip, s.dst_port);
  (void)co_await send(s.commands, close);
  QV_INFO(kConnectionTarget, fmt::format("🛑 [UDP {}] Task stopped", s.socket_id));
}

void spawn_tcp_flow_task(TcpFlowStart s) { rt::spawn_detached(tcp_flow_task(std::move(s))); }
void spawn_udp_flow_task(UdpFlowTaskStart s) { rt::spawn_detached(udp_flow_task(std::move(s))); }

}  // namespace qv::client
