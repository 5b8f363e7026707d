#pragma once
// The user-space stack against the Linux kernel: a TUN device in a test's own
// network namespace (opened like the client's, with segmentation offloads
// unless the config or QV_TUN_OFFLOAD=off forces per-packet mode), routes for test prefixes into it, and a loop thread that
// feeds the stack's device from the TUN and writes the stack's output back,
// sleeping until the stack next needs a poll. Like the client engine, the loop
// puts a new listening socket on the destination of every SYN (any address).
//
// There is no qdisc-based impairment on every machine, so the loop itself can
// delay, drop, reorder and duplicate packets in either direction, from a seed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "netstack/iface/interface.h"
#include "platform/tun/linux_tun.h"
#include "testing/lab/netns.h"

namespace qv::lab {

struct Impairment {
  std::uint64_t seed = 1;
  std::int64_t delay_us = 0;    // every packet
  std::int64_t jitter_us = 0;   // plus a uniform 0..jitter (reorders close packets)
  double loss = 0.0;            // probability a packet is dropped
  double reorder = 0.0;         // probability a packet is held back reorder_delay_us more
  std::int64_t reorder_delay_us = 0;
  double duplicate = 0.0;       // probability a packet is sent twice
};

struct StackLabConfig {
  std::string tun_name = "qvstack0";
  std::size_t mtu = 1380;
  bool offload = platform::tun::offload_setting();
  // The kernel's end of the TUN link and the stack's own addresses.
  std::string kernel_v4 = "10.66.0.1", stack_v4 = "10.66.0.2";
  std::string kernel_v6 = "fd66::1", stack_v6 = "fd66::2";
  // Test prefixes routed into the TUN; the stack takes any address.
  std::vector<std::string> routes = {"198.18.0.0/15", "2001:db8:66::/48"};
  Impairment to_stack, to_kernel;
  // TCP super-packets from the kernel reach the stack whole (one large
  // segment) unless the way to the stack is impaired, which acts per packet.
  bool whole_tcp_to_stack = true;
  // Sockets made for SYNs: buffer sizes, and the client engine's settings
  // (BBR, no Nagle, no delayed ACK, 60 s time-out) unless plain.
  std::size_t tcp_rx_buffer = 256 * 1024;
  std::size_t tcp_tx_buffer = 256 * 1024;
  bool client_settings = true;
  // The client installs BBR; Cubic (the stack's default) when off.
  bool bbr = true;
  // The round-trip time the client feeds into BBR (its tunnel's), microseconds.
  std::optional<std::uint64_t> bbr_rtt_override_us;
  bool syn_ack_hold = false;
  // Remove TCP sockets that reached Closed, so that their slots are reused.
  bool reap_closed = false;
  // Which SYN destinations get a listener; all when empty.
  std::function<bool(const vastrel::IpEndpoint&)> accept_syn;
};

struct StackLabStats {
  std::uint64_t to_stack = 0, to_kernel = 0;
  std::uint64_t lost = 0, duplicated = 0, reordered = 0;
  std::uint64_t listeners = 0, reaped = 0;
  std::uint64_t rx_queue_full = 0;
  // Device reads and writes (a frame may carry many packets either way).
  std::uint64_t tun_reads = 0, tun_writes = 0;
  // Bytes of the packets larger than the MTU handed to the stack
  // (super-packets kept whole).
  std::uint64_t whole_bytes_to_stack = 0;
};

class StackLab {
 public:
  struct State {
    vastrel::QueueDevice device;
    vastrel::Interface iface;
    vastrel::SocketSet sockets;
    vastrel::Instant now;
    // Handles of the listeners made for SYNs, in order (reused handles repeat).
    std::vector<vastrel::SocketHandle> accepted;
    StackLabStats stats;
  };

  // Opens and configures the TUN in the calling thread's namespace (`ns`) and
  // starts the loop.
  static std::expected<std::unique_ptr<StackLab>, std::string> start(const NetNamespace& ns, StackLabConfig config);
  ~StackLab();
  StackLab(const StackLab&) = delete;
  StackLab& operator=(const StackLab&) = delete;

