/*
 * Answers one client on a TCP socket: it feeds what arrives to the responder until the handshake
 * is done, sends the answer, opens the client's first sealed record and hands back the socket, the
 * codecs and the bytes not yet opened. The script can turn this into a misbehaving server, and
 * those modes end in an error once the client has gone. The codecs are taken from the responder
 * before the first record is read, so from then on all sealing and opening here goes through that
 * one pair.
 */
#include "node/handshake_server.h"

#include <tuple>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/rt/runtime.h"
#include "core/quvo/codec.h"

namespace qv::node {

namespace {

using Tcp = asio::ip::tcp;

// Errors come back as a value instead of an exception. The bytes are not copied, so they must stay
// alive until the await finishes.
asio::awaitable<std::error_code> write_all(Tcp::socket& s, std::span<const uint8_t> b) {
  auto [ec, n] =
      co_await asio::async_write(s, asio::buffer(b.data(), b.size()), asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

// Reads once; false on end of stream or error.
asio::awaitable<bool> read_into(Tcp::socket& s, std::vector<uint8_t>& out) {
  out.resize(16384);
  auto [ec, n] = co_await s.async_read_some(asio::buffer(out), asio::experimental::as_tuple(asio::use_awaitable));
  out.resize(ec ? 0 : n);
  co_return !ec && n > 0;
}

asio::awaitable<void> drain_until_closed(Tcp::socket& s) {
  std::vector<uint8_t> b;
  while (co_await read_into(s, b)) {
  }
}

}  // namespace

// The socket is owned by this coroutine, so each error return closes it; only success moves it out
// to the caller.
asio::awaitable<std::expected<AcceptedLeg, std::string>> answer_handshake(Tcp::socket socket,
                                                                          responder::ResponderConfig config,
                                                                          HandshakeScript script) {
  if (script.mode == HandshakeMode::CloseAtAccept) {
    // A FIN at once; reading on keeps the kernel from answering the
    // client's hello with a reset.
    std::error_code ec;
    socket.shutdown(Tcp::socket::shutdown_send, ec);
    co_await drain_until_closed(socket);
    co_return std::unexpected(std::string("closed at accept"));
  }
  {
    // Frames go out as they are written, as the client side's do.
    std::error_code ignored;
    socket.set_option(Tcp::no_delay(true), ignored);
  }
  responder::HandshakeResponder resp(std::move(config));
  std::vector<uint8_t> chunk;
  // The client sends its hello and ChangeCipherSpec without waiting.
  while (!resp.done()) {
    if (!co_await read_into(socket, chunk)) co_return std::unexpected(std::string("client went away"));
    if (auto r = resp.feed(chunk); !r) co_return std::unexpected("responder: " + r.error().text);
  }
  std::vector<uint8_t> answer = resp.take_output();
  // The bad modes start after a complete handshake, so a hello the responder refuses is reported
  // as such whatever the script says.
  switch (script.mode) {
    case HandshakeMode::Garbage: {
      static constexpr std::string_view kGarbage = "HTTP/1.1 400 Bad Request\r\n\r\n";
      co_await write_all(socket, {reinterpret_cast<const uint8_t*>(kGarbage.data()), kGarbage.size()});
      co_await drain_until_closed(socket);
      co_return std::unexpected(std::string("garbage sent"));
    }
    case HandshakeMode::Silent: {
      // With length bytes 00 7a this is 5 + 122 = 127 bytes, which holds back the ChangeCipherSpec
      // behind it.
      const size_t first = 5 + (size_t(answer[3]) << 8 | answer[4]);  // the ServerHello record alone
      co_await write_all(socket, std::span<const uint8_t>(answer).first(first));
      co_await drain_until_closed(socket);
      co_return std::unexpected(std::string("silent after ServerHello"));
    }
    case HandshakeMode::Trickle: {
      for (uint8_t b : answer) {
        if (co_await write_all(socket, std::span<const uint8_t>(&b, 1))) break;
        co_await rt::sleep_for(script.trickle_interval);
      }
      co_await drain_until_closed(socket);
      co_return std::unexpected(std::string("trickled"));
    }
    default: break;
  }
  crypto::SessionCodecs codecs = resp.take_codecs();
  if (!script.frames_behind_ccs.empty()) {
    // Sealed frames join the same buffer, so they leave in one write right behind the
    // ChangeCipherSpec.
    auto sealed = quvo::encode_frame_batch(codecs.tx, std::move(script.frames_behind_ccs));
    if (!sealed) co_return std::unexpected(std::string("sealing failed"));
    auto s = sealed->span();
    answer.insert(answer.end(), s.begin(), s.end());
  }
  if (auto ec = co_await write_all(socket, answer)) co_return std::unexpected(ec.message());

  // The client's first record may have come in with its ChangeCipherSpec, so the buffer is tried
  // before the socket is read again.
  quvo::RecvBuffer& in = resp.leftover();
  std::optional<std::string> text;
  for (;;) {
    // The responder's codecs were taken: read the first record with ours.
    std::vector<quvo::Frame> frames;
    auto opened = codecs.rx.open_record(in);
    if (!opened) co_return std::unexpected(std::string(opened.error().text));
    if (*opened) {
      auto f = codecs.rx.decode_next_frame();
      if (!f) co_return std::unexpected(std::string(f.error().text));
      if (f->has_value()) {
        const quvo::Frame& fr = **f;
        if (fr.stream_id != 0 || fr.frame_type != quvo::FrameType::Heartbeat) {
          co_return std::unexpected(std::string("first frame is not the authentication frame"));
        }
        auto p = fr.payload.span();
        text.emplace(p.begin(), p.end());
        break;
      }
      // A record was opened but gave no whole frame, so the next one is tried before waiting for
      // more bytes.
      continue;
    }
    if (!co_await read_into(socket, chunk)) co_return std::unexpected(std::string("client went away"));
    in.append(chunk);
  }
  quvo::RecvBuffer rest(4096);
  // Copied because the buffer belongs to the responder, which ends with this coroutine. Frames
  // already opened are not in it; they travel inside the receive codec.
  rest.append(in.span());
  crypto::RoutingPolicy routing;
  crypto::SessionPrk prk;
  if (resp.session()) {
    routing = resp.session()->routing_policy();
    prk = resp.session()->session_prk();
  }
  // The text is set here, since the loop's only way out other than an error return is just after
  // it was filled.
  co_return AcceptedLeg{std::move(socket), std::move(codecs), std::move(rest), std::move(*text), routing, prk};
}

}  // namespace qv::node
