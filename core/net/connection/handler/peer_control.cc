/*
 * Decides the reply to a control text received in a Heartbeat. peer_control_rules matches the text
 * and returns bytes to send, an empty payload as a bare acknowledgement, or nullopt for silence.
 * The challenge takes two steps: issue stores a fresh body under the stream id and sends it out,
 * then check removes that entry and compares it with the signed response. Both take the table's
 * mutex for this. A good signature raises the context's challenge_confirmed flag. Challenges
 * received from the other side go to answer_mesh_challenge.
 */
#include "core/net/connection/handler/peer_control.h"

#include <chrono>
#include <cstring>
#include <string_view>

#include "core/crypto/primitives.h"
#include "core/net/connection/handler/control.h"

namespace qv::net {
namespace {

constexpr std::string_view kInit = "QUVO-D-INIT";
constexpr std::string_view kChal = "QUVO-D-CHAL";
constexpr std::string_view kResp = "QUVO-D-RESP";

constexpr std::string_view kOk = "QUVO-D-OK";
constexpr std::string_view kFail = "QUVO-D-FAIL";
// Part of the signed bytes: 27 characters, a zero byte and the 41-byte body make the 69 of
// kSignedChallengeLen. A longer label needs a larger constant, or the copies in challenge_message
// would overrun the array.
constexpr std::string_view kChallengeLabel = "quillvane-mesh-challenge-v1";
constexpr size_t kSignatureLen = 64;

bool text_starts_with(std::span<const uint8_t> t, std::string_view prefix) {
  // The length test comes first, so memcmp never reads past a short text.
  return t.size() >= prefix.size() && std::memcmp(t.data(), prefix.data(), prefix.size()) == 0;
}

Bytes text_reply(std::string_view s) { return Bytes::copy_from(s); }

// Version byte, issued_ms, nonce; empty unless exactly 41 bytes of version 1.
std::optional<Challenge> decode_body(std::span<const uint8_t> body) {
  if (body.size() != kChallengeBodyLen || body[0] != 1) return std::nullopt;
  Challenge c;
  // Big-endian, the inverse of the shifts in encode_challenge_body.
  for (size_t i = 0; i < 8; ++i) c.issued_ms = (c.issued_ms << 8) | body[1 + i];
  std::memcpy(c.challenge_nonce.data(), body.data() + 9, 32);
  return c;
}

std::optional<uint64_t> now_ms(ChallengeTable& t) { return t.now_ms ? t.now_ms() : unix_time_ms(); }

std::optional<Bytes> issue(FrameDispatchContext& ctx, uint32_t stream_id) {
  if (!ctx.challenge_verification_key) return Bytes();
  auto& t = ctx.challenges;
  std::lock_guard lock(t.mu);
  // The cap holds back new streams only. One that already has an entry may ask again, since that
  // replaces the entry and does not grow the table.
  if (t.pending.size() >= kMaxPendingChallenges && !t.pending.contains(stream_id)) return text_reply(kFail);
  auto now = now_ms(t);
  if (!now) return std::nullopt;
  Challenge c;
  c.issued_ms = *now;
  crypto::random_bytes(c.challenge_nonce);
  const auto body = encode_challenge_body(c);
  // An earlier challenge on this stream can no longer be answered after this.
  t.pending.insert_or_assign(stream_id, Bytes::copy_from(std::span<const uint8_t>(body)));
  BytesMut out;
  out.put(kChal);
  out.put(body);
  return out.freeze();
}

std::optional<Bytes> check(FrameDispatchContext& ctx, const PeerControlNode* node, uint32_t stream_id,
                           std::span<const uint8_t> text) {
  if (!ctx.challenge_verification_key) {
    if (node) return text_reply(kFail);
    return std::nullopt;
  }
  const auto rest = text.subspan(kResp.size());
  // 41 + 64 = 105 bytes after the 11-byte prefix, so a valid response has 116.
  if (rest.size() != kChallengeBodyLen + kSignatureLen) return text_reply(kFail);
  // Another version is met with silence and leaves the pending entry in place. With length and
  // version both checked, decode_body cannot come back empty, so got can be dereferenced below.
  if (rest[0] != 1) return std::nullopt;
  const auto got = decode_body(rest.first(kChallengeBodyLen));
  auto& t = ctx.challenges;
  std::optional<Challenge> stored;
  {
    // Held only for lookup and removal, so the signature is verified outside the lock.
    std::lock_guard lock(t.mu);
    auto it = t.pending.find(stream_id);
    if (it == t.pending.end()) return text_reply(kFail);
    stored = decode_body(it->second.span());
    t.pending.erase(it);  // consumed whatever the result
  }
  if (!stored || got->challenge_nonce != stored->challenge_nonce || got->issued_ms != stored->issued_ms) {
    return text_reply(kFail);
  }
  const auto now = now_ms(t);
  // A clock behind issued_ms is caught first, because the unsigned subtraction would wrap. An age
  // of 10000 ms still passes and 10001 fails.
  if (!now || *now < stored->issued_ms || *now - stored->issued_ms > kChallengeMaxAgeMs) return text_reply(kFail);
  // Rebuilt from the stored challenge, so the signature has to cover what this side issued.
  const auto msg = challenge_message(*stored);
  if (!crypto::ed25519_verify(*ctx.challenge_verification_key, msg, rest.subspan(kChallengeBodyLen))) {
    return text_reply(kFail);
  }
  // Release order lets a thread that loads the flag with acquire see what was written before it.
  if (ctx.challenge_confirmed) ctx.challenge_confirmed->store(true, std::memory_order_release);
  return text_reply(kOk);
}

}  // namespace

std::array<uint8_t, kChallengeBodyLen> encode_challenge_body(const Challenge& c) {
  std::array<uint8_t, kChallengeBodyLen> b{};
  b[0] = 1;
  for (size_t i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(c.issued_ms >> (56 - 8 * i));
  std::memcpy(b.data() + 9, c.challenge_nonce.data(), 32);
  return b;
}

std::array<uint8_t, kSignedChallengeLen> challenge_message(const Challenge& c) {
  std::array<uint8_t, kSignedChallengeLen> m{};
  std::memcpy(m.data(), kChallengeLabel.data(), kChallengeLabel.size());
  m[kChallengeLabel.size()] = 0;
  const auto body = encode_challenge_body(c);
  std::memcpy(m.data() + kChallengeLabel.size() + 1, body.data(), body.size());
  return m;
}

std::optional<uint64_t> unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::nullopt;
  return static_cast<uint64_t>(ms);
}

std::optional<Bytes> peer_control_rules(FrameDispatchContext& ctx, const PeerControlNode* node, uint32_t stream_id,
                                        std::span<const uint8_t> text) {
  if (text.empty()) return std::nullopt;
  if (is_text(text, kInit)) return issue(ctx, stream_id);
  if (text_starts_with(text, kChal)) return answer_mesh_challenge(ctx, stream_id, text);
  if (text_starts_with(text, kResp)) return check(ctx, node, stream_id, text);
  if (is_text(text, "CAPS?")) {
    if (!node) return std::nullopt;
    if (!node->has_mesh_state) return Bytes();
    std::string caps = "CAPS:v4=";
    caps += node->ipv4_exit ? "true" : "false";
    caps += ";v6=";
    caps += node->ipv6_exit ? "true" : "false";
    return text_reply(caps);
  }
  if (is_text(text, "PING")) {
    return text_reply(node && node->onion_relay_enabled ? "QUVO-MESH-ONION1-READY" : "PONG");
  }
  // These are themselves answers, so replying to them could keep two endpoints talking without
  // end.
  if (is_text(text, "PONG") || is_text(text, "QUVO-MESH2-READY") || is_text(text, "QUVO-MESH-ONION1-READY") ||
      is_text(text, "QUVO-MESH-EGRESS-EXHAUSTED") || text_starts_with(text, "CAPS:")) {
    return std::nullopt;
  }
  // A node acknowledges an unknown text with an empty payload. The other end drops it at the empty
  // check above, so the exchange stops there.
  if (node) return Bytes();
  return std::nullopt;
}

}  // namespace qv::net
