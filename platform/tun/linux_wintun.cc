// The Wintun layer over the Linux TUN driver.
//
// An adapter is a /dev/net/tun descriptor attached to a layer-3 interface,
// with segmentation offloads unless forced off (LinuxTun); a created
// interface is not persistent, so it goes away when its last descriptor
// closes, and closing an adapter also clears the persist flag of a leftover
// it opened. A session reads frames from that descriptor without blocking
// and hands out the IP packets they carry one by one: a TCP super-packet
// whole (made a valid packet of up to 65,535 bytes; our stack takes segments
// beyond the MTU), anything else split first; a batch of sends is merged per
// flow. Its read-wait event is the
// descriptor's readability or the session's end, and other events are
// eventfds (manual reset: once set they stay signalled).

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/if_tun.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "base/random.h"
#include "base/rt/wait.h"
#include "platform/tun/async_wait.h"
#include "platform/tun/linux_tun.h"
#include "platform/tun/wintun.h"

namespace qv::platform::tun {

Guid new_guid() {
  Guid g{};
  fill_random(g);
  g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);  // version 4
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

namespace {

constexpr const char* kTunPath = "/dev/net/tun";

WinError errno_error(std::string_view what, int err) {
  return WinError{static_cast<uint32_t>(err), fmt::format("{}: {}", what, std::strerror(err))};
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct LinuxEvent : WaitEvent {
  // The descriptors whose readability signals the event (-1: unused).
  virtual std::array<int, 2> fds() const = 0;
};

struct EventFd final : LinuxEvent {
  Fd efd;
  explicit EventFd(int f) : efd(f) {}
  void set() override {
    const uint64_t one = 1;
    (void)!::write(efd.fd, &one, sizeof one);
  }
  std::array<int, 2> fds() const override { return {efd.fd, -1}; }
};

// The events' wait on the loop of one io_context: a parked reader holds no
// thread, and a packet wakes no other. The loop's epoll is edge-triggered, so
// what was ready before the watches were queued is found by a poll made after.
class ReactorWait final : public AsyncEventWait {
 public:
  ReactorWait(asio::io_context& ctx, std::vector<std::shared_ptr<WaitEvent>> events) : events_(std::move(events)) {
    for (size_t i = 0; i < events_.size(); ++i) {
      for (int fd : static_cast<const LinuxEvent&>(*events_[i]).fds()) {
        if (fd < 0) continue;
        watches_.push_back(Watch{i, asio::posix::stream_descriptor(ctx, fd)});
        polls_.push_back(pollfd{fd, POLLIN, 0});
      }
    }
  }
  ReactorWait(const ReactorWait&) = delete;
  ReactorWait& operator=(const ReactorWait&) = delete;
  // The descriptors are the events': they go back open.
  ~ReactorWait() override {
    for (auto& w : watches_) (void)w.descriptor.release();
  }

  asio::awaitable<std::expected<size_t, WinError>> wait() override {
    auto fired = std::make_shared<Fired>();
    for (auto& w : watches_) {
      w.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                              [fired, event = w.event](const std::error_code& ec) {
                                if (ec == asio::error::operation_aborted) return;
                                {
                                  std::lock_guard lk(fired->mu);
                                  if (!fired->event) {
                                    fired->event = event;
                                    fired->error = ec;
                                  }
                                }
                                fired->waiter->wake();
                              });
    }
    // Every way out, a cancelled caller's included, leaves no watch queued.
    struct Unwatch {
      std::vector<Watch>& watches;
      ~Unwatch() {
        for (auto& w : watches) {
          std::error_code ignored;
          w.descriptor.cancel(ignored);
        }
      }
    } unwatch{watches_};
    if (auto ready = poll_now()) co_return *ready;
    co_await fired->waiter->wait();
    std::lock_guard lk(fired->mu);
    if (fired->error) co_return std::unexpected(errno_error("WaitForMultipleObjects failed", fired->error.value()));
    co_return *fired->event;
  }

 private:
  struct Watch {
    size_t event;
    asio::posix::stream_descriptor descriptor;
  };
  struct Fired {
    std::mutex mu;
    std::optional<size_t> event;
    std::error_code error;
    std::shared_ptr<rt::detail::Waiter> waiter = std::make_shared<rt::detail::Waiter>();
  };

  // The first ready event now, without waiting.
  std::optional<std::expected<size_t, WinError>> poll_now() {
    for (;;) {
      const int n = ::poll(polls_.data(), polls_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_error("WaitForMultipleObjects failed", errno));
      for (size_t i = 0; n > 0 && i < polls_.size(); ++i)
        if (polls_[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) return watches_[i].event;
      return std::nullopt;
    }
  }

  std::vector<std::shared_ptr<WaitEvent>> events_;  // first: outlives the watches
  std::vector<Watch> watches_;
  std::vector<pollfd> polls_;
};

struct LinuxAdapter final : AdapterHandle, std::enable_shared_from_this<LinuxAdapter> {
  LinuxTun dev;
  std::string name;
  std::atomic<bool> has_session{false};
  std::atomic<uint16_t> mtu{0};  // bounds merged segments once configured
  LinuxAdapter(LinuxTun d, std::string n) : dev(std::move(d)), name(std::move(n)) {}
  // A leftover made persistent by an earlier run goes with this last
  // descriptor too; for an adapter this process created the flag is clear already.
  ~LinuxAdapter() override {
    if (dev.fd() >= 0) (void)::ioctl(dev.fd(), TUNSETPERSIST, 0);
  }
};

struct LinuxSession final : SessionHandle, std::enable_shared_from_this<LinuxSession> {
  std::shared_ptr<LinuxAdapter> adapter;
  uint32_t capacity;
  std::atomic<bool> ended{false};
  Fd ended_fd;  // signalled by end_session, so that a parked read wait ends

  std::mutex rx_mu;
  uint64_t next_rx = 1;
  std::vector<uint8_t> rx_buf;                    // one frame as read
  std::vector<std::vector<uint8_t>> rx_ready;     // its packets, handed out from rx_head
  size_t rx_head = 0;
  bool rx_verified = false;                       // the frame's checksums are known good
  std::unordered_map<uint64_t, std::vector<uint8_t>> rx_out;

  std::mutex tx_mu;  // also held across device writes: the plan is scratch
  uint64_t next_tx = 1;
  size_t tx_pending_bytes = 0;
  std::unordered_map<uint64_t, std::vector<uint8_t>> tx_out;
  std::vector<offload::FrameWrite> tx_plan;

  LinuxSession(std::shared_ptr<LinuxAdapter> a, uint32_t cap, int efd)
      : adapter(std::move(a)), capacity(cap), ended_fd(efd) {}
  ~LinuxSession() override { adapter->has_session.store(false); }
};

struct ReadReady final : LinuxEvent {
  std::shared_ptr<LinuxSession> session;  // keeps the descriptors open while waited on
  explicit ReadReady(std::shared_ptr<LinuxSession> s) : session(std::move(s)) {}
  void set() override {}
  std::array<int, 2> fds() const override { return {session->adapter->dev.fd(), session->ended_fd.fd}; }
};

std::expected<std::shared_ptr<LinuxAdapter>, WinError> attach(std::string_view name, std::string_view what,
                                                             bool offload) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::unexpected(WinError{kErrorInvalidParameter, fmt::format("{}: bad adapter name", what)});
  auto tun = LinuxTun::open(name, offload);
  if (!tun) return std::unexpected(WinError{uint32_t(tun.error().err), fmt::format("{}: {}", what, tun.error().message)});
  return std::make_shared<LinuxAdapter>(std::move(*tun), std::string(name));
}

WinError write_error(const TunIoError& e) {
  if (e.err == EAGAIN || e.err == ENOBUFS)
    return WinError{kErrorBufferOverflow, "WintunSendPacket failed: send ring full"};
  return WinError{uint32_t(e.err), e.message};
}

class LinuxWintun final : public Wintun {
 public:
  std::expected<std::shared_ptr<AdapterHandle>, WinError> create_adapter(std::string_view name,
                                                                          std::string_view tunnel_type,
                                                                          const Guid& guid) override {
    return create_adapter_with(name, tunnel_type, guid, AdapterOptions{});
  }

