#pragma once
// Two Muxers joined by N loopback TCP legs, each side serving its legs with
// the product's serve phase. The server side answers CONNECTs through a
// scripted node: "sink", "source:N", "echo" or "refuse". Switches act on a
// leg: remove it from the client Muxer, close it abortively, or stop the far
// side reading it (through a small relay between the two ends).

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "core/net/connection/engine/lifecycle.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/muxer/telemetry.h"

namespace qv::legpair {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> b);
  Digest finish();

 private:
  void* ctx_;
};

// Deterministic bytes of a stream (same seed, same bytes).
Bytes pattern_bytes(uint32_t seed, uint64_t offset, size_t len);
Digest pattern_digest(uint32_t seed, uint64_t len);

// Receive-side credit: grants window bytes ahead of what was consumed, once
// a quarter of the window is used.
struct CreditGranter {
  uint64_t window;
  uint64_t consumed = 0;
  uint64_t granted = 0;
  // The limit to announce now, if any.
  std::optional<uint32_t> on_consumed(uint64_t n);
  uint32_t initial() {
    granted = window;
    return static_cast<uint32_t>(window);
  }
};
Bytes credit_payload(uint32_t limit);

struct ServerStreamResult {
  std::string script;
  uint64_t bytes = 0;
  Digest digest{};
  std::optional<uint64_t> first_wrong;  // as EchoResult's, for "echo" and "sink"
  bool cut = false;  // the stream was cut here (its token cancelled), not finished by the peer's Close
  bool finished = false;
};

// The server's node-side services: opens streams by their CONNECT script.
class ScriptedNode : public net::NodeServices {
 public:
  explicit ScriptedNode(uint64_t credit_window) : credit_window_(credit_window) {}

  asio::awaitable<void> open_connect(std::shared_ptr<net::FrameDispatchContext> ctx, quvo::Frame frame,
                                     uint32_t stream_id, quvo::FrameType type, bool is_udp, bool is_secure) override;
  asio::awaitable<void> open_mesh_connect(std::shared_ptr<net::FrameDispatchContext> ctx, quvo::Frame frame,
                                          uint32_t stream_id, bool is_udp) override;
  std::optional<Bytes> peer_control(net::FrameDispatchContext& ctx, uint32_t stream_id,
                                    std::span<const uint8_t> text) override;
  bool has_hint_directory() const override { return false; }
  bool gossip_directory_ready() const override { return false; }
  net::DirectoryOutcome handle_directory_exchange(net::DirectoryKind, Bytes, uint64_t) override { return {}; }

  std::optional<ServerStreamResult> result(uint32_t stream_id) const;
  uint64_t connects() const { return connects_.load(); }
  // Echoed chunks whose send found no way out and was tried again.
  uint64_t echo_retries() const { return echo_retries_.load(); }
  // Whether a CONNECT for the stream reached the node.
  bool connected(uint32_t stream_id) const;
  // Where the stream's serving task is, for a failure message.
  std::string phase(uint32_t stream_id) const;

 private:
  // Holds the node, which may outlive its LegPair while streams finish.
  static asio::awaitable<bool> echo_chunk(std::shared_ptr<ScriptedNode> self, net::Muxer m, uint32_t id, Bytes chunk,
                                          rt::CancellationToken token);
  static asio::awaitable<void> serve_stream(std::shared_ptr<ScriptedNode> self, net::Muxer m, uint32_t id,
                                            std::string script, rt::Receiver<Bytes> rx, rt::CancellationToken token);
  void store(uint32_t id, ServerStreamResult r);
  // Where a stream's serving task is: cheap to set on every chunk, put
  // into words only when asked.
  struct Phase {
    enum Kind { Waiting, Echoing, EchoFailed, Ended } kind = Waiting;
    uint64_t at = 0;    // bytes received before it
    std::string error;  // EchoFailed's reason
  };
  void set_phase(uint32_t id, Phase::Kind kind, uint64_t at);
  // The echo of the chunk the phase is at failed.
  void echo_failed(uint32_t id, std::string error);

  uint64_t credit_window_;
  std::atomic<uint64_t> connects_{0};
  std::atomic<uint64_t> echo_retries_{0};
  mutable std::mutex mu_;
  std::map<uint32_t, ServerStreamResult> results_;
  std::set<uint32_t> connected_;  // guarded by mu_
  std::map<uint32_t, Phase> phases_;  // guarded by mu_
};

