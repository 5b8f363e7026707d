/*
 * Takes a stream out through a registered connector, from choosing the connector to starting the
 * relay. A connector from select_connector or find_connector goes to spawn_reverse_egress, whose
 * detached task opens a second stream on the connector's session and, once the ready text is in,
 * gives both streams to the relay. When that open fails, the node's own stream is closed, with a
 * refusal first unless its token is cancelled. One mutex guards the registry's entries, selector
 * and mode, and it is not held while a selector runs.
 */
#include "core/net/connection/handler/reverse_egress.h"

#include "base/metrics.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/watch.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/handler/control.h"

namespace qv::net {
namespace {

TunnelError connector_error(std::string_view code, std::string_view detail) {
  return tunnel_error(code, "Connector", detail);
}

bool is_ready_text(const Bytes& b) { return is_text(b, kMeshReady) || is_text(b, kPong); }

}  // namespace

bool connector_is_alive(const Muxer& session) {
  return !session.session_over->load(std::memory_order_acquire) && session.legs->size() > 0;
}

asio::awaitable<bool> connector_answered_ready(rt::WatchReceiver<uint8_t>& result, rt::Receiver<Bytes>& inbound) {
  // The biased select prefers the result cell, and 0 or 1 there keeps the wait going. When the
  // cell wins, try_recv still picks up a text that came earlier: 2 with a ready text queued gives
  // true, 2 with an empty queue gives false.
  auto first = rt::select(rt::Biased, result.wait_for([](uint8_t r) { return r >= 2; }), inbound.recv());
  auto got = co_await std::move(first);
  std::optional<Bytes> payload;
  if (got.index() == 0) {
    auto queued = inbound.try_recv();
    if (!queued) co_return false;
    payload = std::move(*queued);
  } else {
    payload = std::move(std::get<1>(got));
  }
  co_return payload && is_ready_text(*payload);
}

asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open_connector_stream(
    Muxer session, std::string target, rt::CancellationToken upstream, ReverseEgressTimings timings) {
  const uint32_t id = allocate_stream_id(session);
  auto [result_tx, result_rx] = rt::watch<uint8_t>(0);
  // The cell and the inbound channel are registered before the CONNECT is sent, so that a quick
  // answer finds its place. Every return below removes the cell again.
  session.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(result_tx)));
  auto [tx, rx] = rt::channel<Bytes>(global_network_config().stream_queue_capacity);
  rt::CancellationToken token = open_stream(session, id, std::move(tx), kNodeBacklogBudget, StreamKind::Open);
  auto fail = [&](TunnelError e) -> std::expected<mesh::DownstreamStream, TunnelError> {
    session.open_results->remove(id);
    close_stream(session, id);
    return std::unexpected(std::move(e));
  };
  auto sending = send_frame(session, Bytes::copy_from(target), id, quvo::FrameType::Connect);
  if (auto sent = co_await std::move(sending); !sent) co_return fail(std::move(sent.error()));

  // The ready text comes as the stream's first payload; a refusal shows in
  // the open-result cell (or as the stream's end).
  auto bounded = rt::timeout(timings.open_deadline, connector_answered_ready(result_rx, rx));
  auto racing = rt::select(
      rt::Biased, upstream.cancelled(), token.cancelled(),
      rt::drop_if_lost("either stream was cancelled: the connector stream is closed whatever it answered",
                       std::move(bounded)));
  auto raced = co_await std::move(racing);
  if (raced.index() == 0) co_return fail(connector_error(codes::kInfraTimeout, "Mesh session cancelled"));
  if (raced.index() == 1) co_return fail(connector_error(codes::kNetTlsTamper, "Connector closed the stream"));
  auto& outcome = std::get<2>(raced);
  if (!outcome) co_return fail(connector_error(codes::kInfraTimeout, "Connector did not answer in time"));
  if (!*outcome) co_return fail(connector_error(codes::kNetTlsTamper, "Connector refused the stream"));
  // On success the stream stays open and only the cell goes. The ready text has already been taken
  // from rx, so the relay sees what follows it.
  session.open_results->remove(id);
  co_return mesh::DownstreamStream{.session = nullptr, .muxer = session, .stream_id = id, .inbound = std::move(rx)};
}

