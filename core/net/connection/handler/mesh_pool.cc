/*
 * Opens hop-by-hop mesh streams and probes peers, both over sessions obtained from
 * get_or_create_mesh_session. An open fetches the session, then starts a TCP or UDP stream on it,
 * and the first error ends the attempt. A probe registers its own stream before sending anything,
 * asks two questions in turn through ask, stores what it learns in the node state and closes the
 * stream. Both questions share one reply queue, so ask filters replies by their text.
 */
#include "core/net/connection/handler/mesh_pool.h"

#include <chrono>

#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/runtime/peer_session.h"
#include "core/net/mesh/sessions.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {

asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open_on_pool(
    std::shared_ptr<mesh::MeshContext> context, MeshEgressOpen o) {
  auto getting = mesh::get_or_create_mesh_session(context, std::move(o.peer), std::move(o.credential), o.token);
  auto session = co_await std::move(getting);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Every transport value other than kTransportUdp opens a plain Connect stream.
  const bool udp = o.transport == kTransportUdp;
  Bytes payload = Bytes::copy_from(o.target);
  auto opening = open_stream_on_peer_session(std::move(*session), std::move(payload),
                                             udp ? quvo::FrameType::UdpConnect : quvo::FrameType::Connect, udp,
                                             o.upstream_stream_id, o.token);
  auto opened = co_await std::move(opening);
  co_return opened;
}

// Sends `question` as a Heartbeat on the probe's stream and waits for the
// first reply that `accept` takes.
template <typename Accept>
asio::awaitable<std::optional<Bytes>> ask(const Muxer& m, uint32_t id, rt::Receiver<Bytes>& replies,
                                          std::string_view question, rt::Millis wait, Accept accept) {
  Bytes text = Bytes::copy_from(question);
  auto sending = send_frame(m, std::move(text), id, quvo::FrameType::Heartbeat);
  auto sent = co_await std::move(sending);
  // A failed send gives up at once instead of waiting for a reply that cannot come.
  if (!sent) co_return std::nullopt;
  // One deadline covers the whole wait, so skipped replies do not extend it: with a wait of 1000
  // ms, an unrelated text after 400 ms leaves 600 ms for the next receive.
  const auto deadline = rt::Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<rt::Millis>(deadline - rt::Clock::now());
    if (left <= rt::Millis(0)) co_return std::nullopt;
    auto next = replies.recv();
    auto got = co_await rt::timeout(left, std::move(next));
    // The outer value is empty on a timeout and the inner one when the queue yields no message;
    // both end the question unanswered.
    if (!got || !*got) co_return std::nullopt;
    if (accept((**got).as_string_view())) co_return std::move(**got);
  }
}

}  // namespace

MeshEgressOpener pooled_mesh_egress_opener(std::shared_ptr<mesh::MeshContext> context) {
  // The lambda shares ownership of the context and hands each open its own pointer, so a suspended
  // open does not depend on the lambda staying alive.
  return [context = std::move(context)](MeshEgressOpen o) { return open_on_pool(context, std::move(o)); };
}

std::optional<PeerFamilyAnswer> parse_caps_answer(std::string_view text) {
  auto truth = [](std::string_view v) -> std::optional<bool> {
    if (v == "true") return true;
    if (v == "false") return false;
    return std::nullopt;
  };
  constexpr std::string_view kHead = "CAPS:v4=";
  constexpr std::string_view kMid = ";v6=";
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  // For "CAPS:v4=true;v6=false" the remaining text is "true;v6=false": the separator is found at
  // 4, so v4 is read from the first 4 characters and v6 from position 8 to the end. Trailing text
  // therefore makes v6 unreadable and the whole answer is dropped.
  const auto mid = text.find(kMid);
  if (mid == std::string_view::npos) return std::nullopt;
  auto v4 = truth(text.substr(0, mid));
  auto v6 = truth(text.substr(mid + kMid.size()));
  if (!v4 || !v6) return std::nullopt;
  return PeerFamilyAnswer{*v4, *v6};
}

asio::awaitable<PeerProbeResult> probe_mesh_peer(std::shared_ptr<mesh::MeshContext> context,
                                                 std::shared_ptr<mesh::MeshNodeState> state, mesh::MeshPeer peer,
                                                 std::string credential, rt::Millis reply_wait) {
  PeerProbeResult out;
  // Copied first because the peer is moved into the session lookup, while the name is still needed
  // for the log and the recorded results.
  const std::string name = peer.name;
  auto getting = mesh::get_or_create_mesh_session(context, std::move(peer), std::move(credential));
  auto session = co_await std::move(getting);
  if (!session || !*session || !(*session)->usable()) {
    QV_DEBUG(kMeshLogTarget, "🕸️ [Mesh] peer probe found no session", {"peer", name});
    co_return out;
  }
  const Muxer m = (*session)->muxer();
  // A stream of its own: the answers come back on the question's stream id.
  const uint32_t id = allocate_stream_id(m);
  // A configured capacity of 0 becomes 1, so the reply queue has room for a message.
  const size_t cap = std::max<uint64_t>(global_network_config().stream_queue_capacity, 1);
  auto [tx, rx] = rt::channel<Bytes>(cap);
  rt::Receiver<Bytes> replies = std::move(rx);
  register_stream(m, id, std::move(tx), StreamKind::Probe);

  const auto sent_at = rt::Clock::now();
  auto pinging = ask(m, id, replies, "PING", reply_wait, [](std::string_view t) {
    return t == "PONG" || t == "QUVO-MESH-ONION1-READY";
  });
  auto pong = co_await std::move(pinging);
  if (pong) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - sent_at).count();
    // A sub-millisecond answer still counts as measured.
    out.rtt_ms = static_cast<uint32_t>(std::max<int64_t>(ms, 1));
    state->record_rtt(name, *out.rtt_ms);
  }
  // Asked even when the ping went unanswered, so the two waits can add up to twice reply_wait. A
  // late "PONG" still in the queue is skipped by the prefix check.
  auto asking = ask(m, id, replies, "CAPS?", reply_wait, [](std::string_view t) { return t.starts_with("CAPS:"); });
  auto caps = co_await std::move(asking);
  if (caps) {
    out.families = parse_caps_answer(caps->as_string_view());
    if (out.families) state->record_families(name, out.families->v4, out.families->v6);
  }
  // Reached whether or not the questions were answered; the only earlier return comes before the
  // stream is registered.
  close_stream(m, id);
  co_return out;
}

}  // namespace qv::net
