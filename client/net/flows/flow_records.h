#pragma once
// The per-flow records the connection manager keeps in the session tracker:
// a TCP flow (its socket, its two queues to the flow task and the download
// pipe, its CONNECT hand-shake and receive-credit state) and a UDP flow.
// Dropping a record closes its queues, which ends its flow task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/rt/channel.h"
#include "base/rt/oneshot.h"
#include "base/rt/sync.h"
#include "core/net/connection/muxer/window_tuner.h"
#include "core/net/connection/runtime/client.h"
#include "netstack/iface/socket_set.h"

namespace qv::client {

using Clock = std::chrono::steady_clock;

enum class TcpFlowState : uint8_t { Ready = 0, Connecting = 1, Active = 2, Finished = 3 };

// Fired (with no meaning in the value) when the tunnel acknowledges the CONNECT.
using ConnectSignal = rt::OneshotReceiver<bool>;
using ConnectNotifier = rt::OneshotSender<bool>;

struct TcpFlow {
  TcpFlowState state = TcpFlowState::Connecting;
  vastrel::SocketHandle handle;
  uint64_t socket_id = 0;
  uint32_t dst_ip = 0;
  uint16_t dst_port = 0;
  std::optional<ConnectSignal> connect_signal;
  std::optional<ConnectNotifier> connect_notifier;
  std::optional<rt::SemaphorePermit> permit;
  std::chrono::milliseconds idle_timeout{0};     // 0: an established flow is never idle-timed-out
  std::chrono::milliseconds connect_timeout{0};  // 0: the CONNECT acknowledgement is awaited for ever
  Clock::time_point created_at = Clock::now();
  std::optional<Clock::time_point> last_activity;
  size_t upload_chunk = 65'536;  // largest chunk taken from the socket at once
  rt::Sender<Bytes> upload;
  rt::Receiver<Bytes> download;
  std::shared_ptr<std::atomic<bool>> backpressure = std::make_shared<std::atomic<bool>>(false);
  std::optional<Bytes> held_chunk;
  std::optional<net::WindowTuner> credit_window;  // counted in the stream window budget while it lives
  std::optional<uint32_t> pending_credit;
  rt::Sender<net::EngineCommand> commands;
  uint64_t up_bytes = 0;
  uint64_t down_bytes = 0;
  uint64_t last_total = 0;
  std::optional<int64_t> rtt_checked_at;  // ms of the stack clock
  uint32_t applied_rtt = 0;
  bool tunnel_closed = false;
  bool upload_congested = false;
  // The download pipe gave up on this flow's data: the application must not
  // take what it got for the whole download, so the flow ends with a reset.
  bool truncated = false;
  // The tunnel acknowledged the CONNECT: from then on a close of the stream
  // ends the connection after its data, never by aborting the handshake.
  bool connect_announced = false;
  // The far side closed the stream: nothing more is read from the
  // application, whose further bytes could only be dropped.
  bool stream_closed = false;
  // Bytes the application sent could not be carried: the connection ends
  // with a reset once the download is written, never with a FIN.
  bool upload_lost = false;
  // The application's FIN was carried as the end of the upload direction.
  bool upload_shut = false;
};

// One datagram from the application, as the flow task forwards it.
struct UdpDatagram {
  Bytes payload;
  uint32_t src_ip = 0;  // 0 for an IPv6 source
  uint16_t src_port = 0;
};

struct UdpFlow {
  vastrel::SocketHandle handle;
  uint64_t socket_id = 0;
  std::optional<vastrel::IpEndpoint> client;  // where answers go; follows the application's datagrams
  std::optional<vastrel::IpEndpoint> remote;  // the socket's bound endpoint; source of ICMP errors
  uint16_t client_port = 0;                   // the one client port the flow's socket takes
  Clock::time_point created_at = Clock::now();
  Clock::time_point last_reply = created_at;
  bool replied = false;
  std::chrono::milliseconds idle_timeout{0};  // 0: 15 s
  rt::Sender<UdpDatagram> uplink;
  rt::Receiver<Bytes> downlink;
  std::shared_ptr<std::atomic<bool>> backpressure = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qv::client