struct LegPairOptions {
  size_t legs = 1;
  uint32_t first_leg_id = 0;
  bool relayed = true;          // a relay between the ends carries the switches
  int relay_buffer = 0;         // > 0: SO_RCVBUF and SO_SNDBUF of the relay's sockets
  uint64_t leg_queue_capacity = 16;
  uint64_t credit_window = 1 << 20;  // 0: no credit granted (unlimited windows)
  net::LegTimings client_timings{};
  net::LegTimings server_timings{};
  net::MuxerTimings client_muxer{};
  net::MuxerTimings server_muxer{};
  std::string server_session_id = "legpair-server";
  bool announce_acks = true;    // the client announces CONNECT acknowledgements
  std::shared_ptr<net::NodeServices> server_node{};  // in place of the scripted node
  std::shared_ptr<net::NodeServices> client_node{};  // the client side's node services, if any
  std::map<size_t, net::LegTimings> client_leg_timings{};  // in place of client_timings for these legs
  // Session capabilities in force on both Muxers from the start, as the
  // exchange on the legs would agree them (session_caps.h).
  uint32_t session_caps = 0;
  // The client runs the product's leg health check with these timings.
  std::optional<net::HealthCheckTimings> client_health_check{};
};

// Destroys a local TCP socket as `ss -K` does (the kernel aborts it: the
// owner's next read fails, the peer gets a reset). Needs CAP_NET_ADMIN.
bool destroy_tcp_socket(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote);

class Relay;

struct ServeRecord {
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::optional<net::ServeOutcome> outcome;
};

class LegPair {
 public:
  explicit LegPair(LegPairOptions opts);
  ~LegPair();
  LegPair(const LegPair&) = delete;
  LegPair& operator=(const LegPair&) = delete;

  net::Muxer client;
  net::Muxer server;
  std::shared_ptr<ScriptedNode> node;

  size_t leg_count() const { return legs_.size(); }
  uint32_t leg_id(size_t i) const { return opts_.first_leg_id + static_cast<uint32_t>(i); }
  // A new leg joins both Muxers (timings of client_leg_timings by its index);
  // its index. From the test's thread only.
  size_t add_leg();
  // Takes the leg out of the client Muxer the way the product does: its
  // writer ends, the far side reads to the end, both sides move the leg's
  // frames elsewhere.
  void remove_leg(size_t i);
  // The same on the server's side.
  void remove_leg_on_server(size_t i);
  // Resets the leg's connection (SO_LINGER 0) on both sides of the relay.
  void abort_leg(size_t i);
  // Destroys the client's own socket of the leg (`ss -K`); false when the
  // kernel refused.
  bool destroy_client_socket(size_t i);
  // The relay stops reading what the client writes on the leg (in effect
  // on return).
  void stop_reading(size_t i);
  // Bytes the client wrote on the leg that the relay has not read.
  size_t unread_from_client(size_t i);
  // The relay reads what the client writes on the leg again.
  void resume_reading(size_t i);
  // The relay stops, and starts again, passing what the server writes.
  void mute(size_t i);
  void unmute(size_t i);
  bool client_leg_ended(size_t i) const;
  bool server_leg_ended(size_t i) const;
  std::optional<net::ServeOutcome> client_outcome(size_t i) const;

 private:
  struct Leg {
    std::shared_ptr<ServeRecord> client_rec;
    std::shared_ptr<ServeRecord> server_rec;
    rt::JoinHandle<void> client_task;
    rt::JoinHandle<void> server_task;
    std::unique_ptr<Relay> relay;
    asio::ip::tcp::endpoint client_local;
    asio::ip::tcp::endpoint client_remote;
  };

  LegPairOptions opts_;
  std::vector<Leg> legs_;
  rt::CancellationToken health_stop_;
};

// --- client-side stream helpers (run on the runtime) ---

struct ClientStream {
  uint32_t id = 0;
  rt::Receiver<Bytes> rx;
  rt::WatchReceiver<uint8_t> open_result;
  rt::CancellationToken token{};  // cancelled when the stream is cut
};

// Registers a stream and sends its CONNECT with `script` as target.
asio::awaitable<std::expected<ClientStream, net::TunnelError>> open_client_stream(net::Muxer m, std::string script,
                                                                                   uint64_t credit_window);

struct EchoResult {
  uint32_t stream_id = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  Digest sent_digest{};
  Digest received_digest{};
  // The first received byte that is not the stream's pattern there; none
  // while every byte is right.
  std::optional<uint64_t> first_wrong;
  bool cut = false;  // the stream was cut here before its echo was in
  bool send_failed = false;
};

// Opens an "echo" stream, uploads `bytes` of the stream's pattern in chunks
// while reading the echo, then closes.
asio::awaitable<EchoResult> run_echo_stream(net::Muxer m, uint64_t bytes, uint64_t credit_window,
                                            size_t chunk = 65536);
// Reads a stream to its end or `limit` bytes, granting credit; bytes and
// digest.
asio::awaitable<std::pair<uint64_t, Digest>> read_to_end(net::Muxer m, uint32_t id, rt::Receiver<Bytes> rx,
                                                         uint64_t credit_window, uint64_t limit = UINT64_MAX);

}  // namespace qv::legpair
