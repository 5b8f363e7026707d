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
  if (!node) {
    auto refusing = refuse_unserved_mesh_connect(m, stream_id, std::move(payload), transport);
    co_await std::move(refusing);
    co_return;
  }
  if (!register_mesh_connect(m, stream_id, payload.span(), transport, node->timings.settled_expiry)) co_return;
  auto [tx, rx] = rt::channel<Bytes>(global_network_config().stream_queue_capacity);
  rt::CancellationToken token = open_stream(m, stream_id, std::move(tx), kNodeBacklogBudget);
  start_stream_trace(m, stream_id, transport == kTransportUdp, kFamilyName, true);
  set_stream_route(*m.traces, stream_id, kRouteRelay);
  // Relaying or exiting for a peer is a mesh peer's right: any other leg is
  // refused, its refusal recorded in the stream's trace, and nothing is
  // opened or dialled for it.
  if (!confirmed_mesh_peer_leg(ctx, node.get()) || !node->mesh_state) {
    rt::spawn_detached(reject_connect(m, stream_id, token));
    co_return;
  }
  if (over_stream_limit(*node, m)) {
    set_stream_close_reason(*m.traces, stream_id, kStreamLimitOutcome);
    rt::spawn_detached(reject_connect(m, stream_id, token));
    co_return;
  }
  RouteTask task{
      .muxer = m, .stream_id = stream_id, .target = {}, .inbound = std::move(rx), .token = token, .vetted = {}};
  node->mesh_state->spawn_onion_relay(std::move(task), std::move(payload), transport, node->onion_relay_enabled);
}

}  // namespace qv::net
