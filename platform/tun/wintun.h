#pragma once
// Our layer for the Wintun driver library: the fourteen functions the engine
// resolves from it, plus the Windows event calls around its read wait
// (CreateEventW, SetEvent, WaitForMultipleObjects, and a wait on the event
// that holds no thread), behind one interface.
//
//   auto api = tun::load_wintun("wintun.dll");        // Linux: /dev/net/tun
//   auto adapter = (*api)->create_adapter("quil0", "quil0", tun::new_guid());
//   auto session = (*api)->start_session(**adapter, tun::kMaxRingCapacity);
//   auto pkt = (*api)->receive_packet(**session);      // or kNoMoreItems
//   (*api)->release_receive_packet(**session, *pkt);
//
// Implementations: linux_wintun.cc (a layer-3 TUN device with segmentation
// offloads, see linux_tun.h; the read-wait event is the device's readability,
// events are eventfds) and
// fake_wintun.h (in memory, for unit tests). Handles are objects of the
// implementation that made them; dropping the last reference of a handle does
// what closing it does.

#include <array>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace asio {
class io_context;
}

namespace qv::platform::tun {

// A Windows error code with its text (on Linux an errno and strerror).
struct WinError {
  uint32_t code = 0;
  std::string message;
};

// Windows codes the engine tells apart.
inline constexpr uint32_t kErrorFileNotFound = 2;       // ERROR_FILE_NOT_FOUND
inline constexpr uint32_t kErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr uint32_t kErrorBufferOverflow = 111;   // ERROR_BUFFER_OVERFLOW (send ring full)
inline constexpr uint32_t kErrorHandleEof = 38;         // ERROR_HANDLE_EOF (session ending)
inline constexpr uint32_t kErrorNoMoreItems = 259;      // ERROR_NO_MORE_ITEMS (receive ring empty)

inline constexpr uint32_t kMinRingCapacity = 128 * 1024;
inline constexpr uint32_t kMaxRingCapacity = 64 * 1024 * 1024;
inline constexpr uint32_t kMaxIpPacketSize = 0xFFFF;

using Guid = std::array<uint8_t, 16>;
// A fresh random GUID (UuidCreate).
Guid new_guid();

enum class LoggerLevel : uint8_t { Info, Warn, Error };
using LoggerCallback = std::function<void(LoggerLevel, std::string_view message)>;

// Forces per-packet TUN I/O when off: QV_TUN_OFFLOAD=off (or 0) in the
// environment. On by default; only the Linux layer has offloads.
bool offload_setting();

// What an adapter is created with beyond Wintun's own arguments.
struct AdapterOptions {
  bool offload = offload_setting();
};

struct AdapterHandle {
  virtual ~AdapterHandle() = default;
};
struct SessionHandle {
  virtual ~SessionHandle() = default;
};
// An event that a wait can watch: the session's read-wait event or one made by
// create_event.
struct WaitEvent {
  virtual ~WaitEvent() = default;
  // SetEvent; a no-op on the read-wait event.
  virtual void set() = 0;
};

// A wait on events that parks no thread (async_wait.h).
class AsyncEventWait;

// A received packet: valid until released. A send packet: room in the send
// ring until sent.
struct ReceivedPacket {
  std::span<const uint8_t> bytes;
  uint64_t id = 0;
  // Its TCP or UDP checksum is known good (the layer computed it or the
  // kernel validated it); Wintun itself never says so.
  bool checksum_verified = false;
};
struct SendPacket {
  std::span<uint8_t> bytes;
  uint64_t id = 0;
};

class Wintun {
 public:
  virtual ~Wintun() = default;

