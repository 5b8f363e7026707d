/*
 * Tests the mesh peer path from credential texts to live streams. Expected credentials are worked
 * out a second time directly on OpenSSL, so the code under test doesn't confirm itself. The later
 * tests run a scripted node in the same process, connect to it with short timings, and compare the
 * client's result with what the node recorded: tokens, leg ids, frames and connections. The pool
 * tests tell a shared session from a new one by comparing pointers and counting the node's
 * connections, and one of them moves a clock by hand to reach the idle limit.
 */
#include "core/net/connection/runtime/peer_session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/testing/hex.h"
#include "core/crypto/datagram_keys.h"
#include "core/crypto/primitives.h"
#include "core/crypto/session/session_crypto.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/handler/control.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/runtime/peer_connect_task.h"
#include "core/net/directory/store.h"
#include "core/net/directory/test_util.h"
#include "core/net/mesh/sessions.h"
#include "testing/node/node.h"
#include "testing/udp_responder/udp_responder.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using qv::testing::from_hex;
using qv::testing::to_hex;

// --- Reference computations, straight on OpenSSL ---

std::vector<uint8_t> ossl_hkdf(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                               std::span<const uint8_t> info, size_t n) {
  // OpenSSL's HKDF context extracts and expands by default, so a single derive call covers both
  // steps. len goes in as the wanted size.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::vector<uint8_t> out(n);
  size_t len = n;
  EXPECT_EQ(EVP_PKEY_derive_init(c), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), static_cast<int>(salt.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(c, ikm.data(), static_cast<int>(ikm.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(c, info.data(), static_cast<int>(info.size())), 1);
  EXPECT_EQ(EVP_PKEY_derive(c, out.data(), &len), 1);
  EVP_PKEY_CTX_free(c);
  return out;
}

std::vector<uint8_t> ossl_x25519_public(std::span<const uint8_t> secret) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  std::vector<uint8_t> pub(32);
  // In: the room in pub. Out: the bytes written, which is 32 for a raw X25519 key.
  size_t len = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, pub.data(), &len), 1);
  EVP_PKEY_free(k);
  return pub;
}

