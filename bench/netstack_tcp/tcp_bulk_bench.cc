// Bulk transfer between two stack TCP sockets in memory (no kernel): every
// segment is emitted to wire bytes with its checksum, parsed back and
// processed by the peer socket under virtual time. Reported as bytes per CPU
// second and as a ratio to a memcpy of the same volume measured in the same
// run (counter "x_memcpy": the fraction of memcpy speed reached).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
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

struct Wire {
  bool to_b;
  IpAddress src, dst;
  std::vector<std::uint8_t> bytes;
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
  Instant now = 0;
  if (!b.tcp_listen({std::nullopt, 443}) || !a.tcp_connect(context(now, ra), b_ep, a_ep)) return false;
  std::deque<Wire> pipe;
  std::size_t sent = 0, got = 0;
  const ChecksumCapabilities caps;
  for (int iter = 0; iter < 10'000'000 && got < data.size(); ++iter) {
    if (a.may_send() && sent < data.size()) sent += *a.send_slice(std::span(data).subspan(sent));
    if (b.can_recv()) got += *b.recv_slice(std::span(sink).subspan(got % (sink.size() - 65536), 65536));
    bool moved = false;
    for (TcpSocket* s : {&a, &b}) {
      Rand& r = s == &a ? ra : rb;
      for (;;) {
        bool emitted = false;
        auto emit = [&](const IpRepr& ip, const TcpRepr& t) -> std::expected<void, DispatchError> {
          Wire w{s == &a, ip.src_addr(), ip.dst_addr(), std::vector<std::uint8_t>(t.buffer_len())};
          t.emit(w.bytes, w.src, w.dst, caps);
          pipe.push_back(std::move(w));
          emitted = true;
          return {};
        };
        (void)s->tcp_dispatch(context(now, r), emit);
        if (!emitted) break;
        moved = true;
      }
    }
    while (!pipe.empty()) {
      Wire w = std::move(pipe.front());
      pipe.pop_front();
      moved = true;
      TcpSocket& to = w.to_b ? b : a;
      auto packet = TcpPacket::new_checked(w.bytes);
      if (!packet) return false;
      auto repr = TcpRepr::parse(*packet, w.src, w.dst, caps);
      if (!repr) return false;
      const IpRepr ip = IpRepr::make(w.src, w.dst, IpProtocol::Tcp, w.bytes.size(), 64);
      if (!to.accepts(ip, *repr)) continue;
      if (auto reply = to.process_tcp_segment(context(now, w.to_b ? rb : ra), ip, *repr)) {
        Wire back{!w.to_b, reply->ip.src_addr(), reply->ip.dst_addr(),
                  std::vector<std::uint8_t>(reply->tcp.buffer_len())};
        reply->tcp.emit(back.bytes, back.src, back.dst, caps);
        pipe.push_back(std::move(back));
      }
    }
    if (!moved) {
      // Idle: jump to the next poll time (pacing), at least 1 us on.
      PollAt next = PollAt::earliest(a.socket_poll_at(context(now, ra)), b.socket_poll_at(context(now, rb)));
      now = next.kind == PollAt::Kind::Time && next.time > now ? next.time : now + 1;
    } else {
      now += 1;
    }
  }
  return got == data.size();
}

void BM_TcpBulkInMemory(benchmark::State& state) {
  std::vector<std::uint8_t> data(kVolume);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 131 + 7);
  std::vector<std::uint8_t> sink(1 << 20);
  double cpu = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    if (!transfer(data, sink)) {
      state.SkipWithError("transfer stalled");
      return;
    }
    cpu += cpu_seconds() - t0;
    ++n;
  }
  const double bytes = double(n) * double(kVolume);
  state.SetBytesProcessed(std::int64_t(bytes));
  state.counters["bytes_per_cpu_s"] = bytes / cpu;
  if (memcpy_cost() > 0) state.counters["x_memcpy"] = (bytes / cpu) * memcpy_cost();
}
BENCHMARK(BM_TcpBulkInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
