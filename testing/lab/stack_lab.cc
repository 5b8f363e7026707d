/*
 * Runs a user-space TCP/IP stack against the real kernel through a TUN device. One loop thread
 * reads kernel packets, passes them through a link that may delay, lose, reorder or duplicate
 * them, polls the stack, and sends its output back through a second such link. The stack's state,
 * the app callback and the hold flag are shared with test threads under one mutex, which the loop
 * releases between passes. Listeners are made on demand from arriving SYNs. The kernel_* helpers
 * drive the other end with ordinary non-blocking sockets and deadlines.
 */
#include "testing/lab/stack_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "netstack/congestion/bbr.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/ipv6.h"
#include "netstack/wire/tcp.h"

namespace qv::lab {

using namespace vastrel;

namespace {

// Bounds the reads of one pass, so that a flood from the kernel cannot keep the loop from polling
// the stack.
constexpr std::size_t kTunReadBatch = 256;
// Longest sleep when no timer or queued packet is due sooner.
constexpr Duration kMaxSleep = Duration::from_millis(5);
constexpr Duration kClientTimeout = Duration::from_secs(60);

// The sequence depends on the state alone, so a link with the same seed and the same offers draws
// the same numbers again.
std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

DeviceCapabilities caps_for(std::size_t mtu) { return DeviceCapabilities{mtu, std::nullopt, ChecksumCapabilities{}}; }

}  // namespace

// ---------------------------------------------------------------- impairment

StackLab::Link::Link(const Impairment& imp)
    : imp_(imp),
      passthrough_(imp.delay_us == 0 && imp.jitter_us == 0 && imp.loss == 0 && imp.reorder == 0 &&
                   imp.duplicate == 0),
      rng_(imp.seed ? imp.seed : 1) {}

// An unimpaired packet reports time zero, which is already past, so the loop does not sleep on it.
std::optional<Instant> StackLab::Link::next_due() const {
  if (passthrough_) return fifo_.empty() ? std::nullopt : std::optional(Instant::zero());
  return q_.empty() ? std::nullopt : std::optional(q_.top().due);
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The result lies
// in [0, 1), so a probability of 1 hits on each draw.
double StackLab::Link::uniform() { return double(splitmix(rng_) >> 11) * (1.0 / 9007199254740992.0); }

void StackLab::Link::offer(Instant now, Packet p, StackLabStats& stats, bool checksum_verified) {
  if (passthrough_) {
    fifo_.push_back(RxPacket{std::move(p), checksum_verified});
    return;
  }
  if (imp_.loss > 0 && uniform() < imp_.loss) {
    ++stats.lost;
    return;
  }
  // With a delay of 20000 us, a jitter of 5000 us and a draw of 0.5, the packet is due 22500 us
  // from now. Jitter only adds to the delay.
  Instant due = now + Duration::from_micros(imp_.delay_us);
  if (imp_.jitter_us > 0) due += Duration::from_micros(std::int64_t(uniform() * double(imp_.jitter_us)));
  // Reordering is extra delay for this one packet: those offered later overtake it if they fall
  // due meanwhile.
  if (imp_.reorder > 0 && uniform() < imp_.reorder) {
    due += Duration::from_micros(imp_.reorder_delay_us);
    ++stats.reordered;
  }
  if (imp_.duplicate > 0 && uniform() < imp_.duplicate) {
    ++stats.duplicated;
    // The copy is queued first, while `p` is still intact, but falls due 1 us after the original.
    // It gets no draws of its own for loss or jitter.
    q_.push(Timed{due + Duration::from_micros(1), order_++, p, checksum_verified});
  }
  q_.push(Timed{due, order_++, std::move(p), checksum_verified});
}

RxPacket StackLab::Link::pop() {
  if (passthrough_) {
    RxPacket p = std::move(fifo_.front());
    fifo_.pop_front();
    return p;
  }
  // A priority queue exposes its top as const; the cast allows moving the packet out instead of
  // copying it, and the entry is popped straight after.
  Timed& top = const_cast<Timed&>(q_.top());
  RxPacket p{std::move(top.packet), top.checksum_verified};
  q_.pop();
  return p;
}

// ---------------------------------------------------------------- set-up

StackLab::StackLab(StackLabConfig config, platform::tun::LinuxTun tun, int wake_fd)
    : config_(std::move(config)),
      tun_(std::move(tun)),
      wake_fd_(wake_fd),
      start_(std::chrono::steady_clock::now()),
      to_stack_(config_.to_stack),
      to_kernel_(config_.to_kernel) {
  QueueDevice device(caps_for(config_.mtu));
  Interface iface(InterfaceConfig{0}, device, Instant::zero());
  state_ = std::unique_ptr<State>(new State{std::move(device), std::move(iface), SocketSet(), Instant::zero(), {}, {}});
  State& s = *state_;
  // Connections may be addressed to any destination routed into the TUN, not just the stack's own
  // two addresses; maybe_listen binds to whatever address the SYN carries.
  s.iface.set_any_ip(true);
  s.iface.update_ip_addrs([&](IpAddrList& l) {
    l.push(IpCidr(IpAddress::parse(config_.stack_v4), 24));
    l.push(IpCidr(IpAddress::parse(config_.stack_v6), 64));
  });
  (void)s.iface.routes().add_default_ipv4_route(IpAddress::parse(config_.stack_v4).v4());
  (void)s.iface.routes().add_default_ipv6_route(IpAddress::parse(config_.stack_v6).v6());
}

// Call it on the thread that is inside `ns`: the TUN device opens in the caller's current
// namespace, while the `ip` steps find the namespace by name. The loop thread starts last, so a
// failed step leaves no thread behind.
std::expected<std::unique_ptr<StackLab>, std::string> StackLab::start(const NetNamespace& ns,
                                                                     StackLabConfig config) {
  auto tun = platform::tun::LinuxTun::open(config.tun_name, config.offload);
  if (!tun) return std::unexpected(tun.error().message);
  const std::string mtu = std::to_string(config.mtu);
  const std::string dev = tun->name();
  auto step = [&](std::initializer_list<std::string_view> args) -> std::expected<void, std::string> {
    return ns.ip(args);
  };
  // The braced list is built in full before the loop starts, so all these steps run in order even
  // if an early one fails, and the first error is returned. "nodad" makes the IPv6 address usable
  // at once, without waiting for duplicate address detection.
  for (auto r : {step({"link", "set", dev, "mtu", mtu}), step({"link", "set", dev, "up"}),
                 step({"addr", "add", config.kernel_v4 + "/24", "dev", dev}),
                 step({"-6", "addr", "add", config.kernel_v6 + "/64", "dev", dev, "nodad"})})
    if (!r) return std::unexpected(r.error());
  for (const std::string& prefix : config.routes)
    if (auto r = step({prefix.find(':') != std::string::npos ? "-6" : "-4", "route", "add", prefix, "dev", dev}); !r)
      return std::unexpected(r.error());
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  std::unique_ptr<StackLab> lab(new StackLab(std::move(config), std::move(*tun), wake));
  // The thread keeps a raw pointer, which stays valid when the unique_ptr is moved; the destructor
  // joins the thread before the object goes away.
  lab->thread_ = std::thread([l = lab.get()] { l->run(); });
  return lab;
}

// The flag is set before the wake so that the woken loop sees it, and the eventfd is closed after
// the join because the loop polls and reads it.
StackLab::~StackLab() {
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  close(wake_fd_);
}

void StackLab::wake() {
  // An eventfd takes 8-byte writes and keeps its count, so a wake sent while the loop is busy
  // still ends its next ppoll.
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void StackLab::set_app(std::function<void(State&)> app) {
  {
    // Taking the mutex means the callback is never replaced in the middle of a call. It runs on
    // the loop thread with this mutex held.
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }
  wake();
}

// Holds back the kernel-to-stack direction only: packets are still read and gather in the link,
// and are delivered after release once due.
void StackLab::hold_to_stack(bool on) {
  {
    std::lock_guard lock(mutex_);
    hold_ = on;
  }
  wake();
}

// `done` runs on the calling thread under the mutex, so it may read the state freely. It is tested
// before the deadline, hence at least once even with a zero timeout.
bool StackLab::wait_for(const std::function<bool(State&)>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (done(*state_)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

double StackLab::loop_cpu_seconds() const {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &id) != 0 ||
      clock_gettime(id, &ts) != 0)
    return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Counts from the lab's construction, the same origin as the Instant::zero() given to the
// interface.
Instant StackLab::clock() const {
  return Instant::from_micros(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
}

// ---------------------------------------------------------------- loop

void StackLab::maybe_listen(const Packet& p) {
  // Runs on each packet just before it enters the device queue, so that the listener exists when
  // the next poll handles the SYN.
  if (p.empty()) return;
  // Most packets are plain TCP without SYN: decided from two header bytes.
  const std::uint8_t version = p[0] >> 4;
  // A first byte of 0x45 means version 4 and 5 words, so a 20-byte header; the fixed IPv6 header
  // is 40 bytes.
  const std::size_t ihl = version == 4 ? std::size_t(p[0] & 0x0F) * 4 : 40;
  const std::uint8_t proto = version == 4 && p.size() >= 20 ? p[9] : version == 6 && p.size() >= 40 ? p[6] : 0;
  // Byte 13 of the TCP header holds the flags, and mask 0x12 keeps SYN (0x02) and ACK (0x10). Only
  // a SYN without ACK gives 0x02 and goes on to the checked parsing below.
  if (proto == std::uint8_t(IpProtocol::Tcp) && p.size() >= ihl + 20 && (p[ihl + 13] & 0x12) != 0x02) return;
  std::optional<IpRepr> ip;
  std::span<const std::uint8_t> payload;
  if ((p[0] >> 4) == 4) {
    auto v = Ipv4Packet::new_checked(p);
    // Fragments are left out, so a SYN counts only when it arrives in an unfragmented packet.
    if (!v || v->next_header() != IpProtocol::Tcp || v->more_frags() || v->frag_offset()) return;
    ip = IpRepr(Ipv4Repr{v->src_addr(), v->dst_addr(), IpProtocol::Tcp, v->payload().size(), 64});
    payload = v->payload();
  } else if ((p[0] >> 4) == 6) {
    auto v = Ipv6Packet::new_checked(p);
    if (!v || v->next_header() != IpProtocol::Tcp) return;
    ip = IpRepr(Ipv6Repr{v->src_addr(), v->dst_addr(), IpProtocol::Tcp, v->payload().size(), 64});
    payload = v->payload();
  } else {
    return;
  }
  auto seg = TcpPacket::new_checked(payload);
  if (!seg || !seg->syn() || seg->ack() || seg->rst()) return;
  const IpEndpoint local{ip->dst_addr(), seg->dst_port()}, remote{ip->src_addr(), seg->src_port()};
  State& s = *state_;
  // A retransmitted SYN must not create a second socket: it counts as taken when a socket already
  // has this address pair, or when one listens on this port for this address or for any.
  bool taken = false;
  s.sockets.for_each([&](SocketHandle, Socket& sock) {
    auto* t = std::get_if<TcpSocket>(&sock);
    if (!t || taken) return;
    if (t->tuple() && t->tuple()->local == local && t->tuple()->remote == remote) taken = true;
    if (t->state() == TcpState::Listen && t->listen_endpoint() &&
        t->listen_endpoint()->port == local.port &&
        (!t->listen_endpoint()->addr || *t->listen_endpoint()->addr == local.addr))
      taken = true;
  });
  // A refused SYN still travels on to the stack, just without a listener made for it.
  if (taken || (config_.accept_syn && !config_.accept_syn(local))) return;

  TcpSocket sock(new_ring_buffer(config_.tcp_rx_buffer), new_ring_buffer(config_.tcp_tx_buffer));
  // Without client_settings the socket keeps the stack's defaults, and the bbr option has no
  // effect either.
  if (config_.client_settings) {
    if (config_.bbr) {
      Bbr bbr;
      bbr.set_rtt_override(config_.bbr_rtt_override_us);
      sock.set_congestion_control(std::move(bbr));
    }
    sock.set_nagle_enabled(false);
    sock.set_ack_delay(std::nullopt);
    sock.set_timeout(kClientTimeout);
  }
  // Set before listening, so it already applies when the SYN that caused this listener is
  // processed.
  sock.set_syn_ack_hold(config_.syn_ack_hold);
  (void)sock.tcp_listen(IpListenEndpoint{local.addr, local.port});
  s.accepted.push_back(s.sockets.add(std::move(sock)));
  ++s.stats.listeners;
}

void StackLab::reap() {
  State& s = *state_;
  // Walks slot numbers, not for_each, because it removes sockets on the way; empty slots come back
  // null.
  for (std::size_t i = 0; i < s.sockets.slot_count(); ++i) {
    Socket* sock = s.sockets.slot(i);
    auto* t = sock ? std::get_if<TcpSocket>(sock) : nullptr;
    // Closed alone is not enough: a socket that still has its address pair stays for a later pass.
    if (t && t->state() == TcpState::Closed && !t->tuple()) {
      s.sockets.remove(SocketHandle{i});
      ++s.stats.reaped;
    }
  }
}

void StackLab::run() {
  std::vector<std::uint8_t> buf;
  std::vector<Packet> frame;  // the packets of one read
  std::vector<Packet> egress;  // one pass's packets for the kernel, written together
  std::vector<std::span<const std::uint8_t>> spans;
  std::vector<platform::tun::offload::FrameWrite> plan;
  // Oversized TCP frames stay whole only on an unimpaired link. Otherwise they are split first, so
  // that loss and delay strike single segments.
  const auto tcp_gso = config_.whole_tcp_to_stack && to_stack_.passthrough() ? platform::tun::offload::TcpGso::Whole
                                                                             : platform::tun::offload::TcpGso::Split;
  while (!stop_) {
    Duration sleep_us = kMaxSleep;
    {
      // Held for the whole pass and released before the sleep; set_app, hold_to_stack and wait_for
      // get their turn in between.
      std::lock_guard lock(mutex_);
      State& s = *state_;
      s.now = clock();
      bool more_input = false;
      std::size_t n_read = 0;
      for (; n_read < kTunReadBatch; ++n_read) {
        // Unimpaired, reading far ahead of the stack only piles up buffers.
        if (to_stack_.passthrough() && to_stack_.pending() >= s.device.rx_limit()) {
          more_input = true;
          break;
        }
        if (buf.empty()) buf = s.device.take_spare();
        frame.clear();
        bool verified = false;
        const auto n = tun_.read_frame(buf, frame, &verified, tcp_gso);
        // A frame the splitter refused is dropped; the next read goes on.
        if (!n && n.error().err == EBADMSG) continue;
        if (!n || *n == 0) break;
        ++s.stats.tun_reads;
        for (Packet& p : frame) to_stack_.offer(s.now, std::move(p), s.stats, verified);
      }
      // A full batch suggests that the kernel has more waiting, so the loop comes back without
      // sleeping.
      if (n_read == kTunReadBatch) more_input = true;

      // Repeats while the stack makes progress, so that replies and newly due packets leave in the
      // same pass. The cap of 16 returns control to the TUN reads and lets other threads take the
      // mutex.
      for (int round = 0; round < 16; ++round) {
        // A fresh time for every poll: a paced sender may release its next
        // segment within the same pass.
        s.now = clock();
        // Stops at the device's receive limit; the surplus stays in the link instead of being
        // pushed at a full queue.
        while (!hold_ && to_stack_.due(s.now) && s.device.rx_queue().size() < s.device.rx_limit()) {
          RxPacket p = to_stack_.pop();
          maybe_listen(p.packet);
          // Only a frame that was left unsplit can exceed the MTU, so this counts the bytes
          // delivered that way.
          if (p.packet.size() > config_.mtu) s.stats.whole_bytes_to_stack += p.packet.size();
          push_packet_bounded(s.device, std::move(p.packet), p.checksum_verified);
          ++s.stats.to_stack;
        }
        // The app runs before the poll, so what it queues can be sent in this same round.
        if (app_) app_(s);
        const bool did = s.iface.poll(s.now, s.device, s.sockets);
        while (auto out = pop_packet(s.device.tx_queue())) to_kernel_.offer(s.now, std::move(*out), s.stats);
        while (to_kernel_.due(s.now)) {
          egress.push_back(to_kernel_.pop().packet);
          ++s.stats.to_kernel;
        }
        if (!did && s.device.rx_queue().empty()) break;
      }
      if (!egress.empty()) {
        spans.assign(egress.begin(), egress.end());
        // Losses on a full device queue are the kernel's to recover from.
        (void)tun_.write_packets(spans, config_.mtu, plan);
        // With Tso one write may carry several packets, so the writes are counted from the plan;
        // otherwise each packet is its own write.
        s.stats.tun_writes += tun_.mode() == platform::tun::OffloadMode::Tso ? plan.size() : egress.size();
        egress.clear();
      }
      if (config_.reap_closed) reap();

      if (more_input || !s.device.rx_queue().empty()) {
        sleep_us = Duration::zero();
      } else {
        // The wait is measured from now, not from the last poll's time.
        s.now = clock();
        auto consider = [&](std::optional<Instant> at) {
          // The nearest event wins: a stack timer 1.2 ms away and a link packet 3 ms away give 1.2
          // ms, and a time already past gives zero rather than a negative sleep.
          if (at) sleep_us = std::min(sleep_us, std::max(Duration::zero(), *at - s.now));
        };
        consider(s.iface.poll_at(s.now, s.sockets));
        // A held packet that is overdue would make the sleep zero on each pass and spin the loop.
        if (!hold_) consider(to_stack_.next_due());
        consider(to_kernel_.next_due());
      }
    }
    if (sleep_us == Duration::zero()) continue;
    pollfd fds[2] = {{tun_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // ppoll takes nanoseconds, so waits shorter than a millisecond are kept: 1200 us becomes 0 s
    // and 1200000 ns.
    const timespec ts{sleep_us.total_secs(), long(sleep_us.total_micros() % 1'000'000) * 1000};
    // Reading resets the eventfd's count; left unread, it would stay readable and end each later
    // ppoll at once.
    if (ppoll(fds, 2, &ts, nullptr) > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t v;
      (void)!read(wake_fd_, &v, sizeof v);
    }
  }
}

// ---------------------------------------------------------------- apps

void echo_tcp(StackLab::State& s) {
  s.sockets.for_each([](SocketHandle, Socket& sock) {
    auto* t = std::get_if<TcpSocket>(&sock);
    if (!t) return;
    while (t->can_recv() && t->can_send()) {
      // Peeks at no more than the send window and afterwards discards just the bytes send_slice
      // accepted, so the rest stays queued for a later call.
      auto chunk = t->recv_peek(t->send_window());
      if (!chunk || chunk->empty()) break;
      const std::size_t n = t->send_slice(*chunk).value_or(0);
      if (n == 0) break;
      (void)t->recv_discard(n);
    }
    // Closes only after the peer has closed and both queues are empty, so the last bytes are
    // echoed before the FIN.
    if (t->state() == TcpState::CloseWait && t->recv_queue() == 0 && t->send_queue() == 0) t->tcp_close();
  });
}

// ---------------------------------------------------------------- kernel side

namespace {

// Tries the text as IPv4 and then as IPv6; host names fail. `len` becomes the size of the family's
// own struct, not of the whole storage.
bool fill_sockaddr(const std::string& addr, std::uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    len = sizeof *s4;
    return true;
  }
  if (inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    len = sizeof *s6;
    return true;
  }
  return false;
}

// Returns a positive value when ready, 0 at the deadline and negative on error. The remaining time
// is computed again after a signal, so interruptions do not lengthen the wait.
int wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, int(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

}  // namespace

int kernel_connect_start(const std::string& addr, std::uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!fill_sockaddr(addr, port, ss, len)) return -1;
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On a non-blocking socket EINPROGRESS is the normal answer. The descriptor is returned with the
  // handshake still running, and the caller owns it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

std::expected<int, int> kernel_connect(const std::string& addr, std::uint16_t port,
                                       std::chrono::milliseconds timeout) {
  const int fd = kernel_connect_start(addr, port);
  if (fd < 0) return std::unexpected(errno);
  // The socket turns writable when the handshake succeeds and also when it fails; SO_ERROR below
  // tells the two apart, for example 0 or ECONNREFUSED.
  if (wait_fd(fd, POLLOUT, std::chrono::steady_clock::now() + timeout) <= 0) {
    close(fd);
    return std::unexpected(ETIMEDOUT);
  }
  int err = 0;
  socklen_t el = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  if (err != 0) {
    close(fd);
    return std::unexpected(err);
  }
  return fd;
}

bool kernel_send_all(int fd, std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test process.
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (wait_fd(fd, POLLOUT, deadline) <= 0) return false;
  }
  return true;
}

std::vector<std::uint8_t> kernel_recv(int fd, std::size_t want, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  while (out.size() < want) {
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // call. On timeout, end of stream or error the caller gets a short result and has to check its
    // size.
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    if (wait_fd(fd, POLLIN, deadline) <= 0) break;
  }
  return out;
}

// Discards data until the peer's FIN and then returns true. A reset or other socket error returns
// false and fills `err`; a timeout returns false and leaves `err` untouched.
bool kernel_wait_eof(int fd, std::chrono::milliseconds timeout, int* err) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      if (err) *err = errno;
      return false;
    }
    if (n < 0 && wait_fd(fd, POLLIN, deadline) <= 0) return false;
  }
}

int kernel_tcp_state(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  // This is the kernel's own state number, such as TCP_ESTABLISHED, not the stack's TcpState.
  return info.tcpi_state;
}

}  // namespace qv::lab