std::vector<uint8_t> ossl_x25519(std::span<const uint8_t> secret, std::span<const uint8_t> peer) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
  std::vector<uint8_t> out(32);
  size_t len = 32;
  // OpenSSL wants this order: init, then the peer's key, then derive.
  EXPECT_EQ(EVP_PKEY_derive_init(c), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(c, p), 1);
  EXPECT_EQ(EVP_PKEY_derive(c, out.data(), &len), 1);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(p);
  EVP_PKEY_free(k);
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Text bytes then more bytes (built with memcpy: g++ 12 misreads inserts of
// short literals as out of bounds).
std::vector<uint8_t> join(std::string_view text, std::span<const uint8_t> more) {
  std::vector<uint8_t> v(text.size() + more.size());
  std::memcpy(v.data(), text.data(), text.size());
  // An empty span may have a null pointer, which must not reach memcpy even with a size of 0.
  if (!more.empty()) std::memcpy(v.data() + text.size(), more.data(), more.size());
  return v;
}

template <size_t N>
crypto::SecretArray<N> secret_of(uint8_t fill) {
  crypto::SecretArray<N> s;
  // Bytes count up from fill: secret_of<32>(0x10) holds 0x10 to 0x2f, so swapped or shifted bytes
  // would change the result.
  for (size_t i = 0; i < N; ++i) s.mut()[i] = static_cast<uint8_t>(fill + i);
  return s;
}

// --- Admission credential ---

TEST(MeshCredential, DerivedOnlyForLiveNodeIdPeersWithTheTagWhenAsked) {
  const uint64_t now = 1'800'000'000;
  auto ctx = std::make_shared<mesh::MeshContext>();
  ctx->swarm_secret = secret_of<32>(0x10);
  for (size_t i = 0; i < 16; ++i) ctx->own_node_id[i] = static_cast<uint8_t>(0xA0 + i);
  ctx->static_secret = secret_of<32>(0x40);
  uint64_t clock = now;
  // Captured by reference, so each row below can move the time at which descriptors are judged.
  ctx->unix_now_s = [&clock] { return clock; };

  directory::DescriptorStore store;
  auto plain = directory::testing::signed_descriptor(1, now - 10);
  auto paired = directory::testing::draft(2, now - 10);
  // The flag goes in before signing, so the signed descriptor is the one that asks for the tag.
  paired.flags |= 0x02;
  directory::sign_descriptor(paired, directory::testing::seed_of(2));
  store.descriptors[plain.node_id] = plain;
  store.descriptors[paired.node_id] = paired;
  ctx->directory = std::make_shared<mesh::StoreDirectoryView>(store);

  // Expected values from OpenSSL.
  const std::vector<uint8_t> info = join("node-secret:", ctx->own_node_id);
  const std::string node_secret = to_hex(ossl_hkdf(bytes_of("quvo-swarm-v1"), ctx->swarm_secret.view(), info, 32));
  const auto own_pub = ossl_x25519_public(ctx->static_secret.view());
  const auto shared = ossl_x25519(ctx->static_secret.view(), paired.static_key);
  std::vector<uint8_t> pair_info;
  const std::vector<uint8_t> peer_pub(paired.static_key.begin(), paired.static_key.end());
  // Vectors of bytes compare from the first byte on, unsigned, which is the order the credential
  // code uses for its two public keys.
  const bool own_low = own_pub < peer_pub;
  pair_info = own_low ? own_pub : peer_pub;
  const auto& high = own_low ? peer_pub : own_pub;
  pair_info.insert(pair_info.end(), high.begin(), high.end());
  const auto pair_key = ossl_hkdf(bytes_of("quvo-pair-v1"), shared, pair_info, 32);
  // A tag made from the raw shared secret, or without the label, would differ from this one.
  const std::string tag = to_hex(ossl_hkdf(bytes_of("quvo-pair-v1"), pair_key, bytes_of("mesh-admit"), 16));
  const std::string own_hex = to_hex(ctx->own_node_id);
  const std::string configured = "mesh4:cfg-id:cfg-secret";

  struct Row {
    const char* what;
    std::string name;
    bool off;
    uint64_t at;
    std::string expected;
  } rows[] = {
      {"no pairwise flag", to_hex(plain.node_id), false, now, "mesh4:" + own_hex + ":" + node_secret},
      {"pairwise flag", to_hex(paired.node_id), false, now, "mesh4:" + own_hex + ":" + node_secret + "." + tag},
      {"name with blanks and capitals", "  " + to_hex(paired.node_id) + " ", false, now,
       "mesh4:" + own_hex + ":" + node_secret + "." + tag},
      {"name not a node id", "relay-a", false, now, configured},
      {"descriptor missing", std::string(32, 'e'), false, now, configured},
      {"descriptor expired", to_hex(plain.node_id), false, plain.expires_at, configured},
      {"derivation off", to_hex(paired.node_id), true, now, configured},
  };
  // The expired row sets the clock to exactly expires_at, so a descriptor is already dead in that
  // second. The rows that can't derive must give the configured texts whole, with no derived id in
  // front of the configured secret.
  for (const auto& r : rows) {
    clock = r.at;
    mesh::MeshSettings s{"cfg-id", "cfg-secret", r.off, ctx};
    mesh::OnionPeer p;
    p.name = r.name;
    EXPECT_EQ(mesh_admission_credential(s, p), r.expected) << r.what;
  }
  // 16 bytes, written as hex.
  EXPECT_EQ(tag.size(), 32u);
}

// --- Small texts ---

TEST(MeshPeerTexts, AddressAndReadyTexts) {
  struct Addr {
    std::string host, expected;
  } addrs[] = {
      {"::1", "[::1]:443"},
      {"fe80::1:2", "[fe80::1:2]:443"},
      {"[::1]", "[::1]:443"},
      {"peer.example", "peer.example:443"},
      {"10.0.0.1", "10.0.0.1:443"},
  };
  // A bare IPv6 literal needs brackets, or its last group and the port would run together: "::1"
  // with 443 would read "::1:443".
  for (const auto& a : addrs) EXPECT_EQ(mesh_peer_address(a.host, 443), a.expected);

  struct Ready {
    std::string credential, ready, probe;
  } readies[] = {
      {"mesh4:a:b", "QUVO-MESH2-READY", "QUVO-MESH-ONION1-READY"},
      {"mesh3:a:b", "QUVO-MESH2-READY", "PONG"},
      {"mesh2:a:b", "QUVO-MESH2-READY", "PONG"},
      {"mesh:a:b", "PONG", "PONG"},
      {"token", "PONG", "PONG"},
  };
  // The two texts are separate answers to separate questions. A "mesh3:" credential expects PONG
  // from the probe but the mesh ready text from a CONNECT, so a mix-up of the two functions shows
  // in that row.
  for (const auto& r : readies) {
    EXPECT_EQ(mesh_ready_text(r.credential), r.ready) << r.credential;
    EXPECT_EQ(mesh_probe_answer(r.credential), r.probe) << r.credential;
  }
}

TEST(MeshPeerKeyTest, HostCaseSharesOtherFieldsDoNot) {
  mesh::OnionPeer p{"n", "Peer.EXAMPLE", "sni", "aa", "bb", 443};
  // The two peers differ only in the case of the host.
  mesh::OnionPeer lower = p;
  lower.host = "peer.example";
  const auto k = mesh::make_mesh_peer_key(p, "mesh4:x:y");
  EXPECT_EQ(k, mesh::make_mesh_peer_key(lower, "mesh4:x:y"));
  EXPECT_EQ(k.host, "peer.example");
  std::array<uint8_t, 16> sip{};
  // Equal keys must hash alike under the same hash key, or a hash lookup could miss a session that
  // is there.
  EXPECT_EQ(mesh::hash_peer_key(k, sip), mesh::hash_peer_key(mesh::make_mesh_peer_key(lower, "mesh4:x:y"), sip));
  // Another credential or port has to give another key, since a session is admitted under one
  // credential at one address.
  EXPECT_NE(k, mesh::make_mesh_peer_key(p, "mesh4:x:z"));
  mesh::OnionPeer other_port = p;
  other_port.port = 444;
  EXPECT_NE(k, mesh::make_mesh_peer_key(other_port, "mesh4:x:y"));
  // Only A to Z are folded. 0xC3 0x84 is a capital letter in UTF-8, and its two bytes must come
  // through unchanged.
  EXPECT_EQ(mesh::ascii_lowercase("AbZ-\xC3\x84"), "abz-\xC3\x84");
}

// --- The connector's challenge rule ---

TEST(ConnectorChallenge, AnsweredOnceOnStreamZeroOnlyAfterInit) {
  auto key = crypto::ed25519_generate();
  FrameDispatchContext ctx;
  std::array<uint8_t, 32> nonce{};
  nonce.fill(7);
  const auto body = encode_mesh_challenge_body(1'700'000'000'123, nonce);
  std::vector<uint8_t> chal = join(kMeshChallenge, body);

  // The refused calls come before the good one because a challenge is answered once. They also
  // show that a refusal doesn't use up that one answer.
  EXPECT_FALSE(handle_peer_control(ctx, 0, chal)) << "no identity";
  auto signer = install_mesh_challenge_signer(ctx, key);
  EXPECT_FALSE(handle_peer_control(ctx, 0, chal)) << "no INIT sent";
  signer->awaiting_challenge = true;
  EXPECT_FALSE(handle_peer_control(ctx, 2, chal)) << "not stream 0";
  auto bad_version = chal;
  // The version is the first byte of the body, right after the prefix.
  bad_version[kMeshChallenge.size()] = 2;
  EXPECT_FALSE(handle_peer_control(ctx, 0, bad_version));
  auto short_body = chal;
  short_body.pop_back();
  EXPECT_FALSE(handle_peer_control(ctx, 0, short_body));

  auto reply = handle_peer_control(ctx, 0, chal);
  ASSERT_TRUE(reply);
  // 11 bytes of reply text, the 41-byte body sent back and a 64-byte Ed25519 signature make 116.
  // The signature therefore starts at 11 + 41 = 52.
  ASSERT_EQ(reply->size(), 116u);
  EXPECT_EQ(reply->as_string_view().substr(0, 11), "QUVO-D-RESP");
  EXPECT_TRUE(std::equal(body.begin(), body.end(), reply->span().begin() + 11));
  const auto msg = mesh_challenge_message(1'700'000'000'123, nonce);
  // The signed message opens with 27 characters and a zero byte, 28 in all. The text ties the
  // signature to this use of the key.
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + 28), std::string("quillvane-mesh-challenge-v1") + '\0');
  EXPECT_TRUE(crypto::ed25519_verify(key.public_key, msg, reply->span().subspan(52)));
  EXPECT_FALSE(handle_peer_control(ctx, 0, chal)) << "second challenge";
  // Ordinary control texts are still answered after the challenge has been used up.
  EXPECT_EQ(handle_peer_control(ctx, 0, bytes_of("PING"))->as_string_view(), "PONG");
}

