/*
 * Plays both ends of a handshake by handing byte buffers straight from a client SessionCrypto to a
 * HandshakeResponder and back, with no sockets. The hello flight goes in by one feed, the reply
 * completes the client's keys, and the first encrypted frame goes in by a second feed. Each step
 * builds on state left by the one before, and the first failure ends the run with its text.
 */
#include "testing/responder/loopback.h"

#include <utility>
#include <vector>

#include "core/crypto/session/hello_reader.h"
#include "core/quvo/recv_buffer.h"
#include "core/tlseng/builtin_profiles.h"

namespace qv::responder {

namespace {

// Used for both ends, so a test can compare client and server field by field.
LoopbackSide side_of(const crypto::SessionCrypto& s) {
  LoopbackSide side;
  side.keys = s.session_keys();
  side.prk = s.session_prk();
  side.auth_key = s.auth_key();
  side.data_cipher = s.data_cipher();
  side.version = s.version();
  side.legacy = s.legacy_records();
  return side;
}

}  // namespace

std::expected<LoopbackHandshake, std::string> run_loopback_handshake(const LoopbackClient& client,
                                                                     ResponderConfig responder_config) {
  // The client is const, so its static key is cloned; the caller can run the same LoopbackClient
  // again.
  crypto::SessionCrypto state = client.static_key
                                    ? crypto::session_crypto_with_static_key(crypto::clone_static_key(*client.static_key))
                                    : crypto::new_session_crypto();
  state.set_cipher_preference(client.preference);
  state.set_routing_policy(client.routing.kind, client.routing.hops);
  if (client.version) state.set_version(*client.version);

  const std::shared_ptr<const tls::HelloTemplate> tmpl =
      client.hello_template ? client.hello_template : tls::default_hello_template();
  std::vector<uint8_t> flight;
  state.write_client_hello(flight, *tmpl, client.server_name);
  // Appended to the hello's buffer, so the responder gets both in a single feed.
  crypto::write_change_cipher_spec(flight);

  HandshakeResponder responder(std::move(responder_config));
  if (auto r = responder.feed(flight); !r) return std::unexpected("responder: " + r.error().text);

  quvo::RecvBuffer from_server;
  from_server.append(responder.take_output());
  // Two layers of result: the outer error is a failed read, an empty inner value means too few
  // bytes. The whole reply is already buffered, so too few bytes is a failure here, not a reason
  // to wait.
  auto hello = crypto::read_server_hello(from_server);
  if (!hello) return std::unexpected(net::tls_server_hello_error(crypto::tls_stage_debug(hello.error())).display());
  if (!hello->has_value()) return std::unexpected(std::string("incomplete ServerHello"));
  if (auto r = state.choose_data_cipher((*hello)->cipher_suite); !r) return std::unexpected(r.error().display());
  if (auto r = state.update_keys((*hello)->random, (*hello)->extensions); !r) {
    return std::unexpected(r.error().display());
  }
  // Reads on in the same buffer, after the ServerHello.
  auto ccs = crypto::read_change_cipher_spec(from_server);
  if (!ccs) return std::unexpected(
        net::tls_change_cipher_spec_error(crypto::tls_stage_debug(ccs.error())).display());
  if (!*ccs) return std::unexpected(std::string("no ChangeCipherSpec"));

  // Built only after update_keys, since the codecs come from the state's session keys.
  crypto::SessionCodecs client_codecs = crypto::new_session_codecs(state);
  auto auth = crypto::send_auth_frame(client_codecs.tx, client.auth_text);
  if (!auth) return std::unexpected(net::auth_encrypt_failure(auth.error().debug()).display());
  if (auto r = responder.feed(auth->span()); !r) return std::unexpected("responder: " + r.error().text);
  if (!responder.done()) return std::unexpected(std::string("responder: not done"));
  auto text = responder.read_auth_text();
  if (!text) return std::unexpected("responder: " + text.error().text);
  if (!text->has_value()) return std::unexpected(std::string("responder: no authentication frame"));

  LoopbackHandshake out;
  out.client = side_of(state);
  // session() is dereferenced unchecked; the done() test above has to come first.
  out.server = side_of(*responder.session());
  out.announced = responder.session_id_fields();
  out.auth_text_seen = std::move(**text);
  // This tx codec has already sealed the authentication frame and the responder has read it, so
  // the returned pair carries on from there, not from a fresh start.
  out.client_codecs.emplace(std::move(client_codecs));
  out.server_codecs.emplace(responder.take_codecs());
  return out;
}

}  // namespace qv::responder
