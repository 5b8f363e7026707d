/*
 * Opens streams to mesh peers over pooled sessions. The path runs from the peer's name to an
 * admission credential, from the credential to a pooled session, and from there to a new stream
 * whose CONNECT carries the caller's payload. The stream's inbound queue and its result watch are
 * registered in the Muxer before the CONNECT goes out, so an early answer has a place to land. The
 * stream is handed over only when the first text on it equals the session's ready text; a wrong
 * text, a refusal, a cancel or the deadline ends the attempt.
 */
#include "core/net/connection/runtime/peer_session.h"

#include <fmt/format.h>

#include "base/metrics.h"
#include "base/rt/channel.h"
#include "base/rt/select.h"
#include "base/rt/watch.h"
#include "core/crypto/primitives.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/directory/descriptor.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {

constexpr std::string_view kPeerSessionTarget = "quillvane_core::net::connection::runtime::peer_session";
constexpr std::string_view kSwarmSalt = "quvo-swarm-v1";
constexpr std::string_view kPairSalt = "quvo-pair-v1";
constexpr uint8_t kFlagPairwiseTag = 0x02;

crypto::ByteView view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string lower_hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t v : b) {
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 15]);
  }
  return out;
}

// The derived secret part: node secret text, with ".tag" when the peer's
// descriptor accepts a pairwise admission tag.
std::optional<std::string> derived_secret_part(const mesh::MeshContext& ctx, const directory::NodeDescriptor& d) {
  // This node's id is part of the HKDF info, so the 32-byte result is tied to it and not to the
  // peer. Written as hex it's 64 characters.
  constexpr std::string_view kInfoPrefix = "node-secret:";
  std::vector<uint8_t> info(kInfoPrefix.begin(), kInfoPrefix.end());
  info.insert(info.end(), ctx.own_node_id.begin(), ctx.own_node_id.end());
  crypto::SecretArray<32> node_secret;
  crypto::hkdf(view(kSwarmSalt), ctx.swarm_secret.view(), info, node_secret.mut());
  std::string part = lower_hex(node_secret.view());
  if ((d.flags & kFlagPairwiseTag) == 0) return part;
  auto shared = crypto::x25519(ctx.static_secret, d.static_key);
  // A failed key agreement gives no secret part at all, not one that lacks its tag; the caller
  // then takes the configured texts.
  if (!shared) return std::nullopt;
  const std::array<uint8_t, 32> own_pub = crypto::x25519_public(ctx.static_secret);
  // Both ends must feed the same 64 bytes to the HKDF, so the public keys are ordered by value and
  // not by role. If ours starts with 0x10 and the peer's with 0x80, ours comes first on either
  // side.
  const bool own_first = std::lexicographical_compare(own_pub.begin(), own_pub.end(), d.static_key.begin(),
                                                      d.static_key.end());
  std::array<uint8_t, 64> pair_info{};
  const auto& lo = own_first ? own_pub : d.static_key;
  const auto& hi = own_first ? d.static_key : own_pub;
  std::copy(lo.begin(), lo.end(), pair_info.begin());
  std::copy(hi.begin(), hi.end(), pair_info.begin() + 32);
  crypto::SecretArray<32> pair_key;
  // The shared secret is first bound to the two public keys, then a 16-byte tag is drawn from that
  // key under its own label. With the dot and 32 hex digits the part grows from 64 to 97
  // characters.
  crypto::hkdf(view(kPairSalt), shared->view(), pair_info, pair_key.mut());
  crypto::SecretArray<16> tag;
  crypto::hkdf(view(kPairSalt), pair_key.view(), view("mesh-admit"), tag.mut());
  part += ".";
  part += lower_hex(tag.view());
  return part;
}

bool is_onion_type(quvo::FrameType t) {
  return t == quvo::FrameType::MeshOnionConnect || t == quvo::FrameType::MeshOnionUdpConnect;
}

// Closes the stream before it hands back the error, so a caller only has to pass the error on.
asio::awaitable<TunnelError> fail_unavailable(Muxer m, uint32_t id) {
  auto closing = close_peer_stream(m, id);
  co_await std::move(closing);
  metrics::counter("quillvane_mesh_stream_setup_failures_total");
  co_return mesh_destination_unavailable();
}

}  // namespace

