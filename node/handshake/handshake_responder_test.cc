/*
 * Runs the client and the answering side of the handshake against each other in memory and checks
 * that both reach the same version, cipher and keys, or that the answering side refuses with the
 * expected error text. The Loopback tests go through run_loopback_handshake and then push random
 * frame batches through the resulting codecs in both directions. The Responder tests write the
 * client's hello and ChangeCipherSpec themselves, so that they can split, alter or re-date the
 * bytes before feeding them. Time matters throughout: the session id tag is bound to a minute, so
 * the client's hello and the responder's clock have to be chosen together.
 */
#include "node/handshake/handshake_responder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/crypto/session/hello_reader.h"
#include "core/crypto/session/session_codecs.h"
#include "core/quvo/codec.h"
#include "core/tlseng/builtin_profiles.h"
#include "testing/responder/loopback.h"

namespace qv::responder {
namespace {

using crypto::CipherPreference;
using crypto::DataCipher;

// Lies 20 seconds into minute 29428333 of the Unix clock, so adding 60, 120 or 180 moves a
// responder exactly one, two or three minutes past the tag.
constexpr int64_t kNow = 1'765'700'000;

// One combination of the loopback test. The open choice changes the expected cipher only when a
// static key goes with preference Auto; elsewhere it varies to show that it has no effect.
struct Matrix {
  CipherPreference pref;
  bool with_static;
  crypto::RoutingPolicy routing;
  uint16_t open_choice;
};

std::string name_of(const Matrix& m) {
  return std::string(crypto::cipher_preference_name(m.pref)) + (m.with_static ? " static" : " anonymous") +
         " route " + std::to_string(m.routing.kind) + "/" + std::to_string(m.routing.hops) + " open " +
         std::to_string(m.open_choice);
}

// Anything other than 0x1301 and 0x1302 falls through to ChaCha20Poly1305, so callers should pass
// only the three TLS suites used here.
DataCipher cipher_of_suite(uint16_t s) {
  return s == 0x1301 ? DataCipher::Aes128Gcm : s == 0x1302 ? DataCipher::Aes256Gcm : DataCipher::ChaCha20Poly1305;
}

// What the client must end up with under the version rules.
std::optional<DataCipher> expected_cipher(const Matrix& m) {
  // Without a static key the client speaks version 2. The AEGIS preferences must then fail, which
  // nullopt stands for, and every other preference ends at ChaCha20Poly1305 whatever suite was
  // answered: Aes256Gcm with open choice 0x1301 still gives ChaCha20Poly1305.
  if (!m.with_static) {
    if (m.pref == CipherPreference::Aegis128L || m.pref == CipherPreference::Aegis256X4) return std::nullopt;
    return DataCipher::ChaCha20Poly1305;
  }
  switch (m.pref) {
    // Only Auto looks at the responder's choice: 0x1302 here gives Aes256Gcm, while an explicit
    // preference wins over the same open choice.
    case CipherPreference::Auto: return cipher_of_suite(m.open_choice);
    case CipherPreference::Aes128Gcm: return DataCipher::Aes128Gcm;
    case CipherPreference::Aes256Gcm: return DataCipher::Aes256Gcm;
    case CipherPreference::ChaCha20Poly1305: return DataCipher::ChaCha20Poly1305;
    case CipherPreference::Aegis128L: return DataCipher::Aegis128L;
    case CipherPreference::Aegis256X4: return DataCipher::Aegis256X4;
  }
  return std::nullopt;
}

quvo::FrameType random_type(std::mt19937_64& rng) {
  static constexpr quvo::FrameType kTypes[] = {quvo::FrameType::Data, quvo::FrameType::UdpData,
                                               quvo::FrameType::Heartbeat, quvo::FrameType::Credit,
                                               quvo::FrameType::Close, quvo::FrameType::PeerGossip};
  return kTypes[rng() % std::size(kTypes)];
}

// Picks one of three ranges with equal chance: the fixed edges, 0 to 1499 bytes, or 0 to 39999
// bytes. Two of the edges are neighbours, 16360 and 16361, so both sides of that step get drawn.
size_t random_payload_len(std::mt19937_64& rng) {
  // Small, mid, around the packed-record limit, and well above it.
  static constexpr size_t kEdges[] = {0, 1, 16385 - 25, 16385 - 24, 16385, 20000, 60000};
  switch (rng() % 3) {
    case 0: return kEdges[rng() % std::size(kEdges)];
    case 1: return rng() % 1500;
    default: return rng() % 40000;
  }
}

// Random batches from one side's send codec through the other side's
// receive codec; every frame must come out as it went in.
void exchange(crypto::SessionCodecs& from, crypto::SessionCodecs& to, std::mt19937_64& rng, const std::string& what) {
  // The buffer and both codecs live across all four batches, so the batches have to be decoded in
  // the order they were sealed. A failed ASSERT leaves only this helper; the calling test carries
  // on with its next exchange.
  quvo::RecvBuffer wire;
  for (int batch_no = 0; batch_no < 4; ++batch_no) {
    std::vector<quvo::OutboundFrame> batch;
    const size_t n = 1 + rng() % 6;
    bool big = false;
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint8_t> payload(random_payload_len(rng));
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
      big = big || payload.size() > quvo::kMaxRecordPlaintext;
      // The braces fix the evaluation order from left to right, so the stream id is drawn before
      // the frame type and a seed gives the same frames on each run.
      batch.push_back({static_cast<uint32_t>(rng()), random_type(rng), Bytes(std::move(payload))});
    }
    // If chance gave the first batch no payload above kMaxRecordPlaintext, a 30000-byte one is
    // added, so each exchange includes a large frame whatever the seed.
    if (batch_no == 0 && !big) {
      std::vector<uint8_t> payload(30000, 0x5a);
      batch.push_back({7, quvo::FrameType::Data, Bytes(std::move(payload))});
    }
    // The encoder takes the batch by move, so the frames are copied first for the comparison
    // below.
    const std::vector<quvo::OutboundFrame> sent = batch;
    auto bytes = quvo::encode_frame_batch(from.tx, std::move(batch));
    ASSERT_TRUE(bytes.has_value()) << what;
    wire.append(bytes->span());
    std::vector<quvo::Frame> got;
    auto r = to.rx.decode_available(wire, got);
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error().debug();
    ASSERT_EQ(got.size(), sent.size()) << what;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].stream_id, sent[i].stream_id) << what;
      EXPECT_EQ(got[i].frame_type, sent[i].frame_type) << what;
      ASSERT_TRUE(std::ranges::equal(got[i].payload.span(), sent[i].payload.span())) << what << " frame " << i;
    }
    // Bytes still in the buffer would mean that the receiver left part of a record unread even
    // though the frame count matched.
    EXPECT_TRUE(wire.empty()) << what;
  }
}

