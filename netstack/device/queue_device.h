#pragma once
// QueueDevice: the packet device under the stack's interface. Two in-memory
// FIFO queues of whole IP packets (no link layer): the receive queue, filled by
// the owner with packets from the TUN adapter, and the transmit queue, filled
// by the stack with packets for the adapter. Packets move by ownership; the
// queues never copy packet bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "netstack/wire/ip.h"

namespace vastrel {

// One complete IPv4 or IPv6 packet, exactly sized.
using Packet = std::vector<uint8_t>;

// A received packet with what the device knows of it: `checksum_verified`
// says its TCP or UDP checksum is known good (the device computed it, or the
// kernel validated it), so the stack need not sum the packet again.
struct RxPacket {
  Packet packet;
  bool checksum_verified = false;
};

inline constexpr size_t kPacketQueueInitialCapacity = 128;
inline constexpr size_t kQueueDeviceRxLimit = 128;
inline constexpr size_t kQueueDeviceTxLimit = 128;
// Received buffers kept for reuse: only large ones (whole TCP super-packets),
// which cost a fresh allocation and its page faults each time otherwise.
inline constexpr size_t kSpareMinCapacity = 16 * 1024;
inline constexpr size_t kSpareLimit = 128;

// A first-in first-out ring of packets that grows (doubling) when full.
class PacketQueue {
 public:
  explicit PacketQueue(size_t capacity = kPacketQueueInitialCapacity);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  size_t capacity() const { return slots_.size(); }
  void push(Packet&& p, bool checksum_verified = false);
  std::optional<Packet> pop();
  // pop with the packet's mark.
  std::optional<RxPacket> pop_marked();
  // The oldest packet, not removed.
  const Packet* front() const { return count_ ? &slots_[head_] : nullptr; }

 private:
  void grow();

  std::vector<Packet> slots_;
  std::vector<uint8_t> verified_;  // beside slots_
  size_t head_ = 0;
  size_t count_ = 0;
};

struct DeviceCapabilities {
  // Bytes of a whole IP packet.
  size_t mtu = 1500;
  std::optional<size_t> max_burst_size;
  ChecksumCapabilities checksum;
};

class QueueDevice;

// Permission to queue one outgoing packet; only handed out while the transmit
// queue is below its limit.
class TxToken {
 public:
  // Builds a zero-filled packet of exactly `len` bytes with `fill` and queues it.
  template <class F>
  void consume(size_t len, F&& fill) &&;

 private:
  friend class QueueDevice;
  explicit TxToken(PacketQueue* q) : queue_(q) {}
  PacketQueue* queue_;
};

class QueueDevice {
 public:
  explicit QueueDevice(DeviceCapabilities caps) : capabilities_(caps) {}

  const DeviceCapabilities& capabilities() const { return capabilities_; }
  PacketQueue& rx_queue() { return rx_queue_; }
  PacketQueue& tx_queue() { return tx_queue_; }
  const PacketQueue& rx_queue() const { return rx_queue_; }
  const PacketQueue& tx_queue() const { return tx_queue_; }
  size_t rx_limit() const { return rx_limit_; }
  size_t tx_limit() const { return tx_limit_; }

  // Stack side. A received packet is handed out only while the transmit queue
  // has a free slot, so that any reply to it can be queued.
  bool has_tx_slot() const { return tx_queue_.size() < tx_limit_; }
  std::optional<Packet> receive();
  std::optional<RxPacket> receive_marked();
  std::optional<TxToken> transmit();

  // The stack hands back a received packet it is done with; a large buffer is
  // kept (up to kSpareLimit) for the owner to receive into again.
  void recycle(Packet&& p);
  // A kept buffer (its old bytes still in it), or an empty one.
  Packet take_spare();
  size_t spare_count() const { return spares_.size(); }

 private:
  friend bool push_packet_bounded(QueueDevice& device, Packet&& packet, bool checksum_verified);

  DeviceCapabilities capabilities_;
  PacketQueue rx_queue_;
  PacketQueue tx_queue_;
  size_t rx_limit_ = kQueueDeviceRxLimit;
  size_t tx_limit_ = kQueueDeviceTxLimit;
  std::vector<Packet> spares_;
};

// An empty ring with room for 128 packets.
inline PacketQueue new_packet_queue() { return PacketQueue(kPacketQueueInitialCapacity); }
// Appends to the receive queue unless it already holds its limit; a refused
// packet is freed at once and false returned. Mark a packet verified only when
// its transport checksum is known good.
bool push_packet_bounded(QueueDevice& device, Packet&& packet, bool checksum_verified = false);
// Appends without any limit.
inline void push_packet(PacketQueue& queue, Packet&& packet) { queue.push(std::move(packet)); }
inline std::optional<Packet> pop_packet(PacketQueue& queue) { return queue.pop(); }

template <class F>
void TxToken::consume(size_t len, F&& fill) && {
  Packet p(len, 0);
  fill(std::span<uint8_t>(p));
  queue_->push(std::move(p));
}

}  // namespace vastrel
