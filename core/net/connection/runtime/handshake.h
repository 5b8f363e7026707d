#pragma once
// The client side of a leg's session handshake over a freshly connected TCP
// socket: first flight out, the server's answer read under deadlines, record
// keys installed, the authentication frame sent.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/rt/timings.h"
#include "core/crypto/session/session_crypto.h"
#include "core/net/error/tunnel_error.h"
#include "core/quvo/codec.h"
#include "core/quvo/recv_buffer.h"
#include "core/tlseng/hello_template.h"

namespace qv::net {

struct HandshakeTimings {
  rt::Millis read_timeout{10'000};  // every single read of the server's answer
  // Bound on both read phases together, so a server that trickles its answer
  // cannot hold the leg for ever: the two phases' deadlines added.
  rt::Millis overall_timeout{20'000};
};

struct HandshakeInputs {
  std::shared_ptr<const tls::HelloTemplate> hello_template;
  std::string server_name;
  std::optional<crypto::StaticKeyMaterial> static_key;
  crypto::CipherPreference preference = crypto::CipherPreference::Auto;
  crypto::RoutingPolicy routing;
  std::string session_id;
  uint32_t leg_id = 0;
  std::string token;
  // Session capabilities offered right after the authentication frame
  // (session_caps.h); 0 sends no offer.
  uint32_t offer_caps = 0;
};

struct HandshakeResult {
  asio::ip::tcp::socket socket;
  quvo::TxCodec tx;
  quvo::RxCodec rx;
  quvo::RecvBuffer leftover;  // bytes read past the server's ChangeCipherSpec
  crypto::SessionPrk prk;
};

// "{session id}:{leg id}:{token}".
std::string auth_text(std::string_view session_id, uint32_t leg_id, std::string_view token);

// Never retries.
asio::awaitable<std::expected<HandshakeResult, TunnelError>> perform_handshake(asio::ip::tcp::socket socket,
                                                                               HandshakeInputs in,
                                                                               HandshakeTimings timings = {});

}  // namespace qv::net
