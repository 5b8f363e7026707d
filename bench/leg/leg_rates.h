#pragma once
// Rates of the leg data path measured by the leg and session benches: one
// Muxer to another over loopback TCP legs (each side on the serve phase, the
// far side the scripted node granting 1 MiB of credit), a plain loopback TCP
// socket pair, and the raw seal+open of the legs' suite.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "testing/legpair/legpair.h"
#include "testing/responder/loopback.h"

namespace qv::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kChunk = 65536;
inline constexpr size_t kRecord = 16401;
inline constexpr uint64_t kLegWindow = 1 << 20;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class T>
T join_or_abort(const rt::JoinHandle<T>& h) {
  if constexpr (std::is_void_v<T>) {
    const bool ok = rt::block_on([](const rt::JoinHandle<T>& h) -> asio::awaitable<bool> {
      auto r = co_await h.join();
      co_return r.has_value();
    }(h));
    if (!ok) std::abort();
  } else {
    auto r = rt::block_on([](const rt::JoinHandle<T>& h) -> asio::awaitable<std::optional<T>> {
      auto r = co_await h.join();
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }(h));
    if (!r) std::abort();
    return std::move(*r);
  }
}

// Uploads `bytes` to a sink and closes: the stream's id, 0 when a send failed.
inline asio::awaitable<uint32_t> upload_to_sink(net::Muxer m, uint64_t bytes) {
  auto opened = co_await legpair::open_client_stream(m, "sink", kLegWindow);
  if (!opened) co_return 0;
  const uint32_t id = opened->id;
  const Bytes chunk = legpair::pattern_bytes(id, 0, kChunk);
  for (uint64_t off = 0; off < bytes; off += kChunk) {
    Bytes piece = chunk.slice(0, static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - off)));
    if (!co_await net::send_frame(m, std::move(piece), id, quvo::FrameType::Data)) co_return 0;
  }
  Bytes none;
  if (!co_await net::send_frame(m, std::move(none), id, quvo::FrameType::Close)) co_return 0;
  co_return id;
}

// Reads `bytes` from a source, granting 1 MiB of credit: the bytes read.
inline asio::awaitable<uint64_t> download_from_source(net::Muxer m, uint64_t bytes) {
  auto opened = co_await legpair::open_client_stream(m, "source:" + std::to_string(bytes), kLegWindow);
  if (!opened) co_return 0;
  legpair::ClientStream s = std::move(*opened);
  auto got = co_await legpair::read_to_end(m, s.id, std::move(s.rx), kLegWindow);
  net::close_stream(m, s.id);
  co_return got.first;
}

// Payload bytes per second, Muxer to Muxer, `total` bytes over `streams`
// streams: uploads count from the first CONNECT to the sink's last byte,
// downloads to the client's last byte.
inline double muxer_rate(legpair::LegPair& pair, size_t streams, uint64_t total, bool upload) {
  const uint64_t each = total / streams;
  const auto start = Clock::now();
  if (upload) {
    std::vector<rt::JoinHandle<uint32_t>> hs;
    for (size_t i = 0; i < streams; ++i) hs.push_back(rt::spawn(upload_to_sink(pair.client, each)));
    std::vector<uint32_t> ids;
    for (auto& h : hs) {
      const uint32_t id = join_or_abort(h);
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
  } else {
    std::vector<rt::JoinHandle<uint64_t>> hs;
    for (size_t i = 0; i < streams; ++i) hs.push_back(rt::spawn(download_from_source(pair.client, each)));
    for (auto& h : hs) {
      if (join_or_abort(h) != each) std::abort();
    }
  }
  return static_cast<double>(each * streams) / seconds_since(start);
}

// A plain loopback TCP pair: one thread writes `total` bytes in 64 KiB
// writes, the other reads them.
inline double tcp_rate(uint64_t total) {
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
  std::thread writer([c, total] {
    std::vector<uint8_t> buf(kChunk, 0x5a);
    for (uint64_t sent = 0; sent < total;) {
      const ssize_t n = ::send(c, buf.data(), std::min<uint64_t>(buf.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      sent += static_cast<uint64_t>(n);
    }
  });
  std::vector<uint8_t> buf(kChunk);
  for (uint64_t got = 0; got < total;) {
    const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) std::abort();
    got += static_cast<uint64_t>(n);
  }
  const double rate = static_cast<double>(total) / seconds_since(start);
  writer.join();
  ::close(c);
  ::close(s);
  return rate;
}

// Plaintext bytes per second of sealing a 16,401-byte record with the legs'
// send cipher and opening it with the far side's.
inline double seal_open_rate() {
  auto hs = responder::run_loopback_handshake(responder::LoopbackClient{});
  if (!hs) std::abort();
  auto& tx = hs->client_codecs->tx.cipher;
  auto& rx = hs->server_codecs->rx.cipher;
  std::vector<uint8_t> rec(kRecord + crypto::kTagLen, 0x42);
  size_t records = 0;
  const auto start = Clock::now();
  do {
    for (int i = 0; i < 64; ++i) {
      if (!tx.seal_next({rec.data(), kRecord}, std::span<uint8_t, crypto::kTagLen>(rec.data() + kRecord, 16))) {
        std::abort();
      }
      if (!rx.open_next({rec.data(), rec.size()})) std::abort();
    }
    records += 64;
  } while (Clock::now() - start < 200ms);
  return static_cast<double>(records * kRecord) / seconds_since(start);
}

}  // namespace qv::bench
