#pragma once
// The test node: a TCP leg acceptor on loopback. Every connection runs the
// answering handshake, reads the authentication text, joins the server
// Muxer of its session id under the client's leg id and is served by the
// product's serve phase; CONNECTs are answered by the legpair's scripted
// node ("echo", "sink", "source:N", "refuse").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/rt/runtime.h"
#include "core/net/connection/muxer/muxer.h"
#include "testing/legpair/legpair.h"
#include "testing/node/handshake_server.h"

namespace qv::node {

struct NodeScript {
  HandshakeScript handshake;
  bool reject_auth = false;           // "auth_rejected" on stream 0, then hang up
  bool announce_acks = false;         // "QUVO-CONNECT-ACK-V1" after the authentication
  std::optional<std::chrono::milliseconds> drop_after;  // each connection ends this long after auth
  uint64_t credit_window = 0;         // 0: no credit flow
};

struct AuthSeen {
  std::string session_id;
  uint32_t leg_id = 0;
  std::string token;
};

class TestNode {
 public:
  // Listens on 127.0.0.1:port (0: any free port).
  explicit TestNode(NodeScript script, uint16_t port = 0);
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Closes the listener and every connection at once (a dead node).
  void stop();
  // Listens again on the same port.
  void restart();

  uint64_t connections() const;
  uint64_t live_legs() const;
  std::vector<AuthSeen> auths() const;
  std::shared_ptr<legpair::ScriptedNode> services() const { return services_; }
  std::optional<net::Muxer> session(const std::string& id) const;

 private:
  struct State;
  void listen();

  NodeScript script_;
  uint16_t port_ = 0;
  std::shared_ptr<legpair::ScriptedNode> services_;
  std::shared_ptr<State> state_;
  friend asio::awaitable<void> accept_loop(std::shared_ptr<State> st);
  friend asio::awaitable<void> serve_connection(std::shared_ptr<State> st, asio::ip::tcp::socket s);
};

}  // namespace qv::node
