/*
 * Finds a datagram shape the server answers over UDP and makes that path the session's datagram
 * leg. datagram_leg_setup records the leg's context, starts the supervisor if this Muxer has none
 * yet, then probes with up to three codecs in turn on one connected socket. The codec that got an
 * answer moves on with the socket to install_datagram_leg, which fills the Muxer's slot before it
 * cancels the previous leg and spawns the new transport and reader. Mutexes guard the context
 * registry, the sender slot and the running token, while the leg slot is swapped as a whole
 * snapshot.
 */
#include "core/net/connection/dgram_engine/client.h"

#include <algorithm>

#include "base/clock.h"
#include "base/metrics.h"
#include "base/random.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/dgram_engine/supervisor.h"
#include "core/net/connection/dgram_engine/timings.h"
#include "core/net/connection/dgram_engine/transport.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/muxer/legs.h"
#include "core/quiceng/initial.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {
constexpr std::string_view kClientTarget = "quillvane_core::net::connection::dgram_engine::client";
}  // namespace

DatagramSupervisorConfig default_supervisor_config() { return DatagramSupervisorConfig{}; }

DatagramLegContext new_datagram_leg_context(std::string session_id, asio::ip::udp::endpoint server,
                                            std::shared_ptr<const std::string> server_name,
                                            const crypto::SessionPrk& prk) {
  DatagramLegContext ctx;
  ctx.session_id = std::move(session_id);
  ctx.server = server;
  ctx.server_name = std::move(server_name);
  ctx.leg_token = crypto::derive_client_datagram_keys(prk).leg_token;
  ctx.prk = prk;
  return ctx;
}

bool register_datagram_leg_context(DatagramQueue& queue, rt::Notify& wakeup, DatagramLegContext ctx) {
  bool added = false;
  {
    std::lock_guard lock(queue.mu);
    auto known = std::find_if(queue.contexts.begin(), queue.contexts.end(),
                              [&](const auto& c) { return c->leg_token == ctx.leg_token; });
    if (known != queue.contexts.end()) {
      // The entry is copied, changed and swapped in, because datagram_leg_contexts hands out
      // pointers that are read without the lock. Only the address is taken over; the new session
      // id and server name are dropped.
      auto refreshed = std::make_shared<DatagramLegContext>(**known);
      refreshed->server = ctx.server;
      *known = std::move(refreshed);  // readers keep the copy they took
    } else {
      // Tokens 1 to 5 registered in turn leave 5, 4, 3, 2. As a refresh does not move an entry, a
      // context refreshed a moment ago can still be the next to drop out.
      queue.contexts.push_front(std::make_shared<DatagramLegContext>(std::move(ctx)));
      while (queue.contexts.size() > kMaxDatagramContexts) queue.contexts.pop_back();
      added = true;
    }
  }
  // Notified after the lock is released, so the woken task does not run straight into a held
  // mutex.
  wakeup.notify_one();
  return added;
}

std::vector<std::shared_ptr<DatagramLegContext>> datagram_leg_contexts(DatagramQueue& queue) {
  std::lock_guard lock(queue.mu);
  return {queue.contexts.begin(), queue.contexts.end()};
}

bool set_datagram_sender(DatagramSenderSlot& slot, const crypto::LegToken& token) {
  std::lock_guard lock(slot.mu);
  // Even the same token is refused a second time, so a true result marks the one caller that
  // filled the slot.
  if (slot.present) return false;
  slot.present = true;
  slot.token = token;
  return true;
}

void register_udp_leg(Snapshot<std::optional<LegEntry>>& slot, LegSender control, LegSender data) {
  LegEntry entry{.control = std::move(control), .data = std::move(data), .stats = new_leg_stats(wall_now()),
                 .tag = kDatagramMaxPayload, .leg_id = kDatagramLegId};
  // The exchange returns the previous entry. Letting it go drops the slot's senders of the old
  // queues, though a reader still holding that snapshot keeps them alive.
  auto old = slot.exchange(std::make_shared<const std::optional<LegEntry>>(std::move(entry)));
  old.reset();
  QV_LOG(log::Level::Info, "quillvane_core::net::connection::muxer::datagram", "MUXER: Physical UDP leg registered");
}

std::shared_ptr<LegStats> udp_leg_stats(const Snapshot<std::optional<LegEntry>>& slot) {
  auto entry = slot.load();
  // The slot can be empty in two ways: no snapshot at all, or a snapshot whose optional holds no
  // leg.
  if (!entry || !entry->has_value()) return nullptr;
  return (*entry)->stats;
}

void touch_udp_leg(const Snapshot<std::optional<LegEntry>>& slot) {
  // The statistics object is shared by whoever copied the entry, so the new time is seen without
  // replacing the snapshot.
  if (auto stats = udp_leg_stats(slot)) stats->last_heartbeat.store(monotonic_ms_stored(), std::memory_order_release);
}

