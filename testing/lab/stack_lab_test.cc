// The stack against the Linux kernel over a TUN device, each test in a network
// namespace of its own: bulk transfer under impairment, window scaling, the
// SYN-ACK hold, every close path, any destination address, the interface's
// own answers, IPv4 fragments and many concurrent connections.

#include "testing/lab/stack_lab.h"

#include <arpa/inet.h>
#include <linux/tcp.h>  // tcp_info with tcpi_snd_wnd
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

namespace qv::lab {
namespace {

using namespace std::chrono_literals;
using namespace vastrel;
using Bytes = std::vector<std::uint8_t>;

// Kernel TCP states as TCP_INFO reports them.
enum : int {
  // The tests compare these with the raw integer from kernel_tcp_state, so the values must match
  // the kernel's numbering; linux/tcp.h brings tcp_info but no names for the states.
  TCP_ESTABLISHED = 1,
  TCP_SYN_SENT = 2,
  TCP_FIN_WAIT1 = 4,
  TCP_CLOSE = 7,
  TCP_CLOSING = 11,
};

// A byte stream fixed by its seed, however it is cut into chunks.
class PatternStream {
 public:
  explicit PatternStream(std::uint64_t seed) : seed_(seed) {}
  // Position and current word survive between calls, so a chunk that ends in the middle of a word
  // is continued correctly by the next one.
  void next(std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) {
      // One mixed word serves eight bytes, lowest byte first. With seed 5, bytes 0 to 7 come from
      // mix(5) and byte 8 starts mix(6).
      if (pos_ % 8 == 0) word_ = mix(seed_ + pos_ / 8);
      b = std::uint8_t(word_ >> (8 * (pos_ % 8)));
      ++pos_;
    }
  }

