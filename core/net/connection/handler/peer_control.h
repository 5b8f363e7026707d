#pragma once
// The answering side of the control texts two tunnel endpoints exchange in
// Heartbeat frames: the mesh challenge-response, "CAPS?" and "PING".

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "core/net/connection/handler/dispatch.h"

namespace qv::net {

// A challenge issued on a leg: a random nonce and when it was issued.
struct Challenge {
  std::array<uint8_t, 32> challenge_nonce{};
  uint64_t issued_ms = 0;
};

inline constexpr size_t kMaxPendingChallenges = 32;
inline constexpr uint64_t kChallengeMaxAgeMs = 10'000;
inline constexpr size_t kChallengeBodyLen = 41;
inline constexpr size_t kSignedChallengeLen = 69;

// What the rules read of a leg's node context.
struct PeerControlNode {
  bool has_mesh_state = false;
  bool ipv4_exit = false;
  bool ipv6_exit = false;
  bool onion_relay_enabled = false;
};

std::array<uint8_t, kChallengeBodyLen> encode_challenge_body(const Challenge& c);
// "quillvane-mesh-challenge-v1", a zero byte, then the body.
std::array<uint8_t, kSignedChallengeLen> challenge_message(const Challenge& c);
// Empty when the clock reads before 1970.
std::optional<uint64_t> unix_time_ms();

// The reply to one control text, if any; `node` is null on a leg without a
// node context. An empty payload is never answered: two nodes would echo
// empty heartbeats to each other for ever.
std::optional<Bytes> peer_control_rules(FrameDispatchContext& ctx, const PeerControlNode* node, uint32_t stream_id,
                                        std::span<const uint8_t> text);

}  // namespace qv::net
