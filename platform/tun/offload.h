#pragma once
// Segmentation offloads at the TUN boundary, as pure functions.
//
// A TUN device opened with IFF_VNET_HDR puts a 10-byte virtio-net header in
// front of every packet. With TSO on, one read may carry a TCP super-packet
// of up to 64 KiB (split_frame cuts it into wire-sized packets), and packets
// may come with a partial checksum to complete. The other way, plan_writes
// merges a pass's contiguous TCP segments into super-packets the kernel takes
// in one write.
//
//   std::vector<std::vector<uint8_t>> pkts;
//   auto n = offload::split_frame(frame, pkts);           // frame = header + packet
//   std::vector<offload::FrameWrite> writes;
//   offload::plan_writes(packet_spans, mtu, writes);       // then writev each

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qv::platform::tun::offload {

inline constexpr size_t kVnetHdrLen = 10;
// Header flags.
inline constexpr uint8_t kNeedsCsum = 1;
inline constexpr uint8_t kDataValid = 2;
// GSO types.
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoUdp = 3;
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoEcn = 0x80;
// The largest packet a merge makes; the largest the kernel may hand over (an
// IPv6 payload of 65535); a read buffer one byte larger than the largest
// frame, so that a read filling it shows truncation.
inline constexpr size_t kMaxPacket = 65535;
inline constexpr size_t kMaxReadPacket = 65535 + 40;
inline constexpr size_t kReadBufferSize = kVnetHdrLen + kMaxReadPacket + 1;

// The header in host byte order (the kernel's legacy header is native-endian).
struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VnetHdr decode(std::span<const uint8_t, kVnetHdrLen> b);
  void encode(std::span<uint8_t, kVnetHdrLen> b) const;
  bool operator==(const VnetHdr&) const = default;
};

// Splits one frame read from the device into IP packets appended to `out`
// (reusing the vectors already there past `out_used` is the caller's choice:
// the count appended is returned). A plain packet passes whole, with its
// partial checksum completed when it has one; a TCP super-packet becomes
// gso_size-payload segments with their own IP lengths, ids, header checksums,
// sequence numbers, flags and full TCP checksums. Header lengths come from
// the packet itself, never from hdr_len. Errors describe a malformed frame;
// nothing is appended then. `checksum_verified`, when given, says whether the
// packets' TCP or UDP checksums are known good: computed or completed here,
// or validated by the kernel (DATA_VALID); a frame with flags 0 is not.
//
// With TcpGso::Whole a TCP super-packet stays one IP packet of up to 64 KiB
// (its lengths and checksums made whole, its flags as they came), for a
// receiver that takes segments larger than the MTU, like our own stack: one
// segment to process and one copy instead of dozens. WholeWithin64K keeps
// every packet within 65,535 bytes, as the Wintun interface hands packets
// out: an IPv6 super-packet whose header takes it past that is split.
enum class TcpGso : uint8_t { Split, Whole, WholeWithin64K };
std::expected<size_t, std::string> split_frame(std::span<const uint8_t> frame, std::vector<std::vector<uint8_t>>& out,
                                               bool* checksum_verified = nullptr, TcpGso tcp = TcpGso::Split);
// The same for a packet read apart from its header.
std::expected<size_t, std::string> split_packet(const VnetHdr& h, std::span<const uint8_t> pkt,
                                                std::vector<std::vector<uint8_t>>& out,
                                                bool* checksum_verified = nullptr, TcpGso tcp = TcpGso::Split);
// TcpGso::Whole where the packet lies, without a copy: true when `pkt` was a
// TCP super-packet and is now one whole packet (its TCP checksum computed);
// false when `h` says it is none, or it is an IPv4 one longer than its length
// field can say (split it then); an error for a malformed one.
std::expected<bool, std::string> make_whole(const VnetHdr& h, std::span<uint8_t> pkt, TcpGso tcp = TcpGso::Whole);

// One device write: the virtio-net header, then `head` (the merged packet's
// rewritten IP and TCP headers; empty for a packet sent alone), then `parts`
// (the segments' payloads, or the lone packet whole). The parts point into
// the caller's packets.
struct FrameWrite {
  std::array<uint8_t, kVnetHdrLen> vnet{};
  std::array<uint8_t, 120> head{};
  size_t head_len = 0;
  std::vector<std::span<const uint8_t>> parts;
  size_t segments = 1;

  size_t size() const;
  // The frame as one buffer (tests, and writers without writev).
  std::vector<uint8_t> flatten() const;
};

// Plans the device writes for one pass's packets: packets are grouped by flow
// (order between flows is free, order within a flow kept) and contiguous TCP
// segments with identical headers are merged into super-packets of up to
// 64 KiB with a NEEDS_CSUM header; everything else goes alone with a zeroed
// header. `mtu` bounds a merge's segment size (0: unbounded). `out` is
// cleared first; its writes refer into `packets`. With `partial_tcp`, a TCP
// packet sent alone also goes with a NEEDS_CSUM header and its checksum field
// set to the pseudo-header sum, so whatever the field held (a sender may
// leave it 0) the kernel completes it, or skips it for local delivery.
void plan_writes(std::span<const std::span<const uint8_t>> packets, size_t mtu, std::vector<FrameWrite>& out,
                 bool partial_tcp = false);

}  // namespace qv::platform::tun::offload