  // Runs `f` on the stack between two loop passes, then wakes the loop.
  template <class F>
  decltype(auto) with_stack(F&& f) {
    struct Wake {
      StackLab* lab;
      ~Wake() { lab->wake(); }
    } wake{this};
    std::lock_guard lock(mutex_);
    return f(*state_);
  }
  // Called on the loop thread before every poll, with the stack locked.
  void set_app(std::function<void(State&)> app);
  // While on, packets for the stack wait in the loop (in order) undelivered.
  void hold_to_stack(bool on);
  // CPU time the loop thread has used so far.
  double loop_cpu_seconds() const;
  const std::string& tun_name() const { return tun_.name(); }
  platform::tun::OffloadMode offload_mode() const { return tun_.mode(); }
  // Polls `done` on the stack until it holds or the time is up.
  bool wait_for(const std::function<bool(State&)>& done, std::chrono::milliseconds timeout);
  void wake();

 private:
  struct Timed {
    vastrel::Instant due;
    std::uint64_t order;
    vastrel::Packet packet;
    bool checksum_verified = false;
    bool operator>(const Timed& o) const { return due != o.due ? due > o.due : order > o.order; }
  };
  class Link {
   public:
    explicit Link(const Impairment& imp);
    void offer(vastrel::Instant now, vastrel::Packet p, StackLabStats& stats, bool checksum_verified = false);
    // Without impairment every packet is due as soon as it is offered.
    bool due(vastrel::Instant now) const {
      return passthrough_ ? !fifo_.empty() : !q_.empty() && q_.top().due <= now;
    }
    std::optional<vastrel::Instant> next_due() const;
    bool passthrough() const { return passthrough_; }
    std::size_t pending() const { return passthrough_ ? fifo_.size() : q_.size(); }
    vastrel::RxPacket pop();

   private:
    double uniform();
    Impairment imp_;
    bool passthrough_;
    std::uint64_t rng_;
    std::uint64_t order_ = 0;
    std::priority_queue<Timed, std::vector<Timed>, std::greater<>> q_;
    std::deque<vastrel::RxPacket> fifo_;  // when passthrough_
  };

  StackLab(StackLabConfig config, platform::tun::LinuxTun tun, int wake_fd);
  void run();
  vastrel::Instant clock() const;
  void maybe_listen(const vastrel::Packet& p);
  void reap();

  StackLabConfig config_;
  platform::tun::LinuxTun tun_;
  int wake_fd_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::unique_ptr<State> state_;
  std::function<void(State&)> app_;
  bool hold_ = false;
  Link to_stack_, to_kernel_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Echoes every byte each TCP socket of the stack receives, and closes a socket
// once its peer has closed and everything is echoed. Usable as the lab's app.
void echo_tcp(StackLab::State& s);

// --- kernel-side helpers (blocking with time limits) ---

// A connected kernel TCP socket to `addr`:`port` (IPv4 or IPv6 text), or an
// errno-style error text. Non-blocking connect; waits up to `timeout`.
std::expected<int, int> kernel_connect(const std::string& addr, std::uint16_t port,
                                       std::chrono::milliseconds timeout);
// Starts a non-blocking connect and returns the socket at once.
int kernel_connect_start(const std::string& addr, std::uint16_t port);
bool kernel_send_all(int fd, std::span<const std::uint8_t> data, std::chrono::milliseconds timeout);
// Reads until `n` bytes, EOF or the time limit.
std::vector<std::uint8_t> kernel_recv(int fd, std::size_t n, std::chrono::milliseconds timeout);
// Waits for EOF; false on timeout or error (errno in *err when given).
bool kernel_wait_eof(int fd, std::chrono::milliseconds timeout, int* err = nullptr);
// The kernel's TCP state of the socket (TCP_ESTABLISHED ...), from TCP_INFO.
int kernel_tcp_state(int fd);

}  // namespace qv::lab
