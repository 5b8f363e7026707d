/*
 * Carries out both sides of the key agreement, from the tagged session id in the ClientHello to
 * the traffic keys. A SessionCrypto starts with a fresh ephemeral key and salt; update_keys or
 * derive_keys then stores the peer's salt and enters run_schedule, which mixes the exchanges and
 * expands the keys. The hello must be written before that, because a successful schedule drops the
 * ephemeral key. choose_data_cipher must come before it too, because the cipher selects the key
 * labels and lengths.
 */
#include "core/crypto/session/session_crypto.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/clock.h"
#include "core/crypto/aead/kdf.h"
#include "core/quvo/frame.h"
#include "core/quvo/tls_record.h"
#include "tools/log/log.h"

namespace qv::crypto {

namespace {

constexpr std::string_view kLogTarget = "quillvane_core::crypto::session";

// For calls made in the wrong order by our own code; bad input from the peer is returned as a
// TunnelError instead.
[[noreturn]] void die(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}

// Writes 8 bytes, most significant first: 258 ends in 0x01, 0x02 after six zero bytes.
void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Shows at most the first 8 bytes, as 16 digits, so the log can identify a salt without holding
// all of it.
std::string hex8(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < 8 && i < b.size(); ++i) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

// Looks at every byte with no early exit. An empty span counts as all zero.
bool all_zero(std::span<const uint8_t> b) {
  uint8_t acc = 0;
  for (uint8_t c : b) acc |= c;
  return acc == 0;
}

bool is_aegis(CipherPreference p) { return p == CipherPreference::Aegis128L || p == CipherPreference::Aegis256X4; }

void append(std::vector<uint8_t>& v, std::string_view s) { v.insert(v.end(), s.begin(), s.end()); }
void append(std::vector<uint8_t>& v, std::span<const uint8_t> s) { v.insert(v.end(), s.begin(), s.end()); }
void append_be16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

}  // namespace

// --- static key material ---

StaticKeyMaterial clone_static_key(const StaticKeyMaterial& k) {
  StaticKeyMaterial c;
  c.tag = k.tag;
  c.first = k.first;
  c.second = k.second;
  return c;
}

// `second` holds the server's public key here but a secret in answering_static_key. The tag tells
// run_schedule which of the two it has, so tag and contents must be set together.
StaticKeyMaterial static_key_from_node_keys(const SecretArray<32>& node_secret,
                                            std::span<const uint8_t, 32> server_static_public) {
  StaticKeyMaterial k;
  k.tag = kStaticKeyNodeKeys;
  k.first = node_secret;
  k.second = SecretArray<32>(ByteView(server_static_public));
  return k;
}

// The answering side's counterpart: `first` is the same node secret, which keys the hello tag,
// while `second` is this side's own static secret, to be combined with the client's ephemeral
// public key.
StaticKeyMaterial answering_static_key(const SecretArray<32>& node_secret, const SecretArray<32>& own_static_secret) {
  StaticKeyMaterial k;
  k.tag = 1;
  k.first = node_secret;
  k.second = own_static_secret;
  return k;
}

// For the fixed kinds the hops argument is ignored and the kind itself is stored as the hop value.
// kRouteXHop keeps 3 to 8 hops; with 2 or 9, or for an unknown kind, the result is the default
// policy.
RoutingPolicy normalize_routing_policy(uint8_t kind, uint8_t hops) {
  switch (kind) {
    case kRouteNone:
    case kRouteDirect:
    case kRouteTwoHop: return {kind, kind};
    case kRouteXHop:
      if (hops >= 3 && hops <= 8) return {kind, hops};
      return {};
    default: return {};
  }
}

// Byte 0 is the cipher's code and bytes 1 to 32 are the PRK, so the result also tells which cipher
// the PRK belongs to.
SecretArray<33> SessionPrk::bytes() const {
  SecretArray<33> out;
  out.data()[0] = static_cast<uint8_t>(data_cipher);
  for (size_t i = 0; i < 32; ++i) out.data()[1 + i] = prk.data()[i];
  return out;
}

// --- session id tags ---

uint64_t unix_minute(int64_t unix_seconds) { return unix_seconds <= 0 ? 0 : static_cast<uint64_t>(unix_seconds) / 60; }

int64_t unix_seconds_now() { return static_cast<int64_t>(wall_now().ms() / 1000); }

// HMAC-SHA256 over a version label, the fields that version adds, the minute, the client random
// and the ephemeral public key, cut to 16 bytes. Both sides must feed in identical bytes, so a
// change to a label, a field or the order makes them disagree on the tag.
std::array<uint8_t, 16> static_hello_tag(const SecretArray<32>& tag_key, uint8_t version, CipherPreference preference,
                                         RoutingPolicy policy, uint64_t minute,
                                         std::span<const uint8_t, 32> client_random,
                                         std::span<const uint8_t, 32> ephemeral_public) {
  std::vector<uint8_t> msg;
  // The longest prefix is version 6 with a 32-byte label and 3 field bytes, which fits in the 48
  // set aside; 8 are for the minute and 64 for the two 32-byte values.
  msg.reserve(48 + 8 + 64);
  if (version <= 3) {
    append(msg, "quvo-handshake-v3");
  } else if (version == 4) {
    append(msg, "quvo-handshake-v4-ring-aead");
  } else if (version == 5) {
    append(msg, "quvo-handshake-v5-cipher-pref");
    msg.push_back(static_cast<uint8_t>(preference));
  } else {
    // Normalised again because the policy comes from the caller: kRouteXHop with 9 hops gives the
    // same tag as the default policy.
    const RoutingPolicy p = normalize_routing_policy(policy.kind, policy.hops);
    append(msg, "quvo-handshake-v6-routing-policy");
    msg.push_back(static_cast<uint8_t>(preference));
    msg.push_back(p.kind);
    msg.push_back(p.hops);
  }
  uint8_t m[8];
  // Ties the tag to one minute, so the checking side has to try the same minute number.
  put_be64(m, minute);
  append(msg, std::span<const uint8_t>(m, 8));
  append(msg, client_random);
  append(msg, ephemeral_public);
  const Sha256Digest mac = hmac_sha256(tag_key.view(), msg);
  std::array<uint8_t, 16> tag;
  std::copy(mac.begin(), mac.begin() + 16, tag.begin());
  return tag;
}

// Multiplying by 60 gives the first second of the minute: minute 10 becomes 600, which unix_minute
// maps back to 10.
std::array<uint8_t, 16> anonymous_hello_tag(const SecretArray<32>& key, uint64_t minute) {
  // minute_auth_tag of the given key at that minute.
  return quvo::minute_auth_tag_at(std::span<const uint8_t, 32>(key.data(), 32), static_cast<int64_t>(minute) * 60);
}

// --- cipher choice ---

std::expected<DataCipher, net::TunnelError> data_cipher_for(uint8_t version, CipherPreference p, uint16_t s) {
  // Up to version 3 the cipher is fixed whatever the suite. An Aegis preference is refused, so the
  // caller learns that it could not be met.
  if (version <= 3) {
    if (is_aegis(p)) return std::unexpected(net::aegis_needs_cipher_selection());
    return DataCipher::ChaCha20Poly1305;
  }
  // In version 4 the server's suite alone decides, the preference is not looked at, and the two
  // AES-GCM suites are the accepted ones.
  if (version == 4) {
    if (s == kSuiteAes128Gcm) return DataCipher::Aes128Gcm;
    if (s == kSuiteAes256Gcm) return DataCipher::Aes256Gcm;
    return std::unexpected(net::unsupported_data_cipher(version, s));
  }
  // From version 5 on, preference and suite both count. The Aegis preferences go with any of the
  // three known suites, while a named TLS cipher must match: Aes128Gcm with kSuiteAes256Gcm breaks
  // out to the error at the end. Auto follows the suite.
  const bool known = s == kSuiteAes128Gcm || s == kSuiteAes256Gcm || s == kSuiteChaCha20Poly1305;
  if (known) {
    switch (p) {
      case CipherPreference::Aegis128L: return DataCipher::Aegis128L;
      case CipherPreference::Aegis256X4: return DataCipher::Aegis256X4;
      case CipherPreference::Aes128Gcm:
        if (s == kSuiteAes128Gcm) return DataCipher::Aes128Gcm;
        break;
      case CipherPreference::Aes256Gcm:
        if (s == kSuiteAes256Gcm) return DataCipher::Aes256Gcm;
        break;
      case CipherPreference::ChaCha20Poly1305:
        if (s == kSuiteChaCha20Poly1305) return DataCipher::ChaCha20Poly1305;
        break;
      case CipherPreference::Auto:
        if (s == kSuiteAes128Gcm) return DataCipher::Aes128Gcm;
        if (s == kSuiteAes256Gcm) return DataCipher::Aes256Gcm;
        return DataCipher::ChaCha20Poly1305;
    }
  }
  return std::unexpected(net::unsupported_data_cipher(version, s));
}

// --- state ---

SessionCrypto::SessionCrypto(uint8_t role, std::optional<StaticKeyMaterial> key)
    : role_(role), ephemeral_(x25519_generate()) {
  // On the client this salt is also the random of the ClientHello, and it forms half of the HKDF
  // salt later.
  random_bytes(local_salt_);
  // A key that is not present() is dropped, so the rest of the class can test static_key_ alone.
  if (key && key->present()) {
    static_key_ = std::move(key);
    version_ = kVersionRoutingPolicy;
  }
}

SessionCrypto new_session_crypto() { return SessionCrypto(kRoleClient, std::nullopt); }

SessionCrypto session_crypto_with_static_key(StaticKeyMaterial key) {
  return SessionCrypto(kRoleClient, std::move(key));
}

SessionCrypto answering_session_crypto(std::optional<StaticKeyMaterial> key) {
  SessionCrypto s(kRoleServer, std::move(key));
  // Has to follow the constructor, which raises the version when a key is given.
  s.version_ = kVersionAnonymous;  // the client's hello decides
  return s;
}

std::optional<std::array<uint8_t, 32>> SessionCrypto::ephemeral_public() const {
  // Empty once run_schedule has succeeded, since the ephemeral key is dropped there.
  if (!ephemeral_) return std::nullopt;
  return ephemeral_->public_key;
}

void SessionCrypto::set_routing_policy(uint8_t kind, uint8_t hops) {
  routing_ = normalize_routing_policy(kind, hops);
  // Routing fields go into the session id from version 6 on, so a real policy raises the version.
  // Without a static key the version stays as it was.
  if (routing_.kind != kRouteNone && static_key_) version_ = kVersionRoutingPolicy;
}

// Byte 0 is the version, bytes 1 to 15 are random apart from the fields the version defines, and
// bytes 16 to 31 are the tag.
std::array<uint8_t, 32> SessionCrypto::make_session_id(int64_t unix_seconds) const {
  std::array<uint8_t, 32> id;
  // The random fill comes first because the preference, kind and hops below overwrite its first
  // bytes.
  random_bytes(std::span<uint8_t>(id.data() + 1, 15));
  id[0] = version_;
  if (version_ >= 5) id[1] = static_cast<uint8_t>(cipher_preference_);
  if (version_ >= 6) {
    id[2] = routing_.kind;
    id[3] = routing_.hops;
  }
  const uint64_t minute = unix_minute(unix_seconds);
  std::array<uint8_t, 16> tag;
  // With a static key the tag covers the ephemeral public key, so it cannot be made after the
  // exchange. The anonymous tag depends on the auth key and the minute alone.
  if (static_key_) {
    if (!ephemeral_) die("session id asked for after the key exchange");
    tag = static_hello_tag(static_key_->first, version_, cipher_preference_, routing_, minute, local_salt_,
                           ephemeral_->public_key);
  } else {
    tag = anonymous_hello_tag(auth_key_, minute);
  }
  std::copy(tag.begin(), tag.end(), id.begin() + 16);
  return id;
}

void SessionCrypto::write_client_hello(std::vector<uint8_t>& out, const tls::HelloTemplate& tmpl,
                                       std::string_view server_name) const {
  write_client_hello_at(out, tmpl, server_name, unix_seconds_now());
}

void SessionCrypto::write_client_hello_at(std::vector<uint8_t>& out, const tls::HelloTemplate& tmpl,
                                          std::string_view server_name, int64_t unix_seconds,
                                          const tls::RandomSource& random) const {
  if (!ephemeral_) die("ClientHello asked for after the key exchange");
  // The id's tag is computed over the same salt and public key that go into the hello below; if
  // either differed, the tag would not match the hello it travels in.
  const std::array<uint8_t, 32> sid = make_session_id(unix_seconds);
  std::vector<uint8_t> msg =
      tls::build_client_hello(tmpl, server_name, ephemeral_->public_key, local_salt_, sid, random);
  quvo::TlsRecord rec;
  rec.content_type = quvo::kContentHandshake;
  rec.version = tmpl.record_layer_version;
  // Must be read before msg is moved into the body. The record length has 16 bits, so the message
  // has to stay below 65536 bytes.
  rec.length = static_cast<uint16_t>(msg.size());
  rec.body = Bytes(std::move(msg));
  quvo::write_tls_record(out, rec);
}

std::expected<void, net::TunnelError> SessionCrypto::choose_data_cipher(uint16_t server_suite) {
  auto c = data_cipher_for(version_, cipher_preference_, server_suite);
  // On refusal data_cipher_ keeps its earlier value.
  if (!c) return std::unexpected(std::move(c.error()));
  data_cipher_ = *c;
  return {};
}

// total_salt shows the client's salt on both sides, so the log lines of the two ends can be
// matched by it.
void SessionCrypto::log_salts() const {
  QV_DEBUG(kLogTarget, "Updating keys with new salt", {"remote_salt", hex8(remote_salt_)},
           {"local_salt", hex8(local_salt_)},
           {"total_salt", hex8(role_ == kRoleServer ? remote_salt_ : local_salt_)});
}

std::expected<void, net::TunnelError> SessionCrypto::update_keys(const std::array<uint8_t, 32>& server_random,
                                                                 std::span<const HelloExtension> server_extensions) {
  // The salt is stored and logged before the extensions are checked, so a refused answer still
  // leaves its salt here.
  remote_salt_ = server_random;
  log_salts();
  const HelloExtension* share = nullptr;
  // The first key share entry is used; later ones of the same type are ignored.
  for (const auto& e : server_extensions) {
    if (e.type == kExtensionKeyShare) {
      share = &e;
      break;
    }
  }
  if (!share) return std::unexpected(net::no_key_share());
  // The body starts with a 2-byte group and a 2-byte length, and the 32-byte key follows: 36 bytes
  // in all.
  if (share->body.size() < 36) return std::unexpected(net::key_share_too_short());
  // Bytes 0x00, 0x20 give 32. Any other length is refused even if the body is long enough to hold
  // 32 bytes.
  const size_t key_len = static_cast<size_t>((share->body[2] << 8) | share->body[3]);
  if (key_len != 32) return std::unexpected(net::key_share_bad_length(key_len));
  const std::span<const uint8_t, 32> server_key(share->body.data() + 4, 32);
  // Checked before the exchange so that this case gets an error of its own instead of the general
  // one from run_schedule.
  if (all_zero(server_key)) return std::unexpected(net::remote_key_all_zero());
  return run_schedule(server_key);
}

// For a caller that already holds the peer's random and public key; it skips the extension checks
// of update_keys and joins the same schedule.
std::expected<void, net::TunnelError> SessionCrypto::derive_keys(const std::array<uint8_t, 32>& remote_random,
                                                                 std::span<const uint8_t, 32> remote_public) {
  remote_salt_ = remote_random;
  log_salts();
  return run_schedule(remote_public);
}

std::expected<void, net::TunnelError> SessionCrypto::run_schedule(std::span<const uint8_t, 32> remote_public) {
  // A second run after a successful one ends here, and the keys from the first stay in place.
  if (!ephemeral_) return std::unexpected(net::no_shared_secret());
  // A low-order peer key gives an all-zero output; no secret stands behind it.
  auto dh = x25519(ephemeral_->secret, remote_public);
  if (!dh) return std::unexpected(net::no_shared_secret());
  SecretBytes ikm(dh->view());

  // Versions 1 and 2 use the static key for the hello tag but leave it out of the traffic keys.
  if (static_key_ && version_ > 2) {
    // One side combines its ephemeral secret with the server's static public key, the other its
    // static secret with the client's ephemeral public key. X25519 gives both the same value when
    // the keys belong together.
    std::expected<SecretArray<32>, DhError> sdh =
        static_key_->tag == kStaticKeyNodeKeys ? x25519(ephemeral_->secret, static_key_->second.view())
                                               : x25519(static_key_->second, remote_public);
    if (!sdh) return std::unexpected(net::no_static_secret());
    std::vector<uint8_t> tail;
    // The longest tail is the 32-byte secret, a 25-byte label and a 2-byte suite code, 59 in all.
    // Staying within the 64 reserved means the vector does not reallocate and leave an unwiped
    // copy of the secret behind.
    tail.reserve(32 + 32);
    append(tail, sdh->view());
    // From version 4 on, the suite code is mixed in as well, so sides that settled on different
    // codes end up with unrelated keys. The last branch serves version 5 and later.
    if (version_ == 3) {
      append(tail, "quvo-v3-static-dh");
    } else if (version_ == 4) {
      append(tail, "quvo-v4-ring-aead");
      append_be16(tail, suite_code(data_cipher_));
    } else {
      append(tail, "quvo-v5-cipher-preference");
      append_be16(tail, suite_code(data_cipher_));
    }
    // The combined input is built in a new buffer and moved in, and the move assignment wipes the
    // old one. In version 4 this is 32 + 51 = 83 bytes.
    SecretBytes grown(ikm.size() + tail.size());
    std::copy(ikm.view().begin(), ikm.view().end(), grown.data());
    std::copy(tail.begin(), tail.end(), grown.data() + ikm.size());
    secure_zero(tail.data(), tail.size());
    ikm = std::move(grown);
  }
  // Reached after every exchange has succeeded. From here on no hello can be written and the
  // schedule cannot run again.
  ephemeral_.reset();

  std::array<uint8_t, 64> salt;
  // The client's salt comes first on both sides: for the server that is the remote one, for the
  // client its own. Swapping them on one side would give different keys.
  const auto& first = role_ == kRoleServer ? remote_salt_ : local_salt_;
  const auto& second = role_ == kRoleServer ? local_salt_ : remote_salt_;
  std::copy(first.begin(), first.end(), salt.begin());
  std::copy(second.begin(), second.end(), salt.begin() + 32);

  SecretArray<32> prk = hkdf_extract_prk(salt, ikm.view());
  const HkdfPrk h(prk);
  SessionKeys k;
  // Each direction has its own labels, so client and server keys differ although they come from
  // one PRK. The labels and lengths must be the same on both sides.
  switch (data_cipher_) {
    case DataCipher::Aegis128L:
      k.client_key = h.expand_into_slot("client_aegis128l_aead", 16);
      k.server_key = h.expand_into_slot("server_aegis128l_aead", 16);
      k.client_iv = h.expand_into_slot("client_aegis128l_nonce", 16);
      k.server_iv = h.expand_into_slot("server_aegis128l_nonce", 16);
      break;
    case DataCipher::Aegis256X4:
      k.client_key = h.expand_into_slot("client_aegis256x4_aead", 32);
      k.client_iv = h.expand_into_slot("client_aegis256x4_nonce", 32);
      k.server_key = h.expand_into_slot("server_aegis256x4_aead", 32);
      k.server_iv = h.expand_into_slot("server_aegis256x4_nonce", 32);
      break;
    // The remaining ciphers, AES-128-GCM included, share one set of labels, with a 32-byte key and
    // a 12-byte IV for each direction.
    default:
      k.client_iv = h.expand_into_slot("client_iv", 12);
      k.server_iv = h.expand_into_slot("server_iv", 12);
      k.client_key = h.expand_into_slot("client_aead", 32);
      k.server_key = h.expand_into_slot("server_aead", 32);
      break;
  }
  // Replaces the auth key that make_session_id uses for the anonymous tag; the codecs are built
  // with this derived one.
  auth_key_ = h.expand<32>("auth_key");
  prk_ = prk;
  keys_ = std::move(k);
  return {};
}

SessionKeys SessionCrypto::session_keys() const {
  // keys_ is set at the very end of the schedule, so a failed first exchange also ends here. The
  // caller receives a copy.
  if (!keys_) die("Keys not generated yet. Call update_keys first.");
  return *keys_;
}

SessionPrk SessionCrypto::session_prk() const {
  if (!keys_ || !prk_) die("Keys not generated yet. Call update_keys first.");
  SessionPrk p;
  // The cipher travels with the PRK because the labels to expand it with depend on the cipher.
  p.data_cipher = data_cipher_;
  p.prk = *prk_;
  return p;
}

}  // namespace qv::crypto
