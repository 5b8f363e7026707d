#pragma once
// One HTTP download through a tunnel stream, for the benches that time the
// node side: CONNECT, a GET of N bytes from the lab target, the body counted.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/rt/rt.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/muxer/streams.h"

namespace qv::bench {

struct HttpFlow {
  uint64_t body = 0;
  double first_byte_ms = -1;  // the answer's first byte, headers included
  double seconds = 0;
};

inline std::string http_request(uint64_t bytes) {
  return "GET /bytes/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: target\r\nConnection: close\r\n\r\n";
}

// Body bytes of an HTTP answer read so far (after the blank line).
struct BodyCounter {
  std::string head;
  bool in_body = false;
  uint64_t body = 0;
  void feed(std::string_view v) {
    if (in_body) {
      body += v.size();
      return;
    }
    head.append(v);
    if (auto at = head.find("\r\n\r\n"); at != std::string::npos) {
      in_body = true;
      body = head.size() - at - 4;
    }
  }
};

inline asio::awaitable<HttpFlow> tunnel_http_flow(net::Muxer m, std::string target, uint64_t bytes) {
  using Clock = std::chrono::steady_clock;
  HttpFlow r;
  const auto start = Clock::now();
  const uint32_t id = net::allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(64);
  net::register_stream(m, id, std::move(tx));
  auto connecting = net::send_frame(m, Bytes::copy_from(target), id, quvo::FrameType::Connect);
  (void)co_await std::move(connecting);
  auto sending = net::send_frame(m, Bytes::copy_from(http_request(bytes)), id, quvo::FrameType::Data);
  (void)co_await std::move(sending);
  BodyCounter c;
  while (c.body < bytes) {
    auto next = rx.recv();
    auto got = co_await rt::timeout(std::chrono::seconds(30), std::move(next));
    if (!got || !*got) break;
    if (r.first_byte_ms < 0) r.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    c.feed((*got)->as_string_view());
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto closing = net::send_frame(m, Bytes(), id, quvo::FrameType::Close);
  (void)co_await std::move(closing);
  net::close_stream(m, id);
  r.body = c.body;
  co_return r;
}

}  // namespace qv::bench