  std::expected<std::shared_ptr<AdapterHandle>, WinError> create_adapter_with(std::string_view name, std::string_view,
                                                                               const Guid&,
                                                                               const AdapterOptions& options) override {
    auto a = attach(name, "WintunCreateAdapter failed", options.offload);
    if (!a) return std::unexpected(a.error());
    log(LoggerLevel::Info, fmt::format("Created adapter {} (offloads: {})", name, to_string((*a)->dev.mode())));
    return std::shared_ptr<AdapterHandle>(std::move(*a));
  }

  void close_adapter(std::shared_ptr<AdapterHandle> adapter) override { adapter.reset(); }

  std::expected<std::shared_ptr<AdapterHandle>, WinError> open_adapter(std::string_view name) override {
    const std::string n(name);
    if (::if_nametoindex(n.c_str()) == 0)
      return std::unexpected(WinError{kErrorFileNotFound, "no such adapter"});
    auto a = attach(name, "attach", false);
    if (!a) return std::unexpected(a.error());
    return std::shared_ptr<AdapterHandle>(std::move(*a));
  }

  uint64_t get_adapter_luid(const AdapterHandle& adapter) override {
    return ::if_nametoindex(static_cast<const LinuxAdapter&>(adapter).name.c_str());
  }

  std::expected<uint32_t, WinError> get_running_driver_version() override {
    std::ifstream in("/sys/module/tun/version");
    unsigned major = 0, minor = 0;
    char dot = 0;
    if (!(in >> major >> dot >> minor) || dot != '.')
      return std::unexpected(WinError{kErrorFileNotFound, "TUN driver version unknown"});
    return (major << 16) | (minor & 0xFFFF);
  }

