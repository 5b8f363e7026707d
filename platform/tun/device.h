#pragma once
// The asynchronous TUN device over a Wintun layer: creates the adapter, sets
// its IPv4 address, netmask and MTU, starts a session, and offers packet read
// and write on two halves that can live in different tasks.
//
//   auto dev = tun::TunDevice::create(api, settings);    // shared
//   auto halves = (*dev)->split();                       // once
//   size_t n = co_await halves->first.read(buf);         // 0: device closing
//   halves->second.write(packet);                        // one packet, whole
//
// Releasing the device itself ends its session and sets its shutdown event,
// so a read parked on an empty ring returns 0 at once and the halves let go;
// the adapter closes when the last of the device and its halves is released.
// A read that finds the ring empty waits for the read-wait event or the
// shutdown event on its worker's own loop where the layer can watch them there
// (Linux), else on a thread of the device's own, so nothing else on the
// runtime can hold up reading.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/tun/async_wait.h"
#include "platform/tun/wintun.h"

namespace qv::platform::tun {

struct DeviceSettings {
  std::string name;
  std::string tunnel_type;
  uint32_t address = 0;  // host order
  uint32_t netmask = 0;
  uint32_t destination = 0;
  uint16_t mtu = 1500;
  bool up = true;
  uint32_t ring_capacity = kMaxRingCapacity;
  std::optional<Guid> guid;  // a fresh random one when absent
  // Segmentation offloads where the platform has them; off forces per-packet I/O.
  bool offload = offload_setting();
};

namespace detail {
struct DeviceCore;
}

class TunReadHalf {
 public:
  explicit TunReadHalf(std::shared_ptr<detail::DeviceCore> core) : core_(std::move(core)) {}
  // One packet into `buf`: its length, 0 when the device is closing, or the
  // error text (a packet larger than `buf` is an error). `checksum_verified`,
  // when given, gets the packet's mark (see ReceivedPacket).
  asio::awaitable<std::expected<size_t, std::string>> read(std::span<uint8_t> buf,
                                                           bool* checksum_verified = nullptr);
  // The same into `buf`'s first bytes; a packet of at least `hand_over_min`
  // bytes may instead come in a buffer of the layer's own, swapped for `buf`
  // with no copy (`buf` then holds exactly the packet, and the layer reads
  // into the old one).
  asio::awaitable<std::expected<size_t, std::string>> read(std::vector<uint8_t>& buf, size_t hand_over_min,
                                                           bool* checksum_verified = nullptr);

 private:
  asio::awaitable<std::expected<size_t, std::string>> read_packet(std::span<uint8_t> buf,
                                                                  std::vector<uint8_t>* own, size_t hand_over_min,
                                                                  bool* checksum_verified);
  std::shared_ptr<detail::DeviceCore> core_;
  // Made by the first read that waits, on that read's worker.
  std::unique_ptr<AsyncEventWait> wait_;
  bool thread_wait_ = false;  // the layer has no such wait
};

class TunWriteHalf {
 public:
  explicit TunWriteHalf(std::shared_ptr<detail::DeviceCore> core) : core_(std::move(core)) {}
  // The whole packet in one step, or the error text (a full send ring included).
  std::expected<void, std::string> write(std::span<const uint8_t> packet);
  // Several packets (one pass's output) in one step, merged where the platform
  // can; the first error text.
  std::expected<void, std::string> write_batch(std::span<const std::span<const uint8_t>> packets);

 private:
  std::shared_ptr<detail::DeviceCore> core_;
};

class TunDevice {
 public:
  static std::expected<std::shared_ptr<TunDevice>, std::string> create(std::shared_ptr<Wintun> api,
                                                                       const DeviceSettings& settings);
  // Fails when already split.
  std::expected<std::pair<TunReadHalf, TunWriteHalf>, std::string> split();
  const std::string& name() const;
  // Writes complete TCP checksums themselves: the stack may leave them out.
  bool completes_tcp_checksums() const;

  explicit TunDevice(std::shared_ptr<detail::DeviceCore> core) : core_(std::move(core)) {}
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

 private:
  std::shared_ptr<detail::DeviceCore> core_;
  bool split_ = false;
};

}  // namespace qv::platform::tun
