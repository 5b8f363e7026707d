#include "netstack/device/queue_device.h"

namespace vastrel {

PacketQueue::PacketQueue(size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

void PacketQueue::grow() {
  std::vector<Packet> bigger(slots_.size() * 2);
  for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
  slots_ = std::move(bigger);
  head_ = 0;
}

void PacketQueue::push(Packet&& p) {
  if (count_ == slots_.size()) grow();
  slots_[(head_ + count_) % slots_.size()] = std::move(p);
  ++count_;
}

std::optional<Packet> PacketQueue::pop() {
  if (count_ == 0) return std::nullopt;
  Packet p = std::move(slots_[head_]);
  slots_[head_] = Packet();
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return p;
}

std::optional<Packet> QueueDevice::receive() {
  if (!has_tx_slot()) return std::nullopt;
  return rx_queue_.pop();
}

std::optional<TxToken> QueueDevice::transmit() {
  if (!has_tx_slot()) return std::nullopt;
  return TxToken(&tx_queue_);
}

bool push_packet_bounded(QueueDevice& device, Packet&& packet) {
  if (device.rx_queue_.size() >= device.rx_limit_) {
    Packet dropped = std::move(packet);  // freed here
    return false;
  }
  device.rx_queue_.push(std::move(packet));
  return true;
}

}  // namespace vastrel