// Covers 6 preferences, 2 key modes, 3 routes and 3 open choices, 108 combinations in all. The two
// AEGIS preferences without a static key make 18 of them expected failures; the other 90 go on to
// exchange frames both ways.
TEST(Loopback, EveryPreferenceStaticKeyAndRouteAgreesAndCarriesFrames) {
  const CipherPreference prefs[] = {CipherPreference::Auto,       CipherPreference::Aes128Gcm,
                                    CipherPreference::Aes256Gcm,  CipherPreference::ChaCha20Poly1305,
                                    CipherPreference::Aegis128L,  CipherPreference::Aegis256X4};
  const crypto::RoutingPolicy routes[] = {{0, 0}, {2, 5}, {3, 4}};
  const uint16_t open_choices[] = {0x1301, 0x1302, 0x1303};
  std::mt19937_64 rng(20261214);
  for (auto pref : prefs) {
    for (bool with_static : {false, true}) {
      for (auto route : routes) {
        for (uint16_t open : open_choices) {
          const Matrix m{pref, with_static, route, open};
          const std::string what = name_of(m);
          StaticKeyPair keys = new_static_key_pair();
          LoopbackClient client;
          client.preference = pref;
          client.routing = route;
          // The combination's name is part of the text, so the final comparison also shows that
          // the server saw this client's text and not one from another round.
          client.auth_text = "00112233445566778899aabbccddeeff:3:tok-" + what;
          if (with_static) client.static_key = crypto::clone_static_key(keys.client);
          ResponderConfig cfg;
          // The responder holds a static key even when the client is anonymous, so half of the
          // rounds also show that having a key does not shut out version-2 clients.
          cfg.static_key = crypto::clone_static_key(keys.responder);
          cfg.open_choice_suite = open;
          auto r = run_loopback_handshake(client, std::move(cfg));

          const auto want = expected_cipher(m);
          if (!want) {
            ASSERT_FALSE(r.has_value()) << what;
            EXPECT_EQ(r.error(), "[NET_TLS_TAMPER] AEGIS requires the authenticated cipher-selection handshake");
            continue;
          }
          ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
          LoopbackHandshake& h = *r;
          EXPECT_EQ(h.client.data_cipher, *want) << what;
          EXPECT_EQ(h.server.data_cipher, *want) << what;
          EXPECT_TRUE(h.client.keys == h.server.keys) << what;
          EXPECT_TRUE(h.client.prk == h.server.prk) << what;
          EXPECT_TRUE(h.client.auth_key == h.server.auth_key) << what;
          // Equality alone would also hold if neither side had derived the key, so it must differ
          // from a default-constructed one as well.
          EXPECT_FALSE(h.client.auth_key == crypto::SecretArray<32>()) << what;
          // Hello and state on one version, on both ends.
          const uint8_t version = with_static ? 7 : 2;
          EXPECT_EQ(h.client.version, version) << what;
          EXPECT_EQ(h.server.version, version) << what;
          ASSERT_TRUE(h.announced.has_value());
          EXPECT_EQ(h.announced->version, version) << what;
          EXPECT_EQ(h.client.legacy, !with_static) << what;
          EXPECT_EQ(h.server.legacy, !with_static) << what;
          // The route request travels only in the version-7 hello.
          const crypto::RoutingPolicy sent =
              with_static ? crypto::normalize_routing_policy(route.kind, route.hops) : crypto::RoutingPolicy{};
          // With a static key the request is compared in its normalized form. An anonymous client
          // that asked for route 3/4 must be seen with a default policy, because its hello has no
          // place for the request.
          EXPECT_EQ(h.announced->routing, sent) << what;
          EXPECT_EQ(h.auth_text_seen, client.auth_text);

          exchange(*h.client_codecs, *h.server_codecs, rng, what + " up");
          exchange(*h.server_codecs, *h.client_codecs, rng, what + " down");
        }
      }
    }
  }
}

