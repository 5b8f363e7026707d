/*
 * Runs the client side of a TLS-style handshake over a connected TCP socket, then authenticates
 * the session inside the encrypted channel. Data goes out as client hello and change cipher spec.
 * The replies collect in one receive buffer that both parse loops share, along with one overall
 * deadline. Once the server's cipher and key material are applied, the session codecs are built
 * and the transmit codec seals the auth frame. On success the socket, codecs and buffer leave
 * together, since each carries state the connection continues from.
 */
#include "core/net/connection/runtime/handshake.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/crypto/session/hello_reader.h"
#include "core/crypto/session/session_codecs.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/session_caps.h"

namespace qv::net {

namespace {

using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16384;

enum class ReadStatus : uint8_t { Ok, Timeout, Eof, Error };
// The error text is filled only for Error; Timeout and Eof leave it empty because callers map
// those to their own failures.
struct ReadOutcome {
  ReadStatus status = ReadStatus::Ok;
  std::string error;
};

// as_tuple delivers the error code as a value instead of throwing, so end of stream can be told
// apart from other failures.
asio::awaitable<std::tuple<std::error_code, size_t>> read_some(Tcp::socket& sock, std::span<uint8_t> room) {
  co_return co_await sock.async_read_some(asio::buffer(room.data(), room.size()),
                                          asio::experimental::as_tuple(asio::use_awaitable));
}

// One read, bounded by the per-read deadline and what is left of the overall one.
asio::awaitable<ReadOutcome> read_more(Tcp::socket& sock, quvo::RecvBuffer& buf, const HandshakeTimings& t,
                                       Clock::time_point overall_end) {
  const auto now = Clock::now();
  if (now >= overall_end) co_return ReadOutcome{ReadStatus::Timeout, {}};
  // The cast truncates, so one millisecond is added to keep the wait above zero: 0.4 ms left
  // becomes 0 + 1 = 1 ms. With 1200.3 ms left and a 5000 ms read timeout, the wait is 1201 ms.
  const auto left = std::chrono::duration_cast<rt::Millis>(overall_end - now) + rt::Millis(1);
  const auto wait = std::min<rt::Millis>(t.read_timeout, left);
  auto room = buf.prepare(kReadChunk);
  auto reading = read_some(sock, room);
  auto r = co_await rt::timeout(wait, std::move(reading));
  if (!r) co_return ReadOutcome{ReadStatus::Timeout, {}};
  auto [ec, n] = *r;
  if (ec == asio::error::eof) co_return ReadOutcome{ReadStatus::Eof, {}};
  if (ec) co_return ReadOutcome{ReadStatus::Error, ec.message()};
  // A read of zero bytes without an error counts as end of stream, so the parse loops cannot spin
  // without progress.
  if (n == 0) co_return ReadOutcome{ReadStatus::Eof, {}};
  buf.commit(n);
  co_return ReadOutcome{};
}

// async_write completes only when the whole span is sent or an error occurs, so the byte count
// adds nothing to the error code.
asio::awaitable<std::error_code> write_all(Tcp::socket& sock, std::span<const uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

}  // namespace

// Session "s1", leg 7 and token "abc" give "s1:7:abc".
std::string auth_text(std::string_view session_id, uint32_t leg_id, std::string_view token) {
  return fmt::format("{}:{}:{}", session_id, leg_id, token);
}

// The socket is owned by this coroutine, so any early error return destroys it and closes the
// connection.
asio::awaitable<std::expected<HandshakeResult, TunnelError>> perform_handshake(Tcp::socket socket, HandshakeInputs in,
                                                                               HandshakeTimings timings) {
  std::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  quvo::RecvBuffer buf(global_socket_buffer_size());

  crypto::SessionCrypto state = in.static_key && in.static_key->present()
                                    ? crypto::session_crypto_with_static_key(std::move(*in.static_key))
                                    : crypto::new_session_crypto();
  // Moving from the optional's value leaves it engaged, so the reset is what makes it empty.
  in.static_key.reset();
  state.set_cipher_preference(in.preference);
  // Both conditions are needed: either of these ciphers without a static key keeps the version
  // already in the state.
  if ((in.preference == crypto::CipherPreference::Aegis128L ||
       in.preference == crypto::CipherPreference::Aegis256X4) &&
      state.has_static_key()) {
    state.set_version(crypto::kVersionRoutingPolicy);
  }
  state.set_routing_policy(in.routing.kind, in.routing.hops);

  std::vector<uint8_t> hello;
  state.write_client_hello(hello, *in.hello_template, in.server_name);
  if (auto ec = co_await write_all(socket, hello)) co_return std::unexpected(network_failure(ec.message()));
  std::vector<uint8_t> ccs;
  crypto::write_change_cipher_spec(ccs);
  if (auto ec = co_await write_all(socket, ccs)) co_return std::unexpected(network_failure(ec.message()));

  // The deadline is fixed once, after both writes, and spans both read loops; time spent on the
  // server hello leaves less for the change cipher spec.
  const auto overall_end = Clock::now() + timings.overall_timeout;
  std::optional<crypto::ServerHello> server_hello;
  for (;;) {
    // Parsing has three results: an error ends the handshake, an empty optional means more bytes
    // are needed, and a value ends the loop.
    auto r = crypto::read_server_hello(buf);
    if (!r) co_return std::unexpected(tls_server_hello_error(crypto::tls_stage_debug(r.error())));
    if (r->has_value()) {
      server_hello = std::move(**r);
      break;
    }
    auto got = co_await read_more(socket, buf, timings, overall_end);
    switch (got.status) {
      case ReadStatus::Ok: break;
      case ReadStatus::Timeout: co_return std::unexpected(handshake_read_timeout());
      case ReadStatus::Eof: co_return std::unexpected(eof_on_handshake());
      case ReadStatus::Error: co_return std::unexpected(handshake_read_error(got.error));
    }
  }
  if (auto r = state.choose_data_cipher(server_hello->cipher_suite); !r) co_return std::unexpected(r.error());
  if (auto r = state.update_keys(server_hello->random, server_hello->extensions); !r) {
    co_return std::unexpected(r.error());
  }

  for (;;) {
    // Parsing comes before reading because the read that completed the server hello may already
    // have brought this record in.
    auto r = crypto::read_change_cipher_spec(buf);
    if (!r) co_return std::unexpected(tls_change_cipher_spec_error(crypto::tls_stage_debug(r.error())));
    if (*r) break;
    auto got = co_await read_more(socket, buf, timings, overall_end);
    switch (got.status) {
      case ReadStatus::Ok: break;
      case ReadStatus::Timeout: co_return std::unexpected(change_cipher_spec_timeout());
      case ReadStatus::Eof: co_return std::unexpected(eof_waiting_change_cipher_spec());
      case ReadStatus::Error: co_return std::unexpected(handshake_read_error(got.error));
    }
  }

  crypto::SessionPrk prk = state.session_prk();
  crypto::SessionCodecs codecs = crypto::new_session_codecs(state);
  auto sealed = crypto::send_auth_frame(codecs.tx, auth_text(in.session_id, in.leg_id, in.token));
  if (!sealed) co_return std::unexpected(auth_encrypt_failure(sealed.error().debug()));
  if (auto ec = co_await write_all(socket, sealed->span())) co_return std::unexpected(auth_send_failure(ec.message()));
  // Zero capabilities sends nothing extra. Otherwise the offer is sealed with the same transmit
  // codec after the auth frame, so the write order must match the sealing order.
  if (in.offer_caps != 0) {
    std::vector<quvo::OutboundFrame> offer;
    offer.push_back({0, quvo::FrameType::Heartbeat, Bytes::copy_from(caps_offer_text(in.offer_caps))});
    auto sealed_offer = quvo::encode_frame_batch(codecs.tx, std::move(offer));
    if (!sealed_offer) co_return std::unexpected(auth_encrypt_failure(sealed_offer.error().debug()));
    if (auto ec = co_await write_all(socket, sealed_offer->span())) {
      co_return std::unexpected(auth_send_failure(ec.message()));
    }
  }

  // The buffer goes along because a read can bring in bytes past the change cipher spec; dropping
  // them would lose the start of the server's later data.
  co_return HandshakeResult{std::move(socket), std::move(codecs.tx), std::move(codecs.rx), std::move(buf),
                            std::move(prk)};
}

}  // namespace qv::net