// --- Against the test node ---

struct PeerKeys {
  // Both ends draw on this one object. The node gets both secrets through answering(), while
  // peer() gives the connecting side the node secret and only the public half of the static key.
  crypto::SecretArray<32> node_secret = crypto::x25519_generate().secret;
  crypto::SecretArray<32> static_secret = crypto::x25519_generate().secret;
  std::shared_ptr<const crypto::StaticKeyMaterial> answering() const {
    return std::make_shared<const crypto::StaticKeyMaterial>(crypto::answering_static_key(node_secret, static_secret));
  }
  mesh::OnionPeer peer(const std::string& host, uint16_t port) const {
    return mesh::OnionPeer{"peer-a", host, "peer.test", to_hex(node_secret.view()),
                           to_hex(crypto::x25519_public(static_secret)), port};
  }
};

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit, so a thread that slept past the end still reports the state as
  // it is now.
  return pred();
}

mesh::MeshPeerTimings short_timings() {
  mesh::MeshPeerTimings t;
  t.connect = 3s;
  t.probe = 3s;
  t.challenge = 2s;  // the silent peer's row waits it out
  // Long enough for the node's ERR to arrive first on a loaded machine; the
  // rows that wait for the deadline pay it.
  t.onion_stream_open = 1500ms;
  t.stream_open = 1500ms;
  // Once a retry is refused, the leg stays away for seconds. That leaves a test time to see the
  // session unusable.
  t.leg.backoff_unit = 3s;
  t.leg.backoff_cap = 5s;
  return t;
}

class MeshPeers : public ::testing::Test {
 protected:
  // Opening a stream reads its queue capacity from the process-wide network config, so that has to
  // be in place before a test connects.
  void SetUp() override { init_global_from_mtu(1500); }

  std::unique_ptr<node::TestNode> start_node(node::MeshScript ms, std::string host = "127.0.0.1",
                                             std::set<uint32_t> mute = {}) {
    // The node answers with the fixture's keys, so only peers built from the same keys get through
    // the handshake. Legs named in mute leave PINGs unanswered.
    node::NodeScript s;
    s.static_key = keys.answering();
    s.mesh = std::move(ms);
    s.mute_legs = std::move(mute);
    return std::make_unique<node::TestNode>(std::move(s), 0, host);
  }

  std::shared_ptr<mesh::MeshContext> context() {
    auto c = std::make_shared<mesh::MeshContext>();
    c->timings = short_timings();
    return c;
  }

  MeshConnectInputs inputs(const node::TestNode& n, std::string credential = "mesh4:me:secret") {
    // No identity is set, so the challenge exchange stays off unless a test adds one.
    MeshConnectInputs in;
    in.peer = keys.peer("127.0.0.1", n.port());
    in.credential = std::move(credential);
    in.timings = short_timings();
    return in;
  }

  // Failed set-ups leave nothing at the node and never come back.
  void expect_gone(const node::TestNode& n) {
    EXPECT_TRUE(wait_until([&] { return n.live_legs() == 0; }));
    // connections() also counts legs that have ended, so a retry that came and went during the
    // pause would still show.
    const uint64_t seen = n.connections();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(n.connections(), seen) << "reconnected";
  }

  PeerKeys keys;
};

std::expected<MeshPeerSetup, TunnelError> connect_now(MeshConnectInputs in) {
  // Only the set-up is waited for. The leg task goes on running after this returns, and whoever
  // gets the result has to end it.
  return rt::block_on(connect_mesh_peer(std::move(in)));
}