  // --- the Wintun functions ---
  virtual std::expected<std::shared_ptr<AdapterHandle>, WinError> create_adapter(std::string_view name,
                                                                                  std::string_view tunnel_type,
                                                                                  const Guid& guid) = 0;
  // create_adapter with our own options; a layer without any ignores them.
  virtual std::expected<std::shared_ptr<AdapterHandle>, WinError> create_adapter_with(std::string_view name,
                                                                                       std::string_view tunnel_type,
                                                                                       const Guid& guid,
                                                                                       const AdapterOptions&) {
    return create_adapter(name, tunnel_type, guid);
  }
  // Releases the handle; an adapter this process created disappears with it.
  virtual void close_adapter(std::shared_ptr<AdapterHandle> adapter) = 0;
  // kErrorFileNotFound when no adapter has that name.
  virtual std::expected<std::shared_ptr<AdapterHandle>, WinError> open_adapter(std::string_view name) = 0;
  virtual uint64_t get_adapter_luid(const AdapterHandle& adapter) = 0;
  virtual std::expected<uint32_t, WinError> get_running_driver_version() = 0;
  virtual std::expected<void, WinError> delete_driver() = 0;
  virtual void set_logger(LoggerCallback logger) = 0;
  // The capacity must be a power of two from 128 KiB to 64 MiB.
  virtual std::expected<std::shared_ptr<SessionHandle>, WinError> start_session(AdapterHandle& adapter,
                                                                                 uint32_t capacity) = 0;
  virtual void end_session(std::shared_ptr<SessionHandle> session) = 0;
  virtual std::shared_ptr<WaitEvent> get_read_wait_event(SessionHandle& session) = 0;
  // kErrorNoMoreItems when the ring is empty; kErrorHandleEof once the session ended.
  virtual std::expected<ReceivedPacket, WinError> receive_packet(SessionHandle& session) = 0;
  virtual void release_receive_packet(SessionHandle& session, const ReceivedPacket& packet) = 0;
  // Where the layer holds a received packet in a buffer of its own, swaps
  // that buffer for `spare` before the release: `spare` then holds exactly
  // the packet, and the layer reads into the buffer it got. False where
  // packets live in a ring shared with the driver (Wintun's own).
  virtual bool swap_received(SessionHandle&, const ReceivedPacket&, std::vector<uint8_t>&) { return false; }
  // kErrorBufferOverflow when the send ring is full.
  virtual std::expected<SendPacket, WinError> allocate_send_packet(SessionHandle& session, uint32_t size) = 0;
  // Wintun's send cannot fail; a device write here can, so it reports.
  virtual std::expected<void, WinError> send_packet(SessionHandle& session, const SendPacket& packet) = 0;
  // One pass's packets at once, so that a layer with offloads can merge them;
  // the default allocates and sends each in turn, stopping at the first error.
  virtual std::expected<void, WinError> send_packets(SessionHandle& session,
                                                     std::span<const std::span<const uint8_t>> packets);

  // Whether sends complete TCP checksums themselves (the kernel's offload),
  // so that a sender may leave them out; Wintun itself never does.
  virtual bool completes_tcp_checksums(SessionHandle&) { return false; }

  // --- the adapter's IPv4 set-up (IP Helper on Windows) ---
  virtual std::expected<void, WinError> configure_ipv4(AdapterHandle& adapter, uint32_t address, uint32_t netmask,
                                                       uint32_t destination, uint16_t mtu) = 0;

  // --- events ---
  virtual std::shared_ptr<WaitEvent> create_event() = 0;
  // Blocks until one of the events is signalled; its index, or an error.
  virtual std::expected<size_t, WinError> wait_for_multiple_objects(std::span<WaitEvent* const> events) = 0;
  // The same wait without a thread of its own, on `ctx`'s loop; null when the
  // layer has none, and the caller waits with wait_for_multiple_objects on a
  // thread.
  virtual std::unique_ptr<AsyncEventWait> make_async_wait(asio::io_context& ctx,
                                                          std::vector<std::shared_ptr<WaitEvent>> events) = 0;
};

inline std::expected<void, WinError> Wintun::send_packets(SessionHandle& session,
                                                          std::span<const std::span<const uint8_t>> packets) {
  for (auto p : packets) {
    auto slot = allocate_send_packet(session, static_cast<uint32_t>(p.size()));
    if (!slot) return std::unexpected(slot.error());
    std::memcpy(slot->bytes.data(), p.data(), p.size());
    if (auto r = send_packet(session, *slot); !r) return r;
  }
  return {};
}

// Loads the library ("wintun", "wintun.dll") and resolves its functions. On
// Linux every name is served by the TUN driver; a machine without
// /dev/net/tun is a missing library.
std::expected<std::shared_ptr<Wintun>, std::string> load_wintun(std::string_view library);

}  // namespace qv::platform::tun
