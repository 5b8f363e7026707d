/*
 * Pins the client's handshake state to independently computed results: session id bytes and tags,
 * the cipher choice, the key schedule and the error texts. Expected tags and keys are rebuilt in
 * the tests from HMAC, X25519 and HKDF, so a changed label, length or byte order shows up as a
 * mismatch. The answering side's helpers parse the hello the client writes and build the answers
 * it reads. The path through a state is create, optionally set version and preference, choose the
 * data cipher, then update the keys, which uses up the ephemeral pair. Later tests run that path
 * over whole server records, damaged ones included.
 */
#include "core/crypto/session/session_crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/crypto/session/hello_reader.h"
#include "core/quvo/recv_buffer.h"
#include "core/tlseng/builtin_profiles.h"
#include "node/handshake/client_hello_reader.h"
#include "node/handshake/handshake_responder.h"

namespace qv::crypto {
namespace {

// Not a multiple of 60: kNow / 60 is 29428333 with 20 seconds left over, so the expected tags also
// depend on rounding down to the whole minute.
constexpr int64_t kNow = 1'765'700'000;  // some instant in 2025

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
void append(std::vector<uint8_t>& v, std::span<const uint8_t> s) { v.insert(v.end(), s.begin(), s.end()); }
// Fills from the last byte towards the first, taking the low byte of x and shifting it out each
// time, so 0x0102 ends as six zero bytes, 1, 2.
std::vector<uint8_t> be64(uint64_t x) {
  std::vector<uint8_t> v(8);
  for (int i = 7; i >= 0; --i, x >>= 8) v[i] = static_cast<uint8_t>(x);
  return v;
}
std::vector<uint8_t> first16(const Sha256Digest& d) { return {d.begin(), d.begin() + 16}; }
// The tag is the second half of the 32-byte session id, bytes 16 to 31.
std::vector<uint8_t> tag_of(const std::array<uint8_t, 32>& sid) { return {sid.begin() + 16, sid.end()}; }

// Both ends' long-term keys for one test. The server's static pair is kept whole because the key
// schedule test repeats the static exchange with its secret half, while client() passes on just
// the public half.
struct Keys {
  SecretArray<32> node_secret;
  X25519KeyPair server_static = x25519_generate();
  Keys() { random_bytes(node_secret.mut()); }
  StaticKeyMaterial client() const { return static_key_from_node_keys(node_secret, server_static.public_key); }
};

TEST(SessionId, AnonymousHelloSaysVersionTwoUnderTheZeroKeyTag) {
  SessionCrypto a = new_session_crypto();
  SessionCrypto b = new_session_crypto();
  const auto ida = a.make_session_id(kNow);
  const auto idb = b.make_session_id(kNow);
  EXPECT_EQ(a.version(), 2);
  EXPECT_EQ(ida[0], 2);
  const std::vector<uint8_t> zero(32, 0);
  EXPECT_EQ(tag_of(ida), first16(hmac_sha256(zero, be64(kNow / 60))));
  // The anonymous tag covers the minute but neither the random nor the share, so two states agree
  // within one minute.
  EXPECT_EQ(tag_of(ida), tag_of(idb));
  // Bytes 1 to 15 are random.
  EXPECT_NE(std::vector<uint8_t>(ida.begin() + 1, ida.begin() + 16), std::vector<uint8_t>(idb.begin() + 1, idb.begin() + 16));
}

TEST(SessionId, StaticKeyTagCoversLabelPreferenceRouteMinuteRandomAndShare) {
  Keys k;
  SessionCrypto s = session_crypto_with_static_key(k.client());
  s.set_cipher_preference(CipherPreference::Aegis128L);
  const auto id = s.make_session_id(kNow);
  // Version, cipher preference, route kind and hops, in that order; the route bytes are zero
  // because no policy was set.
  EXPECT_EQ(std::vector<uint8_t>(id.begin(), id.begin() + 4), (std::vector<uint8_t>{7, 4, 0, 0}));

  // The label says v6 although the version byte is 7. Both are part of the wire format, so they
  // must not be brought into line with each other.
  std::vector<uint8_t> msg = bytes_of("quvo-handshake-v6-routing-policy");
  // The version's extra bytes follow the label directly, with no length or separator: preference,
  // route kind, hops. The order of these appends is the order the HMAC sees.
  append(msg, std::vector<uint8_t>{4, 0, 0});
  append(msg, be64(kNow / 60));
  append(msg, s.local_salt());
  append(msg, *s.ephemeral_public());
  EXPECT_EQ(tag_of(id), first16(hmac_sha256(k.node_secret.view(), msg)));

  // Same keys, same minute, another handshake: another tag.
  SessionCrypto s2 = session_crypto_with_static_key(k.client());
  // The preference is set again so that the two tags differ through the random and the ephemeral
  // key alone.
  s2.set_cipher_preference(CipherPreference::Aegis128L);
  EXPECT_NE(tag_of(s2.make_session_id(kNow)), tag_of(id));
}

TEST(SessionId, OlderVersionLabels) {
  Keys k;
  struct Case {
    uint8_t version;
    std::vector<uint8_t> label;
  };
  // Of the three older versions, 5 is the one whose label takes an extra byte, the preference (3
  // for ChaCha20-Poly1305). Versions 3 and 4 go straight from label to minute.
  std::vector<uint8_t> v5 = bytes_of("quvo-handshake-v5-cipher-pref");
  v5.push_back(3);
  const std::vector<Case> cases = {{3, bytes_of("quvo-handshake-v3")},
                                   {4, bytes_of("quvo-handshake-v4-ring-aead")},
                                   {5, v5}};
  for (const auto& c : cases) {
    SessionCrypto s = session_crypto_with_static_key(k.client());
    s.set_cipher_preference(CipherPreference::ChaCha20Poly1305);
    // A static key starts the state on version 7, so the older version has to be set before the
    // session id is made.
    s.set_version(c.version);
    const auto id = s.make_session_id(kNow);
    EXPECT_EQ(id[0], c.version);
    if (c.version >= 5) {
      EXPECT_EQ(id[1], 3);
    }
    std::vector<uint8_t> msg = c.label;
    append(msg, be64(kNow / 60));
    append(msg, s.local_salt());
    append(msg, *s.ephemeral_public());
    EXPECT_EQ(tag_of(id), first16(hmac_sha256(k.node_secret.view(), msg))) << int(c.version);
  }
}

TEST(RoutingPolicy, NormalisedWhenStoredAndSent) {
  struct Case {
    uint8_t kind, hops, want_kind, want_hops;
  };
  // Kinds 1 and 2 overwrite the given hops with their own number, so {1, 7} becomes {1, 1}. Kind 3
  // is tried at both limits: 3 and 8 hops survive, 2 and 9 turn the whole policy into none. Kind 4
  // is unknown and also becomes none.
  const Case cases[] = {{0, 4, 0, 0}, {1, 7, 1, 1}, {2, 5, 2, 2}, {3, 2, 0, 0}, {3, 3, 3, 3},
                        {3, 8, 3, 8}, {3, 9, 0, 0}, {4, 4, 0, 0}};
  Keys k;
  for (const auto& c : cases) {
    SessionCrypto s = session_crypto_with_static_key(k.client());
    s.set_routing_policy(c.kind, c.hops);
    EXPECT_EQ(s.routing_policy(), (RoutingPolicy{c.want_kind, c.want_hops})) << int(c.kind) << "/" << int(c.hops);
    // The session id is checked as well as the state, since both ends must see the same normalised
    // route.
    const auto id = s.make_session_id(kNow);
    EXPECT_EQ(id[2], c.want_kind);
    EXPECT_EQ(id[3], c.want_hops);
  }
}

TEST(RoutingPolicy, WithoutStaticKeyHelloAndStateStayOnVersionTwo) {
  SessionCrypto s = new_session_crypto();
  s.set_routing_policy(kRouteTwoHop, 2);
  // The policy is still stored without a static key; it just does not change the version.
  EXPECT_EQ(s.routing_policy(), (RoutingPolicy{2, 2}));
  EXPECT_EQ(s.version(), 2);
  EXPECT_EQ(s.make_session_id(kNow)[0], 2);
  // Version-2 rules: ChaCha20-Poly1305 in legacy mode whatever the suite.
  ASSERT_TRUE(s.choose_data_cipher(kSuiteAes128Gcm));
  EXPECT_EQ(s.data_cipher(), DataCipher::ChaCha20Poly1305);
  EXPECT_TRUE(s.legacy_records());
}

TEST(ClientHello, RecordCarriesRandomSessionIdAndTheEphemeralShare) {
  SessionCrypto s = new_session_crypto();
  const auto tmpl = tls::default_hello_template();
  // A byte already in the buffer shows that the writer appends and leaves earlier content alone.
  std::vector<uint8_t> out = {0xee};
  s.write_client_hello(out, *tmpl, "front.example.com");
  EXPECT_EQ(out[0], 0xee);
  quvo::RecvBuffer buf;
  buf.append(std::span<const uint8_t>(out).subspan(1));
  auto hello = responder::read_client_hello(buf);
  // Two levels of result: the outer one fails on a malformed hello, the inner one is empty while
  // the record is incomplete.
  ASSERT_TRUE(hello && hello->has_value()) << (hello ? "" : hello.error());
  const auto& h = **hello;
  // An empty buffer means the record's length field covered exactly what was written, with nothing
  // left behind it.
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(out[1], 22);
  EXPECT_EQ(h.record_version, tmpl->record_layer_version);
  EXPECT_EQ(h.legacy_version, 0x0303);
  EXPECT_EQ(h.random, s.local_salt());
  ASSERT_EQ(h.session_id.size(), 32u);
  EXPECT_EQ(h.session_id[0], 2);
  // Must be compared before any key exchange, because that removes the ephemeral pair from the
  // state.
  EXPECT_EQ(h.x25519_share, s.ephemeral_public());
  EXPECT_EQ(h.server_name, "front.example.com");
}

TEST(CipherChoice, ByVersionPreferenceAndSuite) {
  using P = CipherPreference;
  using C = DataCipher;
  struct Case {
    uint8_t v;
    P p;
    uint16_t suite;
    std::optional<C> want;
    const char* error;  // detail when refused
  };
  const char* kAegis = "AEGIS requires the authenticated cipher-selection handshake";
  // Version 2 takes ChaCha20-Poly1305 even for suite 0xbeef, and versions 2 and 3 refuse an AEGIS
  // preference. Version 4 follows the suite over a ChaCha20 preference, but refuses 0x1303. In
  // version 7, Auto follows the suite, and an AES or ChaCha20 preference must match it. An AEGIS
  // preference replaces the named cipher, so Aegis128L with 0x1302 gives AEGIS-128L, yet the suite
  // must still be a known one: 0x0025 fails.
  const Case cases[] = {
      {2, P::Auto, 0x1301, C::ChaCha20Poly1305, nullptr},
      {2, P::Aes256Gcm, 0xbeef, C::ChaCha20Poly1305, nullptr},
      {2, P::Aegis128L, 0x1303, std::nullopt, kAegis},
      {3, P::Aegis256X4, 0x1303, std::nullopt, kAegis},
      {4, P::Auto, 0x1301, C::Aes128Gcm, nullptr},
      {4, P::ChaCha20Poly1305, 0x1302, C::Aes256Gcm, nullptr},
      {4, P::Auto, 0x1303, std::nullopt, "Unsupported data cipher for protocol v4: 0x1303"},
      {5, P::ChaCha20Poly1305, 0x1303, C::ChaCha20Poly1305, nullptr},
      {7, P::Auto, 0x1301, C::Aes128Gcm, nullptr},
      {7, P::Auto, 0x1302, C::Aes256Gcm, nullptr},
      {7, P::Auto, 0x1303, C::ChaCha20Poly1305, nullptr},
      {7, P::Aegis128L, 0x1302, C::Aegis128L, nullptr},
      {7, P::Aegis256X4, 0x1303, C::Aegis256X4, nullptr},
      {7, P::Aegis256X4, 0x0025, std::nullopt, "Unsupported data cipher for protocol v7: 0x0025"},
      {7, P::Aes128Gcm, 0x1302, std::nullopt, "Unsupported data cipher for protocol v7: 0x1302"},
      {7, P::Aes256Gcm, 0x1302, C::Aes256Gcm, nullptr},
      {7, P::ChaCha20Poly1305, 0x1301, std::nullopt, "Unsupported data cipher for protocol v7: 0x1301"},
      {7, P::Auto, 0x00ff, std::nullopt, "Unsupported data cipher for protocol v7: 0x00ff"},
  };
  Keys k;
  for (const auto& c : cases) {
    SessionCrypto s = session_crypto_with_static_key(k.client());
    // Version and preference are inputs of the choice, so both are set before choose_data_cipher
    // runs.
    s.set_version(c.v);
    s.set_cipher_preference(c.p);
    auto r = s.choose_data_cipher(c.suite);
    const std::string name = "v" + std::to_string(c.v) + " pref " + std::string(cipher_preference_name(c.p));
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << name << ": " << r.error().display();
      EXPECT_EQ(s.data_cipher(), *c.want) << name;
      // Legacy mode needs both conditions: version 5 with ChaCha20-Poly1305 is not legacy, version
      // 2 with it is.
      EXPECT_EQ(s.legacy_records(), c.v < 4 && *c.want == C::ChaCha20Poly1305) << name;
    } else {
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_EQ(r.error().code, net::codes::kNetTlsTamper);
      EXPECT_EQ(r.error().title, "Unsupported data cipher");
      EXPECT_EQ(r.error().detail, c.error) << name;
    }
  }
}

// The schedule against its definition, computed here from the primitives.
TEST(KeySchedule, MatchesTheDefinitionForEachSuiteFamily) {
  // The four HKDF labels of a cipher family and how many bytes are expanded for its keys and IVs.
  // The lengths decide where the zero padding of each slot begins.
  struct Labels {
    const char* ck;
    const char* civ;
    const char* sk;
    const char* siv;
    size_t key_len, iv_len;
  };
  // Shared by ChaCha20-Poly1305 and both AES-GCM ciphers. The key slot is expanded to the full 32
  // bytes even when the cipher is AES-128-GCM.
  const Labels kAead{"client_aead", "client_iv", "server_aead", "server_iv", 32, 12};
  const Labels k128l{"client_aegis128l_aead", "client_aegis128l_nonce", "server_aegis128l_aead",
                     "server_aegis128l_nonce", 16, 16};
  const Labels k256x4{"client_aegis256x4_aead", "client_aegis256x4_nonce", "server_aegis256x4_aead",
                      "server_aegis256x4_nonce", 32, 32};
  struct Case {
    bool with_static;
    CipherPreference pref;
    uint16_t suite;
    DataCipher cipher;
    Labels labels;
  };
  const Case cases[] = {
      {false, CipherPreference::Auto, 0x1303, DataCipher::ChaCha20Poly1305, kAead},
      {true, CipherPreference::Aes128Gcm, 0x1301, DataCipher::Aes128Gcm, kAead},
      {true, CipherPreference::Auto, 0x1303, DataCipher::ChaCha20Poly1305, kAead},
      {true, CipherPreference::Aegis128L, 0x1301, DataCipher::Aegis128L, k128l},
      {true, CipherPreference::Aegis256X4, 0x1302, DataCipher::Aegis256X4, k256x4},
  };
  for (const auto& c : cases) {
    Keys k;
    SessionCrypto s = c.with_static ? session_crypto_with_static_key(k.client()) : new_session_crypto();
    s.set_cipher_preference(c.pref);
    // Copied now because update_keys drops the ephemeral pair, and the expected secrets below
    // still need the public key.
    const auto client_pub = *s.ephemeral_public();
    const X25519KeyPair server = x25519_generate();
    std::array<uint8_t, 32> server_random;
    random_bytes(server_random);
    // The choice comes first because the schedule depends on the cipher: it selects the label
    // family and, with a static key, goes into the input key material.
    ASSERT_TRUE(s.choose_data_cipher(c.suite));
    ASSERT_EQ(s.data_cipher(), c.cipher);
    ASSERT_TRUE(s.update_keys(server_random, responder::server_hello_extensions(server.public_key)));
    EXPECT_FALSE(s.ephemeral_public().has_value());
    EXPECT_EQ(s.remote_salt(), server_random);

    std::vector<uint8_t> ikm;
    // Computed from the server's secret and the client's public key; X25519 gives the same value
    // from either side, so the client's secret is not needed here.
    append(ikm, x25519(server.secret, client_pub)->view());
    if (c.with_static) {
      // The static exchange follows the ephemeral one. Swapping the two would change the PRK and
      // with it all derived keys.
      append(ikm, x25519(k.server_static.secret, client_pub)->view());
      append(ikm, bytes_of("quvo-v5-cipher-preference"));
      // The code belongs to the chosen cipher, not to the suite the answer named: in the Aegis128L
      // case the answer says 0x1301. Its high byte goes first.
      const uint16_t code = suite_code(c.cipher);
      ikm.push_back(static_cast<uint8_t>(code >> 8));
      ikm.push_back(static_cast<uint8_t>(code));
    }
    std::vector<uint8_t> salt;
    // Client random first, then server random. On the client the local salt is the client random.
    append(salt, s.local_salt());
    append(salt, server_random);
    const SecretArray<32> prk = hkdf_extract(salt, ikm);
    // Expands just len bytes into a zeroed 32-byte buffer, the way a key slot is laid out: a
    // 12-byte IV is followed by 20 zero bytes.
    auto slot = [&](const char* label, size_t len) {
      std::vector<uint8_t> out(32, 0);
      hkdf_expand(prk.view(), as_bytes(label), std::span<uint8_t>(out.data(), len));
      return out;
    };
    auto vec = [](const KeySlot& k) { return std::vector<uint8_t>(k.view().begin(), k.view().end()); };
    const SessionKeys keys = s.session_keys();
    const Labels& l = c.labels;
    EXPECT_EQ(vec(keys.client_key), slot(l.ck, l.key_len)) << suite_code(c.cipher);
    EXPECT_EQ(vec(keys.client_iv), slot(l.civ, l.iv_len));
    EXPECT_EQ(vec(keys.server_key), slot(l.sk, l.key_len));
    EXPECT_EQ(vec(keys.server_iv), slot(l.siv, l.iv_len));
    EXPECT_EQ(vec(s.auth_key()), slot("auth_key", 32));
    const SessionPrk p = s.session_prk();
    EXPECT_EQ(p.data_cipher, c.cipher);
    EXPECT_TRUE(p.prk == prk);
    const auto b = p.bytes();
    EXPECT_EQ(b.data()[0], static_cast<uint8_t>(c.cipher));
    EXPECT_TRUE(std::equal(prk.view().begin(), prk.view().end(), b.data() + 1));
  }
}

TEST(KeySchedule, RefusesBadShares) {
  // The announced length and the real number of key bytes are separate, so they can disagree:
  // share(32, 31, 7) announces 32 but builds a body of 4 + 31 = 35 bytes.
  auto share = [](uint16_t len, size_t body_key_bytes, uint8_t fill) {
    HelloExtension e{kExtensionKeyShare, {0x00, 0x1d, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}};
    e.body.insert(e.body.end(), body_key_bytes, fill);
    return e;
  };
  // X25519 clamps its secrets to multiples of 8, so a point of order 4 gives zero for any secret,
  // and the result would not depend on the client's key at all.
  std::vector<uint8_t> low_order(32, 0);
  low_order[0] = 1;  // the point u = 1 has order 4: the exchange gives all zeros
  HelloExtension low{kExtensionKeyShare, {0x00, 0x1d, 0x00, 0x20}};
  low.body.insert(low.body.end(), low_order.begin(), low_order.end());
  struct Case {
    const char* name;
    std::vector<HelloExtension> exts;
    const char* title;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"none", {{43, {3, 4}}}, "Ошибка маскировки", "No KeyShare extension found in handshake"},
      {"35 bytes", {share(32, 31, 7)}, "Ошибка маскировки", "Server KeyShare too short"},
      {"65-byte key", {share(65, 65, 7)}, "Ошибка маскировки", "Server KeyShare has unexpected key length 65"},
      {"zero key", {share(32, 32, 0)}, "Ошибка шифрования", "Extracted remote public key is all ZEROS!"},
      {"low-order key", {low}, "Сбой", "No shared secret"},
  };
  for (const auto& c : cases) {
    SessionCrypto s = new_session_crypto();
    // No cipher is chosen first, so the state keeps its default of ChaCha20-Poly1305; the shares
    // are refused regardless.
    auto r = s.update_keys({}, c.exts);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, net::codes::kNetTlsTamper) << c.name;
    EXPECT_EQ(r.error().title, c.title) << c.name;
    EXPECT_EQ(r.error().detail, c.detail) << c.name;
    // A refused share must leave no keys behind, or a caller testing keys_ready() would go on with
    // them.
    EXPECT_FALSE(s.keys_ready()) << c.name;
  }
}