TEST_F(MeshPeers, ProbeAnswersAndTheRecordedReadyText) {
  struct Row {
    std::string credential, ping_answer;
    std::optional<std::string> ready;  // none: "did not confirm"
  } rows[] = {
      {"mesh4:me:s", "QUVO-MESH-ONION1-READY", "QUVO-MESH2-READY"},
      {"mesh4:me:s", "PONG", std::nullopt},
      {"mesh2:me:s:2", "PONG", "QUVO-MESH2-READY"},
      {"mesh2:me:s:2", "QUVO-MESH-ONION1-READY", std::nullopt},
      {"mesh:me:s", "PONG", "PONG"},
      {"mesh:me:s", "NOPE", std::nullopt},
  };
  // Each kind of credential accepts exactly one probe answer. PONG is right for "mesh2:" but not
  // for "mesh4:", and the onion text the other way round, so a peer can't pass by answering for
  // another kind.
  for (const auto& r : rows) {
    node::MeshScript ms;
    ms.ping_answer = r.ping_answer;
    auto n = start_node(ms);
    auto got = connect_now(inputs(*n, r.credential));
    if (r.ready) {
      ASSERT_TRUE(got) << r.credential << " " << got.error().display();
      EXPECT_EQ(got->ready_text, *r.ready);
      ASSERT_EQ(n->auths().size(), 1u);
      EXPECT_EQ(n->auths()[0].token, r.credential);
      EXPECT_EQ(n->auths()[0].leg_id, 0u);
      EXPECT_FALSE(has_control_stream(*got->muxer.streams)) << "stream 0 stays open";
      // A successful set-up hands over a running leg task, so the test ends it. A failed one must
      // have ended its own, which expect_gone checks.
      mark_session_over(got->muxer);
      got->leg_task.abort();
    } else {
      ASSERT_FALSE(got) << r.credential << " " << r.ping_answer;
      EXPECT_EQ(got.error().code, codes::kAuthFailed);
      EXPECT_EQ(got.error().detail, "Mesh peer did not confirm the QUVO tunnel");
      expect_gone(*n);
    }
  }
}

TEST_F(MeshPeers, ChallengeVerdicts) {
  // The client signs with this identity in every row. The first two rows differ only in the key
  // the node verifies with, so the wrong-key row fails on the signature alone.
  auto identity = std::make_shared<const mesh::MeshIdentity>(crypto::ed25519_generate());
  const auto stranger = crypto::ed25519_generate();
  struct Row {
    const char* what;
    node::MeshChallengeMode mode;
    std::optional<std::array<uint8_t, 32>> key;
    std::string text;
    std::optional<std::string> detail;  // none: the link is made
  } rows[] = {
      {"checked", node::MeshChallengeMode::Check, identity->public_key, "", std::nullopt},
      {"wrong key", node::MeshChallengeMode::Check, stranger.public_key, "",
       "Mesh peer rejected the challenge-response negotiation"},
      {"invalid text", node::MeshChallengeMode::Text, std::nullopt, "QUVO-D-WHAT",
       "Mesh peer returned an invalid challenge response"},
      {"closed", node::MeshChallengeMode::Close, std::nullopt, "",
       "Mesh peer closed during challenge-response negotiation"},
      // No accepting leg holds a verification key: an empty answer or none goes on.
      {"empty", node::MeshChallengeMode::Empty, std::nullopt, "", std::nullopt},
      {"silent", node::MeshChallengeMode::Silent, std::nullopt, "", std::nullopt},
  };
  // Only a definite bad answer breaks the link: a failed check, an unknown text or a close. The
  // silent row takes the whole 2 s of the challenge limit before the set-up goes on.
  for (const auto& r : rows) {
    node::MeshScript ms;
    ms.challenge = r.mode;
    ms.verification_key = r.key;
    ms.challenge_text = r.text;
    auto n = start_node(ms);
    auto in = inputs(*n);
    in.identity = identity;
    auto got = connect_now(std::move(in));
    if (!r.detail) {
      ASSERT_TRUE(got) << r.what << " " << got.error().display();
      mark_session_over(got->muxer);
      got->leg_task.abort();
    } else {
      ASSERT_FALSE(got) << r.what;
      EXPECT_EQ(got.error().code, codes::kAuthFailed) << r.what;
      EXPECT_EQ(got.error().title, "Mesh peer rejected") << r.what;
      EXPECT_EQ(got.error().detail, *r.detail) << r.what;
      expect_gone(*n);
    }
    // The node's own record shows that the exchange took place. Without it, a client that skipped
    // the challenge would pass the "checked" row too.
    if (r.mode == node::MeshChallengeMode::Check) {
      ASSERT_EQ(n->challenge_verdicts().size(), 1u) << r.what;
      EXPECT_EQ(n->challenge_verdicts()[0], r.detail ? "QUVO-D-FAIL" : "QUVO-D-OK") << r.what;
    }
  }
}