rt::CancellationToken replace_datagram_leg_token(const Snapshot<TokenHolder>& leg_generation, DatagramState& state) {
  // As a child, the token also ends when the whole leg generation is cancelled.
  rt::CancellationToken fresh = leg_generation.load()->token.child();
  std::optional<rt::CancellationToken> old;
  {
    std::lock_guard lock(state.mu);
    // Swapping under the lock gives concurrent callers different old tokens, so none is missed.
    // The cancel comes after the lock is released, so nothing it triggers runs with state.mu held.
    old = std::exchange(state.token, fresh);
  }
  if (old) old->cancel();
  return fresh;
}

uint8_t random_engine_order() { return static_cast<uint8_t>(random_below(2)); }

bool clear_udp_leg_if_own(const Muxer& m, const LegSender& control) {
  auto current = m.udp_leg->load();
  // The control queue serves as the leg's identity, since leg id and tag are the same for each
  // entry register_udp_leg makes.
  if (!current || !current->has_value() || !(*current)->control.same_channel(control)) return false;
  // Succeeds only if the slot still holds the snapshot checked above; a leg registered in between
  // makes it fail and stays.
  if (!m.udp_leg->compare_exchange(current, std::make_shared<const std::optional<LegEntry>>())) return false;
  QV_LOG(log::Level::Info, "quillvane_core::net::connection::muxer::datagram",
         "MUXER: Physical UDP leg cleared, falling back to TCP-carried UdpData");
  return true;
}

asio::awaitable<bool> probe_datagram_path(quvo::ShapedCodec& codec, asio::ip::udp::socket& socket,
                                          const std::vector<std::vector<uint8_t>>& initials,
                                          const DatagramProbeTimings& timings) {
  for (const auto& d : initials) {
    const std::span<const uint8_t> bytes(d);
    co_await send_datagram(socket, bytes);
  }
  // The clock starts once the Initials are out, so sending them uses up none of the schedule or
  // the deadline.
  const auto start = rt::Clock::now();
  const auto elapsed = [&] { return std::chrono::duration_cast<rt::Millis>(rt::Clock::now() - start); };
  std::vector<uint8_t> buf(65535);
  size_t pings = 0;
  for (;;) {
    // More than one PING may be due after a long wait. A PING that could not be sealed still
    // counts as sent, so the loop moves on. With a schedule of 0, 30, 80 and 150 ms and a 300 ms
    // deadline, four go out and the rest of the time is spent listening.
    for (size_t due = probe_pings_due(timings, elapsed(), pings); due > 0; --due, ++pings) {
      if (auto ping = wrap_heartbeat(codec.sealer, kDatagramPing)) {
        const std::span<const uint8_t> bytes(*ping);
        co_await send_datagram(socket, bytes);
      }
    }
    const auto wait = probe_next_wait(timings, elapsed(), pings);
    if (!wait) co_return false;
    auto receiving = receive_datagram(socket, buf);
    auto got = co_await rt::timeout(*wait, std::move(receiving));
    if (!got) continue;  // the next PING or the deadline
    const auto [ec, n] = *got;
    // On a connected UDP socket this reports an earlier datagram that drew a port unreachable. It
    // is no final answer, so the probe goes on until its deadline; other errors end it at once.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return false;
    // Any datagram that opens is the answer, whatever frame it holds.
    if (quvo::open_shaped_datagram(codec.opener, std::span<const uint8_t>(buf.data(), n))) co_return true;
  }
}

void install_datagram_leg(const Muxer& m, std::shared_ptr<asio::ip::udp::socket> socket, quvo::ShapedCodec codec) {
  // The reader and the transport start operations on this socket from
  // separate strands; asio would otherwise switch it to non-blocking lazily,
  // writing its state from whichever operation starts first.
  std::error_code mode_ec;
  socket->non_blocking(true, mode_ec);
  const size_t capacity = global_network_config().leg_queue_capacity;
  auto [control_tx, control_rx] = leg_channel(capacity);
  auto [data_tx, data_rx] = leg_channel(capacity);
  // Copied before control_tx is moved into the slot. The reader's copy keeps the control queue
  // open, so emptying the slot closes only the data queue.
  LegSender reply_tx = control_tx;
  register_udp_leg(*m.udp_leg, std::move(control_tx), std::move(data_tx));
  // A new entry's heartbeat is 0, which counts as not fresh; the probe has just shown that the
  // path works.
  touch_udp_leg(*m.udp_leg);
  auto dispatch = share_dispatch_context(dispatch_context_new(internal_copy(m), nullptr));
  // Cancels the previous leg only now that the slot holds the new one, so senders find a leg
  // throughout.
  rt::CancellationToken token = replace_datagram_leg_token(*m.leg_generation, *m.datagram_state);

  // The codec is split: the sealer goes to the transport and the opener to the reader, so the two
  // tasks share just the socket.
  auto transport = datagram_transport_task(std::move(codec.sealer), socket, std::move(control_rx), std::move(data_rx),
                                           token, m.timings->datagram.transport);
  auto reader = datagram_leg_reader_task(std::move(codec.opener), socket, internal_copy(m), std::move(dispatch),
                                         std::move(reply_tx), token);
  // Also ended when the last user of the Muxer lets it go.
  rt::spawn_detached(std::move(transport), m.session_stop);
  rt::spawn_detached(std::move(reader), m.session_stop);
}

