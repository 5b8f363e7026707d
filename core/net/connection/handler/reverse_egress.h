#pragma once
// Reverse egress: a stream leaves through a connector, a party that connected
// to this node with its own tunnel session and registered under a name to
// carry traffic out. The registry answers which connector a stream uses.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/rt/channel.h"
#include "base/rt/timings.h"
#include "base/rt/watch.h"
#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/error/tunnel_error.h"
#include "core/net/mesh/pumps.h"

namespace qv::net {

// A registered connector: its name and the node's session with it.
struct Connector {
  std::string name;
  Muxer session;
};

// The session is not over and still has a live leg.
bool connector_is_alive(const Muxer& session);

struct ConnectorPick {
  enum class Kind : uint8_t { Named, UseDefault, NoConnector };
  Kind kind = Kind::UseDefault;
  std::string name;  // Named
};
using ConnectorSelector = std::function<ConnectorPick(const std::optional<std::string>&)>;

inline constexpr uint8_t kConnectorOff = 0;
inline constexpr uint8_t kConnectorPrefer = 1;
inline constexpr uint8_t kConnectorRequire = 2;

// Relays between the node's stream and the stream opened over the connector
// (acknowledging the node's stream first); closing both is its job.
using StreamRelay = std::function<asio::awaitable<void>(mesh::UpstreamStream up, mesh::DownstreamStream down,
                                                        uint8_t transport, bool mesh_peer_stream)>;

struct ReverseEgressTimings {
  rt::Millis open_deadline{8'000};  // the connector's answer to the CONNECT
};

// The connector's answer to a CONNECT: true for its ready text. A Close that
// is already in (a target that answers and ends at once) is a refusal only
// when no text came before it.
asio::awaitable<bool> connector_answered_ready(rt::WatchReceiver<uint8_t>& result, rt::Receiver<Bytes>& inbound);

// Opens a TCP stream for the target over the connector's session and waits
// for its ready text; a refusal, the deadline or the upstream token end it.
asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open_connector_stream(
    Muxer session, std::string target, rt::CancellationToken upstream, ReverseEgressTimings timings = {});

asio::awaitable<void> reverse_egress_task(RouteTask t, std::shared_ptr<const Connector> connector, StreamRelay relay,
                                          ReverseEgressTimings timings = {});

class ConnectorRegistry : public ConnectorRoutes {
 public:
  explicit ConnectorRegistry(StreamRelay relay, ReverseEgressTimings timings = {})
      : relay_(std::move(relay)), timings_(timings) {}

  // Newest last; a name may be registered more than once.
  void add(std::string name, Muxer session);
  // Drops every entry of that session.
  void remove(const Muxer& session);
  void set_selector(ConnectorSelector selector);
  void set_mode(uint8_t mode);

  std::shared_ptr<const Connector> find_connector(std::string_view name) override;
  Choice select_connector(const std::optional<std::string>& hint) override;
  void spawn_reverse_egress(RouteTask task, std::shared_ptr<const Connector> connector) override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const Connector>> entries_;
  ConnectorSelector selector_;
  uint8_t mode_ = kConnectorOff;
  StreamRelay relay_;
  ReverseEgressTimings timings_;
};

}  // namespace qv::net