 private:
  // Xor-shifts and multiplications by odd constants can each be undone, so different inputs give
  // different words. The unsigned products are meant to wrap.
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t seed_;
  std::uint64_t pos_ = 0;
  std::uint64_t word_ = 0;
};

// Owns one OpenSSL digest context from construction to destruction, fed piece by piece so that no
// transfer has to be kept in memory.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  // Two objects sharing a context would free it twice. Without a copy there is no implicit move
  // either, so a StackBulk, which holds one of these, is built in place with make_shared.
  Sha256(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  // Ends the computation: the context is not set up again afterwards, so call this once per object
  // and add nothing later.
  std::array<std::uint8_t, 32> finish() {
    std::array<std::uint8_t, 32> out{};
    EVP_DigestFinal_ex(ctx_, out.data(), nullptr);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The digest the receiving side must arrive at. The stream is made again from its seed in pieces
// of at most 1 MiB, so 100 MiB takes 100 passes and one buffer.
std::array<std::uint8_t, 32> stream_digest(std::uint64_t seed, std::size_t n) {
  PatternStream s(seed);
  Sha256 h;
  Bytes buf(1 << 20);
  for (std::size_t done = 0; done < n;) {
    const std::size_t k = std::min(buf.size(), n - done);
    s.next(std::span(buf).first(k));
    h.update(std::span(buf).first(k));
    done += k;
  }
  return h.finish();
}

// Sole owner of a descriptor, with -1 for none, so the result of a failed call can be wrapped and
// tested afterwards.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left with -1 and its destructor closes nothing; a vector of these depends on
  // that when it grows.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Closes at a moment the test chooses. Going back to -1 keeps the destructor from closing a
  // number the process may have handed out again.
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Gives each test a fresh namespace and at most one running lab at a time, with helpers that wait
// for a TCP state on either side of the device.
class StackLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, while TearDown still runs and finds both members
    // empty.
    if (std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    auto ns = NetNamespace::create("qvstk");
    ASSERT_TRUE(ns) << ns.error();
    ns_.emplace(std::move(*ns));
  }
  void TearDown() override {
    // The lab goes first: its loop thread and TUN device live in the namespace that is given up
    // next.
    lab_.reset();
    ns_.reset();
  }
  // The loop runs as soon as this returns. Tests that need an app install it before they connect,
  // so that it is there when data arrives.
  void start(StackLabConfig config = {}) {
    auto lab = StackLab::start(*ns_, std::move(config));
    ASSERT_TRUE(lab) << lab.error();
    lab_ = std::move(*lab);
  }
  // A failed connect is recorded as a test failure and yields an Fd holding -1, so callers that go
  // on to use the socket check it first.
  Fd connect_to(const std::string& addr, std::uint16_t port) {
    auto fd = kernel_connect(addr, port, 5s);
    EXPECT_TRUE(fd) << addr << ":" << port << " errno " << (fd ? 0 : fd.error());
    return Fd(fd ? *fd : -1);
  }
  // The stack's socket for the n-th accepted SYN.
  TcpSocket& accepted(StackLab::State& s, std::size_t n = 0) { return s.sockets.get<TcpSocket>(s.accepted.at(n)); }
  // The size is tested before the socket is looked up, because accepted() throws while the n-th
  // SYN has not come in. The state must match exactly at the moment of a poll, so wait for a state
  // the connection rests in.
  bool wait_state(TcpState want, std::chrono::milliseconds timeout = 5s, std::size_t n = 0) {
    return lab_->wait_for([&](StackLab::State& s) { return s.accepted.size() > n && accepted(s, n).state() == want; },
                          timeout);
  }
  // A connection of the kernel's sits in TIME-WAIT (a socket that reached it
  // reports CLOSE itself; the kernel keeps a separate time-wait entry).
  bool kernel_time_wait() {
    std::string out;
    // -H suppresses the header line, so output of any length means an entry. The namespace belongs
    // to this test, hence the entry comes from its own connection.
    run_command({"ip", "netns", "exec", ns_->name(), "ss", "-Htan", "state", "time-wait"}, &out);
    return !out.empty();
  }
  // Asks every 2 ms, as nothing signals a change of state. The descriptor must still be open,
  // which is why the tests use shutdown rather than close before calling this.
  bool wait_kernel_state(int fd, int want, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (kernel_tcp_state(fd) == want) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::optional<NetNamespace> ns_;
  std::unique_ptr<StackLab> lab_;
};

// ---------------------------------------------------------------- bulk

// One end of a bulk transfer on the stack: sends `total` bytes of a stream
// and hashes what it receives.
struct StackBulk {
  std::size_t total;
  PatternStream out;
  Bytes chunk = Bytes(64 * 1024);
  // chunk_at to chunk_len is the part generated but not yet taken by the socket. `sent` counts
  // bytes the socket's buffer took, not bytes the kernel acknowledged.
  std::size_t chunk_at = 0, chunk_len = 0, sent = 0, received = 0;
  Sha256 rx_hash;
  bool closed = false;

  StackBulk(std::size_t n, std::uint64_t seed) : total(n), out(seed) {}

  // One turn of the app on the loop thread: drain what has arrived, then fill the send buffer.
  // Neither part blocks; an error counts as zero bytes and ends the turn.
  void pump(TcpSocket& t) {
    Bytes buf(64 * 1024);
    while (t.can_recv()) {
      const std::size_t n = t.recv_slice(buf).value_or(0);
      if (n == 0) break;
      rx_hash.update(std::span(buf).first(n));
      received += n;
    }
    send(t);
  }

  void send(TcpSocket& t) {
    while (t.may_send() && sent < total) {
      // The stream cannot go back, so new bytes are made only when the last chunk is used up. If
      // the socket takes 10,000 of 65,536 bytes, the next call offers the remaining 55,536.
      if (chunk_at == chunk_len) {
        // At this point everything generated has been sent, so total - sent is exactly what is
        // left to generate.
        chunk_len = std::min(chunk.size(), total - sent);
        out.next(std::span(chunk).first(chunk_len));
        chunk_at = 0;
      }
      const std::size_t n = t.send_slice(std::span(chunk).subspan(chunk_at, chunk_len - chunk_at)).value_or(0);
      if (n == 0) break;
      chunk_at += n;
      sent += n;
    }
    // Closing right after the last byte is queued puts the FIN behind the data and leaves the
    // receive direction open. The flag keeps later turns from closing again.
    if (sent == total && !closed && t.may_send()) {
      t.tcp_close();
      closed = true;
    }
  }
};

// The sender thread writes sent_all and the receiving thread the other fields; the result is
// complete only once the two have joined.
struct KernelBulkResult {
  std::size_t received = 0;
  std::array<std::uint8_t, 32> digest{};
  bool eof = false;
  bool sent_all = false;
};

// Sends `total` bytes of the stream on one thread while this one receives to
// EOF.
KernelBulkResult kernel_bulk(int fd, std::size_t total, std::uint64_t seed, std::chrono::seconds limit) {
  KernelBulkResult r;
  // A thread of its own keeps data crossing both ways at once. The limit applies to each
  // kernel_send_all call, not to the whole stream.
  std::thread sender([&] {
    PatternStream s(seed);
    Bytes buf(256 * 1024);
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < total) {
      const std::size_t k = std::min(buf.size(), total - done);
      s.next(std::span(buf).first(k));
      ok = kernel_send_all(fd, std::span(buf).first(k), limit);
      done += k;
    }
    // `done` also advances past a piece that failed, so it proves nothing without `ok`.
    r.sent_all = ok && done == total;
    // Sent on failure too, so that the stack sees an end of stream. Only the sending half closes;
    // the other thread goes on receiving.
    shutdown(fd, SHUT_WR);
  });
  Sha256 h;
  Bytes buf(256 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      h.update(std::span(buf).first(std::size_t(n)));
      r.received += std::size_t(n);
      continue;
    }
    if (n == 0) {
      r.eof = true;
      break;
    }
    // EAGAIN means that nothing is there yet, and EINTR that a signal came in between; other
    // errors, such as a reset, end the loop with eof still false.
    if (errno != EAGAIN && errno != EINTR) break;
    pollfd p{fd, POLLIN, 0};
    // The short wait brings the loop back to its deadline at least every 100 ms or so. What poll
    // reports is ignored, as the next recv finds out by itself.
    poll(&p, 1, 100);
  }
  // The sender uses this function's locals by reference, so it must have ended before they go
  // away.
  sender.join();
  r.digest = h.finish();
  return r;
}

TEST_F(StackLabTest, HundredMebibytesEachWayUnderImpairment) {
  constexpr std::size_t kTotal = 100u << 20;
  constexpr std::uint64_t kKernelSeed = 11, kStackSeed = 22;
  StackLabConfig cfg;  // BBR, as the client installs it
  cfg.tcp_rx_buffer = cfg.tcp_tx_buffer = 1 << 20;
  // About one packet in 2,000 is lost. With at most 1,340 bytes of payload in a 1,380-byte packet,
  // 100 MiB takes over 78,000 packets, so some 39 losses are expected each way and the counters
  // checked below should not stay at zero.
  cfg.to_stack = Impairment{.seed = 3, .delay_us = 300, .loss = 0.0005, .reorder = 0.002, .reorder_delay_us = 400,
                            .duplicate = 0.001};
  // Same rates as the other way but another seed, so the two directions do not draw the same
  // random sequence.
  cfg.to_kernel = Impairment{.seed = 4, .delay_us = 300, .loss = 0.0005, .reorder = 0.002, .reorder_delay_us = 400,
                             .duplicate = 0.001};
  start(cfg);
  // Shared with the app because the loop keeps calling it until TearDown, after the locals of the
  // test body are gone.
  auto bulk = std::make_shared<StackBulk>(kTotal, kStackSeed);
  lab_->set_app([bulk](StackLab::State& s) {
    if (s.accepted.empty()) return;
    bulk->pump(s.sockets.get<TcpSocket>(s.accepted[0]));
  });
  Fd fd = connect_to("198.18.7.7", 5001);
  ASSERT_GE(fd.get(), 0);
  const KernelBulkResult k = kernel_bulk(fd.get(), kTotal, kKernelSeed, 100s);
  // Taken under the stack's lock and built before the checks, so that a failure below reports how
  // far the transfer got.
  const std::string where = lab_->with_stack([&](StackLab::State& s) {
    const TcpSocket& t = accepted(s);
    return std::string("stack state ") + std::string(to_string(t.state())) + ", received " +
           std::to_string(bulk->received) + ", sent " + std::to_string(bulk->sent) + ", queued " +
           std::to_string(t.send_queue()) + ", lost " + std::to_string(s.stats.lost);
  });
  SCOPED_TRACE(where);

  EXPECT_TRUE(k.sent_all);
  EXPECT_TRUE(k.eof);
  EXPECT_EQ(k.received, kTotal);
  EXPECT_EQ(k.digest, stream_digest(kStackSeed, kTotal));
  // The kernel's EOF says only that the stack has finished sending; the kernel's own last bytes
  // may still be on their way. The hash is finished after this wait because the loop thread
  // updates it until the last byte.
  ASSERT_TRUE(lab_->wait_for([&](StackLab::State&) { return bulk->received == kTotal; }, 10s));
  EXPECT_EQ(bulk->rx_hash.finish(), stream_digest(kKernelSeed, kTotal));
  const StackLabStats stats = lab_->with_stack([](StackLab::State& s) { return s.stats; });
  EXPECT_GT(stats.lost, 0u);
  EXPECT_GT(stats.reordered, 0u);
  EXPECT_GT(stats.duplicated, 0u);
  // Either side may close first under impairment, and the stack ends in TimeWait or in Closed
  // accordingly.
  EXPECT_TRUE(lab_->wait_for(
      [&](StackLab::State& s) {
        const TcpState st = accepted(s).state();
        return st == TcpState::Closed || st == TcpState::TimeWait;
      },
      // A lost last ACK costs the stack a retransmission timeout, which may
      // have backed off to several seconds by then.
      30s));
}

// With offloads the kernel hands over super-packets (kept whole for the
// stack, or split) and takes merged ones; forced off, every device read and
// write is one packet.
TEST_F(StackLabTest, SuperPacketsCrossTheDeviceOnlyWithOffloads) {
  constexpr std::size_t kTotal = 8u << 20;
  enum class Mode { Whole, Split, PerPacket };
  for (Mode mode : {Mode::Whole, Mode::Split, Mode::PerPacket}) {
    const bool offload = mode != Mode::PerPacket;
    SCOPED_TRACE(mode == Mode::Whole ? "offloads, whole" : offload ? "offloads, split" : "per-packet");
    // The previous lab has to be gone before the next one starts, since both use the same device
    // name in one namespace.
    lab_.reset();
    StackLabConfig cfg;
    cfg.offload = offload;
    cfg.whole_tcp_to_stack = mode == Mode::Whole;
    cfg.tcp_rx_buffer = cfg.tcp_tx_buffer = 1 << 20;
    start(cfg);
    // Checks the mode really in use, since the packet counts below mean nothing if the device was
    // opened in the other one.
    ASSERT_EQ(lab_->offload_mode(), offload ? platform::tun::OffloadMode::Tso : platform::tun::OffloadMode::Plain);
    auto bulk = std::make_shared<StackBulk>(kTotal, 5);
    lab_->set_app([bulk](StackLab::State& s) {
      if (!s.accepted.empty()) bulk->pump(s.sockets.get<TcpSocket>(s.accepted[0]));
    });
    Fd fd = connect_to("198.18.9.9", 5002);
    ASSERT_GE(fd.get(), 0);
    const KernelBulkResult k = kernel_bulk(fd.get(), kTotal, 6, 60s);
    EXPECT_EQ(k.digest, stream_digest(5, kTotal));
    ASSERT_TRUE(lab_->wait_for([&](StackLab::State&) { return bulk->received == kTotal; }, 10s));
    EXPECT_EQ(bulk->rx_hash.finish(), stream_digest(6, kTotal));
    const StackLabStats st = lab_->with_stack([](StackLab::State& s) { return s.stats; });
    SCOPED_TRACE(testing::Message() << st.to_stack << " packets in " << st.tun_reads << " reads, " << st.to_kernel
                                    << " in " << st.tun_writes << " writes");
    // The kernel's TCP packets come with their checksum vouched for (split
    // here or completed here), so the stack never sums them again; without
    // the header every one is verified.
    const InterfaceStats is = lab_->with_stack([](StackLab::State& s) { return s.iface.stats(); });
    if (mode == Mode::Whole) {
      // Most of the kernel's bytes came as segments larger than the MTU.
      EXPECT_GT(st.whole_bytes_to_stack, kTotal / 2);
    } else {
      EXPECT_EQ(st.whole_bytes_to_stack, 0u);
    }
    // More than two packets per read on average: 6,000 packets must come in fewer than 3,000
    // reads. This is not asked of whole mode, where a super-packet goes in as one segment.
    if (mode == Mode::Split) {
      EXPECT_LT(st.tun_reads * 2, st.to_stack);
    }
    if (offload) {
      EXPECT_LT(st.tun_writes * 2, st.to_kernel);
      // All but the kernel's few ICMPv6 packets of the link's start.
      EXPECT_GT(is.rx_checksum_trusted, st.to_stack * 9 / 10);
    } else {
      EXPECT_EQ(st.tun_reads, st.to_stack);
      EXPECT_EQ(st.tun_writes, st.to_kernel);
      EXPECT_EQ(is.rx_checksum_trusted, 0u);
    }
  }
}

// ---------------------------------------------------------------- window

TEST_F(StackLabTest, WindowScalingIsNegotiatedAndHonouredAfterAutoTuning) {
  constexpr std::size_t kTotal = 4u << 20;
  StackLabConfig cfg;
  cfg.tcp_rx_buffer = cfg.tcp_tx_buffer = 65536;
  // As the client does with its tunnel's round trip: BBR's bandwidth-delay
  // estimate, which drives the buffer sizes, then spans a real path.
  cfg.bbr_rtt_override_us = 20'000;
  start(cfg);
  auto bulk = std::make_shared<StackBulk>(kTotal, 5);
  lab_->set_app([bulk](StackLab::State& s) {
    if (s.accepted.empty()) return;
    TcpSocket& t = s.sockets.get<TcpSocket>(s.accepted[0]);
    // Read only once the buffer is more than half full, so that it grows.
    if (t.recv_queue() * 4 >= t.recv_capacity() * 3 || t.rx_fin_received()) {
      // Reached at three quarters full, 49,152 of the first 65,536 bytes, or once the kernel's FIN
      // is in. Without the second condition a tail too short to fill the buffer that far would
      // stay unread.
      bulk->pump(t);
    } else {
      // Sending goes on while reading waits, so the stack's own stream does not stall.
      bulk->send(t);
    }
  });
  Fd fd = connect_to("198.18.1.1", 443);
  ASSERT_GE(fd.get(), 0);
  tcp_info before{};
  socklen_t len = sizeof before;
  ASSERT_EQ(getsockopt(fd.get(), IPPROTO_TCP, TCP_INFO, &before, &len), 0);
  // The option is in force only if both SYNs carried it. The shifts are fixed in that exchange, so
  // this early snapshot also holds after the transfer.
  ASSERT_TRUE(before.tcpi_options & TCPI_OPT_WSCALE);

  const KernelBulkResult k = kernel_bulk(fd.get(), kTotal, 6, 60s);
  EXPECT_EQ(k.received, kTotal);
  tcp_info after{};
  ASSERT_EQ(getsockopt(fd.get(), IPPROTO_TCP, TCP_INFO, &after, &len), 0);
  ASSERT_TRUE(lab_->wait_for([&](StackLab::State&) { return bulk->received == kTotal; }, 10s));
  lab_->with_stack([&](StackLab::State& s) {
    TcpSocket& t = accepted(s);
    EXPECT_GT(t.recv_capacity(), 65536u) << "the receive buffer was auto-tuned";
    // The two ends see each shift from opposite sides: what the kernel applies to its receive
    // window is the peer's scale for the stack, and the kernel's send scale is the one the stack
    // announced.
    EXPECT_EQ(t.peer_window_scale(), before.tcpi_rcv_wscale);
    EXPECT_EQ(before.tcpi_snd_wscale, t.local_window_shift());
    EXPECT_GT(t.local_window_shift(), 0);
  });
  // The kernel reads the stack's window field with the negotiated scale.
  EXPECT_GT(after.tcpi_snd_wnd, 65535u);
  EXPECT_EQ(bulk->rx_hash.finish(), stream_digest(6, kTotal));
}

TEST_F(StackLabTest, SynAckHoldKeepsTheKernelInSynSentUntilReleased) {
  StackLabConfig cfg;
  cfg.syn_ack_hold = true;
  start(cfg);
  // The connect cannot finish while the SYN-ACK is held, so it is only started here.
  Fd fd(kernel_connect_start("198.18.2.2", 80));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(wait_state(TcpState::SynReceived));
  // Time for a SYN-ACK that slipped out to reach the kernel; checked at once, SYN_SENT would prove
  // nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kernel_tcp_state(fd.get()), TCP_SYN_SENT);
  lab_->with_stack([&](StackLab::State& s) { EXPECT_EQ(accepted(s).state(), TcpState::SynReceived); });

  // with_stack wakes the loop when it returns, so the held SYN-ACK can leave without waiting for
  // the next timer.
  lab_->with_stack([&](StackLab::State& s) { accepted(s).set_syn_ack_hold(false); });
  EXPECT_TRUE(wait_kernel_state(fd.get(), TCP_ESTABLISHED));
  EXPECT_TRUE(wait_state(TcpState::Established));
}

// ---------------------------------------------------------------- close paths

TEST_F(StackLabTest, KernelClosesFirstAndTheStackSendsAfterItsFin) {
  start();
  Fd fd = connect_to("198.18.3.3", 7000);
  ASSERT_TRUE(wait_state(TcpState::Established));
  shutdown(fd.get(), SHUT_WR);
  ASSERT_TRUE(wait_state(TcpState::CloseWait));
  const Bytes reply = {'l', 'a', 't', 'e'};
  // CloseWait still allows sending. Data and close are queued under one lock, so the reply goes
  // ahead of the stack's FIN.
  lab_->with_stack([&](StackLab::State& s) {
    EXPECT_EQ(accepted(s).send_slice(reply).value_or(0), reply.size());
    accepted(s).tcp_close();
  });
  EXPECT_EQ(kernel_recv(fd.get(), reply.size(), 5s), reply);
  EXPECT_TRUE(kernel_wait_eof(fd.get(), 5s));
  // The side that closes second has no TIME-WAIT to sit through; that falls to the kernel, as the
  // last check confirms.
  EXPECT_TRUE(wait_state(TcpState::Closed));
  EXPECT_TRUE(wait_kernel_state(fd.get(), TCP_CLOSE));
  EXPECT_TRUE(kernel_time_wait());
}

TEST_F(StackLabTest, StackClosesFirstReceivesAfterItsFinAndEntersTimeWait) {
  start();
  Fd fd = connect_to("2001:db8:66::3", 7001);
  ASSERT_TRUE(wait_state(TcpState::Established));
  lab_->with_stack([&](StackLab::State& s) { accepted(s).tcp_close(); });
  EXPECT_TRUE(kernel_wait_eof(fd.get(), 5s));
  // The kernel has acknowledged the stack's FIN but not sent its own, so data can still flow
  // towards the stack.
  ASSERT_TRUE(wait_state(TcpState::FinWait2));
  const Bytes late = {'h', 'a', 'l', 'f'};
  ASSERT_TRUE(kernel_send_all(fd.get(), late, 5s));
  ASSERT_TRUE(lab_->wait_for([&](StackLab::State& s) { return accepted(s).recv_queue() == late.size(); }, 5s));
  shutdown(fd.get(), SHUT_WR);
  EXPECT_TRUE(wait_state(TcpState::TimeWait));
  EXPECT_TRUE(wait_kernel_state(fd.get(), TCP_CLOSE));
}

TEST_F(StackLabTest, SimultaneousClose) {
  start();
  Fd fd = connect_to("198.18.3.4", 7002);
  ASSERT_TRUE(wait_state(TcpState::Established));
  // The kernel's FIN waits in the lab while the stack sends its own.
  lab_->hold_to_stack(true);
  shutdown(fd.get(), SHUT_WR);
  // With its packets held the kernel can get no acknowledgement of its FIN, so it stays in this
  // state until the stack's FIN arrives.
  ASSERT_TRUE(wait_kernel_state(fd.get(), TCP_FIN_WAIT1));
  lab_->with_stack([&](StackLab::State& s) { accepted(s).tcp_close(); });
  // Only the way to the stack is held, so the stack's FIN gets through. It does not acknowledge
  // the kernel's FIN, and that is what makes this a simultaneous close.
  ASSERT_TRUE(wait_kernel_state(fd.get(), TCP_CLOSING));
  lab_->hold_to_stack(false);
  EXPECT_TRUE(wait_state(TcpState::TimeWait));
  EXPECT_TRUE(wait_kernel_state(fd.get(), TCP_CLOSE));
  EXPECT_TRUE(kernel_time_wait());
}

TEST_F(StackLabTest, ResetFromTheKernel) {
  start();
  Fd fd = connect_to("198.18.3.5", 7003);
  ASSERT_TRUE(wait_state(TcpState::Established));
  // Lingering for zero seconds makes close() send a reset instead of a FIN.
  const linger abortive{1, 0};
  ASSERT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
  fd.reset();
  EXPECT_TRUE(wait_state(TcpState::Closed));
  lab_->with_stack([&](StackLab::State& s) { EXPECT_FALSE(accepted(s).tuple()); });
}

TEST_F(StackLabTest, ResetFromTheStack) {
  start();
  Fd fd = connect_to("2001:db8:66::5", 7004);
  ASSERT_TRUE(wait_state(TcpState::Established));
  lab_->with_stack([&](StackLab::State& s) { accepted(s).force_tcp_closed(); });
  int err = 0;
  EXPECT_FALSE(kernel_wait_eof(fd.get(), 5s, &err));
  // kernel_wait_eof also returns false on a timeout, so the error code is what proves that a reset
  // arrived.
  EXPECT_EQ(err, ECONNRESET);
}

// ---------------------------------------------------------------- addresses

TEST_F(StackLabTest, AnyDestinationAddressOverBothFamilies) {
  start();
  lab_->set_app(echo_tcp);
  const std::pair<const char*, std::uint16_t> targets[] = {
      {"198.18.0.1", 80}, {"198.19.255.254", 443}, {"198.18.123.45", 8080},
      {"2001:db8:66::1", 80}, {"2001:db8:66:ffff::abcd", 443}};
  for (const auto& [addr, port] : targets) {
    Fd fd = connect_to(addr, port);
    ASSERT_GE(fd.get(), 0) << addr;
    const std::string msg = std::string("hello ") + addr;
    ASSERT_TRUE(kernel_send_all(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()), 5s));
    const Bytes back = kernel_recv(fd.get(), msg.size(), 5s);
    EXPECT_EQ(std::string(back.begin(), back.end()), msg) << addr;
  }
  lab_->with_stack([&](StackLab::State& s) {
    ASSERT_EQ(s.accepted.size(), std::size(targets));
    // Each connection is established and echoed before the next starts, so the order of accepted
    // handles is the order of targets.
    for (std::size_t i = 0; i < std::size(targets); ++i)
      EXPECT_EQ(accepted(s, i).tuple()->local.addr, IpAddress::parse(targets[i].first));
  });
}