TEST_F(MeshPeers, BracketedIpv6PeerAndUnreachablePeer) {
  auto n = start_node({}, "::1");
  auto in = inputs(*n);
  // Given without brackets, so the connect works only if the address is put together as
  // "[::1]:port".
  in.peer.host = "::1";
  auto got = connect_now(std::move(in));
  ASSERT_TRUE(got) << got.error().display();
  mark_session_over(got->muxer);
  got->leg_task.abort();

  // Read while the node still exists. Once it's destroyed nothing listens on this port, and the
  // second connect is refused.
  const uint16_t port = n->port();
  n.reset();
  MeshConnectInputs in2;
  in2.peer = keys.peer("::1", port);
  in2.credential = "mesh4:me:s";
  in2.timings = short_timings();
  auto refused = connect_now(std::move(in2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().title, "Egress unavailable");
}

TEST_F(MeshPeers, CancelledDuringTheProbeLeavesNothingBehind) {
  auto n = start_node({}, "127.0.0.1", {0});  // PINGs unanswered
  auto ctx = context();
  rt::CancellationToken flow;
  auto peer = keys.peer("127.0.0.1", n->port());
  // The cancel has to land inside the probe. A PING seen on stream 0 shows that the leg is up and
  // the probe is waiting, and leg 0 is muted, so no answer can end that wait first.
  std::thread canceller([&] {
    wait_until([&] {
      for (const auto& f : n->frames(0)) {
        if (f.type == quvo::FrameType::Heartbeat && f.payload.as_string_view() == "PING") return true;
      }
      return false;
    });
    flow.cancel();
  });
  auto got = rt::block_on(mesh::get_or_create_mesh_session(ctx, peer, "mesh4:me:s", flow));
  // Joined before any ASSERT, which would return from the test and destroy a thread that can still
  // be joined, ending the whole process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().title, "Mesh session cancelled");
  EXPECT_EQ(got.error().detail, "The application flow closed during peer setup");
  expect_gone(*n);
}

// The node's peer answers UDP on the TCP port the leg reached, from the
// keys of the session the node accepted: the connect's datagram leg finds
// it there and comes up under those keys.
TEST_F(MeshPeers, DatagramLegComesUpUnderTheSessionKeys) {
  struct UdpPeer {
    // Guards the fields below except port, since the node's callback fills them while the test
    // reads them.
    std::mutex mu;
    std::atomic<uint16_t> port{0};
    std::optional<crypto::SessionPrk> prk;
    std::string session_id;
    std::string error;
    std::unique_ptr<qv::testing::UdpResponder> responder;
  };
  // Shared with the callback, so the state lives as long as the node's script may call it.
  auto udp = std::make_shared<UdpPeer>();
  node::NodeScript script;
  script.static_key = keys.answering();
  script.mesh = node::MeshScript{};
  script.on_session_key = [udp](const node::AuthSeen& auth, const crypto::SessionPrk& prk) {
    std::lock_guard lk(udp->mu);
    if (udp->responder || !udp->error.empty()) return;  // the first leg's keys only
    qv::testing::UdpResponderOptions o;
    o.port = udp->port.load();
    try {
      udp->responder = std::make_unique<qv::testing::UdpResponder>(prk, o);
    } catch (const std::exception& e) {
      // A UDP port that can't be opened is kept as text instead of being thrown through the node's
      // callback. The test shows it when it finds no responder.
      udp->error = e.what();
      return;
    }
    udp->prk = prk;
    udp->session_id = auth.session_id;
  };
  node::TestNode n(std::move(script));
  // Known only once the node listens. The callback first needs it when a leg authenticates, and
  // that can't happen before the connect below.
  udp->port = n.port();

  auto got = connect_now(inputs(n));
  ASSERT_TRUE(got) << got.error().display();
  qv::testing::UdpResponder* responder = nullptr;
  crypto::SessionPrk prk;
  {
    std::lock_guard lk(udp->mu);
    ASSERT_TRUE(udp->responder) << udp->error;
    // The pointer stays good after the lock is released because the responder is not replaced or
    // reset until the end of the test.
    responder = udp->responder.get();
    prk = *udp->prk;
    // Ties the captured keys to this very session, so the comparison of leg tokens below means
    // something.
    EXPECT_EQ(udp->session_id, *got->muxer.session_id);
  }
  // The connect returns without waiting for the datagram leg, so that leg gets its own, longer
  // wait.
  EXPECT_TRUE(wait_until([&] { return got->muxer.udp_leg->load()->has_value(); }, 15s)) << "no datagram leg";
  {
    std::lock_guard lock(got->muxer.datagram_sender->mu);
    // The client's token must equal the one derived from the key the node saw. A leg started from
    // other keys would carry another token.
    EXPECT_EQ(got->muxer.datagram_sender->token, crypto::derive_client_datagram_keys(prk).leg_token);
  }
  // The responder opens only what was sealed under the session's keys.
  const auto opened = [&] {
    uint64_t sum = 0;
    // The test doesn't fix which shape the client uses, so the packets opened in all three are
    // added up.
    for (auto shape : {qv::testing::ResponderShape::Quic, qv::testing::ResponderShape::WebRtc,
                       qv::testing::ResponderShape::Raw}) {
      sum += responder->opened(shape);
    }
    return sum;
  };
  EXPECT_GE(opened(), 1u);
  EXPECT_GE(responder->pings(), 1u);

  // The client's leg is ended first, so the responder is there for as long as the leg runs.
  mark_session_over(got->muxer);
  got->leg_task.abort();
  std::lock_guard lk(udp->mu);
  udp->responder.reset();
}

// --- Streams on a pooled session ---

class PooledStreams : public MeshPeers {
 protected:
  std::shared_ptr<mesh::MeshPeerSession> session_to(const node::TestNode& n,
                                                    const std::shared_ptr<mesh::MeshContext>& ctx,
                                                    const std::string& host = "127.0.0.1",
                                                    const std::string& credential = "mesh4:me:s") {
    auto got = rt::block_on(mesh::get_or_create_mesh_session(ctx, keys.peer(host, n.port()), credential));
    // An EXPECT, because an ASSERT can't be used in a function that returns a value. Callers get
    // null on failure and assert on it themselves.
    EXPECT_TRUE(got) << got.error().display();
    return got ? *got : nullptr;
  }
  std::expected<mesh::DownstreamStream, TunnelError> open(std::shared_ptr<mesh::MeshPeerSession> s,
                                                          quvo::FrameType t = quvo::FrameType::MeshOnionConnect) {
    Bytes payload = Bytes::copy_from(std::string_view("capsule"));
    // The frame type alone picks the time limit and the CONNECT that is sent; is_udp only adds to
    // a counter, so false will do for UDP types as well.
    return rt::block_on(open_stream_on_peer_session(std::move(s), std::move(payload), t, false));
  }
};

TEST_F(PooledStreams, OpenOutcomes) {
  struct Row {
    node::MeshConnectMode mode;
    quvo::FrameType type;
    std::string_view code, title;  // empty: opened
  } rows[] = {
      {node::MeshConnectMode::Ready, quvo::FrameType::MeshOnionConnect, "", ""},
      {node::MeshConnectMode::Ready, quvo::FrameType::Connect, "", ""},
      {node::MeshConnectMode::OpenOnly, quvo::FrameType::MeshOnionConnect, codes::kInfraTimeout,
       "Mesh destination unavailable"},
      {node::MeshConnectMode::Silence, quvo::FrameType::UdpConnect, codes::kInfraTimeout,
       "Mesh destination unavailable"},
      {node::MeshConnectMode::ExhaustedThenErr, quvo::FrameType::MeshOnionConnect, codes::kMeshEgressExhausted,
       "No egress route available"},
      {node::MeshConnectMode::Err, quvo::FrameType::MeshOnionConnect, codes::kInfraTimeout,
       "Mesh destination rejected"},
  };
  // OpenOnly and Silence wait out the full 1.5 s, as "opened" alone doesn't confirm a stream.
  // ExhaustedThenErr has to report the exhausted route even though an ERR follows, because the
  // queued text is judged first.
  for (const auto& r : rows) {
    node::MeshScript ms;
    ms.connect = r.mode;
    auto n = start_node(ms);
    auto ctx = context();
    // A new session for each row, so the stream under test is the first one and has id 1 on both
    // sides.
    auto s = session_to(*n, ctx);
    ASSERT_TRUE(s);
    auto got = open(s, r.type);
    if (r.code.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->stream_id, 1u);
      EXPECT_TRUE(s->muxer().streams->contains(1));
    } else {
      ASSERT_FALSE(got) << static_cast<int>(r.mode);
      EXPECT_EQ(got.error().code, r.code);
      EXPECT_EQ(got.error().title, r.title);
      EXPECT_FALSE(s->muxer().streams->contains(1)) << "the failed stream is closed";
      // The node reads the Close some time after the open has returned, so this is waited for.
      EXPECT_TRUE(wait_until([&] {
        for (const auto& f : n->frames(1)) {
          if (f.type == quvo::FrameType::Close) return true;
        }
        return false;
      })) << "a Close reaches the peer";
    }
    // The CONNECT must be the first frame on the stream, and it must carry the type that was asked
    // for.
    const auto connects = n->frames(1);
    ASSERT_FALSE(connects.empty());
    EXPECT_EQ(connects[0].type, r.type);
  }
}