TEST(KeySchedule, RefusesALowOrderServerStaticKey) {
  Keys k;
  std::array<uint8_t, 32> low{};
  low[0] = 1;
  SessionCrypto s = session_crypto_with_static_key(static_key_from_node_keys(k.node_secret, low));
  ASSERT_TRUE(s.choose_data_cipher(0x1301));
  // The ephemeral share is a good one, so the first exchange passes and the failure can be pinned
  // on the static one, which has its own error text.
  const X25519KeyPair server = x25519_generate();
  auto r = s.update_keys({}, responder::server_hello_extensions(server.public_key));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail, "No static secret");
}

TEST(KeySchedule, RunsOncePerState) {
  SessionCrypto s = new_session_crypto();
  const X25519KeyPair server = x25519_generate();
  const auto exts = responder::server_hello_extensions(server.public_key);
  ASSERT_TRUE(s.update_keys({}, exts));
  // The first run consumed the ephemeral pair, so even the same valid input fails, with the same
  // text as an all-zero exchange. A retry needs a new state.
  auto again = s.update_keys({}, exts);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().detail, "No shared secret");
}

TEST(KeySchedule, KeysBeforeTheScheduleStopTheProgram) {
  SessionCrypto s = new_session_crypto();
  // The death assertion runs its statement in a child process, so the state here is untouched and
  // can be used for the second check.
  EXPECT_DEATH(s.session_keys(), "Keys not generated yet. Call update_keys first.");
  EXPECT_DEATH(s.session_prk(), "Keys not generated yet. Call update_keys first.");
}