TEST_F(StackLabTest, ResetWhenNobodyListens) {
  StackLabConfig cfg;
  // SYNs to port 9 get no listener, so the stack must refuse them itself. Each of the two
  // addresses adds one unmatched segment.
  cfg.accept_syn = [](const IpEndpoint& e) { return e.port != 9; };
  start(cfg);
  for (const char* addr : {"198.18.4.4", "2001:db8:66::4"}) {
    auto fd = kernel_connect(addr, 9, 5s);
    ASSERT_FALSE(fd) << addr;
    EXPECT_EQ(fd.error(), ECONNREFUSED) << addr;
  }
  lab_->with_stack([](StackLab::State& s) { EXPECT_EQ(s.iface.stats().rx_tcp_unmatched, 2u); });
}

// A raw socket's packet reaches the device with no checksum word from the
// kernel (flags 0 with offloads), so the stack verifies it: a SYN with a
// wrong TCP checksum is dropped, the same SYN made right is answered.
TEST_F(StackLabTest, UnvouchedKernelPacketsAreVerified) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offloads" : "per-packet");
    lab_.reset();
    StackLabConfig cfg;
    cfg.offload = offload;
    start(cfg);
    // With IPPROTO_RAW the caller supplies the IP header, so the kernel does not compute the TCP
    // checksum.
    Fd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    ASSERT_GE(raw.get(), 0) << std::strerror(errno);
    const IpAddress src = IpAddress::parse("10.66.0.1"), dst = IpAddress::parse("198.18.2.2");
    auto send_syn = [&](std::uint16_t port, bool corrupt) {
      TcpRepr r;
      r.src_port = 40000;
      r.dst_port = port;
      r.control = TcpControl::Syn;
      r.seq_number = SeqNumber(1000);
      r.window_len = 64240;
      Bytes p(kIpv4HeaderLen + r.buffer_len());
      Ipv4Repr{src.v4(), dst.v4(), IpProtocol::Tcp, r.buffer_len(), 64}.emit(std::span(p).first(kIpv4HeaderLen),
                                                                               ChecksumCapabilities{});
      r.emit(std::span(p).subspan(kIpv4HeaderLen), src, dst, ChecksumCapabilities{});
      // Byte 14 of the TCP header is the window's high byte: 64240 (0xFAF0) becomes 64496
      // (0xFBF0). The segment still parses, so only the checksum gives it away.
      if (corrupt) p[kIpv4HeaderLen + 14] ^= 0x01;  // the window, under an unchanged checksum
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_pton(AF_INET, "198.18.2.2", &to.sin_addr);
      ASSERT_EQ(sendto(raw.get(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                ssize_t(p.size()))
          << std::strerror(errno);
    };
    // The lab makes a listener as the SYN goes in; the stack then drops it
    // unanswered.
    send_syn(7001, true);
    ASSERT_TRUE(lab_->wait_for([](StackLab::State& s) { return s.stats.listeners == 1; }, 5s));
    lab_->with_stack([&](StackLab::State& s) {
      EXPECT_GE(s.iface.stats().rx_malformed, 1u);
      EXPECT_EQ(accepted(s).state(), TcpState::Listen);
      EXPECT_EQ(s.stats.to_kernel, 0u);
    });
    send_syn(7002, false);
    // Its SYN-ACK (the kernel resets it: no socket of its own sent the SYN).
    EXPECT_TRUE(lab_->wait_for([](StackLab::State& s) { return s.stats.to_kernel > 0; }, 5s));
    lab_->with_stack([](StackLab::State& s) { EXPECT_EQ(s.iface.stats().rx_checksum_trusted, 0u); });
  }
}