asio::awaitable<void> reverse_egress_task(RouteTask t, std::shared_ptr<const Connector> connector, StreamRelay relay,
                                          ReverseEgressTimings timings) {
  const Muxer m = t.muxer;
  const uint32_t id = t.stream_id;
  auto opening = open_connector_stream(connector->session, t.target, t.token, timings);
  auto opened = co_await std::move(opening);
  if (!opened) {
    metrics::counter("quillvane_reverse_egress_connect_failures_total");
    // A cancelled token means the node's stream is already being torn down, so no refusal is sent;
    // otherwise the opener is told before the stream is closed here.
    if (t.token.is_cancelled()) {
      close_stream(m, id);
    } else {
      auto refusing = refuse_connect(m, id);
      co_await std::move(refusing);
      close_stream(m, id);
    }
    co_return;
  }
  metrics::counter("quillvane_reverse_egress_streams_total");
  mesh::UpstreamStream up{.muxer = m, .stream_id = id, .token = t.token, .inbound = std::move(t.inbound)};
  auto relaying = relay(std::move(up), std::move(*opened), kTransportTcp, false);
  co_await std::move(relaying);
}

void ConnectorRegistry::add(std::string name, Muxer session) {
  auto c = std::make_shared<const Connector>(Connector{std::move(name), std::move(session)});
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(c));
}

void ConnectorRegistry::remove(const Muxer& session) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& c) { return c->session.state == session.state; });
}

void ConnectorRegistry::set_selector(ConnectorSelector selector) {
  std::lock_guard lock(mu_);
  selector_ = std::move(selector);
}

void ConnectorRegistry::set_mode(uint8_t mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::shared_ptr<const Connector> ConnectorRegistry::find_connector(std::string_view name) {
  std::lock_guard lock(mu_);
  // Goes from newest to oldest and skips dead sessions: with an older live entry and a newer dead
  // one under the same name, the older is returned.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if ((*it)->name == name && connector_is_alive((*it)->session)) return *it;
  }
  return nullptr;
}

ConnectorRoutes::Choice ConnectorRegistry::select_connector(const std::optional<std::string>& hint) {
  ConnectorSelector selector;
  {
    std::lock_guard lock(mu_);
    // The selector is copied and then called without the lock: std::mutex is not recursive, so a
    // selector that called back into the registry would lock it twice.
    selector = selector_;
  }
  if (selector) {
    ConnectorPick pick = selector(hint);
    if (pick.kind == ConnectorPick::Kind::Named) {
      auto c = find_connector(pick.name);
      if (c) return {1, std::move(c)};
      return {2, nullptr};
    }
    if (pick.kind == ConnectorPick::Kind::NoConnector) return {0, nullptr};
  }
  std::shared_ptr<const Connector> found;
  uint8_t mode;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (connector_is_alive((*it)->session)) {
        found = *it;
        break;
      }
    }
  }
  // Without a live connector, prefer gives 0 and require gives 2, the same 2 that a named but dead
  // connector gives above. Off gives 0 even when a live one was found.
  switch (mode) {
    case kConnectorPrefer: return found ? Choice{1, found} : Choice{0, nullptr};
    case kConnectorRequire: return found ? Choice{1, found} : Choice{2, nullptr};
    default: return {0, nullptr};
  }
}

void ConnectorRegistry::spawn_reverse_egress(RouteTask task, std::shared_ptr<const Connector> connector) {
  // The task gets its own copies of relay_ and timings_, so it does not refer back to the
  // registry, and its shared_ptr keeps the connector valid after remove.
  rt::spawn_detached(reverse_egress_task(std::move(task), std::move(connector), relay_, timings_));
}

}  // namespace qv::net
