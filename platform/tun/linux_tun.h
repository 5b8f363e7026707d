#pragma once
// A layer-3 Linux TUN descriptor, opened with segmentation offloads when the
// kernel offers them: the one place that talks to the TUN driver, shared by
// the Wintun layer (linux_wintun.cc) and the stack lab.
//
//   auto tun = LinuxTun::open("qv0", offload_setting());
//   tun->read_frame(buf, packets);          // appends 1..n IP packets
//   tun->write_packets(spans, mtu, plan);   // merged into super-packets
//
// Modes: Tso (IFF_VNET_HDR, TUN_F_CSUM|TSO4|TSO6), Header (the kernel refused
// the offloads: the header stays, every packet is whole), Plain (no header:
// the kernel lacks IFF_VNET_HDR, or offloads are forced off). Offloads are
// never set without the header: the kernel would then hand over 64 KiB
// packets with nothing to say so.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tun/offload.h"
#include "platform/tun/wintun.h"

namespace qv::platform::tun {

enum class OffloadMode : uint8_t { Plain, Header, Tso };
const char* to_string(OffloadMode m);

struct TunIoError {
  int err = 0;  // errno
  std::string message;
};

class LinuxTun {
 public:
  // Attaches to (or creates) the interface `name`, without blocking I/O.
  static std::expected<LinuxTun, TunIoError> open(std::string_view name, bool offload);
  LinuxTun(LinuxTun&& o) noexcept;
  LinuxTun& operator=(LinuxTun&& o) noexcept;
  LinuxTun(const LinuxTun&) = delete;
  LinuxTun& operator=(const LinuxTun&) = delete;
  ~LinuxTun();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  OffloadMode mode() const { return mode_; }

  // Reads one frame and appends the IP packets it carries to `out`: their
  // count, 0 when nothing is queued. `buf` is scratch space for the packet
  // (grown to offload::kMaxReadPacket + 1); with TcpGso::Whole a large
  // super-packet is handed on in `buf` itself, which is left empty: give it
  // a spare buffer (QueueDevice::take_spare) to spare an allocation.
  // EMSGSIZE: the read filled the buffer (the
  // kernel truncates silently); EBADMSG: a frame the splitter refused
  // (dropped, the next read goes on). `checksum_verified`, when given, says
  // the packets' TCP or UDP checksums are known good (see
  // offload::split_frame); never in Plain mode. `tcp` says whether TCP
  // super-packets are split or handed on whole.
  std::expected<size_t, TunIoError> read_frame(std::vector<uint8_t>& buf, std::vector<std::vector<uint8_t>>& out,
                                               bool* checksum_verified = nullptr,
                                               offload::TcpGso tcp = offload::TcpGso::Split) const;

  // Writes one pass's packets: in Tso mode merged per flow (offload::plan_writes,
  // `mtu` bounding a merge's segments, 0 for none), else one write each.
  // `plan` is scratch space. Every write is tried; the first error is returned
  // (EAGAIN/ENOBUFS: the device's queue is full, those packets are lost).
  std::expected<void, TunIoError> write_packets(std::span<const std::span<const uint8_t>> packets, size_t mtu,
                                                std::vector<offload::FrameWrite>& plan) const;

 private:
  LinuxTun(int fd, std::string name, OffloadMode mode) : fd_(fd), name_(std::move(name)), mode_(mode) {}
  int fd_ = -1;
  std::string name_;
  OffloadMode mode_ = OffloadMode::Plain;
};

}  // namespace qv::platform::tun
