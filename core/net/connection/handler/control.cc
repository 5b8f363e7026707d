/*
 * Recognises control texts that a peer sends in heartbeats and builds the replies to them,
 * including the connecting side of the mesh challenge. A key is first installed in the leg's
 * context; when a challenge text comes, it is checked, the signer's mark is taken, and the body is
 * returned with a signature over it. The context's identity slot is the state these steps share,
 * so a leg without an installed signer gives a challenge no reply.
 */
#include "core/net/connection/handler/control.h"

#include <cstring>

#include "core/net/connection/handler/peer_control.h"
#include "core/net/connection/muxer/streams.h"

namespace qv::net {

// The empty case skips memcmp, because an empty payload may come with a null data pointer.
bool is_text(std::span<const uint8_t> payload, std::string_view text) {
  return payload.size() == text.size() && (text.empty() || std::memcmp(payload.data(), text.data(), text.size()) == 0);
}

namespace {

bool starts_with(std::span<const uint8_t> payload, std::string_view prefix) {
  return payload.size() >= prefix.size() && std::memcmp(payload.data(), prefix.data(), prefix.size()) == 0;
}

// Fills from the last byte back, so the lowest eight bits land in out[7]: 0x0102 becomes six zero
// bytes, then 01 02.
void put_u64_be(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

std::shared_ptr<const MeshChallengeSigner> install_mesh_challenge_signer(FrameDispatchContext& ctx,
                                                                         const crypto::Ed25519KeyPair& key) {
  // The signer is built in place and the key copied field by field, since the atomic mark makes
  // the struct impossible to copy. The mark starts false, so a fresh signer answers nothing until
  // a connect sets it.
  auto signer = std::make_shared<MeshChallengeSigner>();
  signer->key.seed = key.seed;
  signer->key.public_key = key.public_key;
  std::shared_ptr<const MeshChallengeSigner> out = signer;
  ctx.mesh_identity = out;
  return out;
}

std::shared_ptr<const MeshChallengeSigner> mesh_challenge_signer(const FrameDispatchContext& ctx) {
  // The slot has no type of its own, so the cast holds only while a MeshChallengeSigner is what
  // was put there. An empty slot gives a null pointer.
  return std::static_pointer_cast<const MeshChallengeSigner>(ctx.mesh_identity);
}

std::array<uint8_t, kMeshChallengeBodyLen> encode_mesh_challenge_body(uint64_t issued_ms,
                                                                      const std::array<uint8_t, 32>& nonce) {
  std::array<uint8_t, kMeshChallengeBodyLen> b{};
  b[0] = kMeshChallengeVersion;
  // The offsets must match the parsing in answer_mesh_challenge: version at 0, time at 1 to 8,
  // nonce at 9 to 40.
  put_u64_be(b.data() + 1, issued_ms);
  std::memcpy(b.data() + 9, nonce.data(), nonce.size());
  return b;
}

std::array<uint8_t, kMeshChallengeMessageLen> mesh_challenge_message(uint64_t issued_ms,
                                                                     const std::array<uint8_t, 32>& nonce) {
  static constexpr std::string_view kLabel = "quillvane-mesh-challenge-v1";
  std::array<uint8_t, kMeshChallengeMessageLen> m{};
  // The label has 27 characters, so label, zero byte and 41-byte body fill the 69 bytes exactly; a
  // longer label needs a larger kMeshChallengeMessageLen.
  std::memcpy(m.data(), kLabel.data(), kLabel.size());
  m[kLabel.size()] = 0;
  const auto body = encode_mesh_challenge_body(issued_ms, nonce);
  std::memcpy(m.data() + kLabel.size() + 1, body.data(), body.size());
  return m;
}

std::optional<Bytes> answer_mesh_challenge(const FrameDispatchContext& ctx, uint32_t stream_id,
                                           std::span<const uint8_t> text) {
  if (!starts_with(text, kMeshChallenge)) return std::nullopt;
  auto signer = mesh_challenge_signer(ctx);
  if (!signer || stream_id != 0) return std::nullopt;
  const auto body = text.subspan(kMeshChallenge.size());
  if (body.size() != kMeshChallengeBodyLen || body[0] != kMeshChallengeVersion) return std::nullopt;
  // Only the challenge this leg asked for, and only once.
  bool expected = true;
  // Taken after the checks above, so a malformed challenge leaves the mark in place for a proper
  // one.
  if (!signer->awaiting_challenge.compare_exchange_strong(expected, false)) return std::nullopt;
  uint64_t issued_ms = 0;
  for (size_t i = 1; i < 9; ++i) issued_ms = (issued_ms << 8) | body[i];
  std::array<uint8_t, 32> nonce{};
  std::memcpy(nonce.data(), body.data() + 9, nonce.size());
  const auto msg = mesh_challenge_message(issued_ms, nonce);
  const auto sig = crypto::ed25519_sign(signer->key.seed, msg);
  const auto reencoded = encode_mesh_challenge_body(issued_ms, nonce);
  std::vector<uint8_t> out;
  out.reserve(kMeshChallengeResponse.size() + reencoded.size() + sig.size());
  out.insert(out.end(), kMeshChallengeResponse.begin(), kMeshChallengeResponse.end());
  out.insert(out.end(), reencoded.begin(), reencoded.end());
  out.insert(out.end(), sig.begin(), sig.end());
  return Bytes(std::move(out));
}

std::optional<Bytes> handle_peer_control(FrameDispatchContext& ctx, uint32_t stream_id,
                                         std::span<const uint8_t> text) {
  if (ctx.node) return ctx.node->peer_control(ctx, stream_id, text);
  return peer_control_rules(ctx, nullptr, stream_id, text);
}

}  // namespace qv::net