// Sixteen streams at once on one pooled session, each echoed byte-exact.
TEST_F(PooledStreams, SixteenStreamsEchoOverOneSession) {
  auto n = start_node({});
  auto ctx = context();
  ctx->timings.onion_stream_open = 10s;  // sixteen set-ups at once on a loaded machine
  auto s = session_to(*n, ctx);
  ASSERT_TRUE(s);
  // The lambda captures nothing. Captures would live in the closure and not in the coroutine,
  // while parameters are kept in the coroutine's own frame until it ends.
  auto one = [](std::shared_ptr<mesh::MeshPeerSession> s, uint8_t seed) -> asio::awaitable<bool> {
    Bytes target = Bytes::copy_from(std::string_view("echo"));
    auto opening = open_stream_on_peer_session(s, std::move(target), quvo::FrameType::MeshOnionConnect, false);
    auto opened = co_await std::move(opening);
    if (!opened) co_return false;
    std::vector<uint8_t> want(40'000);
    // The pattern differs for each stream: seed 0 starts 0, 7, 14 and seed 1 starts 31, 38, 45.
    // Bytes that reach the wrong stream, or arrive out of order, fail the comparison at the end.
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    for (size_t off = 0; off < want.size(); off += 10'000) {
      Bytes chunk = Bytes::copy_from(std::span<const uint8_t>(want.data() + off, 10'000));
      auto sending = send_frame(opened->muxer, std::move(chunk), opened->stream_id, quvo::FrameType::Data);
      if (!co_await std::move(sending)) co_return false;
    }
    std::vector<uint8_t> got;
    // The echo may come back cut differently from the 10,000-byte chunks that were sent, so pieces
    // are joined until 40,000 bytes are in. A silence of 10 s or an ended stream counts as a
    // failure.
    while (got.size() < want.size()) {
      auto next = opened->inbound.recv();
      auto w = co_await rt::timeout(10s, std::move(next));
      if (!w || !*w) co_return false;
      got.insert(got.end(), (*w)->span().begin(), (*w)->span().end());
    }
    co_return got == want;
  };
  std::vector<rt::JoinHandle<bool>> tasks;
  // All sixteen are started before the first is joined, so their set-ups and data overlap on the
  // one session.
  for (uint8_t i = 0; i < 16; ++i) tasks.push_back(rt::spawn(one(s, i)));
  int echoed = 0;
  for (auto& t : tasks) {
    auto r = rt::block_on([](const rt::JoinHandle<bool>& h) -> asio::awaitable<bool> {
      // A task that ended without a result counts as not echoed.
      auto j = co_await h.join();
      co_return j && *j;
    }(t));
    echoed += r ? 1 : 0;
  }
  EXPECT_EQ(echoed, 16);
  EXPECT_EQ(n->connections(), 1u) << "one carrier connection for every stream";
}

TEST_F(PooledStreams, HostCaseSharesAnotherCredentialDoesNot) {
  auto n = start_node({});
  auto ctx = context();
  // Three requests should cost two connections. The pool's key has the host in lower case, so the
  // first two meet in one entry, while the third differs by its credential and needs a session of
  // its own.
  auto a = session_to(*n, ctx, "localhost");
  auto b = session_to(*n, ctx, "LocalHost");
  auto c = session_to(*n, ctx, "localhost", "mesh4:me:other");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(n->connections(), 2u);
  EXPECT_EQ(rt::block_on(ctx->pool->size()), 2u);
}

TEST_F(PooledStreams, ConcurrentRequestsForOnePeerMakeOneSetUp) {
  auto n = start_node({});
  auto ctx = context();
  auto peer = keys.peer("127.0.0.1", n->port());
  std::vector<rt::JoinHandle<mesh::MeshSessionResult>> tasks;
  // All eight are started before any result is awaited, so the later ones find a set-up under way
  // and must wait for it instead of connecting themselves.
  for (int i = 0; i < 8; ++i) tasks.push_back(rt::spawn(mesh::get_or_create_mesh_session(ctx, peer, "mesh4:me:s")));
  std::set<mesh::MeshPeerSession*> sessions;
  for (auto& t : tasks) {
    auto r = rt::block_on([](const rt::JoinHandle<mesh::MeshSessionResult>& h) -> asio::awaitable<mesh::MeshPeerSession*> {
      auto j = co_await h.join();
      // A failed request adds null to the set. One member that isn't null therefore means that all
      // eight got the same session.
      co_return j && *j ? (*j)->get() : nullptr;
    }(t));
    sessions.insert(r);
  }
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions.contains(nullptr));
  EXPECT_EQ(n->connections(), 1u);
}

// A lookup for any key prunes: sessions without streams idle for more than
// 300000 ms go (and shut down once released), at exactly 300000 ms they
// stay, and a session with an open stream stays however old.
TEST_F(PooledStreams, IdleSessionsLeaveThePoolAfterFiveMinutes) {
  auto idle_node = start_node({});
  auto busy_node = start_node({});
  auto ctx = context();
  // Atomic because code running on the runtime may read the clock while the test moves it.
  std::atomic<uint64_t> clock{1'000};
  ctx->now_ms = [&clock] { return clock.load(); };
  auto idle = session_to(*idle_node, ctx);
  auto busy = session_to(*busy_node, ctx);
  ASSERT_TRUE(idle && busy);
  EXPECT_EQ(idle->last_used_ms(), 1'000u);
  // Opening the stream at 2000 makes the busy session newer than the idle one, which stays at
  // 1000.
  clock = 2'000;
  auto stream = open(busy);
  ASSERT_TRUE(stream);
  EXPECT_EQ(busy->last_used_ms(), 2'000u) << "a successful open counts as use";

  // A request whose set-up fails at once (keys that do not parse) triggers the prune.
  auto poke = [&] {
    mesh::OnionPeer bad = keys.peer("127.0.0.1", 1);
    // "zz" isn't hex, so the request fails before it needs a network. Its pool lookup has already
    // pruned by then.
    bad.node_secret = "zz";
    auto r = rt::block_on(mesh::get_or_create_mesh_session(ctx, bad, "mesh4:me:s"));
    EXPECT_FALSE(r);
  };
  // The idle session's age is 301000 - 1000 = 300000, which is still within the limit. The three
  // entries are idle, busy and the one left by this failed request.
  clock = 1'000 + 300'000;
  poke();
  EXPECT_EQ(rt::block_on(ctx->pool->size()), 3u);
  // One millisecond more and the idle session is over the limit. The busy one is only 299001 ms
  // old here, so it would stay by age alone.
  clock = 1'000 + 300'001;
  poke();
  EXPECT_EQ(rt::block_on(ctx->pool->size()), 2u) << "the idle session left, the busy one stayed";
  // Now the busy session is far over the limit too, and only its open stream keeps it in the pool.
  clock = 10'000'000;
  poke();
  EXPECT_EQ(rt::block_on(ctx->pool->size()), 2u);

  EXPECT_EQ(idle_node->live_legs(), 1u) << "still held by the test";
  // Leaving the pool doesn't end a session that someone still holds. The leg closes when this last
  // pointer goes.
  idle.reset();
  EXPECT_TRUE(wait_until([&] { return idle_node->live_legs() == 0; })) << "released: shut down";
  auto again = session_to(*idle_node, ctx);
  // The same key no longer finds a session, so the node sees a second connection.
  EXPECT_EQ(idle_node->connections(), 2u);
}

// The context owns the pool: dropping it releases the pooled sessions, whose
// legs close, and nothing of a session (Muxer, tasks) stays behind.
TEST_F(PooledStreams, DroppingTheContextReleasesItsSessions) {
  auto n = start_node({});
  auto ctx = context();
  // Weak pointers watch both objects without keeping them alive, which would hide the very leak
  // this test looks for.
  std::weak_ptr<mesh::MeshContext> weak_ctx = ctx;
  std::weak_ptr<MuxerState> weak_muxer;
  {
    auto s = session_to(*n, ctx);
    ASSERT_TRUE(s);
    // Taken inside the block, so that the test's own hold on the session ends before the context
    // is dropped.
    weak_muxer = s->muxer().state;
  }
  ASSERT_EQ(n->live_legs(), 1u) << "the pool holds the session";
  // This was the last outside reference. If a session held its context, the two would keep each
  // other alive and the next check would fail.
  ctx.reset();
  EXPECT_TRUE(weak_ctx.expired()) << "a pooled session keeps its context alive";
  EXPECT_TRUE(wait_until([&] { return n->live_legs() == 0; })) << "released: the leg closes";
  EXPECT_TRUE(wait_until([&] { return weak_muxer.expired(); })) << "the session's Muxer outlived it";
}

TEST_F(PooledStreams, FullPoolStillServesButKeepsNothingNew) {
  auto n = start_node({});
  auto ctx = context();
  // Entries that requests still hold (their set-ups are under way).
  std::vector<std::shared_ptr<mesh::MeshPoolEntry>> held;
  rt::block_on([](std::shared_ptr<mesh::MeshContext> ctx,
                  std::vector<std::shared_ptr<mesh::MeshPoolEntry>>& held) -> asio::awaitable<void> {
    // The pool's lock has to be awaited, so the filling runs as a coroutine, with the guard held
    // until every entry is in.
    auto locking = ctx->pool->mu.lock();
    auto g = co_await std::move(locking);
    for (size_t i = 0; i < mesh::kMaxPooledPeers; ++i) {
      // The number in the host makes each key different; equal keys would leave the pool short of
      // its limit.
      mesh::OnionPeer p{"filler", "filler" + std::to_string(i), "", "", "", 1};
      held.push_back(std::make_shared<mesh::MeshPoolEntry>());
      ctx->pool->entries.emplace(mesh::make_mesh_peer_key(p, "c"), held.back());
    }
  }(ctx, held));
  auto first = session_to(*n, ctx);
  auto second = session_to(*n, ctx);
  ASSERT_TRUE(first && second);
  // With no room for a new entry, each request gets a working session that isn't shared, so the
  // same peer costs two connections.
  EXPECT_NE(first, second);
  EXPECT_EQ(n->connections(), 2u);
  EXPECT_EQ(rt::block_on(ctx->pool->size()), mesh::kMaxPooledPeers);
}

// A peer whose set-up failed leaves no entry behind once its request has
// ended: many failed peers never stop a working one from being pooled.
TEST_F(PooledStreams, FailedPeersLeaveNoEntryBehind) {
  auto n = start_node({});
  auto ctx = context();
  // If each failure left an entry, 44 more than the limit would fill the pool, and the working
  // peer below would get two sessions instead of one.
  for (size_t i = 0; i < mesh::kMaxPooledPeers + 44; ++i) {
    mesh::OnionPeer bad = keys.peer("failed" + std::to_string(i) + ".invalid", 1);
    bad.node_secret = "zz";  // fails at once
    ASSERT_FALSE(rt::block_on(mesh::get_or_create_mesh_session(ctx, bad, "mesh4:me:s")));
  }
  // The last failed entry may stay until the next lookup clears it, so one is allowed.
  EXPECT_LE(rt::block_on(ctx->pool->size()), 1u);
  auto first = session_to(*n, ctx);
  auto second = session_to(*n, ctx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(n->connections(), 1u);
}

TEST_F(PooledStreams, SessionThatLostItsLegIsRebuilt) {
  auto n = start_node({});
  auto ctx = context();
  auto first = session_to(*n, ctx);
  ASSERT_TRUE(first);
  n->stop();
  // The leg's reconnect is refused and then backs off for seconds.
  ASSERT_TRUE(wait_until([&] { return !first->usable(); }));
  // An unusable session is refused before a stream is made, so the error comes at once and not
  // after the open's time limit.
  auto unusable = open(first);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().title, "Mesh peer unavailable");
  n->restart();
  // The pool's entry for this key holds a session that can't be used, so the lookup has to set up
  // a new one in its place.
  auto second = session_to(*n, ctx);
  ASSERT_TRUE(second);
  // first is still held, so its address can't have been reused for the new session.
  EXPECT_NE(first, second);
  EXPECT_TRUE(second->usable());
  // The old session's leg may come back on its own once its back-off ends
  // (the test still holds it), so the node sees the new session's leg and
  // perhaps that one.
  EXPECT_GE(n->connections(), 2u);
  EXPECT_LE(n->connections(), 3u);
}

TEST_F(PooledStreams, PeerLegReconnectsAsLegZeroWithItsSessionId) {
  auto n = start_node({});
  auto ctx = context();
  auto s = session_to(*n, ctx);
  ASSERT_TRUE(s);
  // Copied, to compare with what the node records after the reconnect.
  const std::string sid = *s->muxer().session_id;
  auto node_side = n->session(sid);
  ASSERT_TRUE(node_side);
  force_remove_tcp_leg(*node_side, 0);  // the node drops the leg
  // (The test node may drop the new leg once more when the old connection's
  // end removes leg 0 late; every reconnect must look the same.)
  ASSERT_TRUE(wait_until([&] { return n->auths().size() >= 2 && n->live_legs() == 1; }))
      << n->auths().size() << " auths, " << n->live_legs() << " live legs";
  for (const auto& again : n->auths()) {
    EXPECT_EQ(again.session_id, sid);
    EXPECT_EQ(again.leg_id, 0u);
    EXPECT_EQ(again.token, "mesh4:me:s");
  }
  // The node counts the new leg before the client may have finished its side, so the session is
  // waited for as well.
  ASSERT_TRUE(wait_until([&] { return s->usable(); }));
  auto stream = open(s);
  EXPECT_TRUE(stream) << "the reconnected session carries streams";
}

// The whole path: derived credential, pooled session, onion CONNECT.
TEST_F(PooledStreams, MeshPeerStreamPresentsTheDerivedCredential) {
  auto n = start_node({});
  auto ctx = context();
  const uint64_t now = 1'800'000'000;
  // The fixed time falls 5 s after the descriptor's issue time, so the directory treats it as
  // live.
  ctx->unix_now_s = [now] { return now; };
  ctx->swarm_secret = secret_of<32>(3);
  ctx->own_node_id.fill(0x11);
  directory::DescriptorStore store;
  auto d = directory::testing::signed_descriptor(9, now - 5);
  store.descriptors[d.node_id] = d;
  ctx->directory = std::make_shared<mesh::StoreDirectoryView>(store);
  mesh::MeshSettings settings{"cfg", "cfg-secret", false, ctx};
  auto peer = keys.peer("127.0.0.1", n->port());
  // The name has to be the descriptor's node id, or the credential falls back to the configured
  // texts. Address and keys remain those of the test node.
  peer.name = to_hex(d.node_id);
  const std::string credential = mesh_admission_credential(settings, peer);
  // Sixteen bytes of 0x11 print as 32 ones. This shows that the derived form is in use, since the
  // configured one would start with "mesh4:cfg:".
  ASSERT_TRUE(credential.starts_with("mesh4:" + std::string(32, '1') + ":"));
  PooledMeshPeerStreams streams(settings);
  mesh::MeshNodeConfig nc;
  nc.own_mesh_name = "me";
  // The interface asks for a node state, but PooledMeshPeerStreams doesn't read it.
  mesh::MeshNodeState state(std::move(nc));
  // Upstream id 1 is the id a new session would give out first, so the stream has to move on to 3.
  // The last argument, 1, selects UDP.
  auto opened = rt::block_on(streams.open_mesh_peer_stream(1, state, peer, mesh::Capsule(60, 0xAB),
                                                           rt::CancellationToken(), 1));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->stream_id, 3u) << "the upstream stream id is avoided";
  ASSERT_EQ(n->auths().size(), 1u);
  EXPECT_EQ(n->auths()[0].token, credential);
  // The frames are read from stream 3 for the same reason. The capsule must arrive whole, as the
  // 60-byte payload of the UDP onion CONNECT.
  const auto frames = n->frames(3);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].type, quvo::FrameType::MeshOnionUdpConnect);
  EXPECT_EQ(frames[0].payload.size(), 60u);
}

}  // namespace
}  // namespace qv::net
