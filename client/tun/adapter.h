#pragma once
// The engine's adapter "quil0": the stale-adapter removal before a session's
// first attempt, the device creation of every attempt, and the two tasks that
// move packets between the device and the engine loop.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/rt/channel.h"
#include "base/rt/oneshot.h"
#include "client/net/engine_config.h"
#include "platform/tun/device.h"
#include "platform/tun/offload.h"

namespace qv::client::tun {

inline constexpr std::string_view kAdapterName = "quil0";
inline constexpr std::string_view kTunTarget = "quillvane_client::tun::tun";
inline constexpr std::string_view kTunIoTarget = "quillvane_client::net::engine::tun_io";
inline constexpr uint32_t kAdapterAddress = 0x0A000001;  // 10.0.0.1
inline constexpr uint32_t kAdapterNetmask = 0xFFFFFF00;  // 255.255.255.0
inline constexpr uint32_t kAdapterGateway = 0x0A000002;  // 10.0.0.2
// Between the reader and the engine loop, and the loop and the writer.
inline constexpr size_t kTunInCapacity = 128;
inline constexpr size_t kTunOutCapacity = 256;
inline constexpr size_t kReaderBufferSize = 65536;
// A read buffer's capacity: room for any packet the device's layer reads (and
// a byte to show truncation), so one the layer swaps for a packet it hands
// over is read into without growing.
inline constexpr size_t kReaderBufferRoom = platform::tun::offload::kMaxReadPacket + 1;
// Packets the writer hands the device at once (merged there per flow).
inline constexpr size_t kWriterBatch = kTunOutCapacity;

using TunPacket = std::vector<uint8_t>;
// A packet from the device with its mark: `checksum_verified` says its TCP or
// UDP checksum is known good, so the stack need not sum it again. A plain
// packet converts unmarked.
struct TunInPacket {
  TunPacket bytes;
  bool checksum_verified = false;
  TunInPacket() = default;
  TunInPacket(TunPacket b, bool verified = false) : bytes(std::move(b)), checksum_verified(verified) {}
};
using TunDevicePtr = std::shared_ptr<platform::tun::TunDevice>;

// A read at least this large leaves in the buffer it was read into, which
// becomes the stack's packet; a smaller one is copied out (a small copy
// costs less than clearing a large buffer for the next read).
inline constexpr size_t kHandOverMin = kReaderBufferSize / 2;
// Large buffers the stack is done with, handed from the engine loop back to
// the reader to read into again (no fresh allocation and page faults per
// packet). Shared by the two tasks, so under a lock.
class BufferPool {
 public:
  explicit BufferPool(size_t limit = kTunInCapacity) : limit_(limit) {}
  // Kept while the pool has room and the buffer is large enough to read into.
  void put(TunPacket&& b) {
    if (b.capacity() < kReaderBufferRoom) return;
    std::lock_guard lk(mu_);
    if (free_.size() < limit_) free_.push_back(std::move(b));
  }
  // A kept buffer (its old bytes still in it), or an empty one.
  TunPacket take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return {};
    TunPacket b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return free_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<TunPacket> free_;
  size_t limit_;
};
using BufferPoolPtr = std::shared_ptr<BufferPool>;

// Loads the Wintun layer by library name; the default is the platform's own.
using WintunLoader =
    std::function<std::expected<std::shared_ptr<platform::tun::Wintun>, std::string>(std::string_view library)>;
void set_wintun_loader(WintunLoader loader);

// Never fails towards its caller: problems are logged and ignored.
void remove_stale_adapter();
// Only `mtu` is read. The error text is logged here and is the restart reason.
std::expected<TunDevicePtr, std::string> create_tun_device(const EngineConfig& config);

// Runs until the device closes, a read fails or the engine loop is gone. A
// packet of kHandOverMin bytes or more is sent in the buffer it was read
// into; the next read takes a buffer from `pool` (a fresh one when empty).
asio::awaitable<void> tun_reader_task(platform::tun::TunReadHalf reader, rt::Sender<TunInPacket> to_engine,
                                      BufferPoolPtr pool = nullptr);
// Runs until its channel closes or a write fails; a failure is reported once
// on `failure` (dropped unsent otherwise).
asio::awaitable<void> tun_writer_task(platform::tun::TunWriteHalf writer, rt::Receiver<TunPacket> from_engine,
                                      rt::OneshotSender<std::string> failure);

}  // namespace qv::client::tun
