#pragma once
// The engine of one attempt and the loop that owns the user-space stack for
// its run: packets from the adapter into the stack, the flow code and the
// stack polled while they make progress, packets out to the adapter, events
// of the client runtime loop, the idle sweep, the leg watchdog and the
// session-fatal flag, the traffic counters and the periodic lines.
//
//   Engine e(config, tun_device, ...);                       // the engine task builds it
//   co_await run_engine_loop(e);                              // until an exit
//
// The flow side (ingress classification, connection manager, download pipe)
// plugs in through EngineFlows; the loop calls it at fixed points of a pass.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/rt/channel.h"
#include "base/rt/oneshot.h"
#include "base/rt/timings.h"
#include "client/net/engine_config.h"
#include "client/net/flow_admission.h"
#include "client/net/socket_factory.h"
#include "client/tun/adapter.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/runtime/client.h"
#include "core/net/observability/diagnostics.h"
#include "netstack/iface/interface.h"

namespace qv::client {

inline constexpr std::string_view kEngineRuntimeTarget = "quillvane_client::net::engine::runtime";

// Per-pass bounds.
inline constexpr size_t kEventsPerPass = 250;
inline constexpr size_t kIngressPerPass = 32;
inline constexpr size_t kDiagEventsPerPass = 4;
inline constexpr size_t kDiagFramesPerPass = 16;
inline constexpr size_t kIcmpOutboundLimit = 64;
inline constexpr size_t kDiagOutboxLimit = 128;
inline constexpr size_t kEngineSocketIcmpCount = 2;
inline constexpr double kMiB = 1048576.0;

struct EngineLoopTimings {
  rt::Millis watchdog{30'000};        // no leg for this long ends the session
  rt::Millis network_grace{90'000};   // after a network-change leg reset
  rt::Millis idle_sweep{120'000};     // a socket idle longer is removed
  rt::Millis recent_syn_ttl{20'000};  // a SYN's 4-tuple is remembered this long
  rt::Millis stats_interval{5'000};   // periodic traffic lines
  std::chrono::microseconds max_wait{2'000};  // wait while a stack timer is past due or a flow awaits room
  // Longest sleep of a loop with nothing due: the fatal flag, diagnostics
  // events and the flows' own time-outs are looked at this often.
  std::chrono::microseconds idle_ceiling{1'000'000};
};

// Microseconds since the process's first reading of this clock.
vastrel::Instant stack_now_us();

// This run's traffic; rx = towards the adapter, tx = from it.
struct TrafficSample {
  uint64_t rx_bytes = 0, rx_packets = 0, tx_bytes = 0, tx_packets = 0;
  double rx_speed_mb_s = 0, tx_speed_mb_s = 0;
};
struct EngineTraffic {
  uint64_t rx_bytes = 0, rx_packets = 0, tx_bytes = 0, tx_packets = 0;
  uint64_t sample_rx_bytes = 0, sample_tx_bytes = 0;
  double rx_speed_mb_s = 0, tx_speed_mb_s = 0;
  std::chrono::steady_clock::time_point sampled_at = std::chrono::steady_clock::now();

  // Speeds move only when a second or more has passed since the last sample.
  TrafficSample sample(std::chrono::steady_clock::time_point now);
  void count_tx(size_t len);
  void count_rx(size_t len);
};

// The download pipe's figures for the periodic line.
struct DownloadPipeStats {
  uint64_t pending_sockets = 0, pending_frames = 0, worst_backlog = 0;
  uint64_t dispatched = 0, recv_closed = 0, stuck_dropped = 0;
};

struct Engine;

// The flow side of the engine, called only from the loop's task.
class EngineFlows {
 public:
  virtual ~EngineFlows() = default;
  // Pass step 4: downloads waiting for room. True when one moved.
  virtual bool retry_pending_downloads(Engine& e) = 0;
  // One event of the client runtime loop (every kind; the flow side ignores
  // those it has no use for).
  virtual void handle_event(Engine& e, net::EngineCommand event) = 0;
  // A packet from the adapter, already queued for the stack.
  virtual void classify_ingress_packet(Engine& e, std::span<const uint8_t> packet) = 0;
  // Before each poll of the stack, with the pass's stack clock.
  virtual void poll_connection_manager(Engine& e, vastrel::Instant now_us) = 0;
  // Bytes held outside the stack for a socket.
  virtual size_t held_download_bytes(vastrel::SocketHandle h) const = 0;
  virtual DownloadPipeStats download_pipe_stats() const = 0;
  // True while a flow waits for something that frees without waking the
  // loop (room in a queue the flow's task drains): the loop then looks
  // again after the short wait instead of sleeping.
  virtual bool awaiting_room() const { return false; }
};

// What a flow side with nothing plugged in does: nothing. Events are dropped
// and no flow is admitted.
class NoFlows final : public EngineFlows {
 public:
  bool retry_pending_downloads(Engine&) override { return false; }
  void handle_event(Engine&, net::EngineCommand) override {}
  void classify_ingress_packet(Engine&, std::span<const uint8_t>) override {}
  void poll_connection_manager(Engine&, vastrel::Instant) override {}
  size_t held_download_bytes(vastrel::SocketHandle) const override { return 0; }
  DownloadPipeStats download_pipe_stats() const override { return {}; }
};

struct EngineParts {
  EngineConfig config;
  std::shared_ptr<const Blocklist> blocklist;
  // Written by the excluded-domain task, read by the DNS answers.
  std::shared_ptr<ExcludedAddressMap> excluded_addresses;
  tun::TunDevicePtr tun;  // split by the loop at set-up
  std::shared_ptr<SocketFactory> socket_factory;
  std::optional<net::Muxer> multiplexer;
  std::optional<net::DiagnosticsReceiver> diagnostics;
  rt::Sender<net::EngineCommand> commands;  // to the client runtime loop
  rt::Receiver<net::EngineCommand> events;  // from it
};

// Built by the engine task for one attempt; the loop works on it in place.
// Dropping it marks the session over and resets the multiplexer's legs, which
// ends the session's leg tasks.
struct Engine {
  explicit Engine(EngineParts parts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  EngineConfig config;
  std::shared_ptr<const Blocklist> blocklist;
  std::shared_ptr<ExcludedAddressMap> excluded_addresses;
  tun::TunDevicePtr tun;
  vastrel::QueueDevice device;
  vastrel::Interface iface;
  std::shared_ptr<SocketFactory> socket_factory;
  vastrel::SocketSet sockets;
  ConnectionManager conn_mgr;
  std::deque<vastrel::Packet> icmp_outbound;
  std::deque<Bytes> diag_outbox;
  EngineTraffic traffic;
  std::optional<net::Muxer> multiplexer;
  std::optional<net::DiagnosticsReceiver> diagnostics;
  rt::Sender<net::EngineCommand> commands;
  std::optional<rt::Receiver<net::EngineCommand>> events;  // taken by the loop
  std::unique_ptr<EngineFlows> flows = std::make_unique<NoFlows>();
};

// --- the loop's rules, as functions of the instants they compare ---

struct LegWatch {
  bool has_multiplexer = false;
  size_t legs = 0;
  uint64_t network_reset_ms = 0;  // monotonic ms; 0 = never
};
// Pass step 2: moves `deadline` while the watchdog is not armed; true when it
// trips (armed, and `now` has reached the deadline).
bool leg_watchdog_trips(const LegWatch& w, std::chrono::steady_clock::time_point now, uint64_t now_mono_ms,
                        std::chrono::steady_clock::time_point& deadline, const EngineLoopTimings& t);
// Removes entries `ttl` old or older.
void expire_recent_syns(RecentSyns& syns, std::chrono::steady_clock::time_point now, rt::Millis ttl);
// Every socket idle for more than `idle` (with its DEBUG line), except an
// established TCP flow whose stream is open: a connected TCP socket is
// aborted (a reset goes out and the connection manager removes it), any other
// is marked for removal.
void sweep_idle_sockets(SessionTracker& tracker, vastrel::SocketSet& sockets, std::chrono::steady_clock::time_point now,
                        rt::Millis idle);
// The idle wait after a pass that did nothing, from the stack's next poll:
// until that poll, at most `ceiling`; with no timer, `ceiling` (a packet or
// an event ends the wait sooner). A poll due at or before that pass's own
// poll (`polled_at`) found the stack unable to act (its transmit queue full,
// a SYN-ACK held): `max_wait`, as a pass at once would spin until something
// outside changes.
std::chrono::microseconds idle_wait(vastrel::PollAt next, vastrel::Instant now, vastrel::Instant polled_at,
                                    std::chrono::microseconds max_wait, std::chrono::microseconds ceiling);

// One snapshot of the engine for a diagnostics event: traffic (a sample is
// taken), device queues, the shown TCP sockets in slot order, the tunnel's
// legs from one load of the active-leg list, the error totals. `wall` gives
// the timestamp.
net::DiagnosticsSnapshot build_diagnostics_snapshot(Engine& e, net::DiagnosticsEvent event, size_t tun_tx_free,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::system_clock::time_point wall);
// What the outbox gets in place of a snapshot that could not be serialised:
// {"error":"<message>"}, the message escaped.
std::string diagnostics_error_json(std::string_view message);
// Pass step 10: up to 4 events, each kind at most once a second, into the
// outbox (at most 128, the oldest dropped).
void take_diagnostics_snapshots(Engine& e, net::SnapshotLimiter& limiter, size_t tun_tx_free);

// The loop over an engine whose TUN tasks are already running: `tun_in` from
// the reader, `tun_out` to the writer, `writer_result` the writer's report.
class EngineLoop {
 public:
  // `pool`, when given, takes the large buffers the stack is done with back
  // to the reader.
  EngineLoop(Engine& e, rt::Receiver<tun::TunInPacket> tun_in, rt::Sender<tun::TunPacket> tun_out,
             rt::OneshotReceiver<std::string> writer_result, EngineLoopTimings timings = {},
             tun::BufferPoolPtr pool = nullptr);

  struct PassResult {
    bool exit = false;
    bool did_work = false;
  };
  // Steps 1 to 10 of a pass (nothing here waits).
  PassResult run_pass();
  // Step 11: queued snapshots as Diag frames.
  asio::awaitable<void> send_diag_frames();
  // Step 12's wait; false: exit.
  asio::awaitable<bool> wait();
  // Passes until an exit.
  asio::awaitable<void> run();

  bool holding_packet() const { return held_.has_value(); }
  // Passes run so far.
  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  // False when the packet was refused and is now held.
  bool ingest(tun::TunInPacket packet);
  void handle_event(net::EngineCommand ev);
  void log_periodic_stats(std::chrono::steady_clock::time_point now);

  Engine& e_;
  rt::Receiver<tun::TunInPacket> tun_in_;
  rt::Sender<tun::TunPacket> tun_out_;
  rt::OneshotReceiver<std::string> writer_result_;
  rt::Receiver<net::EngineCommand> events_;
  EngineLoopTimings t_;
  tun::BufferPoolPtr pool_;
  std::optional<tun::TunInPacket> held_;
  std::chrono::steady_clock::time_point watchdog_deadline_;
  std::chrono::steady_clock::time_point stats_timer_;
  net::SnapshotLimiter snapshot_times_;
  bool did_work_ = false;
  std::atomic<uint64_t> passes_{0};  // read by tests while the loop runs
  vastrel::Instant polled_at_;  // the stack time of the pass's last poll
};

// Set-up (split, TUN tasks), passes until an exit, then both TUN tasks
// aborted and joined. Dropped from outside it neither logs nor aborts.
asio::awaitable<void> run_engine_loop(Engine& e, EngineLoopTimings timings = {});

}  // namespace qv::client
