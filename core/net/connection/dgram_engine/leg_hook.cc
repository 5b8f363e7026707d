/*
 * Turns a finished TCP handshake into work for the session's datagram leg. The hook derives the
 * server's UDP address from the TCP peer and takes one of two paths, for a first connect or a
 * reconnect. Both try to fill the sender slot with this leg's token, and only the leg that
 * succeeds runs datagram_leg_setup, so concurrent handshakes do not probe side by side.
 */
#include "core/net/connection/dgram_engine/leg_hook.h"

#include "base/rt/runtime.h"
#include "core/crypto/datagram_keys.h"
#include "core/net/connection/dgram_engine/client.h"

namespace qv::net {

asio::ip::udp::endpoint datagram_server_of(const asio::ip::tcp::endpoint& leg_peer) {
  // UDP uses the port number of the TCP leg: a peer at port 443 gives UDP port 443.
  return {leg_peer.address(), leg_peer.port()};
}

bool start_datagram_leg_after_connect(const Muxer& m, const crypto::SessionPrk& prk, asio::ip::udp::endpoint server,
                                      std::shared_ptr<const std::string> server_name) {
  const crypto::LegToken token = crypto::derive_client_datagram_keys(prk).leg_token;
  // A first connect that finds the slot taken stops here and does not register its context either.
  if (!set_datagram_sender(*m.datagram_sender, token)) return false;
  auto setup = datagram_leg_setup(*m.session_id, server, std::move(server_name), prk, internal_copy(m));
  rt::spawn_detached(std::move(setup), m.session_stop);
  return true;
}

void spawn_datagram_leg(const Muxer& m, const crypto::SessionPrk& prk, asio::ip::udp::endpoint server,
                        std::shared_ptr<const std::string> server_name) {
  const crypto::LegToken token = crypto::derive_client_datagram_keys(prk).leg_token;
  // Decided before the task is spawned, so the handshake that came first wins, whatever order the
  // tasks run in.
  const bool installed = set_datagram_sender(*m.datagram_sender, token);
  auto task = datagram_leg_task(internal_copy(m), server, std::move(server_name), *m.session_id, prk, installed);
  rt::spawn_detached(std::move(task), m.session_stop);
}

asio::awaitable<void> datagram_leg_task(Muxer m, asio::ip::udp::endpoint server,
                                        std::shared_ptr<const std::string> server_name, std::string session_id,
                                        crypto::SessionPrk prk, bool installed) {
  // Registered even when another leg holds the token: the supervisor can
  // rebuild from this leg's keys later.
  register_datagram_leg_context(*m.datagram_queue, *m.datagram_wakeup,
                                new_datagram_leg_context(session_id, server, server_name, prk));
  if (!installed) co_return;
  // The set-up registers the same context again, which only refreshes the address of the entry
  // made above.
  auto setup = datagram_leg_setup(std::move(session_id), server, std::move(server_name), std::move(prk), m);
  co_await std::move(setup);
}

DatagramLegHook datagram_leg_hook(std::string server_name) {
  auto name = std::make_shared<const std::string>(std::move(server_name));
  // Captures the shared pointer by value, so the hook can outlive this call.
  return [name](const Muxer& m, const crypto::SessionPrk& prk, const asio::ip::tcp::endpoint& peer, bool first) {
    if (first) {
      start_datagram_leg_after_connect(m, prk, datagram_server_of(peer), name);
    } else {
      spawn_datagram_leg(m, prk, datagram_server_of(peer), name);
    }
  };
}

}  // namespace qv::net
