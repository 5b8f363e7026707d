#pragma once
// The node lab program's real node side: a TCP leg acceptor whose legs run
// the product reader, writer and dispatch with a NodeContext per session, so
// CONNECTs go through the product open path (policy gate, dialling, TCP and
// UDP bridges) to real targets. Built from a NodeConfig.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/net/connection/handler/connect_open.h"
#include "base/rt/timings.h"
#include "core/net/connection/handler/node_routes.h"
#include "core/net/connection/handler/reverse_egress.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/directory/exchange.h"
#include "core/net/mesh/mesh_context.h"
#include "node/node_config.h"

namespace qv::node {

class RealNode {
 public:
  // Listens at once; throws std::system_error when the address cannot be bound.
  explicit RealNode(const NodeConfig& config);
  ~RealNode();
  RealNode(const RealNode&) = delete;
  RealNode& operator=(const RealNode&) = delete;

  uint16_t port() const;
  std::string address() const;
  uint64_t live_legs() const;
  // Legs that joined a session since the start.
  uint64_t legs_joined() const;
  // Connections accepted that have not authenticated yet, and how many of
  // them were shed to keep within the limits.
  size_t pre_auth_connections() const;
  uint64_t pre_auth_shed() const;
  // The session's Muxer and NodeContext, once a leg of it authenticated.
  std::optional<net::Muxer> session(const std::string& id) const;
  std::shared_ptr<const net::NodeContext> context(const std::string& id) const;
  // The node's directory (hint requests from every session, gossip from mesh
  // peer sessions); null without directory_seed.
  std::shared_ptr<directory::DirectoryExchange> directory() const;
  // The node's mesh state and routes (null without mesh_name), and its
  // connector registry (null without connectors).
  std::shared_ptr<mesh::MeshNodeState> mesh_state() const;
  std::shared_ptr<net::NodeMeshRoutes> mesh_routes() const;
  std::shared_ptr<net::ConnectorRegistry> connectors() const;
  // The node's links to its mesh peers (their pooled sessions); null
  // without mesh_name.
  std::shared_ptr<mesh::MeshContext> mesh_context() const;
  // Closes the listener and every leg.
  void stop();
  // Closes the listener only: sessions and their legs go on.
  void stop_accepting();
  // Streams open in all sessions, and the sessions.
  size_t open_streams() const;
  size_t session_count() const;
  // Ends every open stream with a Close to its peer (a stop past its drain
  // time); gives how many.
  size_t end_all_streams();
  // Tells every session that agreed on it that the node is going (a stop);
  // gives how many were told.
  size_t say_going_away();
  // Ends the sessions told so whose legs are all gone, with their streams
  // (their targets get a reset); gives how many.
  size_t end_sessions_gone();
  // What the metrics page shows of the node's state.
  struct Figures {
    uint64_t sessions = 0;
    uint64_t legs = 0;
    uint64_t streams = 0;
    uint64_t bytes_received = 0;  // from clients and peers, sessions ended included
    uint64_t bytes_sent = 0;
    uint64_t legs_joined = 0;
    uint64_t pre_auth = 0;
    uint64_t pre_auth_shed = 0;
  };
  Figures figures() const;
  // The egress policy, the session and pre-auth limits of `c` for what
  // starts from now on; open streams and sessions keep going.
  void reload(const NodeConfig& c);
  // Breaks every leg's connection; the listener stays, so peers connect
  // their legs again.
  void drop_legs();

  struct State;

 private:
  void set_up_directory(const NodeConfig& c);
  void set_up_mesh(const NodeConfig& c);
  static asio::awaitable<void> probe_peers(std::shared_ptr<State> st, std::shared_ptr<mesh::MeshContext> ctx,
                                           rt::Millis every);
  std::shared_ptr<State> st_;
};

}  // namespace qv::node
