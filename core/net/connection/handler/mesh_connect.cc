// The node's answer to an onion CONNECT (frame types 11 and 12): recognise
// repeats, register the stream and hand it to the node's onion relay.
#include "base/rt/runtime.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/observability/trace.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {

inline constexpr uint8_t kMeshConnectKind = 11;

asio::awaitable<void> refuse_unregistered(Muxer m, uint32_t stream_id) {
  auto refusing = refuse_connect(std::move(m), stream_id);
  co_await std::move(refusing);
}

}  // namespace

void MeshRoutes::spawn_onion_relay(RouteTask task, Bytes, uint8_t, bool) {
  rt::spawn_detached(refuse_and_close_stream(task.muxer, task.stream_id, task.token));
}

bool confirmed_mesh_peer_leg(const FrameDispatchContext& ctx, const NodeContext* node) {
  if (!node || !node->onion_relay_enabled) return false;
  if (!ctx.challenge_verification_key) return true;
  return ctx.challenge_confirmed && ctx.challenge_confirmed->load(std::memory_order_acquire);
}

asio::awaitable<void> open_mesh_connect(const FrameDispatchContext& ctx, std::shared_ptr<const NodeContext> node,
                                        uint32_t stream_id, Bytes payload, uint8_t transport) {
  Muxer m = ctx.muxer;
  const auto expiry = node ? node->timings.settled_expiry : std::chrono::milliseconds(90'000);
  const ConnectRegistration registration = register_connect(
      *m.close_signals, stream_id, static_cast<uint8_t>(kMeshConnectKind + transport), payload.span(), expiry);
  auto answering =
      answer_repeated_connect(m, stream_id, registration, "Conflicting duplicate mesh CONNECT ignored", kMeshReady);
  if (!co_await std::move(answering)) co_return;
  // Relaying or exiting for a peer is a mesh peer's right: any other leg is
  // answered as a client leg is, and nothing is dialled for it.
  if (!confirmed_mesh_peer_leg(ctx, node.get())) {
    rt::spawn_detached(refuse_unregistered(m, stream_id));
    co_return;
  }
  auto [tx, rx] = rt::channel<Bytes>(global_network_config().stream_queue_capacity);
  rt::CancellationToken token = open_stream(m, stream_id, std::move(tx), kNodeBacklogBudget);
  start_stream_trace(m, stream_id, transport == kTransportUdp, kFamilyName, true);
  set_stream_route(*m.traces, stream_id, kRouteRelay);
  RouteTask task{.muxer = m, .stream_id = stream_id, .target = {}, .inbound = std::move(rx), .token = token};
  if (!node->mesh_state) {
    rt::spawn_detached(refuse_and_close_stream(m, stream_id, token));
    co_return;
  }
  node->mesh_state->spawn_onion_relay(std::move(task), std::move(payload), transport, node->onion_relay_enabled);
}

}  // namespace qv::net
