#pragma once
// The test node: a TCP leg acceptor on loopback. Every connection runs the
// answering handshake, reads the authentication text, joins the server
// Muxer of its session id under the client's leg id and is served by the
// product's serve phase. Streams are opened by their CONNECT target: "echo",
// "sink" (SHA-256 of what arrives) or "source:N" (N pattern bytes, then
// Close). Script switches make the node answer CONNECTs late or never, grant
// or withhold credit, ignore PINGs on chosen legs, reject the auth, hang up
// legs, and misbehave during the handshake.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <array>

#include <asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/rt/runtime.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/crypto/session/session_crypto.h"
#include "core/quvo/frame.h"
#include "testing/legpair/legpair.h"
#include "node/handshake_server.h"
#include "node/node_leg.h"

namespace qv::node {

// How the node answers a CONNECT (acknowledgements only reach the client
// when the node announced them).
enum class ConnectAnswer : uint8_t {
  Open,   // opens the stream and acknowledges it
  Err,    // "QUVO-CONNECT-ERR-V1" and a Close
  Close,  // a Close, no acknowledgement
  Late,   // opens after answer_delay, or at the answer_at_connect-th CONNECT
  Never,  // reads the CONNECT and says nothing
};

enum class CreditMode : uint8_t {
  None,      // no Credit frames: the client sends unrestricted
  Tuner,     // the receive-window tuner sizes and announces the window
  Withheld,  // one grant of withheld_grant bytes, then nothing until release_credit()
};

// A mesh peer's answers: the probe, the challenge exchange (a node holding
// a test verification key issues and checks challenges) and mesh CONNECTs.
enum class MeshChallengeMode : uint8_t {
  Check,   // "QUVO-D-CHAL", then "QUVO-D-OK" or "QUVO-D-FAIL" for the response
  Empty,   // an empty Heartbeat
  Silent,  // no answer
  Text,    // challenge_text instead of a challenge
  Close,   // a Close on the stream
};

enum class MeshConnectMode : uint8_t {
  Ready,             // the ready text, then the stream echoes
  ExhaustedThenErr,  // "QUVO-MESH-EGRESS-EXHAUSTED", then "QUVO-CONNECT-ERR-V1"
  Err,               // "QUVO-CONNECT-ERR-V1" and a Close
  OpenOnly,          // "QUVO-CONNECT-OPEN-V1" and nothing else
  Silence,
};

struct MeshScript {
  std::string ping_answer = "QUVO-MESH-ONION1-READY";
  MeshChallengeMode challenge = MeshChallengeMode::Check;
  std::optional<std::array<uint8_t, 32>> verification_key;  // Check: the key responses must verify under
  std::string challenge_text;
  MeshConnectMode connect = MeshConnectMode::Ready;
  std::string ready_text = "QUVO-MESH2-READY";
};

struct NodeScript {
  HandshakeScript handshake;
  // The answering static key (the node's secret and static X25519 secret);
  // without one only clients without static keys are answered.
  std::shared_ptr<const crypto::StaticKeyMaterial> static_key;
  std::optional<MeshScript> mesh;  // answers as a mesh peer
  bool reject_auth = false;           // "auth_rejected" on stream 0, then hang up
  bool announce_acks = false;         // "QUVO-CONNECT-ACK-V1" after the authentication
  std::optional<uint32_t> session_caps;  // answers capability offers, accepting these bits
  std::optional<std::chrono::milliseconds> drop_after;  // each connection ends this long after auth
  ConnectAnswer connect_answer = ConnectAnswer::Open;
  std::chrono::milliseconds answer_delay{0};
  uint32_t answer_at_connect = 0;     // Late: open when this many CONNECTs of the stream arrived
  CreditMode credit = CreditMode::None;
  uint32_t withheld_grant = 4096;
  std::set<uint32_t> mute_legs;       // PINGs on these legs go unanswered
  bool record_data = true;            // false: Data frames are recorded without their payload (benches)
  // Called with each authenticated leg's session keys before it is served,
  // so a test can stand up the session's datagram peer.
  std::function<void(const AuthSeen&, const crypto::SessionPrk&)> on_session_key;
};

// A frame as the node's dispatch saw it.
struct SeenFrame {
  uint32_t leg_id = 0;
  uint32_t stream_id = 0;
  quvo::FrameType type = quvo::FrameType::Data;
  Bytes payload;
  std::chrono::steady_clock::time_point at;
};

struct StreamResult {
  std::string script;
  uint64_t bytes = 0;
  legpair::Digest digest{};
  bool finished = false;
};

class NodeStreams;

class TestNode {
 public:
  // Listens on host:port (0: any free port).
  explicit TestNode(NodeScript script, uint16_t port = 0, std::string host = "127.0.0.1");
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  // Closes the listener and every connection at once (a dead node).
  void stop();
  // Listens again on the same port.
  void restart();

  uint64_t connections() const;
  uint64_t live_legs() const;
  std::vector<AuthSeen> auths() const;
  std::optional<net::Muxer> session(const std::string& id) const;
  // Mesh: the verdicts given to challenge responses, in order.
  std::vector<std::string> challenge_verdicts() const;

  // Every frame the node's dispatch received, in arrival order; one stream's only.
  std::vector<SeenFrame> frames() const;
  std::vector<SeenFrame> frames(uint32_t stream_id) const;
  // CONNECT frames of every stream.
  uint64_t connects() const;
  std::optional<StreamResult> result(uint32_t stream_id) const;
  // Withheld credit flows from now on.
  void release_credit();
  void set_mute(uint32_t leg_id, bool mute);

 private:
  struct State;
  void listen();

  NodeScript script_;
  uint16_t port_ = 0;
  std::string host_;
  std::shared_ptr<NodeStreams> streams_;
  std::shared_ptr<State> state_;
  friend asio::awaitable<void> accept_loop(std::shared_ptr<State> st);
  friend asio::awaitable<void> serve_connection(std::shared_ptr<State> st, asio::ip::tcp::socket s);
};

// Parses a script text of comma-separated switches, as qv_test_node takes it:
// acks, reject, drop=MS, connect=open|err|close|never|late:MS|at:N,
// credit=none|tuner|withheld:BYTES, mute=LEG, handshake=silent|close|garbage|trickle:MS.
std::optional<NodeScript> parse_node_script(const std::string& text);

}  // namespace qv::node
