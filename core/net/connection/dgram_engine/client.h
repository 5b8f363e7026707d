#pragma once
// What a datagram leg is (re)built from and the Muxer slots it lives in: the
// context registry the supervisor rebuilds from, the session's leg-token
// slot, the physical UDP leg slot and the running leg's cancellation token.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/rt/timings.h"
#include "core/crypto/datagram_keys.h"
#include "core/crypto/session/session_crypto.h"
#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

inline constexpr uint64_t kDatagramMaxPayload = 1290;  // the leg entry's tag
inline constexpr size_t kMaxDatagramContexts = 4;

struct DatagramLegContext {
  std::string session_id;  // a log field only
  asio::ip::udp::endpoint server;
  std::shared_ptr<const std::string> server_name;
  crypto::LegToken leg_token{};
  crypto::SessionPrk prk;
};

struct DatagramSupervisorConfig {
  std::vector<rt::Millis> backoff{rt::Millis{5'000}, rt::Millis{15'000}, rt::Millis{45'000}, rt::Millis{135'000},
                                  rt::Millis{300'000}};
  rt::Millis tick{3'000};
  rt::Millis ping_after{8'000};     // silence from which every tick sends a PING
  rt::Millis dead_after{20'000};    // silence from which the leg is rebuilt
  rt::Millis no_leg_grace{10'000};  // time without a leg before a build
};
DatagramSupervisorConfig default_supervisor_config();

// Takes only the leg token of the derived keys.
DatagramLegContext new_datagram_leg_context(std::string session_id, asio::ip::udp::endpoint server,
                                            std::shared_ptr<const std::string> server_name,
                                            const crypto::SessionPrk& prk);

// A known token only takes the new address and keeps its place; a new one
// goes in front, the oldest beyond four drop out. Wakes the supervisor
// either way. Returns whether the token was new.
bool register_datagram_leg_context(DatagramQueue& queue, rt::Notify& wakeup, DatagramLegContext ctx);
// A copy of the registry, newest first.
std::vector<std::shared_ptr<DatagramLegContext>> datagram_leg_contexts(DatagramQueue& queue);

// True when the slot was empty and now holds the token.
bool set_datagram_sender(DatagramSenderSlot& slot, const crypto::LegToken& token);

// Installs a new datagram leg entry (fresh stats, tag 1290, id 0xFFFFFFFF).
void register_udp_leg(Snapshot<std::optional<LegEntry>>& slot, LegSender control, LegSender data);
// Heartbeat time of the leg in the slot, if any, set to now.
void touch_udp_leg(const Snapshot<std::optional<LegEntry>>& slot);
std::shared_ptr<LegStats> udp_leg_stats(const Snapshot<std::optional<LegEntry>>& slot);
// A heartbeat seen less than 45 s ago.
bool udp_leg_is_fresh(const LegEntry& leg, uint64_t now_ms);
bool udp_leg_is_fresh(const LegEntry& leg);

// A child of the current leg generation, stored as the running datagram
// leg's token; the one it replaces is cancelled.
rt::CancellationToken replace_datagram_leg_token(const Snapshot<TokenHolder>& leg_generation, DatagramState& state);

// 0: Quic first, 1: WebRtc first.
uint8_t random_engine_order();

}  // namespace qv::net
