/*
 * Opens a TUN interface and moves IP packets through its descriptor, with a virtio-net header in
 * front of each frame when the kernel supports it. The mode is settled once, at opening, and
 * decides whether reads and writes carry that header and whether packets are merged. Reads gather
 * header and packet separately, then hand the packet over whole or let the offload code split it.
 * Writes go out directly or as planned super-packets. The object owns the descriptor and closes it
 * on destruction.
 */
#include "platform/tun/linux_tun.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <linux/if_tun.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace qv::platform::tun {

namespace {

TunIoError io_error(std::string_view what, int err) {
  return TunIoError{err, fmt::format("{}: {}", what, std::strerror(err))};
}

// Stays under the kernel's UIO_MAXIOV with room for the header and head.
constexpr size_t kMaxIov = 1000;
constexpr size_t kPacketRoom = offload::kMaxReadPacket + 1;
// Whole super-packets from this size on are handed over in the read buffer.
constexpr size_t kHandOverMin = 4096;

}  // namespace

// Offloads are on by default: only these exact lower-case spellings turn them off, so "OFF" leaves
// them on.
bool offload_setting() {
  const char* v = std::getenv("QV_TUN_OFFLOAD");
  if (!v) return true;
  const std::string_view s(v);
  return !(s == "0" || s == "off" || s == "false" || s == "no");
}

const char* to_string(OffloadMode m) {
  switch (m) {
    case OffloadMode::Plain: return "plain";
    case OffloadMode::Header: return "header";
    case OffloadMode::Tso: return "tso";
  }
  return "?";
}

std::expected<LinuxTun, TunIoError> LinuxTun::open(std::string_view name, bool offload) {
  // The kernel's name field holds IFNAMSIZ bytes including the terminator: with 16, the longest
  // accepted name is 15 characters. The zeroed ifreq supplies the NUL after the memcpy.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::unexpected(TunIoError{EINVAL, "bad interface name"});
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error("/dev/net/tun", errno));
  bool vnet = false;
  if (offload) {
    unsigned int features = 0;
    // A failed query counts as no header support, so opening goes on in Plain mode instead of
    // failing.
    vnet = ::ioctl(fd, TUNGETFEATURES, &features) == 0 && (features & IFF_VNET_HDR);
  }
  ifreq ifr{};
  // IFF_NO_PI keeps the driver's packet-information prefix out, so a frame starts directly with
  // the IP packet or the vnet header.
  ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error("TUNSETIFF", err));
  }
  OffloadMode mode = OffloadMode::Plain;
  if (vnet) {
    // The kernel must use the same header length as the iovecs in read_frame and write_packets, or
    // packet bytes would be taken for header bytes.
    int len = int(offload::kVnetHdrLen);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &len) < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error("TUNSETVNETHDRSZ", err));
    }
    // Refused: the header stays, without offloads.
    mode = ::ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0 ? OffloadMode::Tso
                                                                                                  : OffloadMode::Header;
  }
  // TUNSETIFF writes the interface's actual name back into ifr, so that is the one kept.
  return LinuxTun(fd, ifr.ifr_name, mode);
}

// Leaving -1 behind keeps the moved-from object's destructor from closing the descriptor now owned
// here.
LinuxTun::LinuxTun(LinuxTun&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)), mode_(o.mode_) {}

LinuxTun& LinuxTun::operator=(LinuxTun&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
    mode_ = o.mode_;
  }
  return *this;
}

