#pragma once
// The session capability exchange. A client that offers something sends,
// right after its authentication frame on each leg, a Heartbeat on stream 0
// with "QUVO-CAPS1:" and the bits it offers in hexadecimal. A node that knows
// the exchange answers on that leg with "QUVO-CAPS1-OK:" and the bits it
// accepts, followed by facts about the session (";name=value", unknown names
// skipped). A node that does not know it answers the unknown text with an
// empty Heartbeat, which the client drops; a client without an answer keeps
// the plain form of every frame. Each side's Muxer records the agreed set.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

// Stream bytes carry their position; the receiver orders, acknowledges and
// the sender resends what a dead leg took.
inline constexpr uint32_t kCapStreamPositions = 1u << 0;
// The answer tells whether the node's session is new (it lost an old one).
inline constexpr uint32_t kCapSessionFresh = 1u << 1;
// A node stopping on purpose says so before it closes its legs.
inline constexpr uint32_t kCapGoingAway = 1u << 2;

// What this build's node accepts of an offer.
inline constexpr uint32_t kNodeSessionCaps = kCapStreamPositions | kCapSessionFresh | kCapGoingAway;
// What this build's client offers on each leg.
inline constexpr uint32_t kClientSessionCaps = kCapStreamPositions | kCapSessionFresh | kCapGoingAway;

inline constexpr std::string_view kCapsOfferPrefix = "QUVO-CAPS1:";
inline constexpr std::string_view kCapsAnswerPrefix = "QUVO-CAPS1-OK:";

// A node that agreed on kCapGoingAway sends this Heartbeat on stream 0 when it
// stops on purpose: the client moves its session elsewhere at once.
inline constexpr std::string_view kGoingAwayText = "QUVO-GOING-AWAY";

struct CapsAnswer {
  uint32_t accepted = 0;
  // "fresh": the node made the session for this leg (kCapSessionFresh).
  std::optional<bool> fresh;
  bool operator==(const CapsAnswer&) const = default;
};

std::string caps_offer_text(uint32_t bits);
std::optional<uint32_t> parse_caps_offer(std::span<const uint8_t> text);
std::string caps_answer_text(const CapsAnswer& a);
std::optional<CapsAnswer> parse_caps_answer(std::span<const uint8_t> text);

// Node: answer offers on this session's legs, accepting `supported`.
void answer_session_caps(const Muxer& m, uint32_t supported);

// A Heartbeat on stream `stream_id` as the exchange sees it: nullopt when it
// is not the exchange's text for this side (it goes on as any heartbeat), an
// empty payload when it was taken, the answer to send back on the leg that
// carried it otherwise.
std::optional<Bytes> take_caps_text(const Muxer& m, uint32_t stream_id, std::span<const uint8_t> payload);

// Client: the node no longer holds the session (its answer said "fresh" after
// an earlier one had): every stream it carried is cut here, so each
// application hears a reset instead of waiting for bytes that never come.
// Gives how many.
size_t cut_streams_of_lost_session(const Muxer& m);

// Client: the node said it is going. Every stream is cut here (the node
// resets what the session left behind) and every leg is dropped, so the legs
// connect again at once, wherever the node's address leads now.
void leave_going_node(const Muxer& m);

// Node: tells the session, when it agreed on kCapGoingAway, that the node is
// going; true when it was told.
asio::awaitable<bool> say_going_away(Muxer m);

// The bits in force for the session (0 until the exchange agreed on any).
inline uint32_t agreed_caps(const Muxer& m) { return m.caps->agreed.load(std::memory_order_acquire); }

}  // namespace qv::net
