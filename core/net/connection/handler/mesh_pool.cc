#include "core/net/connection/handler/mesh_pool.h"

#include "core/net/connection/runtime/peer_session.h"
#include "core/net/mesh/sessions.h"

namespace qv::net {

namespace {

asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open_on_pool(
    std::shared_ptr<mesh::MeshContext> context, MeshEgressOpen o) {
  auto getting = mesh::get_or_create_mesh_session(context, std::move(o.peer), std::move(o.credential), o.token);
  auto session = co_await std::move(getting);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const bool udp = o.transport == kTransportUdp;
  Bytes payload = Bytes::copy_from(o.target);
  auto opening = open_stream_on_peer_session(std::move(*session), std::move(payload),
                                             udp ? quvo::FrameType::UdpConnect : quvo::FrameType::Connect, udp,
                                             o.upstream_stream_id, o.token);
  auto opened = co_await std::move(opening);
  co_return opened;
}

}  // namespace

MeshEgressOpener pooled_mesh_egress_opener(std::shared_ptr<mesh::MeshContext> context) {
  return [context = std::move(context)](MeshEgressOpen o) { return open_on_pool(context, std::move(o)); };
}

}  // namespace qv::net