  // The kernel's driver is not ours to remove.
  std::expected<void, WinError> delete_driver() override { return {}; }

  void set_logger(LoggerCallback logger) override {
    std::lock_guard lk(log_mu_);
    logger_ = std::move(logger);
  }

  std::expected<std::shared_ptr<SessionHandle>, WinError> start_session(AdapterHandle& adapter,
                                                                         uint32_t capacity) override {
    if (capacity < kMinRingCapacity || capacity > kMaxRingCapacity || (capacity & (capacity - 1)) != 0)
      return std::unexpected(WinError{kErrorInvalidParameter, "WintunStartSession failed: bad ring capacity"});
    auto& a = static_cast<LinuxAdapter&>(adapter);
    const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return std::unexpected(errno_error("WintunStartSession failed", errno));
    if (a.has_session.exchange(true)) {
      ::close(efd);
      return std::unexpected(WinError{kErrorInvalidParameter, "WintunStartSession failed: session already started"});
    }
    return std::make_shared<LinuxSession>(a.shared_from_this(), capacity, efd);
  }

  void end_session(std::shared_ptr<SessionHandle> session) override {
    if (!session) return;
    auto& s = static_cast<LinuxSession&>(*session);
    s.ended.store(true);
    const uint64_t one = 1;
    (void)!::write(s.ended_fd.fd, &one, sizeof one);
  }

  std::shared_ptr<WaitEvent> get_read_wait_event(SessionHandle& session) override {
    return std::make_shared<ReadReady>(static_cast<LinuxSession&>(session).shared_from_this());
  }

