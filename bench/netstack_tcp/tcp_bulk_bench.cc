// Bulk transfer between two stack TCP sockets in memory (no kernel): every
// segment is emitted to wire bytes with its checksum, parsed back and
// processed by the peer socket under virtual time. Reported as bytes per CPU
// second and as a ratio to a memcpy of the same volume measured in the same
// run (counter "x_memcpy": the fraction of memcpy speed reached).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

#include "netstack/socket/tcp.h"

namespace {

using namespace vastrel;

constexpr std::size_t kVolume = 8 << 20;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU seconds per byte of the memcpy reference.
double& memcpy_cost() {
  static double cost = 0;
  return cost;
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> src(kVolume, 7), dst(kVolume);
  double cpu = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    // Two copies, as the stack copies in (send buffer) and out (receive buffer).
    std::memcpy(dst.data(), src.data(), kVolume);
    benchmark::DoNotOptimize(dst.data());
    std::memcpy(src.data(), dst.data(), kVolume);
    benchmark::DoNotOptimize(src.data());
    cpu += cpu_seconds() - t0;
    ++n;
  }
  memcpy_cost() = cpu / double(n * std::int64_t(kVolume));
  state.SetBytesProcessed(n * std::int64_t(kVolume));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// Segments in flight between the two sockets: a fixed ring of wire buffers
// allocated once per transfer, so that the measured loop allocates nothing
// per segment.
constexpr std::size_t kWireBytes = 1600;
constexpr std::size_t kMaxTcpHeader = 60;

struct Wire {
  bool to_b = false;
  IpAddress src, dst;
  std::size_t len = 0;
  std::array<std::uint8_t, kWireBytes> bytes{};
  std::span<std::uint8_t> view() { return std::span(bytes).first(len); }
};

class Pipe {
 public:
  explicit Pipe(std::size_t slots) : ring_(slots) {}
  bool empty() const { return count_ == 0; }
  // A slot for a segment of `len` bytes, or nothing when the ring is full.
  Wire* push(bool to_b, const IpAddress& src, const IpAddress& dst, std::size_t len) {
    if (count_ == ring_.size() || len > kWireBytes) return nullptr;
    Wire& w = ring_[(head_ + count_++) % ring_.size()];
    w.to_b = to_b;
    w.src = src;
    w.dst = dst;
    w.len = len;
    // Option padding is left as found by the emitter; start from zeros there.
    std::fill_n(w.bytes.begin(), std::min(len, kMaxTcpHeader), std::uint8_t{0});
    return &w;
  }
  Wire& front() { return ring_[head_]; }
  void pop() {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }

 private:
  std::vector<Wire> ring_;
  std::size_t head_ = 0, count_ = 0;
};

SocketContext context(Instant now, Rand& rand) {
  SocketContext c;
  c.now = now;
  c.mtu = 1500;
  c.any_ip = true;
  c.rand = &rand;
  return c;
}

// One transfer of kVolume bytes from a to b; returns false on a stall.
bool transfer(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& sink) {
  Rand ra(1), rb(2);
  TcpSocket a(new_ring_buffer(262'144), new_ring_buffer(262'144));
  TcpSocket b(new_ring_buffer(262'144), new_ring_buffer(262'144));
  for (TcpSocket* s : {&a, &b}) {
    s->set_congestion_control(Bbr{});
    s->set_nagle_enabled(false);
    s->set_ack_delay(std::nullopt);
  }
  const IpEndpoint a_ep{IpAddress::parse("10.0.0.1"), 50000};
  const IpEndpoint b_ep{IpAddress::parse("10.0.0.2"), 443};
  Instant now;
  if (!b.tcp_listen({std::nullopt, 443}) || !a.tcp_connect(context(now, ra), b_ep, a_ep)) return false;
  Pipe pipe(4096);
  bool overflow = false;
  std::size_t sent = 0, got = 0;
  const ChecksumCapabilities caps;
  for (int iter = 0; iter < 10'000'000 && got < data.size(); ++iter) {
    if (a.may_send() && sent < data.size()) sent += *a.send_slice(std::span(data).subspan(sent));
    if (b.can_recv()) got += *b.recv_slice(std::span(sink).subspan(got));
    bool moved = false;
    for (TcpSocket* s : {&a, &b}) {
      Rand& r = s == &a ? ra : rb;
      for (;;) {
        bool emitted = false;
        auto emit = [&](const IpRepr& ip, const TcpRepr& t) -> std::expected<void, DispatchError> {
          Wire* w = pipe.push(s == &a, ip.src_addr(), ip.dst_addr(), t.buffer_len());
          if (!w) {
            overflow = true;
            return std::unexpected(DispatchError::Exhausted);
          }
          t.emit(w->view(), w->src, w->dst, caps);
          emitted = true;
          return {};
        };
        (void)s->tcp_dispatch(context(now, r), emit);
        if (!emitted) break;
        moved = true;
      }
    }
    if (overflow) return false;
    while (!pipe.empty()) {
      // Segments are consumed in order; a reply goes to the back of the ring
      // and never overwrites the segment being processed.
      Wire& w = pipe.front();
      moved = true;
      TcpSocket& to = w.to_b ? b : a;
      auto packet = TcpPacket::new_checked(w.view());
      if (!packet) return false;
      auto repr = TcpRepr::parse(*packet, w.src, w.dst, caps);
      if (!repr) return false;
      const IpRepr ip = IpRepr::make(w.src, w.dst, IpProtocol::Tcp, w.len, 64);
      if (to.accepts(ip, *repr)) {
        if (auto reply = to.process_tcp_segment(context(now, w.to_b ? rb : ra), ip, *repr)) {
          Wire* back = pipe.push(!w.to_b, reply->ip.src_addr(), reply->ip.dst_addr(), reply->tcp.buffer_len());
          if (!back) return false;
          reply->tcp.emit(back->view(), back->src, back->dst, caps);
        }
      }
      pipe.pop();
    }
    if (!moved) {
      // Idle: jump to the next poll time (pacing), at least 1 us on.
      PollAt next = PollAt::earliest(a.socket_poll_at(context(now, ra)), b.socket_poll_at(context(now, rb)));
      now = next.kind == PollAt::Kind::Time && next.time > now ? next.time : now + Duration::from_micros(1);
    } else {
      now += Duration::from_micros(1);
    }
  }
  return got == data.size();
}

void BM_TcpBulkInMemory(benchmark::State& state) {
  // Not periodic, so that bytes delivered at a wrong offset do not compare equal.
  std::vector<std::uint8_t> data(kVolume);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = std::uint8_t(x >> 32);
  }
  std::vector<std::uint8_t> sink(kVolume);
  double cpu = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    std::fill(sink.begin(), sink.end(), std::uint8_t{0});
    const double t0 = cpu_seconds();
    const bool done = transfer(data, sink);
    cpu += cpu_seconds() - t0;
    if (!done) {
      state.SkipWithError("transfer stalled");
      return;
    }
    // Checked outside the measured time.
    if (sink != data) {
      state.SkipWithError("received bytes differ from those sent");
      return;
    }
    ++n;
  }
  const double bytes = double(n) * double(kVolume);
  state.SetBytesProcessed(std::int64_t(bytes));
  state.counters["bytes_per_cpu_s"] = bytes / cpu;
  if (memcpy_cost() > 0) state.counters["x_memcpy"] = (bytes / cpu) * memcpy_cost();
}
BENCHMARK(BM_TcpBulkInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
