#pragma once
// What a datagram leg is (re)built from and the Muxer slots it lives in: the
// context registry the supervisor rebuilds from, the session's leg-token
// slot, the physical UDP leg slot and the running leg's cancellation token;
// and the set-up that probes the path and installs the leg.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/rt/timings.h"
#include "core/crypto/datagram_keys.h"
#include "core/crypto/session/session_crypto.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/muxer/scheduling.h"
#include "core/quvo/datagram.h"

namespace qv::net {

inline constexpr size_t kMaxDatagramContexts = 4;

struct DatagramLegContext {
  std::string session_id;  // a log field only
  asio::ip::udp::endpoint server;
  std::shared_ptr<const std::string> server_name;
  crypto::LegToken leg_token{};
  crypto::SessionPrk prk;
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

// A child of the current leg generation, stored as the running datagram
// leg's token; the one it replaces is cancelled.
rt::CancellationToken replace_datagram_leg_token(const Snapshot<TokenHolder>& leg_generation, DatagramState& state);

// 0: Quic first, 1: WebRtc first.
uint8_t random_engine_order();

// Empties the slot only while it holds the leg with this control queue; a
// newer leg is left alone. Returns whether it did.
bool clear_udp_leg_if_own(const Muxer& m, const LegSender& control);

// Sends the Initials, then PINGs on the probe schedule until any datagram
// opens (true; the codec keeps what it learned) or the deadline passes.
asio::awaitable<bool> probe_datagram_path(quvo::ShapedCodec& codec, asio::ip::udp::socket& socket,
                                          const std::vector<std::vector<uint8_t>>& initials,
                                          const DatagramProbeTimings& timings);

// Makes the answered path the session's datagram leg: its two queues in the
// slot (fresh at once), then its transport and reader under a new leg token,
// which cancels the previous leg's.
void install_datagram_leg(const Muxer& m, std::shared_ptr<asio::ip::udp::socket> socket, quvo::ShapedCodec codec);

// Builds the session's datagram leg: QUIC-like and RTP-like in a random
// order, then raw; the first shape that answers becomes the leg in the
// Muxer's slot with its transport and reader. Nothing changes when none
// answers. The first set-up of a Muxer starts its supervisor.
asio::awaitable<void> datagram_leg_setup(std::string session_id, asio::ip::udp::endpoint server,
                                         std::shared_ptr<const std::string> server_name, crypto::SessionPrk prk,
                                         Muxer m);

}  // namespace qv::net