LinuxTun::~LinuxTun() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, TunIoError> LinuxTun::read_frame(std::vector<uint8_t>& buf,
                                                       std::vector<std::vector<uint8_t>>& out,
                                                       bool* checksum_verified, offload::TcpGso tcp) const {
  // Cleared up front, so every early return and Plain mode report unverified.
  if (checksum_verified) *checksum_verified = false;
  // One byte more than the largest packet, so that a read filling it shows truncation.
  if (buf.size() < kPacketRoom) buf.resize(kPacketRoom);
  const bool vnet = mode_ != OffloadMode::Plain;
  std::array<uint8_t, offload::kVnetHdrLen> hdr;
  iovec iov[2];
  int count = 0;
  if (vnet) iov[count++] = {hdr.data(), hdr.size()};
  iov[count++] = {buf.data(), buf.size()};
  // Computed from the buffer's real size, since a caller's buffer may be larger than kPacketRoom.
  const size_t room = (vnet ? hdr.size() : 0) + buf.size();
  ssize_t n;
  do {
    n = ::readv(fd_, iov, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(io_error("TUN read", errno));
  }
  if (size_t(n) >= room)
    return std::unexpected(TunIoError{EMSGSIZE, fmt::format("TUN read filled its {}-byte buffer", room)});
  if (n == 0) return 0;
  if (!vnet) {
    // Copied out, so the large buffer stays with the caller for the next read.
    out.emplace_back(buf.begin(), buf.begin() + n);
    return 1;
  }
  if (size_t(n) < hdr.size())
    return std::unexpected(TunIoError{EBADMSG, fmt::format("TUN frame dropped: frame of {} bytes", n)});
  const offload::VnetHdr h = offload::VnetHdr::decode(hdr);
  const size_t len = size_t(n) - hdr.size();
  // Smaller packets go through split_packet, so a short one does not take the whole read buffer
  // away.
  if (tcp != offload::TcpGso::Split && len >= kHandOverMin) {
    // A large super-packet leaves in `buf` itself: no copy.
    auto whole = offload::make_whole(h, std::span(buf.data(), len), tcp);
    if (!whole) return std::unexpected(TunIoError{EBADMSG, fmt::format("TUN frame dropped: {}", whole.error())});
    // False means the frame cannot leave whole: it falls through to the split below.
    if (*whole) {
      buf.resize(len);
      out.push_back(std::move(buf));
      // A moved-from vector has unspecified contents; clearing makes it empty for certain, and the
      // next call grows it again.
      buf.clear();
      if (checksum_verified) *checksum_verified = true;
      return 1;
    }
  }
  auto split = offload::split_packet(h, std::span<const uint8_t>(buf.data(), len), out, checksum_verified, tcp);
  if (!split) return std::unexpected(TunIoError{EBADMSG, fmt::format("TUN frame dropped: {}", split.error())});
  return *split;
}

std::expected<void, TunIoError> LinuxTun::write_packets(std::span<const std::span<const uint8_t>> packets, size_t mtu,
                                                        std::vector<offload::FrameWrite>& plan) const {
  std::expected<void, TunIoError> result;
  auto note = [&](int err) {
    // Only the first failure is kept; later packets are still tried.
    if (result) result = std::unexpected(io_error("TUN write", err));
  };
  auto put = [&](const iovec* iov, int count) {
    // Each writev hands the driver one complete frame, so header and packet must go in the same
    // call.
    while (::writev(fd_, iov, count) < 0) {
      if (errno == EINTR) continue;
      note(errno);
      return;
    }
  };
  // A zeroed vnet header asks for neither checksum completion nor segmentation, which suits
  // packets sent whole in Header mode.
  static constexpr std::array<uint8_t, offload::kVnetHdrLen> kZero{};
  if (mode_ != OffloadMode::Tso) {
    for (auto p : packets) {
      iovec iov[2];
      int n = 0;
      if (mode_ == OffloadMode::Header) iov[n++] = {const_cast<uint8_t*>(kZero.data()), kZero.size()};
      iov[n++] = {const_cast<uint8_t*>(p.data()), p.size()};
      put(iov, n);
    }
    return result;
  }
  offload::plan_writes(packets, mtu, plan, /*partial_tcp=*/true);
  std::vector<iovec> iov;
  for (const auto& w : plan) {
    iov.clear();
    iov.push_back({const_cast<uint8_t*>(w.vnet.data()), w.vnet.size()});
    if (w.head_len) iov.push_back({const_cast<uint8_t*>(w.head.data()), w.head_len});
    for (auto part : w.parts)
      if (!part.empty()) iov.push_back({const_cast<uint8_t*>(part.data()), part.size()});
    // writev refuses more than UIO_MAXIOV pieces. Header, head and 998 parts make 1000 and still
    // go out as they are; one more part makes 1001 and takes the copy.
    if (iov.size() > kMaxIov) {
      // Only a merge of tiny segments gets here: send it as one buffer.
      const std::vector<uint8_t> flat = w.flatten();
      const iovec one{const_cast<uint8_t*>(flat.data()), flat.size()};
      put(&one, 1);
      continue;
    }
    put(iov.data(), int(iov.size()));
  }
  return result;
}

}  // namespace qv::platform::tun
