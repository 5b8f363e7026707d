/*
 * Turns routing decisions for a CONNECT into detached tasks, filling each task's input from the
 * stream's RouteTask and the node parts held in p_. The spawn methods return without waiting for
 * the outcome, which the spawned task handles on the stream itself. Where a part that a route
 * needs is absent, the stream is rejected or, for the hop-by-hop mesh, an empty handover is
 * returned.
 */
#include "core/net/connection/handler/node_routes.h"

#include "base/rt/runtime.h"
#include "core/net/observability/trace.h"

namespace qv::net {

// Without a node state the limit is 0 hops.
uint8_t NodeMeshRoutes::max_onion_hops() const { return p_.state ? p_.state->max_onion_hops : 0; }

void NodeMeshRoutes::spawn_onion_open(RouteTask task, uint8_t transport, bool strong_privacy, uint8_t hops) {
  if (!p_.state || !p_.peers) {
    // Set before the rejection is spawned, so the reason is in place whenever that detached task
    // runs.
    set_stream_close_reason(*task.muxer.traces, task.stream_id, "no_egress_candidate");
    rt::spawn_detached(reject_connect(task.muxer, task.stream_id, task.token));
    return;
  }
  // The inbound queue and the target are moved out of the task, so it must not be used for them
  // afterwards.
  OnionOpenInput in{.muxer = task.muxer,
                    .stream_id = task.stream_id,
                    .inbound = std::move(task.inbound),
                    .token = task.token,
                    .state = p_.state,
                    .peers = p_.peers,
                    .target = std::move(task.target),
                    .transport = transport,
                    .privacy_mode = static_cast<uint8_t>(strong_privacy ? 1 : 0),
                    .hops = hops,
                    .timings = p_.open};
  rt::spawn_detached(onion_open_task(std::move(in)));
}

EgressTask NodeMeshRoutes::egress(RouteTask task) const {
  // Shared by TCP and UDP egress so that both get the same dial settings, timings and exit check.
  return EgressTask{.stream = std::move(task), .state = p_.state, .peers = p_.peers, .dial = p_.dial,
                    .timings = p_.egress, .can_exit = p_.can_exit};
}

void NodeMeshRoutes::spawn_tcp_egress(RouteTask task) {
  // Only the state is required here; unlike the onion open, absent peers do not cause a rejection
  // and are passed on as they are.
  if (!p_.state) return rt::spawn_detached(reject_connect(task.muxer, task.stream_id, task.token));
  rt::spawn_detached(tcp_egress_task(egress(std::move(task))));
}

void NodeMeshRoutes::spawn_udp_egress(RouteTask task) {
  if (!p_.state) return rt::spawn_detached(reject_connect(task.muxer, task.stream_id, task.token));
  rt::spawn_detached(udp_egress_task(egress(std::move(task))));
}

MeshHandover NodeMeshRoutes::mesh_stream() {
  // Both parts are needed: a state without an opener also gives an empty handover.
  if (!p_.state || !p_.open_egress) return {};
  return mesh_handover(p_.state, p_.open_egress);
}

void NodeMeshRoutes::spawn_onion_relay(RouteTask task, Bytes capsule, uint8_t transport, bool onion_relay_enabled) {
  // Nothing is refused at this point; onion_relay_enabled travels with the capsule to the relay
  // task.
  OnionRelayInput in{.capsule = std::move(capsule),
                     .state = p_.state,
                     .onion_relay_enabled = onion_relay_enabled,
                     .peers = p_.peers,
                     .muxer = task.muxer,
                     .stream_id = task.stream_id,
                     .token = task.token,
                     .inbound = std::move(task.inbound),
                     .transport = transport,
                     .dial = p_.dial,
                     .timings = p_.relay};
  rt::spawn_detached(onion_relay_task(std::move(in)));
}

}  // namespace qv::net
