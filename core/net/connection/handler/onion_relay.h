#pragma once
// A mesh node's part of an onion route: open the capsule that an onion
// CONNECT carries, check it, and either forward the inner capsule to the
// next hop or act as the exit (with failover to the spare exits).

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/timings.h"
#include "core/net/connection/dial.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/policy_gate.h"
#include "core/net/mesh/failover.h"
#include "core/net/mesh/node_state.h"
#include "core/net/mesh/onion.h"

namespace qv::net {

inline constexpr std::string_view kOnionRelayLogTarget = "quillvane_core::net::connection::handler::onion_relay";
inline constexpr uint64_t kCapsuleWindowSecs = 120;
inline constexpr uint64_t kReplayLifetimeMs = 121'000;
inline constexpr uint64_t kReplaySweepEvery = 1024;

struct OnionRelayTimings {
  rt::Millis exit_dial{7'000};
  PolicyGateTimings gate{};
};

// Everything the relay of one onion CONNECT is given.
struct OnionRelayInput {
  Bytes capsule;
  std::shared_ptr<mesh::MeshNodeState> state;  // absent: refused
  bool onion_relay_enabled = false;
  std::shared_ptr<mesh::MeshPeerStreams> peers;
  Muxer muxer;
  uint32_t stream_id = 0;
  rt::CancellationToken token;
  rt::Receiver<Bytes> inbound;
  uint8_t transport = 0;
  DialSettings dial;  // the exit's resolver and address rules
  OnionRelayTimings timings{};
};

asio::awaitable<void> onion_relay_task(OnionRelayInput in);

// Identity, reading, lifetime and replay checks of one capsule, in that
// order; the first failure's text.
std::expected<mesh::OnionInstruction, mesh::OnionError> admit_onion_capsule(mesh::MeshNodeState& s,
                                                                            std::span<const uint8_t> capsule);

inline constexpr mesh::OnionError kErrNoIdentity = "mesh onion identity is unavailable";
inline constexpr mesh::OnionError kErrClockBeforeEpoch = "system clock is before UNIX epoch";
inline constexpr mesh::OnionError kErrExpired = "mesh onion capsule is expired or has an invalid lifetime";
inline constexpr mesh::OnionError kErrReplayFull = "mesh onion replay cache is full";
inline constexpr mesh::OnionError kErrReplay = "mesh onion capsule replay was rejected";

}  // namespace qv::net