TEST(Loopback, OlderVersionsWithStaticKeyAgree) {
  struct Case {
    uint8_t version;
    CipherPreference pref;
    uint16_t open_choice;
    crypto::RoutingPolicy route;
    DataCipher want;
    bool legacy;
  };
  // Version 3 ends at ChaCha20Poly1305 even with Aes128Gcm preferred. Version 4 leaves the
  // preference aside: Auto with 0x1302 gives Aes256Gcm, and 0x1303 is expected to give Aes128Gcm.
  // From version 5 an explicit preference decides, and the version 6 row checks that a route is
  // announced.
  const Case cases[] = {
      {3, CipherPreference::Auto, 0x1301, {}, DataCipher::ChaCha20Poly1305, true},
      {3, CipherPreference::Aes128Gcm, 0x1301, {}, DataCipher::ChaCha20Poly1305, true},
      {4, CipherPreference::Auto, 0x1302, {}, DataCipher::Aes256Gcm, false},
      {4, CipherPreference::ChaCha20Poly1305, 0x1303, {}, DataCipher::Aes128Gcm, false},
      {5, CipherPreference::Aes128Gcm, 0x1303, {}, DataCipher::Aes128Gcm, false},
      {5, CipherPreference::Aegis256X4, 0x1303, {}, DataCipher::Aegis256X4, false},
      {6, CipherPreference::Auto, 0x1303, {3, 5}, DataCipher::ChaCha20Poly1305, false},
  };
  std::mt19937_64 rng(6);
  for (const auto& c : cases) {
    const std::string what = "v" + std::to_string(c.version);
    StaticKeyPair keys = new_static_key_pair();
    LoopbackClient client;
    client.static_key = crypto::clone_static_key(keys.client);
    client.preference = c.pref;
    client.version = c.version;
    client.routing = c.route;
    ResponderConfig cfg;
    cfg.static_key = crypto::clone_static_key(keys.responder);
    cfg.open_choice_suite = c.open_choice;
    auto r = run_loopback_handshake(client, std::move(cfg));
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
    EXPECT_EQ(r->announced->version, c.version) << what;
    EXPECT_EQ(r->server.version, c.version) << what;
    // Compared without normalizing, unlike in the test above, so a route added to the table must
    // be one that normalizing leaves unchanged.
    EXPECT_EQ(r->announced->routing, c.route) << what;
    EXPECT_EQ(r->client.data_cipher, c.want) << what;
    EXPECT_EQ(r->server.data_cipher, c.want) << what;
    EXPECT_EQ(r->client.legacy, c.legacy) << what;
    EXPECT_EQ(r->server.legacy, c.legacy) << what;
    EXPECT_TRUE(r->client.keys == r->server.keys) << what;
    EXPECT_TRUE(r->client.prk == r->server.prk) << what;
    exchange(*r->client_codecs, *r->server_codecs, rng, what + " up");
    exchange(*r->server_codecs, *r->client_codecs, rng, what + " down");
  }
}