  std::expected<ReceivedPacket, WinError> receive_packet(SessionHandle& session) override {
    auto& s = static_cast<LinuxSession&>(session);
    if (s.ended.load()) return std::unexpected(WinError{kErrorHandleEof, "session ended"});
    std::lock_guard lk(s.rx_mu);
    while (s.rx_head == s.rx_ready.size()) {
      s.rx_ready.clear();
      s.rx_head = 0;
      auto n = s.adapter->dev.read_frame(s.rx_buf, s.rx_ready, &s.rx_verified, offload::TcpGso::WholeWithin64K);
      if (!n && n.error().err == EBADMSG) {
        log(LoggerLevel::Warn, n.error().message);
        continue;
      }
      if (!n)
        return std::unexpected(
            WinError{uint32_t(n.error().err), fmt::format("WintunReceivePacket failed: {}", n.error().message)});
      if (*n == 0) return std::unexpected(WinError{kErrorNoMoreItems, "no more items"});
    }
    const uint64_t id = s.next_rx++;
    auto& slot = s.rx_out[id] = std::move(s.rx_ready[s.rx_head++]);
    return ReceivedPacket{std::span<const uint8_t>(slot), id, s.rx_verified};
  }

  bool swap_received(SessionHandle& session, const ReceivedPacket& packet, std::vector<uint8_t>& spare) override {
    auto& s = static_cast<LinuxSession&>(session);
    std::lock_guard lk(s.rx_mu);
    auto it = s.rx_out.find(packet.id);
    if (it == s.rx_out.end() || it->second.data() != packet.bytes.data() || it->second.size() != packet.bytes.size()) {
      return false;
    }
    std::swap(it->second, spare);
    return true;
  }

  void release_receive_packet(SessionHandle& session, const ReceivedPacket& packet) override {
    auto& s = static_cast<LinuxSession&>(session);
    std::lock_guard lk(s.rx_mu);
    auto it = s.rx_out.find(packet.id);
    if (it == s.rx_out.end()) return;
    // A whole super-packet took the read buffer with it: it comes back as
    // the next read's buffer.
    if (s.rx_buf.capacity() < it->second.capacity()) s.rx_buf = std::move(it->second);
    s.rx_out.erase(it);
  }

  std::expected<SendPacket, WinError> allocate_send_packet(SessionHandle& session, uint32_t size) override {
    auto& s = static_cast<LinuxSession&>(session);
    if (s.ended.load()) return std::unexpected(WinError{kErrorHandleEof, "session ended"});
    if (size == 0 || size > kMaxIpPacketSize)
      return std::unexpected(WinError{kErrorInvalidParameter, "WintunAllocateSendPacket failed: bad size"});
    std::lock_guard lk(s.tx_mu);
    if (s.tx_pending_bytes + size > s.capacity)
      return std::unexpected(WinError{kErrorBufferOverflow, "WintunAllocateSendPacket failed: send ring full"});
    const uint64_t id = s.next_tx++;
    auto& slot = s.tx_out[id] = std::vector<uint8_t>(size);
    s.tx_pending_bytes += size;
    return SendPacket{std::span<uint8_t>(slot), id};
  }

  std::expected<void, WinError> send_packet(SessionHandle& session, const SendPacket& packet) override {
    auto& s = static_cast<LinuxSession&>(session);
    std::vector<uint8_t> bytes;
    {
      std::lock_guard lk(s.tx_mu);
      auto it = s.tx_out.find(packet.id);
      if (it == s.tx_out.end())
        return std::unexpected(WinError{kErrorInvalidParameter, "WintunSendPacket failed: unknown packet"});
      bytes = std::move(it->second);
      s.tx_out.erase(it);
      s.tx_pending_bytes -= bytes.size();
    }
    const std::span<const uint8_t> one[1] = {bytes};
    return send_packets(session, one);
  }

  std::expected<void, WinError> send_packets(SessionHandle& session,
                                             std::span<const std::span<const uint8_t>> packets) override {
    auto& s = static_cast<LinuxSession&>(session);
    if (s.ended.load()) return std::unexpected(WinError{kErrorHandleEof, "session ended"});
    std::lock_guard lk(s.tx_mu);
    if (auto r = s.adapter->dev.write_packets(packets, s.adapter->mtu.load(), s.tx_plan); !r)
      return std::unexpected(write_error(r.error()));
    return {};
  }

