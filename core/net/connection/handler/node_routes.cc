#include "core/net/connection/handler/node_routes.h"

#include "base/rt/runtime.h"
#include "core/net/observability/trace.h"

namespace qv::net {

void NodeMeshRoutes::spawn_onion_open(RouteTask task, uint8_t transport, bool strong_privacy, uint8_t hops) {
  if (p_.onion_open) {
    p_.onion_open(std::move(task), transport, strong_privacy, hops);
    return;
  }
  set_stream_close_reason(*task.muxer.traces, task.stream_id, "no_egress_candidate");
  rt::spawn_detached(reject_connect(task.muxer, task.stream_id, task.token));
}

EgressTask NodeMeshRoutes::egress(RouteTask task) const {
  return EgressTask{.stream = std::move(task), .state = p_.state, .peers = p_.peers, .dial = p_.dial,
                    .timings = p_.egress, .can_exit = p_.can_exit};
}

void NodeMeshRoutes::spawn_tcp_egress(RouteTask task) { rt::spawn_detached(tcp_egress_task(egress(std::move(task)))); }

void NodeMeshRoutes::spawn_udp_egress(RouteTask task) { rt::spawn_detached(udp_egress_task(egress(std::move(task)))); }

}  // namespace qv::net
