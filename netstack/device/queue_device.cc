/*
 * Moves packets through growable rings and controls when the stack may take or queue one. Packets
 * and checksum marks sit in parallel arrays under the same index, so each step that moves a packet
 * must move its mark. Both receive calls and transmit first check for room in the transmit queue.
 */
#include "netstack/device/queue_device.h"

namespace vastrel {

// Zero becomes one slot, since doubling zero would make no room and the index arithmetic divides
// by the slot count.
PacketQueue::PacketQueue(size_t capacity)
    : slots_(capacity == 0 ? 1 : capacity), verified_(capacity == 0 ? 1 : capacity, 0) {}

void PacketQueue::grow() {
  std::vector<Packet> bigger(slots_.size() * 2);
  std::vector<uint8_t> marks(slots_.size() * 2, 0);
  // Unwraps the ring, oldest packet first: with 4 full slots and head 3, slots 3, 0, 1, 2 become 0
  // to 3, hence head 0 afterwards.
  for (size_t i = 0; i < count_; ++i) {
    const size_t from = (head_ + i) % slots_.size();
    bigger[i] = std::move(slots_[from]);
    marks[i] = verified_[from];
  }
  slots_ = std::move(bigger);
  verified_ = std::move(marks);
  head_ = 0;
}

void PacketQueue::push(Packet&& p, bool checksum_verified) {
  if (count_ == slots_.size()) grow();
  const size_t at = (head_ + count_) % slots_.size();
  slots_[at] = std::move(p);
  verified_[at] = checksum_verified;
  ++count_;
}

std::optional<RxPacket> PacketQueue::pop_marked() {
  if (count_ == 0) return std::nullopt;
  RxPacket r{std::move(slots_[head_]), verified_[head_] != 0};
  slots_[head_] = Packet();
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return r;
}

std::optional<Packet> PacketQueue::pop() {
  auto r = pop_marked();
  if (!r) return std::nullopt;
  return std::move(r->packet);
}

std::optional<Packet> QueueDevice::receive() {
  if (!has_tx_slot()) return std::nullopt;
  return rx_queue_.pop();
}

std::optional<RxPacket> QueueDevice::receive_marked() {
  if (!has_tx_slot()) return std::nullopt;
  return rx_queue_.pop_marked();
}

std::optional<TxToken> QueueDevice::transmit() {
  if (!has_tx_slot()) return std::nullopt;
  // The token reserves no slot and points into this device, which must outlive it.
  return TxToken(&tx_queue_);
}

void QueueDevice::recycle(Packet&& p) {
  if (p.capacity() < kSpareMinCapacity || spares_.size() >= kSpareLimit) {
    Packet dropped = std::move(p);  // freed here
    return;
  }
  spares_.push_back(std::move(p));
}

Packet QueueDevice::take_spare() {
  if (spares_.empty()) return {};
  Packet p = std::move(spares_.back());
  spares_.pop_back();
  return p;
}

bool push_packet_bounded(QueueDevice& device, Packet&& packet, bool checksum_verified) {
  if (device.rx_queue_.size() >= device.rx_limit_) {
    Packet dropped = std::move(packet);  // freed here
    return false;
  }
  device.rx_queue_.push(std::move(packet), checksum_verified);
  return true;
}

}  // namespace vastrel
