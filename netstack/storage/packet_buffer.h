#pragma once
// Queue of whole datagrams: one metadata record per datagram in one ring, the
// payload bytes in another. A datagram never wraps inside the payload ring (a
// padding record covers the unusable tail instead), so each payload is handed
// out as one slice of the ring's own storage.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "netstack/socket/time.h"
#include "netstack/storage/ring_buffer.h"

namespace vastrel {

enum class PacketBufferError { Full };

template <class H>
struct PacketMetadata {
  std::size_t size = 0;                     // payload bytes this record covers
  std::optional<H> header;                  // absent: a padding record
  std::optional<Instant> received_at;  // set only when the enqueuer passes one

  bool is_padding() const { return !header.has_value(); }
};

template <class H>
struct Datagram {
  H header;
  std::optional<Instant> received_at;
  // Valid until the next enqueue.
  std::span<const std::uint8_t> payload;
};

template <class H>
class PacketBuffer {
 public:
  PacketBuffer(std::size_t packet_capacity, std::size_t payload_capacity)
      : metadata_ring_(packet_capacity), payload_ring_(payload_capacity) {}

  bool is_empty() const { return metadata_ring_.is_empty(); }
  // No further datagram record fits.
  bool is_full() const { return metadata_ring_.is_full(); }
  std::size_t packet_capacity() const { return metadata_ring_.capacity(); }
  std::size_t payload_capacity() const { return payload_ring_.capacity(); }
  std::size_t payload_len() const { return payload_ring_.len(); }

  void clear() {
    metadata_ring_.clear();
    payload_ring_.clear();
  }

  // Reserves room for an n-byte datagram and returns it for the caller to fill;
  // Full (nothing changed) when it cannot be placed in one piece. A receive
  // time is recorded only when the caller passes one.
  friend std::expected<std::span<std::uint8_t>, PacketBufferError> packet_buffer_enqueue(
      PacketBuffer& buffer, std::size_t n, H header, std::optional<Instant> received_at = std::nullopt) {
    auto& meta = buffer.metadata_ring_;
    auto& payload = buffer.payload_ring_;
    const auto full = std::unexpected(PacketBufferError::Full);
    if (n > payload.capacity() || meta.is_full()) return full;
    if (payload.is_empty()) payload.clear();
    if (n > payload.window()) return full;

    if (n > payload.contiguous_window()) {
      const std::size_t tail = payload.contiguous_window();
      if (payload.window() - tail < n) return full;
      // The padding record and the datagram's record both need a slot; checking
      // only one would leave a lone padding record behind on failure.
      if (meta.window() < 2) return full;
      *meta.enqueue_one() = PacketMetadata<H>{tail, std::nullopt, std::nullopt};
      payload.enqueue_many(tail);
    }

    *meta.enqueue_one() = PacketMetadata<H>{n, std::move(header), received_at};
    return payload.enqueue_many(n);
  }

  // Oldest datagram, or nothing when empty.
  std::optional<Datagram<H>> dequeue() {
    skip_padding();
    PacketMetadata<H>* record = metadata_ring_.dequeue_one();
    if (record == nullptr) return std::nullopt;
    std::span<const std::uint8_t> bytes = payload_ring_.dequeue_contiguous(record->size);
    return Datagram<H>{*record->header, record->received_at, bytes};
  }

  // Oldest datagram without removing it.
  std::optional<Datagram<H>> peek() {
    skip_padding();
    if (metadata_ring_.is_empty()) return std::nullopt;
    const PacketMetadata<H>& record = *metadata_ring_.read_allocated(0, 1).data();
    return Datagram<H>{*record.header, record.received_at,
                     payload_ring_.read_allocated(0, record.size)};
  }

 private:
  void skip_padding() {
    if (metadata_ring_.is_empty()) return;
    const PacketMetadata<H>& front = *metadata_ring_.read_allocated(0, 1).data();
    if (!front.is_padding()) return;
    payload_ring_.dequeue_allocated(front.size);
    metadata_ring_.dequeue_one();
  }

  RingBuffer<PacketMetadata<H>> metadata_ring_;
  RingBuffer<std::uint8_t> payload_ring_;
};

}  // namespace vastrel
