#pragma once
// The answering half of the leg handshake on a real socket, with scripted
// misbehaviour for the client's failure paths.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/crypto/session/session_codecs.h"
#include "core/quvo/frame.h"
#include "core/quvo/recv_buffer.h"
#include "node/handshake/handshake_responder.h"

namespace qv::node {

enum class HandshakeMode : uint8_t {
  Normal,
  Silent,         // ServerHello, then nothing
  CloseAtAccept,  // closes before reading anything
  Garbage,        // answers with bytes that are no TLS record
  Trickle,        // the answer one byte per trickle interval
};

struct HandshakeScript {
  HandshakeMode mode = HandshakeMode::Normal;
  std::chrono::milliseconds trickle_interval{100};
  // Sealed behind the ChangeCipherSpec, in the same write.
  std::vector<quvo::OutboundFrame> frames_behind_ccs;
};

struct AcceptedLeg {
  asio::ip::tcp::socket socket;
  crypto::SessionCodecs codecs;
  quvo::RecvBuffer leftover;  // sealed bytes after the authentication record
  std::string auth_text;
  crypto::RoutingPolicy routing;  // the route request of the client's session id
  crypto::SessionPrk prk;         // the session's datagram key input
};

// Normal: the accepted leg. Other modes end with an error text once the
// script has played.
asio::awaitable<std::expected<AcceptedLeg, std::string>> answer_handshake(asio::ip::tcp::socket socket,
                                                                          responder::ResponderConfig config,
                                                                          HandshakeScript script);

}  // namespace qv::node
