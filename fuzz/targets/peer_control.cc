// The control texts one leg answers: the mesh challenge on both sides, CAPS?,
// PING and everything else a peer may send. The first byte sets up the leg
// (node or not, its roles, a verification key, our own signer); then each
// step sends a text, answers the last challenge correctly, moves the clock
// or arms our signer. Checks: nothing answers an empty text; every reply is
// one the rules can give for that text; "QUVO-D-OK" only for a correct
// answer in time, and such an answer always gets it; our signer signs only
// an armed, well-formed challenge, once, with a signature that verifies;
// never more than 32 challenges wait.
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "core/crypto/primitives.h"
#include "core/net/connection/handler/control.h"
#include "core/net/connection/handler/peer_control.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::net;

namespace {

bool is(const Bytes& b, std::string_view t) { return b.size() == t.size() && std::memcmp(b.data(), t.data(), t.size()) == 0; }
bool starts(std::span<const uint8_t> b, std::string_view t) {
  return b.size() >= t.size() && std::memcmp(b.data(), t.data(), t.size()) == 0;
}
bool same_text(std::span<const uint8_t> b, std::string_view t) { return b.size() == t.size() && starts(b, t); }

const crypto::Ed25519KeyPair& key_of(uint8_t fill) {
  static std::map<uint8_t, crypto::Ed25519KeyPair> keys;
  auto it = keys.find(fill);
  if (it == keys.end()) {
    std::array<uint8_t, 32> seed{};
    seed.fill(fill);
    it = keys.emplace(fill, crypto::ed25519_from_seed(seed)).first;
  }
  return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t setup = in.byte();
  const crypto::Ed25519KeyPair& verifier = key_of(1);
  const crypto::Ed25519KeyPair& own = key_of(2);

  FrameDispatchContext ctx{};
  uint64_t clock = 1'700'000'000'000;
  ctx.challenges.now_ms = [&clock]() -> std::optional<uint64_t> { return clock; };
  PeerControlNode node{.has_mesh_state = (setup & 2) != 0,
                       .ipv4_exit = (setup & 4) != 0,
                       .ipv6_exit = (setup & 8) != 0,
                       .onion_relay_enabled = (setup & 16) != 0};
  const PeerControlNode* node_ptr = (setup & 1) ? &node : nullptr;
  if (setup & 32) ctx.challenge_verification_key = verifier.public_key;
  std::shared_ptr<const MeshChallengeSigner> signer;
  if (setup & 64) signer = install_mesh_challenge_signer(ctx, own);

  std::map<uint32_t, Challenge> issued;  // from our replies to INIT
  bool ok_given = false;
  for (int steps = 0; !in.empty() && steps < 64; ++steps) {
    const uint8_t op = in.byte();
    const uint32_t stream = op >> 2;  // 0..63: enough to fill the pending table
    switch (op & 3) {
      case 0: {
        const auto text = in.run(255);
        const bool armed = signer && signer->awaiting_challenge.load();
        auto reply = peer_control_rules(ctx, node_ptr, stream, text);
        if (text.empty()) {
          QV_FUZZ_CHECK(!reply);
          break;
        }
        if (!reply) break;
        const auto r = reply->span();
        if (reply->empty()) {
          // An empty heartbeat is a node's answer to a text it does not know,
          // or an INIT on a leg that proves nothing.
          QV_FUZZ_CHECK(node_ptr || same_text(text, "QUVO-D-INIT"));
        } else if (is(*reply, "QUVO-D-OK")) {
          QV_FUZZ_CHECK(false && "an unsigned text was accepted");
        } else if (is(*reply, "QUVO-D-FAIL")) {
          QV_FUZZ_CHECK(starts(text, "QUVO-D-RESP") || same_text(text, "QUVO-D-INIT"));
          if (starts(text, "QUVO-D-RESP")) issued.erase(stream);
        } else if (starts(r, "QUVO-D-CHAL")) {
          QV_FUZZ_CHECK(same_text(text, "QUVO-D-INIT") && r.size() == 11 + kChallengeBodyLen && r[11] == 1);
          Challenge c;
          for (size_t i = 0; i < 8; ++i) c.issued_ms = (c.issued_ms << 8) | r[12 + i];
          std::memcpy(c.challenge_nonce.data(), r.data() + 20, 32);
          QV_FUZZ_CHECK(c.issued_ms == clock);
          issued[stream] = c;
        } else if (starts(r, "QUVO-D-RESP")) {
          // Only our own armed signer answers, once, on stream 0.
          QV_FUZZ_CHECK(armed && stream == 0 && starts(text, "QUVO-D-CHAL"));
          QV_FUZZ_CHECK(!signer->awaiting_challenge.load());
          QV_FUZZ_CHECK(r.size() == 11 + kMeshChallengeBodyLen + 64);
          const auto body = text.subspan(11);
          QV_FUZZ_CHECK(body.size() == kMeshChallengeBodyLen && std::equal(body.begin(), body.end(), r.begin() + 11));
          Challenge c;
          for (size_t i = 0; i < 8; ++i) c.issued_ms = (c.issued_ms << 8) | body[1 + i];
          std::memcpy(c.challenge_nonce.data(), body.data() + 9, 32);
          const auto msg = challenge_message(c);
          QV_FUZZ_CHECK(crypto::ed25519_verify(own.public_key, msg, r.subspan(11 + kMeshChallengeBodyLen)));
        } else if (is(*reply, "PONG") || is(*reply, "QUVO-MESH-ONION1-READY")) {
          QV_FUZZ_CHECK(same_text(text, "PING"));
        } else if (starts(r, "CAPS:")) {
          QV_FUZZ_CHECK(same_text(text, "CAPS?") && node_ptr && node.has_mesh_state);
        } else {
          QV_FUZZ_CHECK(false && "a reply the rules never give");
        }
        break;
      }
      case 1: {
        // The peer answers the challenge it was given, correctly.
        auto it = issued.find(stream);
        if (it == issued.end()) break;
        const Challenge c = it->second;
        issued.erase(it);
        const auto body = encode_challenge_body(c);
        const auto sig = crypto::ed25519_sign(verifier.seed, challenge_message(c));
        Bytes text;
        {
          BytesMut out;
          out.put(std::string_view("QUVO-D-RESP"));
          out.put(body);
          out.put(sig);
          text = out.freeze();
        }
        auto reply = peer_control_rules(ctx, node_ptr, stream, text.span());
        const bool in_time = clock >= c.issued_ms && clock - c.issued_ms <= kChallengeMaxAgeMs;
        // A newer INIT on the stream replaces the pending one, so only the
        // newest challenge we hold can still be pending.
        QV_FUZZ_CHECK(reply && (is(*reply, "QUVO-D-OK") == in_time));
        if (in_time) ok_given = true;
        break;
      }
      case 2:
        clock += in.u16();
        break;
      case 3:
        if (signer) signer->awaiting_challenge.store(true);
        break;
    }
    {
      std::lock_guard lock(ctx.challenges.mu);
      QV_FUZZ_CHECK(ctx.challenges.pending.size() <= kMaxPendingChallenges);
    }
    QV_FUZZ_CHECK(!ctx.challenge_confirmed->load() || ok_given);
  }
  return 0;
}