// Writes the hello and the ChangeCipherSpec back to back, as one client write. The default time
// suits a responder whose clock is set near kNow; a responder with the default config reads the
// system clock, so its flight must be written with unix_seconds_now() or the tag is refused as
// stale.
std::vector<uint8_t> client_flight(const crypto::SessionCrypto& s, int64_t unix_seconds = kNow) {
  std::vector<uint8_t> out;
  s.write_client_hello_at(out, *tls::default_hello_template(), "edge.example.org", unix_seconds);
  crypto::write_change_cipher_spec(out);
  return out;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Responder, TakesBytesOneAtATimeAndKeepsWhatFollows) {
  crypto::SessionCrypto client = crypto::new_session_crypto();
  const std::vector<uint8_t> flight = client_flight(client, crypto::unix_seconds_now());
  // A record is a 5-byte header, with its body length big-endian in bytes 3 and 4, followed by the
  // body. Length bytes 02 00 would mean 512, so the hello would end after 517 bytes.
  const size_t hello_len = 5 + ((flight[3] << 8) | flight[4]);
  HandshakeResponder responder;
  std::vector<uint8_t> answer;
  for (size_t i = 0; i < flight.size(); ++i) {
    ASSERT_TRUE(responder.feed(std::span<const uint8_t>(&flight[i], 1))) << i;
    const auto out = responder.take_output();
    // Nothing is answered before the whole ClientHello record is in.
    EXPECT_EQ(out.empty(), i + 1 != hello_len) << i;
    // take_output() empties the responder, so the answer is gathered here for the client to read
    // later.
    answer.insert(answer.end(), out.begin(), out.end());
    EXPECT_EQ(responder.done(), i + 1 == flight.size()) << i;
  }
  ASSERT_TRUE(responder.done());

  // The server's flight with a sealed record glued behind its
  // ChangeCipherSpec: the client keeps those bytes for its reader.
  crypto::SessionCodecs server = responder.take_codecs();
  quvo::RecvBuffer to_client;
  to_client.append(answer);
  std::vector<quvo::OutboundFrame> ack = {{0, quvo::FrameType::Heartbeat, Bytes::copy_from("QUVO-CONNECT-ACK-V1")}};
  to_client.append(quvo::encode_frame_batch(server.tx, std::move(ack))->span());
  auto sh = crypto::read_server_hello(to_client);
  ASSERT_TRUE(sh && sh->has_value());
  // The client works through the answer in wire order: ServerHello, cipher, keys,
  // ChangeCipherSpec, codecs. Each read takes its own record off the buffer, which leaves exactly
  // the sealed record for the codec.
  ASSERT_TRUE(client.choose_data_cipher((*sh)->cipher_suite));
  ASSERT_TRUE(client.update_keys((*sh)->random, (*sh)->extensions));
  auto ccs = crypto::read_change_cipher_spec(to_client);
  ASSERT_TRUE(ccs && *ccs);
  crypto::SessionCodecs mine = crypto::new_session_codecs(client);
  std::vector<quvo::Frame> frames;
  ASSERT_TRUE(mine.rx.decode_available(to_client, frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text_of(frames[0].payload), "QUVO-CONNECT-ACK-V1");
}

TEST(Responder, ReadsTheAuthenticationFrameAndLeavesTheRest) {
  crypto::SessionCrypto client = crypto::new_session_crypto();
  HandshakeResponder responder;
  ASSERT_TRUE(responder.feed(client_flight(client, crypto::unix_seconds_now())));
  ASSERT_TRUE(responder.done());
  quvo::RecvBuffer to_client;
  to_client.append(responder.take_output());
  auto sh = crypto::read_server_hello(to_client);
  ASSERT_TRUE(client.choose_data_cipher((*sh)->cipher_suite));
  ASSERT_TRUE(client.update_keys((*sh)->random, (*sh)->extensions));
  // The server's ChangeCipherSpec stays unread in to_client. That does no harm here, because this
  // client only sends from now on.
  crypto::SessionCodecs mine = crypto::new_session_codecs(client);

  // Authentication frame and a data frame in one write, arriving in two pieces.
  std::vector<uint8_t> up = crypto::send_auth_frame(mine.tx, "sid:0:token")->to_vector();
  std::vector<quvo::OutboundFrame> data = {{1, quvo::FrameType::Data, Bytes::copy_from("hello")}};
  const auto more = quvo::encode_frame_batch(mine.tx, std::move(data))->to_vector();
  up.insert(up.end(), more.begin(), more.end());
  // Cuts inside the first sealed record: its 11 bytes of text and 16-byte AEAD tag alone come to
  // 27, before any header.
  const size_t cut = 20;
  ASSERT_TRUE(responder.feed(std::span<const uint8_t>(up.data(), cut)));
  auto text = responder.read_auth_text();
  ASSERT_TRUE(text.has_value());
  // An incomplete record is not an error: the outer result is good and the inner one empty. The
  // partial bytes stay buffered, so the same call succeeds once the rest has been fed.
  EXPECT_FALSE(text->has_value());
  ASSERT_TRUE(responder.feed(std::span<const uint8_t>(up.data() + cut, up.size() - cut)));
  text = responder.read_auth_text();
  ASSERT_TRUE(text && text->has_value()) << (text ? "" : text.error().text);
  EXPECT_EQ(**text, "sid:0:token");

  // Taken only after read_auth_text(), which needs the responder's own receive codec. The codec
  // then carries on at the next frame, whether that frame is already opened or still in
  // leftover().
  crypto::SessionCodecs server = responder.take_codecs();
  std::vector<quvo::Frame> frames;
  ASSERT_TRUE(server.rx.decode_available(responder.leftover(), frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].stream_id, 1u);
  EXPECT_EQ(text_of(frames[0].payload), "hello");
}

// Finds `needle` in `hay`; the index of its first byte.
size_t find(const std::vector<uint8_t>& hay, std::span<const uint8_t> needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  // ASSERT_NE cannot be used in a function that returns a value, so a missing needle is recorded
  // as a failure and the index returned is hay.size().
  EXPECT_NE(it, hay.end());
  return static_cast<size_t>(it - hay.begin());
}

TEST(Responder, RefusesHellosItCannotTrust) {
  StaticKeyPair keys = new_static_key_pair();
  StaticKeyPair other = new_static_key_pair();
  // One hello and the responder that gets it. A null error means the handshake must complete; an
  // empty responder_key leaves the config without a static key. The tag is made at kNow, so a
  // responder at kNow + 60 sees the previous minute and accepts it, while one at kNow + 120 sees a
  // tag two minutes old and refuses.
  struct Case {
    const char* name;
    bool client_static;
    std::optional<crypto::StaticKeyMaterial> responder_key;
    int64_t responder_clock;
    std::function<void(std::vector<uint8_t>& flight, const crypto::SessionCrypto& s)> tamper;
    const char* error;
  };
  auto none = [](std::vector<uint8_t>&, const crypto::SessionCrypto&) {};
  const std::vector<Case> cases = {
      {"matching static keys", true, crypto::clone_static_key(keys.responder), kNow, none, nullptr},
      {"anonymous client, static responder", false, crypto::clone_static_key(keys.responder), kNow, none, nullptr},
      {"clock a minute ahead", true, crypto::clone_static_key(keys.responder), kNow + 60, none, nullptr},
      {"static client, no responder key", true, std::nullopt, kNow, none,
       "static key handshake without a static key"},
      {"other node secret", true, crypto::clone_static_key(other.responder), kNow, none,
       "session id tag does not verify"},
      {"clock two minutes ahead", true, crypto::clone_static_key(keys.responder), kNow + 120, none,
       "session id tag does not verify"},
      {"anonymous tag of another minute", false, std::nullopt, kNow + 180, none, "session id tag does not verify"},
      {"preference byte changed", true, crypto::clone_static_key(keys.responder), kNow,
       [](std::vector<uint8_t>& f, const crypto::SessionCrypto& s) {
         const auto r = s.local_salt();
         // From the start of the client random, 32 skips the random, 1 the session id's length
         // byte, and 1 more reaches the id's second byte.
         f[find(f, r) + 32 + 1 + 1] ^= 1;  // session id byte 1
       },
       "session id tag does not verify"},
      {"client random changed", true, crypto::clone_static_key(keys.responder), kNow,
       [](std::vector<uint8_t>& f, const crypto::SessionCrypto& s) { f[find(f, s.local_salt())] ^= 0x80; },
       "session id tag does not verify"},
      {"no X25519 share", false, std::nullopt, kNow,
       [](std::vector<uint8_t>& f, const crypto::SessionCrypto& s) {
         const auto pub = *s.ephemeral_public();
         // A key share entry is group, length and key, with two bytes each for the first two.
         // Three bytes before the key is therefore the low byte of the group.
         f[find(f, pub) - 3] = 0x1e;  // the share's group 0x001d becomes 0x001e
       },
       "no X25519 key share"},
      {"not a handshake record", false, std::nullopt, kNow,
       [](std::vector<uint8_t>& f, const crypto::SessionCrypto&) { f[0] = 21; }, "expected a handshake record"},
  };
  for (const auto& c : cases) {
    crypto::SessionCrypto s =
        c.client_static ? crypto::session_crypto_with_static_key(crypto::clone_static_key(keys.client))
                        : crypto::new_session_crypto();
    s.set_cipher_preference(CipherPreference::Aes256Gcm);
    std::vector<uint8_t> flight = client_flight(s);
    // The edit comes after the hello was written, so the tag still belongs to the unaltered bytes.
    c.tamper(flight, s);
    ResponderConfig cfg;
    if (c.responder_key) cfg.static_key = crypto::clone_static_key(*c.responder_key);
    cfg.unix_seconds = c.responder_clock;
    HandshakeResponder responder(std::move(cfg));
    auto r = responder.feed(flight);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_TRUE(responder.done()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
    EXPECT_EQ(responder.phase(), ResponderPhase::Failed) << c.name;
    EXPECT_TRUE(responder.take_output().empty()) << c.name;
    // Failure is final: even one more byte must be refused rather than start a new hello.
    EXPECT_FALSE(responder.feed(std::vector<uint8_t>{1}).has_value()) << c.name;
  }
}

TEST(Responder, WrongStaticSecretGivesKeysThatCannotOpenTheClientsRecords) {
  StaticKeyPair keys = new_static_key_pair();
  StaticKeyPair other = new_static_key_pair();
  // Same node secret (the tag verifies), another static X25519 secret.
  ResponderConfig cfg;
  // The first part comes from the matching pair and the second from the other, so only the X25519
  // side disagrees.
  cfg.static_key = crypto::answering_static_key(keys.responder.first, other.responder.second);
  LoopbackClient client;
  client.static_key = crypto::clone_static_key(keys.client);
  auto r = run_loopback_handshake(client, std::move(cfg));
  ASSERT_FALSE(r.has_value());
  // The tag check passes, so the mismatch shows only when a sealed record is opened. The prefix
  // pins the failure to the answering side.
  EXPECT_EQ(r.error(), "responder: AEAD Decrypt Failed");
}

// Outside input: a mutated ClientHello is answered or refused, never
// misread past its record (ASan builds check the last part).
TEST(Responder, MutatedClientHellosAreAnsweredOrRefused) {
  crypto::SessionCrypto client = crypto::new_session_crypto();
  const std::vector<uint8_t> good = client_flight(client, crypto::unix_seconds_now());
  std::mt19937_64 rng(105);
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> b = good;
    const int flips = 1 + static_cast<int>(rng() % 3);
    // A flip may land in the ChangeCipherSpec or write the value already there, so some of the
    // copies are still good flights.
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    HandshakeResponder responder;
    auto r = responder.feed(b);
    if (!r) {
      ++refused;
      EXPECT_EQ(responder.phase(), ResponderPhase::Failed);
      // Refused at the hello: no answer; refused at the ChangeCipherSpec
      // behind it: the answer was already made.
      EXPECT_EQ(responder.take_output().empty(), responder.session() == nullptr);
    } else if (responder.phase() != ResponderPhase::AwaitClientHello) {
      // A responder still waiting for the hello is left out above: a mutated length can announce
      // more bytes than were fed, which is neither a refusal nor an answer.
      EXPECT_FALSE(responder.take_output().empty());
    }
  }
  // Guards against a loop that passes without ever reaching the refusal checks.
  EXPECT_GT(refused, 0);
}

TEST(FindX25519Share, PicksTheRealShareAmongGreaseAndLookAlikes) {
  auto entry = [](uint16_t group, size_t len, uint8_t fill) {
    std::vector<uint8_t> e = {static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group),
                              static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    e.insert(e.end(), len, fill);
    return e;
  };
  // Puts the two-byte list length in front of the entries. The delta makes that length disagree
  // with the bytes that follow.
  auto body = [](std::vector<std::vector<uint8_t>> entries, int list_len_delta = 0) {
    std::vector<uint8_t> list;
    for (auto& e : entries) list.insert(list.end(), e.begin(), e.end());
    const size_t n = list.size() + list_len_delta;
    std::vector<uint8_t> b = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    b.insert(b.end(), list.begin(), list.end());
    return b;
  };
  std::array<uint8_t, 32> want;
  want.fill(0x77);
  EXPECT_EQ(find_x25519_share(body({entry(0x3a3a, 1, 0), entry(0x11ec, 1216, 9), entry(0x001d, 32, 0x77)})), want);
  // With two valid shares the first one wins.
  EXPECT_EQ(find_x25519_share(body({entry(0x001d, 32, 0x77), entry(0x001d, 32, 0x66)})), want);
  EXPECT_EQ(find_x25519_share(body({entry(0x3a3a, 1, 0), entry(0x11ec, 1216, 9)})), std::nullopt);
  EXPECT_EQ(find_x25519_share(body({entry(0x001d, 31, 0x77)})), std::nullopt);
  // The single entry takes 4 + 32 = 36 bytes while the list claims 37, so the whole list is
  // refused even though the share itself is complete.
  EXPECT_EQ(find_x25519_share(body({entry(0x001d, 32, 0x77)}, 1)), std::nullopt);
  EXPECT_EQ(find_x25519_share(std::vector<uint8_t>{0}), std::nullopt);
}

}  // namespace
}  // namespace qv::responder
