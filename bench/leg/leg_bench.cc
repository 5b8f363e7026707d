// Goodput of the leg data path: one Muxer uploads to another over loopback
// TCP legs (each side on the serve phase, the far side a sink granting 1 MiB
// of credit), 1 and 64 streams over 1 and 3 legs. Measured in the same run:
// a plain loopback TCP socket pair moving the same bytes, and the raw
// seal+open of the legs' suite on 16,401-byte records.
//
// Counters: goodput_MiBps (payload bytes the sink received per second),
// vs_tcp (goodput / plain TCP pair) and vs_seal_open (goodput / raw
// seal+open rate). All three rates are best-of-rounds, taken alternately.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "testing/legpair/legpair.h"
#include "testing/responder/loopback.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::Bytes;
using qv::legpair::LegPair;
using qv::legpair::LegPairOptions;

constexpr uint64_t kTotal = 128ull << 20;  // bytes per round, over all streams
constexpr size_t kChunk = 65536;
constexpr size_t kRecord = 16401;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The stream's id, or 0 when a send failed.
asio::awaitable<uint32_t> upload(qv::net::Muxer m, uint64_t bytes) {
  auto opened = co_await qv::legpair::open_client_stream(m, "sink", 1 << 20);
  if (!opened) co_return 0;
  const uint32_t id = opened->id;
  const Bytes chunk = qv::legpair::pattern_bytes(id, 0, kChunk);
  for (uint64_t off = 0; off < bytes; off += kChunk) {
    Bytes piece = chunk.slice(0, static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - off)));
    if (!co_await qv::net::send_frame(m, std::move(piece), id, qv::quvo::FrameType::Data)) co_return 0;
  }
  Bytes none;
  if (!co_await qv::net::send_frame(m, std::move(none), id, qv::quvo::FrameType::Close)) co_return 0;
  co_return id;
}

// Payload bytes per second from the first CONNECT to the sink's last byte.
double muxer_rate(LegPair& pair, size_t streams) {
  const uint64_t each = kTotal / streams;
  const auto start = Clock::now();
  std::vector<qv::rt::JoinHandle<uint32_t>> hs;
  for (size_t i = 0; i < streams; ++i) hs.push_back(qv::rt::spawn(upload(pair.client, each)));
  std::vector<uint32_t> ids;
  for (auto& h : hs) {
    const uint32_t id = qv::rt::block_on([](const qv::rt::JoinHandle<uint32_t>& h) -> asio::awaitable<uint32_t> {
      auto r = co_await h.join();
      co_return r ? *r : 0;
    }(h));
    if (id == 0) std::abort();
    ids.push_back(id);
  }
  // The sink has every byte once each stream's Close reached it.
  for (uint32_t id : ids) {
    for (;;) {
      if (auto r = pair.node->result(id); r && r->finished && r->bytes == each) break;
      if (seconds_since(start) > 120) std::abort();
      std::this_thread::sleep_for(200us);
    }
  }
  return static_cast<double>(each * streams) / seconds_since(start);
}

// A plain loopback TCP pair: one thread writes kTotal bytes in 64 KiB writes,
// the other reads them.
double tcp_rate() {
  int lst = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lst, 1) != 0) std::abort();
  ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int s = ::accept(lst, nullptr, nullptr);
  ::close(lst);
  const auto start = Clock::now();
  std::thread writer([c] {
    std::vector<uint8_t> buf(kChunk, 0x5a);
    for (uint64_t sent = 0; sent < kTotal;) {
      const ssize_t n = ::send(c, buf.data(), std::min<uint64_t>(buf.size(), kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      sent += static_cast<uint64_t>(n);
    }
  });
  std::vector<uint8_t> buf(kChunk);
  for (uint64_t got = 0; got < kTotal;) {
    const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) std::abort();
    got += static_cast<uint64_t>(n);
  }
  const double rate = static_cast<double>(kTotal) / seconds_since(start);
  writer.join();
  ::close(c);
  ::close(s);
  return rate;
}

// Plaintext bytes per second of sealing a 16,401-byte record with the legs'
// send cipher and opening it with the far side's.
double seal_open_rate() {
  auto hs = qv::responder::run_loopback_handshake(qv::responder::LoopbackClient{});
  if (!hs) std::abort();
  auto& tx = hs->client_codecs->tx.cipher;
  auto& rx = hs->server_codecs->rx.cipher;
  std::vector<uint8_t> rec(kRecord + qv::crypto::kTagLen, 0x42);
  size_t records = 0;
  const auto start = Clock::now();
  do {
    for (int i = 0; i < 64; ++i) {
      if (!tx.seal_next({rec.data(), kRecord}, std::span<uint8_t, qv::crypto::kTagLen>(rec.data() + kRecord, 16))) {
        std::abort();
      }
      if (!rx.open_next({rec.data(), rec.size()})) std::abort();
    }
    records += 64;
  } while (Clock::now() - start < 200ms);
  return static_cast<double>(records * kRecord) / seconds_since(start);
}

void BM_LegGoodput(benchmark::State& state) {
  const auto streams = static_cast<size_t>(state.range(0));
  const auto legs = static_cast<size_t>(state.range(1));
  double best_mux = 0, best_tcp = 0, best_raw = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // A fresh pair per round: the sink's results are keyed by stream id.
      LegPair pair(LegPairOptions{.legs = legs, .relayed = false});
      best_mux = std::max(best_mux, muxer_rate(pair, streams));
      best_tcp = std::max(best_tcp, tcp_rate());
      best_raw = std::max(best_raw, seal_open_rate());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRounds * kTotal));
  state.counters["goodput_MiBps"] = best_mux / (1 << 20);
  state.counters["vs_tcp"] = best_mux / best_tcp;
  state.counters["vs_seal_open"] = best_mux / best_raw;
}
BENCHMARK(BM_LegGoodput)
    ->ArgNames({"streams", "legs"})
    ->Args({1, 1})
    ->Args({1, 3})
    ->Args({64, 1})
    ->Args({64, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
