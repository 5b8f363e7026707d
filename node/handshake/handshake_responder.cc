/*
 * Runs the answering side of a handshake whose messages have the form of TLS records. Fed bytes
 * collect in one buffer and move a phase forward: a ClientHello is checked and answered, then a
 * change-cipher-spec record leads to the codecs. The reply waits in an output buffer until the
 * caller takes it. Once the phase is done, the authentication text is read from the same input
 * buffer, and only then should the codecs be taken, since reading needs them.
 */
#include "node/handshake/handshake_responder.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/quvo/frame.h"
#include "core/quvo/tls_record.h"

namespace qv::responder {

namespace {

void put_be16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

}  // namespace

// The bytes 03 04 are the TLS 1.3 version number. The share body is group, key length and key, 2 +
// 2 + 32 = 36 bytes, without the list length that a ClientHello puts in front.
std::vector<crypto::HelloExtension> server_hello_extensions(std::span<const uint8_t, 32> public_key) {
  crypto::HelloExtension versions{crypto::kExtensionSupportedVersions, {0x03, 0x04}};
  crypto::HelloExtension share{crypto::kExtensionKeyShare, {}};
  put_be16(share.body, crypto::kGroupX25519);
  put_be16(share.body, 32);
  share.body.insert(share.body.end(), public_key.begin(), public_key.end());
  return {std::move(versions), std::move(share)};
}

// Builds from the inside out, because each length precedes the bytes it counts. With a 32-byte
// session id and the two extensions made above, the block is 46 bytes, the message body 118, and
// the handshake message with its 4-byte header 122.
void write_server_hello_record(std::vector<uint8_t>& out, const ServerHelloSpec& spec) {
  std::vector<uint8_t> msg;
  put_be16(msg, spec.legacy_version);
  msg.insert(msg.end(), spec.random.begin(), spec.random.end());
  msg.push_back(static_cast<uint8_t>(spec.session_id.size()));
  msg.insert(msg.end(), spec.session_id.begin(), spec.session_id.end());
  put_be16(msg, spec.cipher_suite);
  msg.push_back(0);  // null compression
  std::vector<uint8_t> block;
  for (const auto& e : spec.extensions) {
    put_be16(block, e.type);
    put_be16(block, static_cast<uint16_t>(e.body.size()));
    block.insert(block.end(), e.body.begin(), e.body.end());
  }
  put_be16(msg, static_cast<uint16_t>(block.size()));
  msg.insert(msg.end(), block.begin(), block.end());

  std::vector<uint8_t> hs;
  hs.push_back(spec.handshake_type);
  hs.push_back(static_cast<uint8_t>(msg.size() >> 16));
  hs.push_back(static_cast<uint8_t>(msg.size() >> 8));
  hs.push_back(static_cast<uint8_t>(msg.size()));
  hs.insert(hs.end(), msg.begin(), msg.end());

  quvo::TlsRecord rec;
  rec.content_type = spec.record_type;
  rec.version = spec.record_version;
  // The record length has 16 bits, so the handshake message must stay below 65536 bytes.
  rec.length = static_cast<uint16_t>(hs.size());
  rec.body = Bytes(std::move(hs));
  quvo::write_tls_record(out, rec);
}

uint16_t answer_suite(uint8_t version, crypto::CipherPreference preference, uint16_t open_choice_suite) {
  using crypto::CipherPreference;
  if (version <= 3) return crypto::kSuiteChaCha20Poly1305;
  // Version 4 knows only the two AES-GCM suites, so an open choice of ChaCha20 also ends up as
  // AES-128.
  if (version == 4) return open_choice_suite == crypto::kSuiteAes256Gcm ? crypto::kSuiteAes256Gcm : crypto::kSuiteAes128Gcm;
  switch (preference) {
    case CipherPreference::Aes128Gcm: return crypto::kSuiteAes128Gcm;
    case CipherPreference::Aes256Gcm: return crypto::kSuiteAes256Gcm;
    case CipherPreference::ChaCha20Poly1305: return crypto::kSuiteChaCha20Poly1305;
    // Auto, and preferences without a case of their own, fall back to the configured choice.
    default: return open_choice_suite;
  }
}

HandshakeResponder::HandshakeResponder(ResponderConfig config) : config_(std::move(config)) {}

// Failure is final: the phase set here makes each later feed() return an error.
std::expected<void, ResponderError> HandshakeResponder::fail(std::string text) {
  phase_ = ResponderPhase::Failed;
  return std::unexpected(ResponderError{std::move(text)});
}

// Accepts input in pieces of any size. One call can pass through both phases when the bytes are
// already there, and what follows the change-cipher-spec stays in the buffer for read_auth_text().
std::expected<void, ResponderError> HandshakeResponder::feed(std::span<const uint8_t> bytes) {
  if (phase_ == ResponderPhase::Failed) return std::unexpected(ResponderError{"handshake already failed"});
  in_.append(bytes);
  if (phase_ == ResponderPhase::AwaitClientHello) {
    auto hello = read_client_hello(in_);
    if (!hello) return fail(std::move(hello.error()));
    if (!hello->has_value()) return {};
    if (auto r = answer(std::move(**hello)); !r) return r;
    phase_ = ResponderPhase::AwaitChangeCipherSpec;
  }
  if (phase_ == ResponderPhase::AwaitChangeCipherSpec) {
    auto ccs = crypto::read_change_cipher_spec(in_);
    if (!ccs) return fail(std::string(ccs.error().text));
    if (!*ccs) return {};
    // answer() has filled session_ by this point, because the phase advances only after it
    // succeeds.
    codecs_.emplace(crypto::new_session_codecs(*session_));
    phase_ = ResponderPhase::Done;
  }
  return {};
}

// Authenticates first and builds state afterwards: the session crypto is created only once the tag
// matches. Members and output change at the very end, so a failure on the way leaves no partial
// reply.
std::expected<void, ResponderError> HandshakeResponder::answer(ClientHelloInfo hello) {
  auto fields = read_session_id(hello.session_id);
  if (!fields) return fail(std::move(fields.error()));
  if (!hello.x25519_share) return fail("no X25519 key share");
  const std::array<uint8_t, 32> share = *hello.x25519_share;
  const uint8_t v = fields->version;

  const bool uses_static = v > crypto::kVersionAnonymous;
  if (uses_static && !config_.static_key) return fail("static key handshake without a static key");
  const int64_t now = config_.unix_seconds != 0 ? config_.unix_seconds : crypto::unix_seconds_now();
  bool tag_ok = false;
  // The tag depends on the minute, so the time is also tried 60 seconds earlier and later. This
  // allows for a client clock that is slightly off and for a minute that turns over in transit.
  for (int64_t skew : {-60, 0, 60}) {
    const uint64_t minute = crypto::unix_minute(now + skew);
    const std::array<uint8_t, 16> want =
        uses_static ? crypto::static_hello_tag(config_.static_key->first, v, fields->preference, fields->routing,
                                               minute, hello.random, share)
                    : crypto::anonymous_hello_tag(crypto::SecretArray<32>(), minute);
    tag_ok = tag_ok || crypto::ct_equal(want, fields->tag);
  }
  if (!tag_ok) return fail("session id tag does not verify");

  std::optional<crypto::StaticKeyMaterial> key;
  // The session takes ownership of its key, so it receives a clone and the configuration keeps its
  // own.
  if (config_.static_key) key = crypto::clone_static_key(*config_.static_key);
  crypto::SessionCrypto s = crypto::answering_session_crypto(std::move(key));
  s.set_cipher_preference(fields->preference);
  s.set_routing_policy(fields->routing.kind, fields->routing.hops);
  s.set_version(v);
  const uint16_t suite = answer_suite(v, fields->preference, config_.open_choice_suite);
  if (auto r = s.choose_data_cipher(suite); !r) return fail(r.error().display());

  ServerHelloSpec spec;
  // The session's salt travels to the client in the random field, and the client's session id is
  // echoed as TLS requires.
  spec.random = s.local_salt();
  spec.session_id = hello.session_id;
  spec.cipher_suite = suite;
  spec.extensions = server_hello_extensions(*s.ephemeral_public());
  if (auto r = s.derive_keys(hello.random, share); !r) return fail(r.error().display());

  write_server_hello_record(out_, spec);
  crypto::write_change_cipher_spec(out_);
  // hello can be moved only now, since the key derivation above still reads its random.
  hello_ = std::move(hello);
  fields_ = *fields;
  session_.emplace(std::move(s));
  return {};
}

// The exchange leaves an empty buffer behind, so no byte is handed out twice.
std::vector<uint8_t> HandshakeResponder::take_output() { return std::exchange(out_, {}); }

// Tries to decode a frame first and opens another record only when none is ready. An empty result
// means the input ran out: feed more bytes and call again. The first frame must be a heartbeat on
// stream 0, and its payload is the text.
std::expected<std::optional<std::string>, ResponderError> HandshakeResponder::read_auth_text() {
  if (!codecs_) return std::unexpected(ResponderError{"handshake not done"});
  quvo::RxCodec& rx = codecs_->rx;
  for (;;) {
    auto frame = rx.decode_next_frame();
    if (!frame) return std::unexpected(ResponderError{std::string(frame.error().text)});
    if (frame->has_value()) {
      const quvo::Frame& f = **frame;
      if (f.stream_id != 0 || f.frame_type != quvo::FrameType::Heartbeat) {
        return std::unexpected(ResponderError{"first frame is not the authentication frame"});
      }
      const auto p = f.payload.span();
      return std::string(p.begin(), p.end());
    }
    auto opened = rx.open_record(in_);
    if (!opened) return std::unexpected(ResponderError{std::string(opened.error().text)});
    if (!*opened) return std::nullopt;
  }
}

// Can succeed only once. A call too early or a second call is a programming error and ends the
// process.
crypto::SessionCodecs HandshakeResponder::take_codecs() {
  if (!codecs_) {
    std::fprintf(stderr, "responder codecs taken before the handshake finished or twice\n");
    std::abort();
  }
  crypto::SessionCodecs c = std::move(*codecs_);
  // Moving from an optional leaves it engaged, so the reset is what makes a second call
  // detectable.
  codecs_.reset();
  return c;
}

// Both halves come from the same node secret and the same X25519 pair: the first is built with the
// public key, the second with the secret key, so they work only together.
StaticKeyPair new_static_key_pair() {
  crypto::SecretArray<32> node_secret;
  crypto::random_bytes(node_secret.mut());
  crypto::X25519KeyPair server_static = crypto::x25519_generate();
  return {crypto::static_key_from_node_keys(node_secret, server_static.public_key),
          crypto::answering_static_key(node_secret, server_static.secret)};
}

}  // namespace qv::responder