std::string mesh_admission_credential(const mesh::MeshSettings& settings, const mesh::OnionPeer& peer) {
  // Any condition that doesn't hold falls through to the configured texts. The two sources aren't
  // mixed: the derived form takes the id from the context, the fallback takes both id and secret
  // from the settings.
  const mesh::MeshContext* ctx = settings.context.get();
  if (!settings.derive_credential_off && ctx && ctx->directory) {
    if (auto id = directory::parse_node_id(peer.name)) {
      if (auto d = ctx->directory->find_descriptor_by_node_id(*id, ctx->unix_seconds())) {
        if (auto secret = derived_secret_part(*ctx, *d)) {
          return "mesh4:" + lower_hex(ctx->own_node_id) + ":" + *secret;
        }
      }
    }
  }
  return "mesh4:" + settings.node_id + ":" + settings.node_secret;
}

asio::awaitable<void> close_peer_stream(Muxer m, uint32_t stream_id) {
  Bytes empty;
  // The Close goes out while the stream is still registered. Its result is dropped because the
  // stream must leave the Muxer even when nothing can be sent any more.
  auto sending = send_frame(m, std::move(empty), stream_id, quvo::FrameType::Close);
  (void)co_await std::move(sending);
  close_stream(m, stream_id);
}

asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open_stream_on_peer_session(
    std::shared_ptr<mesh::MeshPeerSession> session, Bytes payload, quvo::FrameType type, bool is_udp,
    std::optional<uint32_t> avoid_stream_id, std::optional<rt::CancellationToken> cancel) {
  if (!session || !session->usable()) co_return std::unexpected(mesh_peer_unavailable());
  const Muxer m = session->muxer();
  const auto started = std::chrono::steady_clock::now();
  uint32_t id = allocate_stream_id(m);
  // If the first id is 1 and 1 is the one to avoid, that id is left unused and the next one is
  // taken.
  if (avoid_stream_id && id == *avoid_stream_id) id = allocate_stream_id(m);

  // A configured capacity of 0 is raised to 1, so that the queue can hold at least one text.
  const size_t cap = std::max<uint64_t>(global_network_config().stream_queue_capacity, 1);
  auto [q_tx, q_rx] = rt::channel<Bytes>(cap);
  rt::Receiver<Bytes> inbound = std::move(q_rx);
  open_stream(m, id, std::move(q_tx), kMeshStreamBacklogBudget, StreamKind::Open);
  // Starts at 0. The loop below reads 3 as the peer's refusal and any other value as no verdict
  // yet.
  auto [r_tx, r_rx] = rt::watch<uint8_t>(0);
  rt::WatchReceiver<uint8_t> result = std::move(r_rx);
  m.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(r_tx)));
  // Without a caller's token a new one is made that nobody cancels, so the selects below need no
  // second form.
  const rt::CancellationToken flow = cancel ? *cancel : rt::CancellationToken();

  {
    auto sending = send_frame(m, std::move(payload), id, type);
    auto gone = flow.cancelled();
    // Cancellation is looked at first, so a flow that is already gone wins even if the send could
    // finish at once.
    auto raced = co_await rt::select(
        rt::Biased, std::move(gone),
        rt::drop_if_lost("the flow went away: the stream is closed whether its CONNECT went out or not",
                         std::move(sending)));
    if (raced.index() == 0) {
      auto closing = close_peer_stream(m, id);
      co_await std::move(closing);
      co_return std::unexpected(mesh_stream_cancelled());
    }
    auto& sent = std::get<1>(raced);
    if (!sent) {
      // The send itself failed, so no Close frame is tried; the stream is only removed here and
      // the send's error goes to the caller.
      close_stream(m, id);
      co_return std::unexpected(std::move(sent.error()));
    }
  }

  const auto wait = is_onion_type(type) ? session->timings().onion_stream_open : session->timings().stream_open;
  // Set once, after the CONNECT was sent. An "opened" notice starts another round of the loop but
  // doesn't lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string& ready = session->ready_text();
  for (;;) {
    auto gone = flow.cancelled();
    auto late = rt::sleep_until(deadline);
    auto next = inbound.recv();
    auto changed = result.changed();
    // The order matters: a text is taken before a change of the result, so a reason sent ahead of
    // an ERR isn't lost to it.
    auto w = co_await rt::select(rt::Biased, std::move(gone), std::move(late), std::move(next), std::move(changed));
    std::optional<Bytes> got;
    // The peer's ERR and its Close can both be in by now: the stream ending
    // after a refusal is that refusal.
    const bool refused = w.index() == 2 && !std::get<2>(w) && result.get() == 3;
    if (w.index() == 2 && !refused) {
      got = std::move(std::get<2>(w));
      if (!got) {
        auto failing = fail_unavailable(m, id);
        TunnelError e = co_await std::move(failing);
        co_return std::unexpected(std::move(e));
      }
    } else if (refused || w.index() == 3) {
      if (!refused && !std::get<3>(w)) {
        auto failing = fail_unavailable(m, id);
        TunnelError e = co_await std::move(failing);
        co_return std::unexpected(std::move(e));
      }
      if (!refused && result.get() != 3) continue;  // "opened" alone does not confirm
      // A text already queued is judged before the refusal.
      auto queued = inbound.try_recv();
      // The peer may send the exhausted text and then ERR. If the ERR woke this loop, the text can
      // still be in the queue, and it gives the more exact error.
      if (!queued) {
        QV_DEBUG(kPeerSessionTarget, "Mesh peer explicitly rejected CONNECT during setup", {"stream_id", id});
        auto closing = close_peer_stream(m, id);
        co_await std::move(closing);
        metrics::counter("quillvane_mesh_stream_setup_failures_total");
        co_return std::unexpected(mesh_destination_rejected());
      }
      got = std::move(*queued);
    } else {
      {
        auto failing = fail_unavailable(m, id);
        TunnelError e = co_await std::move(failing);
        co_return std::unexpected(std::move(e));
      }
    }
    const std::string_view text = got->as_string_view();
    if (text == ready) {
      // A successful open counts as use, which puts off the pool's idle limit for this session.
      session->touch();
      if (is_udp) metrics::counter("quillvane_mesh_udp_streams_total");
      metrics::histogram("quillvane_mesh_stream_setup_seconds",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      mesh::DownstreamStream out;
      out.session = session;
      out.muxer = m;
      out.stream_id = id;
      out.inbound = std::move(inbound);
      co_return out;
    }
    // This refusal has its own error and isn't counted as a set-up failure.
    if (text == mesh::kMeshEgressExhausted) {
      auto closing = close_peer_stream(m, id);
      co_await std::move(closing);
      co_return std::unexpected(egress_exhausted());
    }
    {
        auto failing = fail_unavailable(m, id);
        TunnelError e = co_await std::move(failing);
        co_return std::unexpected(std::move(e));
      }
  }
}

asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open_mesh_peer_stream(
    const mesh::MeshSettings& settings, mesh::OnionPeer peer, Bytes payload, bool is_udp,
    std::optional<uint32_t> avoid_stream_id, std::optional<rt::CancellationToken> cancel) {
  // Must come before the lookup, which takes the peer by move, since the credential depends on the
  // peer's name.
  std::string credential = mesh_admission_credential(settings, peer);
  auto getting = mesh::get_or_create_mesh_session(settings.context, std::move(peer), std::move(credential), cancel);
  auto session = co_await std::move(getting);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const quvo::FrameType type = is_udp ? quvo::FrameType::MeshOnionUdpConnect : quvo::FrameType::MeshOnionConnect;
  auto opening =
      open_stream_on_peer_session(std::move(*session), std::move(payload), type, is_udp, avoid_stream_id, cancel);
  co_return co_await std::move(opening);
}

asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> PooledMeshPeerStreams::open_mesh_peer_stream(
    uint32_t upstream_stream_id, mesh::MeshNodeState&, mesh::OnionPeer next, mesh::Capsule capsule,
    rt::CancellationToken upstream_token, uint8_t transport) {
  Bytes payload(std::move(capsule));
  // Transport 1 selects the UDP type, and every other value the plain onion CONNECT. settings_ is
  // passed by reference, so this object must outlive the open.
  auto opening = net::open_mesh_peer_stream(settings_, std::move(next), std::move(payload), transport == 1,
                                            upstream_stream_id, upstream_token);
  co_return co_await std::move(opening);
}

}  // namespace qv::net
