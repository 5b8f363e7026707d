#pragma once
// Answers to control texts carried by Heartbeat frames.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "core/crypto/primitives.h"
#include "core/net/connection/handler/dispatch.h"

namespace qv::net {

// A leg with node services answers through them; any other leg by the rules
// for a leg without a node context.
std::optional<Bytes> handle_peer_control(FrameDispatchContext& ctx, uint32_t stream_id,
                                         std::span<const uint8_t> text);

bool is_text(std::span<const uint8_t> payload, std::string_view text);

// --- The mesh challenge, connecting side ---

inline constexpr std::string_view kMeshChallengeInit = "QUVO-D-INIT";
inline constexpr std::string_view kMeshChallenge = "QUVO-D-CHAL";
inline constexpr std::string_view kMeshChallengeResponse = "QUVO-D-RESP";
inline constexpr std::string_view kMeshChallengeOk = "QUVO-D-OK";
inline constexpr std::string_view kMeshChallengeFail = "QUVO-D-FAIL";
inline constexpr size_t kMeshChallengeBodyLen = 41;
inline constexpr size_t kMeshChallengeMessageLen = 69;
inline constexpr uint8_t kMeshChallengeVersion = 1;

// The key a connecting node answers its peer's challenge with, kept in the
// leg's dispatch context (its mesh identity slot). The mark is set just
// before the connect sends "QUVO-D-INIT" and taken by the one challenge it
// answers, so a peer cannot make the leg sign texts it never asked for.
struct MeshChallengeSigner {
  crypto::Ed25519KeyPair key;
  mutable std::atomic<bool> awaiting_challenge{false};
};

// Puts a signer with a copy of `key` into the context's identity slot.
std::shared_ptr<const MeshChallengeSigner> install_mesh_challenge_signer(FrameDispatchContext& ctx,
                                                                         const crypto::Ed25519KeyPair& key);
std::shared_ptr<const MeshChallengeSigner> mesh_challenge_signer(const FrameDispatchContext& ctx);

// Body: version 1, issued_ms (u64 big-endian), 32-byte nonce.
std::array<uint8_t, kMeshChallengeBodyLen> encode_mesh_challenge_body(uint64_t issued_ms,
                                                                      const std::array<uint8_t, 32>& nonce);
// "quillvane-mesh-challenge-v1", a zero byte, then the body's fields.
std::array<uint8_t, kMeshChallengeMessageLen> mesh_challenge_message(uint64_t issued_ms,
                                                                     const std::array<uint8_t, 32>& nonce);

// "QUVO-D-CHAL" + body on stream 0 of a leg whose signer is waiting for it:
// "QUVO-D-RESP" + body + signature. Anything else: no reply.
std::optional<Bytes> answer_mesh_challenge(const FrameDispatchContext& ctx, uint32_t stream_id,
                                           std::span<const uint8_t> text);

}  // namespace qv::net