asio::awaitable<void> datagram_leg_setup(std::string session_id, asio::ip::udp::endpoint server,
                                         std::shared_ptr<const std::string> server_name, crypto::SessionPrk prk,
                                         Muxer m) {
  if (m.is_session_over()) co_return;
  // Registered before the probe, so the supervisor has a context to rebuild from even when no
  // shape answers.
  register_datagram_leg_context(*m.datagram_queue, *m.datagram_wakeup,
                                new_datagram_leg_context(session_id, server, server_name, prk));
  // The exchange lets only the caller that saw false spawn the supervisor, even when set-ups run
  // at the same time.
  if (!m.datagram_starting->exchange(true, std::memory_order_acq_rel)) {
    auto supervisor = datagram_supervisor_task(internal_copy(m), m.timings->datagram.supervisor);
    rt::spawn_detached(std::move(supervisor), m.session_stop);
  }

  auto socket = std::make_shared<asio::ip::udp::socket>(rt::executor());
  // Taken from the server's address, so an IPv6 server gets an IPv6 socket; port 0 below lets the
  // system choose the local port.
  const auto protocol = server.protocol();
  std::error_code ec;
  socket->open(protocol, ec);
  if (!ec) socket->bind(asio::ip::udp::endpoint(protocol, 0), ec);
  if (ec) {
    QV_DEBUG(kClientTarget, "Datagram leg: bind failed, staying TCP-only", {"error", ec.message()});
    co_return;
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other addresses
  // are filtered out, and success does not mean the server can be reached.
  socket->connect(server, ec);
  if (ec) {
    QV_DEBUG(kClientTarget, "Datagram leg: connect failed, staying TCP-only", {"error", ec.message()});
    co_return;
  }

  const DatagramProbeTimings probe = m.timings->datagram.probe;
  const uint8_t order = random_engine_order();
  const quvo::MimicryEngine engines[2] = {order == 0 ? quvo::MimicryEngine::Quic : quvo::MimicryEngine::WebRtc,
                                          order == 0 ? quvo::MimicryEngine::WebRtc : quvo::MimicryEngine::Quic};
  std::optional<quvo::ShapedCodec> chosen;
  // A silent shape costs its whole deadline: at 300 ms each, the raw probe starts after about 600
  // ms.
  for (const quvo::MimicryEngine engine : engines) {
    quvo::ShapedCodec codec = quvo::build_shaped_codec(engine, prk);
    const std::vector<std::vector<uint8_t>> initials = quic::build_quic_initials(engine, prk, *server_name);
    if (co_await probe_datagram_path(codec, *socket, initials, probe)) {
      // Moved rather than rebuilt, so the leg goes on with the counters and opener state the probe
      // left.
      chosen.emplace(std::move(codec));
      break;
    }
    QV_DEBUG(kClientTarget, "Datagram leg: mimicry engine got no reply, trying next", {"session_id", session_id},
             {"kind", quvo::mimicry_engine_name(engine)});
  }
  if (!chosen) {
    QV_DEBUG(kClientTarget, "Datagram leg: both mimicry engines failed, trying raw UDP", {"session_id", session_id});
    quvo::ShapedCodec codec = quvo::build_raw_codec(prk);
    const std::vector<std::vector<uint8_t>> none;
    if (!co_await probe_datagram_path(codec, *socket, none, probe)) {
      QV_DEBUG(kClientTarget, "Datagram leg: no engine reached the server, staying TCP-only", {"session_id", session_id});
      co_return;
    }
    chosen.emplace(std::move(codec));
  }
  // The probes may have taken seconds; a session that ended meanwhile must not get a leg.
  if (m.is_session_over()) co_return;

  QV_INFO(kClientTarget, "🌐 Physical UDP leg established", {"session_id", session_id});
  metrics::counter("quillvane_datagram_legs_established_total");
  install_datagram_leg(m, std::move(socket), std::move(*chosen));
}

}  // namespace qv::net
