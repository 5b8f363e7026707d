#pragma once
// One task per TCP or UDP flow speaks for it to the client runtime loop: it
// opens the flow's tunnel stream, forwards what the connection manager hands
// it, and closes the stream when the manager's side ends. Tasks touch neither
// the stack nor the manager's tables, only their two queues.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/rt/channel.h"
#include "client/net/flows/flow_records.h"
#include "core/net/connection/runtime/client.h"

namespace qv::client {

inline constexpr uint32_t kInitialCredit = 1'048'576;

std::array<uint8_t, 4> ipv4_bytes(uint32_t ip);

// A TCP Credit command whose 4-byte big-endian payload is the receive limit.
net::EngineCommand credit_command(uint64_t socket_id, uint32_t dst_ip, uint16_t dst_port, uint32_t limit);

struct TcpFlowStart {
  std::string target;
  rt::Sender<net::EngineCommand> commands;
  rt::Receiver<Bytes> upload;
  uint64_t socket_id = 0;
  uint32_t dst_ip = 0;
  uint16_t dst_port = 0;
};

struct UdpFlowTaskStart {
  std::string target;
  rt::Sender<net::EngineCommand> commands;
  rt::Receiver<UdpDatagram> uplink;
  uint64_t socket_id = 0;
  uint32_t dst_ip = 0;
  uint16_t dst_port = 0;
};

// Connect, Credit 1 MiB, one Data per chunk, Shutdown for the empty chunk
// that marks the application's FIN, Close once the upload queue ends.
asio::awaitable<void> tcp_flow_task(TcpFlowStart s);
// Connect, one Data per datagram (source address and port in dst_ip and
// dst_port), Close once the uplink ends.
asio::awaitable<void> udp_flow_task(UdpFlowTaskStart s);

// Start the task on the runtime and let it end by itself.
void spawn_tcp_flow_task(TcpFlowStart s);
void spawn_udp_flow_task(UdpFlowTaskStart s);

}  // namespace qv::client
