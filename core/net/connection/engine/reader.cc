#include "core/net/connection/engine/reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/engine/socket_tuner.h"
#include "core/net/connection/handler/control.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "tools/log/log.h"

namespace qv::net {
namespace {

using quvo::FrameType;

constexpr std::string_view kTarget = "quillvane_core::net::connection::engine::reader";
constexpr std::string_view kCryptoTarget = "quillvane_core::crypto::chacha";
// At least 16 KiB of room per read; more lets one read carry several
// records when the sender is ahead.
constexpr size_t kReadRoom = 65536;

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

TunnelError decode_failure(const quvo::TlsError& e) {
  if (e.action == quvo::TlsAction::Drop) return crypto_drop();
  return codec_failure(e.text);
}

bool is_probe_answer(const Bytes& p) { return is_text(p, "PONG") || is_text(p, "QUVO-MESH-ONION1-READY"); }

// Frames whose order within their stream matters across legs.
bool is_ordered(const quvo::Frame& f) {
  return f.stream_id != 0 && (f.frame_type == FrameType::Data || f.frame_type == FrameType::Close);
}

// A reader is live from its start to its end, however it ends.
struct LiveReader {
  LiveReader(const Muxer& mux) : m(mux), id(register_reader(mux)) {}
  ~LiveReader() { unregister_reader(m, id); }
  LiveReader(const LiveReader&) = delete;
  LiveReader& operator=(const LiveReader&) = delete;
  const Muxer& m;
  const uint32_t id;
};

// Reads what the socket holds without waiting: bytes read (0 = end of
// stream), nullopt when nothing is there yet, or the read's error.
std::optional<std::tuple<std::error_code, size_t>> read_now(TcpSocket& sock, std::span<uint8_t> room) {
  for (;;) {
    const ssize_t n = ::recv(sock.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n >= 0) return std::tuple<std::error_code, size_t>{std::error_code{}, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::tuple<std::error_code, size_t>{std::error_code(errno, std::system_category()), 0};
  }
}

asio::awaitable<std::tuple<std::error_code, size_t>> read_some(TcpSocket& sock, std::span<uint8_t> room) {
  co_return co_await sock.async_read_some(asio::buffer(room.data(), room.size()),
                                          asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

uint32_t smoothed_rtt(uint32_t rtt, uint32_t sample) {
  if (rtt == 0) return sample;
  const uint64_t triple = uint64_t{3} * rtt;
  if (triple > UINT32_MAX) return 0x3FFFFFFF;
  const uint64_t sum = std::min<uint64_t>(triple + sample, UINT32_MAX);
  return static_cast<uint32_t>(sum >> 2);
}

uint32_t recompute_global_min_rtt(const Muxer& m) {
  uint32_t best = 0;
  m.legs->for_each([&](uint32_t, const LegEntry& e) {
    const uint32_t r = e.stats->rtt_ms.load(std::memory_order_relaxed);
    if (r != 0 && (best == 0 || r < best)) best = r;
  });
  const uint32_t v = best == 0 ? kUnknownMinRttMs : best;
  set_global_min_rtt(v);
  return v;
}

std::expected<void, TunnelError> decode_into(quvo::RxCodec& rx, quvo::RecvBuffer& read_buf,
                                             std::vector<quvo::Frame>& out) {
  for (;;) {
    for (;;) {
      auto f = rx.decode_next_frame();
      if (!f) return std::unexpected(decode_failure(f.error()));
      if (!*f) break;
      out.push_back(std::move(**f));
    }
    const uint64_t counter = rx.cipher.counter();
    // The record opens in place: keep the body's first bytes for the
    // failure report, formatted only when it is made.
    std::array<uint8_t, 8> head{};
    const auto body = read_buf.span().subspan(std::min<size_t>(read_buf.size(), quvo::kRecordHeaderLen));
    const size_t head_len = std::min<size_t>(body.size(), head.size());
    std::copy_n(body.begin(), head_len, head.begin());
    auto opened = rx.open_record(read_buf);
    if (!opened) {
      if (opened.error().text == quvo::TlsError::decrypt_failed().text) {
        QV_ERROR(kCryptoTarget, "AEAD decryption failure! Verification failed or data malformed",
                 {"counter", counter}, {"prefix", hex(std::span(head.data(), head_len))},
                 {"error", std::string(opened.error().text)});
      }
      return std::unexpected(decode_failure(opened.error()));
    }
    if (!*opened) return {};
    QV_TRACE(kCryptoTarget, "Decryption successful", {"counter", counter});
  }
}

bool handle_heartbeat_in_reader(FrameDispatchContext& ctx, uint32_t leg_id, const quvo::Frame& frame) {
  const Muxer& m = ctx.muxer;
  auto leg = lookup_leg(*m.legs, leg_id);
  if (leg) leg->stats->last_heartbeat.store(monotonic_ms_stored(), std::memory_order_relaxed);
  const Bytes& payload = frame.payload;
  const bool probe = is_probe_answer(payload);
  if (probe) {
    if (auto sent = m.pending_pings->remove(leg_id)) {
      const auto sample = static_cast<uint32_t>(monotonic_now().ms_since(*sent));
      if (auto cur = lookup_leg(*m.legs, leg_id)) {
        auto& rtt = cur->stats->rtt_ms;
        rtt.store(smoothed_rtt(rtt.load(std::memory_order_relaxed), sample), std::memory_order_relaxed);
      }
      recompute_global_min_rtt(m);
    }
  }
  // The acknowledgement texts belong to the dispatch: a node's control
  // handler would answer them with an empty reply and swallow them.
  if (is_text(payload, kConnectAckAnnounce) || is_text(payload, kConnectOpenAck) ||
      is_text(payload, kConnectErrAck)) {
    return false;
  }
  if (auto reply = handle_peer_control(ctx, frame.stream_id, payload)) {
    send_control_reply(m, leg_id, frame.stream_id, std::move(*reply));
    return true;
  }
  if (probe && frame.stream_id == 0) return !has_control_stream(*m.streams);
  return false;
}

asio::awaitable<std::expected<ReaderReturn, TunnelError>> leg_reader_task(ReaderInputs in) {
  const Muxer& m = in.muxer;
  LiveReader live(m);
  SocketBufferTuner tuner(TunerKind::ReceiveBuffer);
  set_receive_buffer(in.read_half, kTunerStart);
  std::vector<quvo::Frame> batch;
  auto finish = [&](bool peer_closed) {
    return ReaderReturn{.rx = std::move(in.rx), .leftover = std::move(in.read_buf), .peer_closed = peer_closed};
  };
  // Bytes that arrived with the handshake may hold whole frames already:
  // they are served before the first read, or a peer that has sent all it
  // had would wait for ever for their answers.
  bool buffered = in.read_buf.size() > 0;
  for (;;) {
    if (in.read_buf.size() > kReadBufferLimit) {
      QV_ERROR(kTarget, "CRITICAL: Read buffer exceeded 1MB (OOM Protection). Dropping connection!");
      co_return std::unexpected(oom_protection());
    }
    if (!std::exchange(buffered, false)) {
      auto room = in.read_buf.prepare(kReadRoom);
      if (in.token.is_cancelled()) {
        QV_INFO(kTarget, "Reader Task: Shutdown signal received.");
        co_return finish(false);
      }
      // Bytes already waiting are taken at once; the select (and the read
      // task it starts) is only for waiting.
      auto got = read_now(in.read_half, room);
      if (!got) {
        auto reading = read_some(in.read_half, room);
        auto ev = co_await rt::select(
            rt::Random, in.token.cancelled(),
            rt::drop_if_lost("the serve phase is ending: its connection and what it holds are dropped",
                             std::move(reading)));
        if (ev.index() == 0) {
          QV_INFO(kTarget, "Reader Task: Shutdown signal received.");
          co_return finish(false);
        }
        got = std::get<1>(ev);
      }
      const auto [ec, n] = *got;
      if (ec == asio::error::eof || (!ec && n == 0)) {
        QV_INFO(kTarget, "Connection closed by peer (Clean EOF)");
        co_return finish(true);
      }
      if (ec) co_return std::unexpected(network_failure(ec.message()));
      in.read_buf.commit(n);
      if (auto leg = lookup_leg(*m.legs, in.leg_id)) leg->stats->rx_bytes.fetch_add(n, std::memory_order_relaxed);
      tuner.add(n);
      if (tuner.due(rt::Clock::now())) {
        if (auto size = tuner.run(global_min_rtt())) set_receive_buffer(in.read_half, *size);
      }
    }
    batch.clear();
    if (auto d = decode_into(in.rx, in.read_buf, batch); !d) co_return std::unexpected(std::move(d.error()));
    for (auto& frame : batch) {
      if (is_ordered(frame)) co_await take_stream_turn(m, frame.stream_id, live.id, in.timings.reorder_wait);
      if (frame.frame_type == FrameType::Heartbeat && handle_heartbeat_in_reader(*in.ctx, in.leg_id, frame)) {
        continue;
      }
      co_await dispatch_frames(in.ctx, std::move(frame));
    }
  }
}

}  // namespace qv::net
