/*
 * Routes a leg's frames by type to stream queues, the node's services or the session's shared
 * state. CONNECTs go to the node or are refused, data goes to its stream or is held for a while,
 * and closes, heartbeats, credits and gossip each pass through a handler of their own. The
 * handlers share the muxer's tables, and a stream's kind decides which control answers may enter
 * its queue. Refusals and heartbeat replies are sent from detached tasks, so that the reader is
 * not kept waiting for queue room.
 */
#include "core/net/connection/handler/dispatch.h"

#include <string>

#include "base/clock.h"
#include "base/metrics.h"
#include "base/random.h"
#include "base/rt/runtime.h"
#include "core/net/connection/handler/connect_registry.h"
#include "core/net/connection/handler/control.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/credit.h"
#include "core/net/connection/muxer/positions.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/stream_end.h"
#include "core/net/directory/gossip.h"
#include "tools/log/log.h"
#include "tools/log/redact.h"

namespace qv::net {
namespace {

using quvo::FrameType;

constexpr std::string_view kTarget = "quillvane_core::net::connection::handler::dispatch";

// Refuses a CONNECT that registered nothing: error acknowledgement, then Close.
asio::awaitable<void> refuse_client_mode_connect(Muxer m, uint32_t s) {
  // The acknowledgement has to go out before the Close. At the opener, on_heartbeat records 3 for
  // it and on_close records 2, and the first result stays, so the other order would show a plain
  // close instead of a refusal.
  auto err = send_connect_error_ack(m, s);
  co_await std::move(err);
  auto close = send_frame(m, Bytes(), s, FrameType::Close);
  (void)co_await std::move(close);
}
// Limits on UDP payload held for streams that are not registered yet: bytes per stream, and number
// of streams. Both at their full value come to 4 MiB for one muxer.
constexpr size_t kHeldStreamBytes = 16384;
constexpr size_t kHeldStreams = 256;

// Strict check: besides malformed sequences it rejects overlong forms, surrogates and values above
// 0x10FFFF. The lead byte gives n, the number of continuation bytes, and each of those adds six
// bits to cp. For C3 A9, n is 1 and cp goes from 3 to (3 << 6) | 0x29 = 0xE9, which is accepted;
// C0 80 gives 0, below 0x80, and is rejected.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so this stops a sequence cut off by the end of the
    // text before it is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Keeps UDP data that came before its stream was registered. What goes over a limit is dropped and
// counted, and the chunks already held stay: after one chunk of 9000 bytes, a second of 9000 would
// make 18000 and is dropped.
void hold_udp_data(const Muxer& m, uint32_t s, Bytes payload) {
  const size_t len = payload.size();
  const auto drop = [] { mux_dispatch_counters().no_stream.fetch_add(1, std::memory_order_relaxed); };
  if (len > kHeldStreamBytes) return drop();
  // Three outcomes: true when appended, false when the entry has no room, and empty when the
  // stream has no entry yet. The payload is moved only in the first case, so it is still whole for
  // the new entry below.
  auto appended = m.held->with(s, [&](HeldEntry& e) {
    if (e.bytes + len > kHeldStreamBytes) return false;
    e.bytes += len;
    e.chunks.push_back(std::move(payload));
    return true;
  });
  if (appended && !*appended) return drop();
  if (!appended) {
    if (m.held->size() >= kHeldStreams) return drop();
    HeldEntry e;
    e.bytes = len;
    e.created = monotonic_now().stored();
    e.chunks.push_back(std::move(payload));
    if (!m.held->insert(s, std::move(e))) return drop();
    m.reaper_kick->notify_one();  // it ages out
  }
  // The stream may have been registered after the caller looked for it. Without this second look,
  // the chunk just held could miss that registration's flush and wait until it ages out.
  if (m.streams->contains(s)) flush_held_data(m, s);
}

// Handles a peer's Close. A reset text cuts the stream at once, while an ordinary Close marks the
// backlog so that bytes already queued can still be delivered. The open result 2 is recorded for a
// CONNECT still waiting for its answer; on_heartbeat records 1 for opened and 3 for refused.
void on_close(FrameDispatchContext& ctx, uint32_t s, const Bytes& payload) {
  const Muxer& m = ctx.muxer;
  record_open_result(*m.open_results, s, 2);
  if (auto signal = lookup_stream_close_signal(*m.close_signals, s)) signal->close_now();
  if (s == 0) {
    const std::string_view text = payload.as_string_view();
    // The text must be valid UTF-8 as a whole, so "auth_rejected" followed by the byte FF does not
    // end the session. On other streams the same text is an ordinary Close.
    if (text.starts_with("auth_rejected") && valid_utf8(text)) {
      QV_WARN(kTarget, "🚫 [Tunnel] Server rejected auth token, marking session fatal", {"reason", text});
      m.session_over->store(true, std::memory_order_release);
    }
  }
  if (s != 0 && payload.as_string_view() == kStreamResetText) {
    // The peer cut the stream (its bytes were lost with a leg, or its
    // application was reset): cut it here too, do not finish it.
    QV_WARN(kTarget, "Peer reset stream: it was cut, not finished", {"session", *m.session_id}, {"stream_id", s});
    // With neither an open nor a closing stream, the reset may have overtaken its CONNECT on a
    // faster leg. The note lets dispatch_frames drop that CONNECT when it comes, instead of
    // opening a stream the peer has given up.
    if (!m.streams->contains(s) && !m.closing_streams->contains(s)) note_reset_before_open(m, s);
    tell_far_abort(m, s);
    forget_positions(m, s, true);
    close_stream(m, s);
    return;
  }
  QV_DEBUG(kTarget, "🏁 [Tunnel] Peer closed stream", {"stream_id", s});
  if (s != 0) {
    // The shared pointer is copied out, so the backlog is marked after the table access has ended.
    // The flag is stored before the notify, so that the woken drainer finds it set.
    auto backlog = m.streams->with_shared(s, [](const StreamEntry& e) { return e.backlog; });
    if (backlog && *backlog) {
      (*backlog)->peer_closed.store(1, std::memory_order_release);
      (*backlog)->notifier.notify_one();
    } else {
      // A Close after the peer's first one ended its sending: the peer is gone
      // for good, so the stream's remaining direction ends now, cut.
      tell_far_abort(m, s);
      unregister_stream(*m.streams, *m.closing_streams, s);
    }
  } else {
    close_stream(m, 0);
  }
}

// Whether stream s takes this answer text as a payload (see StreamKind). An
// opener's stream takes its one answer and is a data stream from then on.
bool takes_heartbeat_text(const Muxer& m, uint32_t s, std::string_view text) {
  // Check and change of kind happen in one access to the entry, so two answers cannot both be
  // taken by an Open stream. After "QUVO-MESH2-READY" a following "PONG" finds kind Data and is
  // refused; a Probe stream keeps its kind and can take several answers.
  auto taken = m.streams->with(s, [&](StreamEntry& e) {
    switch (e.kind) {
      case StreamKind::Data:
      case StreamKind::Control:
      case StreamKind::Directory:
        return false;
      case StreamKind::Open:
        if (text != "QUVO-MESH2-READY" && text != "PONG" && text != "QUVO-MESH-EGRESS-EXHAUSTED") return false;
        e.kind = StreamKind::Data;
        return true;
      case StreamKind::Probe:
        return text == "PONG" || text == "QUVO-MESH-ONION1-READY" || text.starts_with("CAPS:");
    }
    return false;
  });
  return taken && *taken;
}

// The order of the tests matters: acknowledgement texts first, then texts that call for a reply,
// and last the answers that a local stream may be waiting for. A text consumed by an earlier step
// does not reach a stream, and one that nobody takes is counted as dropped.
void on_heartbeat(const std::shared_ptr<FrameDispatchContext>& ctx, uint32_t s, Bytes payload) {
  const Muxer& m = ctx->muxer;
  if (is_text(payload, kConnectAckAnnounce)) {
    m.acks_supported->store(1, std::memory_order_release);
    QV_TRACE(kTarget, "Peer supports CONNECT acknowledgements and replay");
    return;
  }
  if (is_text(payload, kConnectOpenAck)) {
    record_open_result(*m.open_results, s, 1);
    return;
  }
  if (is_text(payload, kConnectErrAck)) {
    record_open_result(*m.open_results, s, 3);
    return;
  }
  if (auto reply = handle_peer_control(*ctx, s, payload)) {
    QV_TRACE(kTarget, "🤝 [Tunnel] heartbeat received, replying", {"stream_id", s});
    // The lambda gets its values as parameters, which are copied into the coroutine's frame.
    // Captures would live in the temporary lambda, which is gone before the detached task ends.
    rt::spawn_detached([](Muxer mx, uint32_t id, Bytes r) -> asio::awaitable<void> {
      (void)co_await send_frame(std::move(mx), std::move(r), id, FrameType::Heartbeat);
    }(m, s, std::move(*reply)));
    return;
  }
  const std::string_view text = payload.as_string_view();
  const bool answer = text == "PONG" || text == "QUVO-MESH2-READY" || text == "QUVO-MESH-ONION1-READY" ||
                      text == "QUVO-MESH-EGRESS-EXHAUSTED" || text.starts_with("CAPS:");
  if (s == 0) {
    // The control stream takes every text left over, when someone waits on
    // it; nothing else is ever registered on stream 0 to take one.
    const auto kind = m.streams->with_shared(0, [](const StreamEntry& e) { return e.kind; });
    // Here the answer test only selects the trace line: a Control stream gets unknown texts too.
    if (kind && *kind == StreamKind::Control) {
      if (answer) QV_TRACE(kTarget, "🤝 [Tunnel] PONG received", {"stream_id", s});
      deliver_stream_data(m, 0, std::move(payload));
      return;
    }
  } else if (answer && takes_heartbeat_text(m, s, text)) {
    QV_TRACE(kTarget, "🤝 [Tunnel] PONG received", {"stream_id", s});
    deliver_stream_data(m, s, std::move(payload));
    return;
  }
  // Heartbeats are control: a stream that carries an application's or a
  // target's bytes never gets one as data.
  mux_dispatch_counters().heartbeat_dropped.fetch_add(1, std::memory_order_relaxed);
  QV_TRACE(kTarget, "💓 [Client] Standard Heartbeat reply received", {"stream_id", s});
}

// The payload is a big-endian 32-bit offset that wraps, not an increment. After a limit of
// 0xFFFFFFF0, the offset 0x10 raises it to 0x100000010, while a repeated or lower offset such as
// 0xFFFFFF00 is stale and changes nothing. A stream without a credit record is ignored.
void on_credit(const Muxer& m, uint32_t s, const Bytes& payload) {
  if (payload.size() != 4) {
    QV_WARN(kTarget, "Malformed Credit frame payload, ignoring", {"stream_id", s});
    return;
  }
  const uint32_t offset = (uint32_t{payload[0]} << 24) | (uint32_t{payload[1]} << 16) | (uint32_t{payload[2]} << 8) |
                          uint32_t{payload[3]};
  QV_TRACE(kTarget, "💳 [Tunnel] Credit received", {"stream_id", s}, {"offset", offset});
  if (auto rec = m.credits->get(s)) apply_credit_grant(**rec, offset, wall_ms());
}

// Separates replies from requests. Encrypted messages serve as both, so their reply_flag decides;
// any tag not listed counts as a request.
bool delivered_to_requester(const directory::GossipMessage& msg) {
  using directory::GossipTag;
  switch (directory::gossip_tag(msg)) {
    case GossipTag::PushWithWants:
    case GossipTag::HintReply:
    case GossipTag::MerkleReply:
    case GossipTag::ReconcileFailed:
    case GossipTag::TopologyReportsReply:
      return true;
    case GossipTag::Encrypted:
      return std::get<directory::gossip::Encrypted>(msg).reply_flag != 0;
    default:
      return false;
  }
}

asio::awaitable<void> on_gossip(std::shared_ptr<FrameDispatchContext> ctx, uint32_t s, Bytes payload) {
  const Muxer& m = ctx->muxer;
  auto decoded = directory::decode_gossip_message(payload.span());
  if (!decoded) {
    metrics::counter("quillvane_directory_bad_messages_total");
    co_return;
  }
  if (delivered_to_requester(*decoded)) {
    // Only the exchange that asked reads replies; on any other stream a
    // reply would become a flow's or a target's bytes.
    const auto kind = m.streams->with_shared(s, [](const StreamEntry& e) { return e.kind; });
    if (kind && *kind == StreamKind::Directory) {
      deliver_stream_data(m, s, std::move(payload));
    } else {
      QV_TRACE(kTarget, "Gossip reply for a stream that asked for none dropped", {"stream_id", s});
    }
    co_return;
  }
  // From here on the message is a request, which a client drops without an answer.
  if (!ctx->node) co_return;
  const auto tag = directory::gossip_tag(*decoded);
  DirectoryKind kind;
  // The two hint requests need a hint directory and the other requests a ready gossip directory. A
  // node lacking the one that is needed stays silent.
  if (tag == directory::GossipTag::PeerHintRequest || tag == directory::GossipTag::BridgeHintRequest) {
    if (!ctx->node->has_hint_directory()) co_return;
    kind = DirectoryKind::Hint;
  } else {
    if (!ctx->node->gossip_directory_ready()) co_return;
    kind = DirectoryKind::Gossip;
  }
  // The tag has been read and the node is given the raw payload, so the decoded copy is let go
  // before the exchange runs.
  decoded = {};
  DirectoryOutcome out = ctx->node->handle_directory_exchange(kind, payload, wall_ms() / 1000);
  switch (out.kind) {
    case DirectoryOutcome::Kind::Reply:
      (void)co_await send_frame(m, std::move(out.reply), s, FrameType::PeerGossip);
      break;
    case DirectoryOutcome::Kind::Merged:
      metrics::counter("quillvane_directory_records_learned_total", out.learned_new + out.learned_replaced);
      metrics::counter("quillvane_directory_records_rejected_total", out.rejected);
      break;
    case DirectoryOutcome::Kind::Bad:
      metrics::counter("quillvane_directory_bad_messages_total");
      break;
  }
}

}  // namespace

// Mixes seed and stream id by multiplying and folding high bits down, so that ids close together
// spread over the buckets. The result for one id differs between tables with different seeds.
size_t ChallengeTable::SeededHash::operator()(uint32_t k) const noexcept {
  uint64_t x = (seed ^ k) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(x ^ (x >> 32));
}

// The hash object has to be passed in: the map's default one would have seed 0 in every table.
ChallengeTable::ChallengeTable() : pending(0, SeededHash{random_u64()}) {}

FrameDispatchContext dispatch_context_new(Muxer m, std::shared_ptr<NodeServices> node) {
  return FrameDispatchContext{.mesh_identity = nullptr,
                              .second_control_slot = nullptr,
                              .muxer = std::move(m),
                              .node = std::move(node),
                              .challenges = {},
                              .challenge_verification_key = std::nullopt,
                              .challenge_confirmed = std::make_shared<std::atomic<bool>>(false)};
}

// The move takes over pending challenges without locking, so it must happen before anything else
// uses the context.
std::shared_ptr<FrameDispatchContext> share_dispatch_context(FrameDispatchContext&& ctx) {
  return std::make_shared<FrameDispatchContext>(std::move(ctx));
}

// Both ctx and frame are taken by value, so they live in the coroutine's frame across its awaits,
// and the reference m stays valid with them.
asio::awaitable<void> dispatch_frames(std::shared_ptr<FrameDispatchContext> ctx, quvo::Frame frame,
                                      PosAckBatch* acks) {
  const uint32_t s = frame.stream_id;
  const Muxer& m = ctx->muxer;
  // Comes first, so the node also sees frames that are dropped below, and sees the payload before
  // a handler moves it away.
  if (ctx->node) ctx->node->observe_frame(frame);
  if (s != 0 && quvo::opens_stream(frame.frame_type) && take_reset_before_open(m, s)) {
    // Its opener reset it before this CONNECT came, on a slower connection.
    QV_DEBUG(kTarget, "CONNECT of a stream its opener had reset: not opened", {"stream_id", s});
    co_return;
  }
  switch (frame.frame_type) {
    case FrameType::Connect:
    case FrameType::UdpConnect:
    case FrameType::SecureConnect:
    case FrameType::SecureUdpConnect: {
      const FrameType t = frame.frame_type;
      const bool udp = t == FrameType::UdpConnect || t == FrameType::SecureUdpConnect;
      const bool secure = t == FrameType::SecureConnect || t == FrameType::SecureUdpConnect;
      // Tested before the node is called, so open_connect can rely on a stream id other than 0.
      if (ctx->node && s == 0) {
        // Stream 0 is the session's control stream, never a target's.
        QV_WARN(kTarget, "⚠️ [Tunnel] Refused a CONNECT on the control stream", {"stream_id", s});
        rt::spawn_detached(refuse_client_mode_connect(m, s));
        co_return;
      }
      if (!ctx->node) {
        // A client serves no CONNECT: it says so and answers from a task of
        // its own, registering nothing.
        QV_WARN(kTarget,
                "⚠️ [Tunnel] Rejected incoming connection to " + log::utf8_lossy(frame.payload.as_string_view()) +
                    " (Client mode)",
                {"stream_id", s});
        rt::spawn_detached(refuse_client_mode_connect(m, s));
        co_return;
      }
      // The local copy keeps the node alive during the await, even if the context's pointer is
      // replaced meanwhile.
      auto node = ctx->node;
      co_await node->open_connect(ctx, std::move(frame), s, t, udp, secure);
      co_return;
    }
    case FrameType::MeshOnionConnect:
    case FrameType::MeshOnionUdpConnect: {
      const bool udp = frame.frame_type == FrameType::MeshOnionUdpConnect;
      if (ctx->node && s == 0) {
        QV_WARN(kTarget, "⚠️ [Tunnel] Refused a CONNECT on the control stream", {"stream_id", s});
        rt::spawn_detached(refuse_client_mode_connect(m, s));
        co_return;
      }
      if (!ctx->node) {
        // Registered and refused from a task of its own, so the leg reads on.
        co_await refuse_unserved_mesh_connect(m, s, std::move(frame.payload), udp ? 1 : 0);
        co_return;
      }
      auto node = ctx->node;
      co_await node->open_mesh_connect(ctx, std::move(frame), s, udp);
      co_return;
    }
    case FrameType::Data:
      deliver_stream_data(m, s, std::move(frame.payload));
      co_return;
    case FrameType::UdpData:
      // UDP data can arrive before its stream exists, so it is held then. Data frames above go
      // straight to delivery without this step.
      if (m.streams->contains(s)) {
        deliver_stream_data(m, s, std::move(frame.payload));
      } else {
        hold_udp_data(m, s, std::move(frame.payload));
      }
      co_return;
    case FrameType::Close:
      on_close(*ctx, s, frame.payload);
      co_return;
    case FrameType::Heartbeat:
      on_heartbeat(ctx, s, std::move(frame.payload));
      co_return;
    case FrameType::Diag:
      QV_TRACE(kTarget, "🩺 [Tunnel] Client diagnostics report received", {"session_id", *m.session_id},
               {"bytes", frame.payload.size()});
      co_return;
    case FrameType::Credit:
      on_credit(m, s, frame.payload);
      co_return;
    case FrameType::Cover:
      QV_TRACE(kTarget, "🎭 [Tunnel] Cover frame discarded", {"stream_id", s});
      co_return;
    case FrameType::PeerGossip:
      co_await on_gossip(ctx, s, std::move(frame.payload));
      co_return;
    // Positioned streams (positions.h); dropped where positions were not agreed.
    case FrameType::PosConnect:
      // The unwrapped CONNECT runs through the whole dispatch again, so the node observes it and
      // the stream 0 and client refusals apply to it as well. Without an inner frame there is
      // nothing to open.
      if (auto inner = take_positioned_connect(m, std::move(frame))) co_await dispatch_frames(ctx, std::move(*inner));
      co_return;
    case FrameType::PosData:
      // When acks is null, no batch is there to collect the PosAcks that fall due.
      receive_positioned_data(m, s, frame.payload, acks);
      co_return;
    case FrameType::PosClose:
      receive_positioned_close(m, s, frame.payload);
      co_return;
    case FrameType::PosAck:
      receive_positions_ack(m, s, frame.payload);
      co_return;
  }
}

}  // namespace qv::net