// A whole server flight as the client processes it: read, choose, schedule.
std::string process_flight(SessionCrypto& s, const std::vector<uint8_t>& bytes) {
  quvo::RecvBuffer buf;
  buf.append(bytes);
  auto hello = read_server_hello(buf);
  // Reader failures are wrapped in the TLS error text, while the cipher and key steps below return
  // errors that are displayed as they are.
  if (!hello) return net::tls_server_hello_error(tls_stage_debug(hello.error())).display();
  // No error, just too few bytes so far; a real caller would read more and try again.
  if (!hello->has_value()) return "incomplete";
  if (auto r = s.choose_data_cipher((*hello)->cipher_suite); !r) return r.error().display();
  if (auto r = s.update_keys((*hello)->random, (*hello)->extensions); !r) return r.error().display();
  return "ok";
}

TEST(ServerFlight, BadAnswersGiveTheirErrorTexts) {
  Keys k;
  const X25519KeyPair server = x25519_generate();
  auto good = [&] {
    responder::ServerHelloSpec spec;
    random_bytes(spec.random);
    spec.session_id.assign(32, 0);
    spec.cipher_suite = 0x1301;
    spec.extensions = responder::server_hello_extensions(server.public_key);
    return spec;
  };
  auto record = [](const responder::ServerHelloSpec& spec) {
    std::vector<uint8_t> out;
    responder::write_server_hello_record(out, spec);
    return out;
  };
  // Applies one edit to a fresh valid answer, so each case built this way differs from the good
  // flight in a single field.
  auto with = [&](std::function<void(responder::ServerHelloSpec&)> edit) {
    auto spec = good();
    edit(spec);
    return record(spec);
  };
  // Group 0x001d, then length 0x0041, which is 65, followed by 65 bytes: the length field and the
  // body agree, so it is the key size itself that gets refused.
  std::vector<uint8_t> long_share = {0x00, 0x1d, 0x00, 0x41};
  long_share.insert(long_share.end(), 65, 0x42);
  std::vector<uint8_t> truncated_message = record(good());
  truncated_message.resize(truncated_message.size() - 10);
  // Bytes 3 and 4 of the 5-byte record header hold the payload length. Rewriting them makes the
  // shortened record complete in itself, while the handshake message inside still announces 10
  // bytes more, so the reader reports a malformed message instead of waiting.
  truncated_message[3] = static_cast<uint8_t>((truncated_message.size() - 5) >> 8);
  truncated_message[4] = static_cast<uint8_t>(truncated_message.size() - 5);
  // Here the header keeps the old length, so one missing byte just looks like data still on its
  // way.
  std::vector<uint8_t> truncated_record = record(good());
  truncated_record.pop_back();

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // The edits rely on server_hello_extensions returning two entries with the key share last:
  // extensions[1] replaces it and pop_back removes it. Adding or reordering extensions there would
  // make these cases test something else.
  const std::vector<Case> cases = {
      {"good", record(good()), "ok"},
      {"application-data record", with([](auto& s) { s.record_type = 23; }),
       "[NET_TLS_TAMPER] TLS error: Handshake(\"Expected Handshake record\")"},
      {"ClientHello type", with([](auto& s) { s.handshake_type = 1; }),
       "[NET_TLS_TAMPER] TLS error: Handshake(\"Malformed handshake message\")"},
      {"65-byte key share", with([&](auto& s) { s.extensions[1].body = long_share; }),
       "[NET_TLS_TAMPER] Server KeyShare has unexpected key length 65"},
      {"missing key share", with([](auto& s) { s.extensions.pop_back(); }),
       "[NET_TLS_TAMPER] No KeyShare extension found in handshake"},
      {"unknown suite", with([](auto& s) { s.cipher_suite = 0x1304; }),
       "[NET_TLS_TAMPER] Unsupported data cipher for protocol v7: 0x1304"},
      {"truncated message", truncated_message,
       "[NET_TLS_TAMPER] TLS error: Handshake(\"Malformed handshake message\")"},
      {"truncated record", truncated_record, "incomplete"},
      {"legacy version", with([](auto& s) { s.legacy_version = 0x0300; }),
       "[NET_TLS_TAMPER] TLS error: Tls(\"This is not Protocol Version\")"},
  };
  for (const auto& c : cases) {
    // A new state for each case, since a successful schedule cannot be run again. The static key
    // puts it on version 7, which is why the unknown suite's text names v7.
    SessionCrypto s = session_crypto_with_static_key(k.client());
    EXPECT_EQ(process_flight(s, c.bytes), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::crypto