TEST_F(StackLabTest, UdpToAnUnboundPortIsAnsweredWithPortUnreachable) {
  start();
  for (const char* addr : {"198.18.5.5", "2001:db8:66::5"}) {
    sockaddr_storage ss{};
    socklen_t len;
    const bool v6 = std::string(addr).find(':') != std::string::npos;
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(9);
      inet_pton(AF_INET6, addr, &s6->sin6_addr);
      len = sizeof *s6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(9);
      inet_pton(AF_INET, addr, &s4->sin_addr);
      len = sizeof *s4;
    }
    Fd fd(socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A UDP socket has to be connected for the kernel to report the ICMP answer on it as an error.
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    const char msg[] = "anyone?";
    ASSERT_EQ(send(fd.get(), msg, sizeof msg, 0), ssize_t(sizeof msg));
    pollfd p{fd.get(), POLLIN | POLLERR, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << addr;
    char buf[16];
    EXPECT_EQ(recv(fd.get(), buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << addr;
  }
}

TEST_F(StackLabTest, Ipv4FragmentsAreReassembledAndSentBothWays) {
  start();
  const SocketHandle h = lab_->with_stack([](StackLab::State& s) {
    // Bound to port 7 with no address, so a datagram for any address in the test prefixes reaches
    // it.
    UdpSocket u(UdpPacketBuffer(8, 65536), UdpPacketBuffer(8, 65536));
    (void)u.bind({std::nullopt, 7});
    return s.sockets.add(std::move(u));
  });
  // Echo back at most 1,472 bytes: one packet the stack itself fragments.
  lab_->set_app([h](StackLab::State& s) {
    UdpSocket& u = s.sockets.get<UdpSocket>(h);
    while (auto d = u.udp_socket_recv(s.now)) {
      const Bytes copy(d->payload.begin(), d->payload.begin() + std::ptrdiff_t(std::min<std::size_t>(d->payload.size(), 1472)));
      (void)u.send_slice(copy, d->header);
    }
  });
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int dont = IP_PMTUDISC_DONT;
  // Sends without the don't-fragment bit, so the kernel may cut the 5,000-byte datagram to fit the
  // device's MTU.
  setsockopt(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  inet_pton(AF_INET, "198.18.6.6", &to.sin_addr);
  ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  Bytes big(5000);
  PatternStream(9).next(big);
  ASSERT_EQ(send(fd.get(), big.data(), big.size(), 0), ssize_t(big.size()));
  pollfd p{fd.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  Bytes back(8000);
  const ssize_t n = recv(fd.get(), back.data(), back.size(), 0);
  // The receive buffer has room for 8,000 bytes, so the length comes from the echo's limit and not
  // from truncation here.
  ASSERT_EQ(n, 1472);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + n, big.begin()));
  lab_->with_stack([](StackLab::State& s) {
    EXPECT_EQ(s.iface.stats().rx_fragments_reassembled, 1u);
    // 1,472 bytes plus 8 of UDP header make 1,480. A 1,380-byte packet carries 1,360 of them after
    // its IP header, which leaves 120 for a second fragment.
    EXPECT_EQ(s.iface.stats().tx_fragments, 2u);
  });
}

// ---------------------------------------------------------------- scale

TEST_F(StackLabTest, ManyConcurrentConnectionsWithHandleReuse) {
  constexpr std::size_t kConns = 256;
  StackLabConfig cfg;
  cfg.reap_closed = true;
  cfg.tcp_rx_buffer = cfg.tcp_tx_buffer = 16 * 1024;
  start(cfg);
  lab_->set_app(echo_tcp);
  std::size_t max_slots = 0;
  for (int round = 0; round < 2; ++round) {
    std::vector<Fd> fds;
    for (std::size_t i = 0; i < kConns; ++i) {
      const std::string addr = "198.18." + std::to_string(10 + round) + "." + std::to_string(i % 250 + 1);
      fds.emplace_back(kernel_connect_start(addr, std::uint16_t(1000 + i)));
      ASSERT_GE(fds.back().get(), 0);
    }
    for (std::size_t i = 0; i < kConns; ++i) {
      // A connecting socket becomes writable once the handshake is done, so this waits for each
      // connect started above.
      pollfd p{fds[i].get(), POLLOUT, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << i;
      const std::string msg = "conn " + std::to_string(i);
      ASSERT_TRUE(kernel_send_all(fds[i].get(), std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()), 5s));
    }
    // Measured while no connection of the round has been shut down yet, when the most slots are in
    // use.
    lab_->with_stack([&](StackLab::State& s) { max_slots = std::max(max_slots, s.sockets.slot_count()); });
    for (std::size_t i = 0; i < kConns; ++i) {
      const std::string msg = "conn " + std::to_string(i);
      const Bytes back = kernel_recv(fds[i].get(), msg.size(), 5s);
      ASSERT_EQ(std::string(back.begin(), back.end()), msg) << i;
      shutdown(fds[i].get(), SHUT_WR);
    }
    for (std::size_t i = 0; i < kConns; ++i) EXPECT_TRUE(kernel_wait_eof(fds[i].get(), 5s)) << i;
    // The next round may begin only when every socket has been reaped; otherwise it would need new
    // slots beside the old ones.
    ASSERT_TRUE(lab_->wait_for([](StackLab::State& s) { return s.sockets.empty(); }, 10s));
  }
  lab_->with_stack([&](StackLab::State& s) {
    // Handles are appended for each listener and not removed, so reused slots show up again and
    // both rounds count: 512 in all.
    EXPECT_EQ(s.accepted.size(), 2 * kConns);
    EXPECT_EQ(s.stats.reaped, 2 * kConns);
    // The second round took the slots the first one left.
    EXPECT_LE(s.sockets.slot_count(), max_slots);
    EXPECT_LE(max_slots, kConns + 8);
  });
}

}  // namespace
}  // namespace qv::lab