  bool completes_tcp_checksums(SessionHandle& session) override {
    return static_cast<LinuxSession&>(session).adapter->dev.mode() == OffloadMode::Tso;
  }

  std::expected<void, WinError> configure_ipv4(AdapterHandle& adapter, uint32_t address, uint32_t netmask, uint32_t,
                                               uint16_t mtu) override {
    // The destination needs no set-up here: it lies inside the adapter's
    // subnet, which the kernel routes on-link.
    const auto& a = static_cast<LinuxAdapter&>(adapter);
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) return std::unexpected(errno_error("socket", errno));
    auto req = [&] {
      ifreq ifr{};
      std::memcpy(ifr.ifr_name, a.name.data(), a.name.size());
      return ifr;
    };
    auto set_addr = [&](unsigned long op, uint32_t v, const char* what) -> std::expected<void, WinError> {
      ifreq ifr = req();
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(v);
      std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
      if (::ioctl(sock.fd, op, &ifr) < 0) return std::unexpected(errno_error(what, errno));
      return {};
    };
    if (auto r = set_addr(SIOCSIFADDR, address, "set address"); !r) return r;
    if (auto r = set_addr(SIOCSIFNETMASK, netmask, "set netmask"); !r) return r;
    ifreq ifr = req();
    ifr.ifr_mtu = mtu;
    if (::ioctl(sock.fd, SIOCSIFMTU, &ifr) < 0) return std::unexpected(errno_error("set MTU", errno));
    static_cast<LinuxAdapter&>(adapter).mtu.store(mtu);
    ifr = req();
    if (::ioctl(sock.fd, SIOCGIFFLAGS, &ifr) < 0) return std::unexpected(errno_error("get flags", errno));
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.fd, SIOCSIFFLAGS, &ifr) < 0) return std::unexpected(errno_error("bring up", errno));
    return {};
  }

  std::shared_ptr<WaitEvent> create_event() override {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::make_shared<EventFd>(fd);
  }

  std::expected<size_t, WinError> wait_for_multiple_objects(std::span<WaitEvent* const> events) override {
    // Two pollfds per event; a negative descriptor is ignored by poll.
    std::vector<pollfd> fds;
    for (WaitEvent* e : events)
      for (int fd : static_cast<LinuxEvent*>(e)->fds()) fds.push_back(pollfd{fd, POLLIN, 0});
    for (;;) {
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error("WaitForMultipleObjects failed", errno));
      }
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) return i / 2;
    }
  }

  std::unique_ptr<AsyncEventWait> make_async_wait(asio::io_context& ctx,
                                                  std::vector<std::shared_ptr<WaitEvent>> events) override {
    try {
      return std::make_unique<ReactorWait>(ctx, std::move(events));
    } catch (const std::system_error& e) {
      // A descriptor the loop cannot watch: the caller waits on a thread.
      log(LoggerLevel::Warn, fmt::format("read wait on the loop unavailable: {}", e.what()));
      return nullptr;
    }
  }

 private:
  void log(LoggerLevel level, std::string_view msg) {
    LoggerCallback cb;
    {
      std::lock_guard lk(log_mu_);
      cb = logger_;
    }
    if (cb) cb(level, msg);
  }
  std::mutex log_mu_;
  LoggerCallback logger_;
};

}  // namespace

std::expected<std::shared_ptr<Wintun>, std::string> load_wintun(std::string_view library) {
  if (::access(kTunPath, R_OK | W_OK) != 0)
    return std::unexpected(fmt::format("Failed to load {}: {}: {}", library, kTunPath, std::strerror(errno)));
  return std::make_shared<LinuxWintun>();
}

}  // namespace qv::platform::tun
