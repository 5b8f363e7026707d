#pragma once
// The client runtime loop: turns the engine's commands into tunnel streams
// and frames, and hands downloaded data, stream ends and CONNECT outcomes
// back to the engine.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/sync.h"
#include "base/rt/timings.h"
#include "base/rt/watch.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/stream_end.h"
#include "core/quvo/frame.h"

namespace qv::net {

// Shutdown: the application finished sending; the stream's Close follows its
// last bytes while the download goes on. Toward the engine, Shutdown is the
// far side's finished end: the download ends after its bytes while the upload
// goes on. Reset, toward the engine: bytes the flow handed over were dropped
// (its stream was gone), so the application's connection must end with a
// reset.
enum class CommandKind : uint8_t {
  Connect = 1,
  Data = 2,
  Close = 3,
  Credit = 4,
  ConnectOpened = 5,
  ConnectFailed = 6,
  Shutdown = 7,
  Reset = 8,
};
enum class FlowProtocol : uint8_t { Tcp = 1, Udp = 2, Icmp = 3 };

struct EngineCommand {
  Bytes payload;
  uint64_t connection_id = 0;
  std::array<uint8_t, 4> dst_ip{};
  uint16_t dst_port = 0;
  CommandKind kind = CommandKind::Data;
  FlowProtocol protocol = FlowProtocol::Tcp;
  // Connect of a TCP flow: the flow's upload budget. Its task takes one
  // permit (and keeps it) before each Data; the loop adds it back once the
  // payload has left its hands, and closes the budget when the flow ends. So a
  // flow whose stream cannot take its bytes waits by itself, never the loop.
  std::shared_ptr<const rt::Semaphore> upload_budget;
};

struct FlowInfo {
  uint64_t connection_id = 0;
  std::array<uint8_t, 4> dst_ip{};
  uint16_t dst_port = 0;
  FlowProtocol protocol = FlowProtocol::Tcp;
  // Cancelled when the engine's Close takes the flow out of the registry.
  rt::CancellationToken released;
};

// A small sharded map for the registry's u64 and u32 keys.
template <class K, class V>
class RegistryMap {
 public:
  std::optional<V> insert_or_assign(K k, V v) {
    auto& s = shard(k);
    std::lock_guard lk(s.mu);
    auto [it, inserted] = s.map.try_emplace(k, std::move(v));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(v);
    return old;
  }
  std::optional<V> get(K k) const {
    auto& s = shard(k);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  std::optional<V> remove(K k) {
    auto& s = shard(k);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    s.map.erase(it);
    return v;
  }
  size_t size() const {
    size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lk(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<K, V> map;
  };
  Shard& shard(K k) const { return shards_[std::hash<K>{}(k) & 15]; }
  mutable std::array<Shard, 16> shards_;
};

// How a stream's open ended, as its open task publishes it.
enum class OpenState : uint8_t { Pending = 0, Opened = 1, NotOpened = 2 };

// A stream's upload queue as the registry holds it: the sender, the open's
// outcome, and the signal that its pump has ended (the close paths wait for it).
struct UploadHandle {
  rt::Sender<Bytes> tx;
  rt::WatchReceiver<OpenState> open_state;
  rt::WatchReceiver<bool> pump_done;
};

// The four tables linking the engine's connection ids to streams; created
// empty by the engine, shared by the loop and its per-stream tasks.
struct StreamRegistry {
  std::shared_ptr<RegistryMap<uint64_t, uint32_t>> stream_ids = std::make_shared<RegistryMap<uint64_t, uint32_t>>();
  std::shared_ptr<RegistryMap<uint32_t, FlowInfo>> stream_flows = std::make_shared<RegistryMap<uint32_t, FlowInfo>>();
  std::shared_ptr<RegistryMap<uint64_t, UploadHandle>> upload_senders =
      std::make_shared<RegistryMap<uint64_t, UploadHandle>>();
  std::shared_ptr<RegistryMap<uint64_t, rt::WatchReceiver<bool>>> queued_signals =
      std::make_shared<RegistryMap<uint64_t, rt::WatchReceiver<bool>>>();
};

struct ClientRuntimeTimings {
  rt::Millis flush_tick{5};          // retry of pending uploads
  rt::Millis ack_wait{300};          // longest wait for the peer's acknowledgement announcement
  rt::Millis flag_poll{10};
  rt::Millis open_deadline{70'000};  // open result, retries included
  rt::Millis retry_interval{2'000};  // CONNECT repeated while no result came
  rt::Millis pause_budget{30'000};   // one upload chunk failing before the stream is dropped
  rt::Millis pause_retry{250};
};

// Payloads one flow may have waiting in the loop for room in its stream's
// upload queue (also a flow's upload budget). Beyond it a UDP flow's oldest
// datagram is dropped, and a TCP flow without a budget is reset: the loop
// never waits for one flow.
inline constexpr size_t kMaxPendingPayloads = 64;

// Refusal texts of commands the tunnel cannot carry.
inline constexpr std::string_view kUdpNoCredit = "UDP streams have no credit flow control";
inline constexpr std::string_view kIcmpUnsupported = "ICMP protocol is not supported by QUVO core";
inline constexpr std::string_view kLocalResultEvent = "Local CONNECT result events cannot be sent over QUVO";

// The frame a command maps to, or the refusal text.
std::expected<quvo::FrameType, std::string_view> command_frame(FlowProtocol protocol, CommandKind kind,
                                                              bool strong_privacy);
// The CONNECT payload: the command's payload, else "a.b.c.d:port".
Bytes connect_target(const EngineCommand& cmd);

// Ends when the command queue is closed and drained.
asio::awaitable<void> client_runtime_loop(StreamRegistry registry, rt::Receiver<EngineCommand> commands, Muxer m,
                                          rt::Sender<EngineCommand> events, bool strong_privacy,
                                          ClientRuntimeTimings timings = {});

struct StreamOpen {
  Bytes payload;
  quvo::FrameType frame_type = quvo::FrameType::Connect;
  rt::WatchReceiver<uint8_t> open_result;
  uint64_t connection_id = 0;
  rt::CancellationToken stream_token;
  Muxer muxer;
  rt::Sender<EngineCommand> events;
  rt::WatchSender<OpenState> open_done;
  rt::WatchSender<bool> connect_queued;
  rt::WatchSender<bool> pump_done;
  rt::Receiver<Bytes> uploads;
  uint32_t stream_id = 0;
  std::array<uint8_t, 4> dst_ip{};
  uint16_t dst_port = 0;
  bool is_udp = false;
};

asio::awaitable<void> open_stream_connect(StreamOpen s, ClientRuntimeTimings timings);

// Hands a stream's downloads to the engine. An opened TCP stream whose peer
// finished sending ends only its download: the engine hears Shutdown, and the
// upload goes on until the engine's Close takes the flow, or until the peer
// drops the stream, it is cut here, or the session ends. Once the stream has
// ended, forgets and releases it and tells the engine (a Reset first when
// upload data it held was never sent, or when an opened stream was cut instead
// of closed by the peer).
// What the stream's end is read from, taken as the stream registers; none of
// it keeps the session's Muxer alive.
struct StreamEndWatch {
  std::weak_ptr<MuxerState> session;
  rt::CancellationToken session_stop;
  std::shared_ptr<BacklogRecord> inbound;
  std::unique_ptr<FarAbortWatch> far_abort;
};
StreamEndWatch watch_stream_end(const Muxer& m, uint32_t stream_id);

asio::awaitable<void> stream_registry_gc(rt::WatchReceiver<OpenState> open_done, rt::Receiver<Bytes> downloads,
                                         StreamRegistry registry, rt::Sender<EngineCommand> events, uint32_t stream_id,
                                         rt::CancellationToken stream_token, StreamEndWatch end);

asio::awaitable<void> credit_send_task(Bytes payload, std::optional<rt::WatchReceiver<bool>> connect_queued, Muxer m,
                                       uint32_t stream_id);

// The flow is gone. An opened stream: its pending payloads go behind what the
// pump holds, the pump finishes, and only then the Close goes out, so the
// peer sees the flow's last bytes before its end. A stream still opening: the
// open is cancelled at once, what was never sent is dropped, and one Close
// follows the open's last frame. After a half-close (`half_closed` set once
// its Close is out): a second Close tells the peer to drop its side too.
// A half-closed flow whose CONNECT still waits (`half_open` pending): the open
// is cancelled at once and one Close follows, as for a stream still opening.
// `aborted` (an opened stream whose upload was never half-closed: the
// application's connection was reset): nothing more is uploaded, and a reset
// Close goes out at once, followed by a plain Close for peers that take the
// reset Close for a plain one.
asio::awaitable<void> close_stream_task(Muxer m, uint32_t stream_id, std::deque<Bytes> pending,
                                        std::optional<UploadHandle> upload,
                                        std::optional<rt::WatchReceiver<bool>> half_closed = std::nullopt,
                                        bool aborted = false,
                                        std::optional<rt::WatchReceiver<OpenState>> half_open = std::nullopt);

// The application finished sending: once the stream is open, its pending
// payloads and the pump's go first, then the Close; the stream stays
// registered for the download. `done` is set when that is over.
asio::awaitable<void> half_close_task(Muxer m, uint32_t stream_id, std::deque<Bytes> pending,
                                      std::optional<UploadHandle> upload, rt::WatchSender<bool> done);

}  // namespace qv::net
