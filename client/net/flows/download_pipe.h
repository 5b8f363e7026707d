#pragma once
// The engine loop's two per-flow duties at the edges of the stack:
//
// Ingress classification: packets from the adapter that start a flow (pure
// TCP SYNs, UDP datagrams) go to admission before the stack sees them, and
// echo requests are answered right away (the stack never answers them).
//
// The download pipe: tunnel events for a flow (data, CONNECT opened or
// failed, stream closed) reach the flow's queues without ever waiting. A full
// download queue turns into a per-socket backlog in arrival order, retried
// every pass and given up after 30 s without progress or beyond 16 MiB; a
// flow whose data was given up on ends with a reset, not a FIN.

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "client/net/flow_admission.h"
#include "client/net/session_tracker.h"
#include "netstack/device/queue_device.h"
#include "netstack/iface/socket_set.h"

namespace qv::client {

inline constexpr std::string_view kDownloadTarget = "quillvane_client::net::engine::download";
inline constexpr std::string_view kEngineRuntimeLogTarget = "quillvane_client::net::engine::runtime";
inline constexpr uint64_t kBacklogByteCap = 16'777'216;
inline constexpr size_t kIcmpOutboundCap = 64;

// Runtime event kinds toward the engine. Finished: the far side finished
// sending; the download ends after its bytes, the upload goes on.
enum class EventKind : uint8_t {
  Data = 2,
  Closed = 3,
  Credit = 4,
  ConnectOpened = 5,
  ConnectFailed = 6,
  Finished = 7,
  Reset = 8
};

// Classifies one adapter packet already queued for the stack.
void classify_ingress_packet(ConnectionManager& cm, std::span<const uint8_t> packet, vastrel::SocketSet& sockets,
                             Clock::time_point now = Clock::now());

struct PendingDownload {
  std::deque<Bytes> chunks;
  Clock::time_point last_progress;
  uint64_t bytes = 0;
  bool close_after_drain = false;
};

struct DownloadPipeTimings {
  std::chrono::milliseconds no_progress{30'000};      // a backlog stuck longer is dropped
  std::chrono::milliseconds late_udp_answer{30'000};  // an older UDP flow gets no ICMP error on close
};

struct DownloadPipe {
  std::unordered_map<uint64_t, PendingDownload> pending_downloads;
  std::unordered_map<uint64_t, FlowRegistryEntry> sender_cache;
  uint64_t dispatched = 0;
  uint64_t recv_closed = 0;
  uint64_t stuck_dropped = 0;
  DownloadPipeTimings timings;
};

// Kind 2.
void download_pipe_dispatch(DownloadPipe& pipe, ConnectionManager& cm, uint64_t socket_id, Bytes chunk);
// Every pass, before the events; true when a chunk moved.
bool retry_pending_downloads(DownloadPipe& pipe, ConnectionManager& cm, Clock::time_point now = Clock::now());
// Kind 5.
void connect_opened(ConnectionManager& cm, uint64_t socket_id, vastrel::SocketSet& sockets);
// Kind 6, and the first step of kind 3: aborts a half-open socket whose
// CONNECT was never acknowledged.
void connect_failed(ConnectionManager& cm, uint64_t socket_id, vastrel::SocketSet& sockets);
// Second step of kind 3.
void answer_closed_udp_flow(DownloadPipe& pipe, ConnectionManager& cm, uint64_t socket_id,
                            std::deque<vastrel::Packet>& icmp_outbound, Clock::time_point now = Clock::now());
// Kinds 3 and 8: the flow's stream is gone, so the flow reads nothing more
// from its application; with `lost` its bytes were dropped on the way and the
// connection ends with a reset after the download.
void mark_stream_gone(ConnectionManager& cm, uint64_t socket_id, bool lost);
// Last step of kind 3, and all of kind 7: the download's queue ends once
// what the pipe holds for it has gone in.
void release_after_drain(DownloadPipe& pipe, ConnectionManager& cm, uint64_t socket_id);

// One runtime event by its kind; other kinds are ignored.
void handle_runtime_event(DownloadPipe& pipe, ConnectionManager& cm, vastrel::SocketSet& sockets,
                          std::deque<vastrel::Packet>& icmp_outbound, uint64_t socket_id, uint8_t kind, Bytes payload);

}  // namespace qv::client
