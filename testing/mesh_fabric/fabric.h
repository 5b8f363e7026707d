#pragma once
// An in-process mesh of N nodes for tests: each node has a MeshNodeState with
// its own name and X25519 key; a link is a legpair (two Muxers over a
// loopback TCP leg with the real dispatch). The fabric serves
// open_mesh_peer_stream over its links and records every open. An onion
// CONNECT reaching a node is opened with that node's key and then handled
// as the node's script says: forward (relay), exit to the target through
// the exit pumps, fail the dial and fail over, refuse, report exhaustion,
// or stay silent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/connection/handler/dispatch.h"
#include "core/net/mesh/failover.h"
#include "core/net/mesh/node_state.h"
#include "core/net/mesh/test_peers.h"
#include "testing/echo/echo_servers.h"
#include "testing/legpair/legpair.h"
#include "testing/mesh_fabric/mesh_test_kit.h"

namespace qv::meshfab {

enum class ExitScript : uint8_t { Exit, DialFail, Refuse, Exhausted, Silent };

struct OpenRecord {
  std::string from;
  std::string to;
  std::string host;
  uint16_t port = 0;
};

struct SeenFrame {
  uint32_t stream_id = 0;
  quvo::FrameType type{};
  Bytes payload;
};

// Serves an onion CONNECT that reached node `at` in place of the node's
// script: a product handler under test.
using OnionHandler = std::function<asio::awaitable<void>(size_t at, std::shared_ptr<net::FrameDispatchContext>,
                                                         quvo::Frame, uint32_t stream_id, bool is_udp)>;

struct FabricOptions {
  size_t nodes = 3;
  mesh::MeshTimings mesh{};
  std::chrono::milliseconds open_deadline{5'000};  // the wait for a peer's ready text
  OnionHandler onion_handler{};
  // Last word on a node's mesh configuration before its state is made.
  std::function<void(size_t node, mesh::MeshNodeConfig&)> configure{};
};

class MeshFabric;

// One side of a link: hands onion CONNECTs to its node and records frames.
class LinkSide : public QuietNode {
 public:
  LinkSide(MeshFabric* fabric, size_t node) : fabric_(fabric), node_(node) {}
  asio::awaitable<void> open_mesh_connect(std::shared_ptr<net::FrameDispatchContext> ctx, quvo::Frame frame,
                                          uint32_t stream_id, bool is_udp) override;
  void observe_frame(const quvo::Frame& f) override;

  std::vector<SeenFrame> frames(std::optional<quvo::FrameType> type = std::nullopt) const;

 private:
  MeshFabric* fabric_;
  size_t node_;
  mutable std::mutex mu_;
  std::vector<SeenFrame> frames_;
};

struct Link {
  size_t a = 0, b = 0;  // a opens streams to b
  std::shared_ptr<LinkSide> a_side, b_side;
  std::unique_ptr<legpair::LegPair> pair;
};

struct FabricNode {
  mesh::testing::KeyedPeer keyed;
  std::unique_ptr<mesh::MeshNodeState> state;
  std::atomic<ExitScript> script{ExitScript::Exit};
  std::atomic<int> exits{0};     // exit dials made
  std::atomic<int> connects{0};  // onion CONNECTs opened here
};

class MeshFabric {
 public:
  explicit MeshFabric(FabricOptions o);
  ~MeshFabric();
  MeshFabric(const MeshFabric&) = delete;
  MeshFabric& operator=(const MeshFabric&) = delete;

  // Node i's mesh_peers learn node j, and a legpair joins i to j.
  void link(size_t i, size_t j);
  FabricNode& node(size_t i) { return *nodes_[i]; }
  const mesh::MeshPeer& peer(size_t i) const { return nodes_[i]->keyed.peer; }
  size_t size() const { return nodes_.size(); }
  Link* find_link(size_t from, std::string_view to_name);
  Link& link_between(size_t a, size_t b);

  std::shared_ptr<mesh::MeshPeerStreams> streams() { return streams_; }
  std::vector<OpenRecord> opens() const;

  // Serves an onion CONNECT that reached node `at`.
  void serve_onion(size_t at, net::Muxer m, uint32_t stream_id, Bytes capsule, bool is_udp);

  const FabricOptions& options() const { return opts_; }
  void record_open(OpenRecord r);

 private:
  FabricOptions opts_;
  std::vector<std::unique_ptr<FabricNode>> nodes_;
  std::vector<std::unique_ptr<Link>> links_;
  std::shared_ptr<mesh::MeshPeerStreams> streams_;
  mutable std::mutex mu_;
  std::vector<OpenRecord> opens_;
};

// Loopback servers the exits dial.
using TcpEchoServer = qv::testing::TcpEchoServer;
using UdpEchoServer = qv::testing::UdpEchoServer;

}  // namespace qv::meshfab
