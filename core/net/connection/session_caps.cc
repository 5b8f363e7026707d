/*
 * Agrees optional session features as short texts on stream 0: one side offers a bit mask in hex,
 * the other answers with the part it also supports. take_caps_text plays either role, chosen by
 * the answering flag, and returns nullopt for text it does not take, an empty Bytes for text it
 * used up, or the answer text. The agreed mask then decides whether a going-away notice may be
 * sent or obeyed. That notice, or a repeated fresh answer, resets the session's streams.
 */
#include "core/net/connection/session_caps.h"

#include <charconv>

#include <fmt/format.h>

#include "base/rt/runtime.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/stream_end.h"
#include "tools/log/log.h"

namespace qv::net {
namespace {

constexpr std::string_view kCapsTarget = "quillvane_core::net::connection::session_caps";

std::string_view as_view(std::span<const uint8_t> t) {
  return {reinterpret_cast<const char*>(t.data()), t.size()};
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 1 to 8 lower-case hexadecimal digits.
std::optional<uint32_t> parse_bits(std::string_view s) {
  // Eight digits fill exactly 32 bits, so from_chars below cannot overflow and its result needs no
  // check. The digit test is stricter than from_chars, which would also take "1F".
  if (s.empty() || s.size() > 8) return std::nullopt;
  for (char c : s) {
    if (!lower_hex(c)) return std::nullopt;
  }
  uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return v;
}

bool fact_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool fact_word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!fact_char(c)) return false;
  }
  return true;
}

}  // namespace

std::string caps_offer_text(uint32_t bits) { return fmt::format("{}{:x}", kCapsOfferPrefix, bits); }

std::optional<uint32_t> parse_caps_offer(std::span<const uint8_t> text) {
  const auto t = as_view(text);
  if (!t.starts_with(kCapsOfferPrefix)) return std::nullopt;
  return parse_bits(t.substr(kCapsOfferPrefix.size()));
}

// Accepted 5 with fresh true gives the prefix and "5;fresh=1". An unset fresh is left out, so the
// reader can tell "not stated" from false.
std::string caps_answer_text(const CapsAnswer& a) {
  std::string s = fmt::format("{}{:x}", kCapsAnswerPrefix, a.accepted);
  if (a.fresh) s += *a.fresh ? ";fresh=1" : ";fresh=0";
  return s;
}

std::optional<CapsAnswer> parse_caps_answer(std::span<const uint8_t> text) {
  auto t = as_view(text);
  if (!t.starts_with(kCapsAnswerPrefix)) return std::nullopt;
  t.remove_prefix(kCapsAnswerPrefix.size());
  const auto end = t.find(';');
  CapsAnswer a;
  // With no ';', end is npos and substr takes the whole rest.
  auto bits = parse_bits(t.substr(0, end));
  if (!bits) return std::nullopt;
  a.accepted = *bits;
  if (end == std::string_view::npos) return a;
  t.remove_prefix(end + 1);
  // Later versions may add facts: a well-formed one this side does not know
  // is skipped.
  for (;;) {
    // After the prefix, "3;fresh=1;x=2" yields accepted 3 and fresh true, with x skipped. A
    // trailing ';' leaves an empty fact, which has no '=' and fails the whole answer. If fresh is
    // repeated, the last one wins.
    const auto next = t.find(';');
    const auto fact = t.substr(0, next);
    const auto eq = fact.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto name = fact.substr(0, eq);
    const auto value = fact.substr(eq + 1);
    if (!fact_word(name) || !fact_word(value)) return std::nullopt;
    if (name == "fresh") {
      if (value != "0" && value != "1") return std::nullopt;
      a.fresh = value == "1";
    }
    if (next == std::string_view::npos) return a;
    t.remove_prefix(next + 1);
  }
}

void answer_session_caps(const Muxer& m, uint32_t supported) {
  // The mask goes in before the release store, so a reader that sees answering set also sees the
  // mask.
  m.caps->supported.store(supported, std::memory_order_relaxed);
  m.caps->answering.store(true, std::memory_order_release);
}

std::optional<Bytes> take_caps_text(const Muxer& m, uint32_t stream_id, std::span<const uint8_t> payload) {
  if (stream_id != 0) return std::nullopt;
  SessionCapsState& caps = *m.caps;
  if (caps.answering.load(std::memory_order_acquire)) {
    auto offer = parse_caps_offer(payload);
    if (!offer) return std::nullopt;
    CapsAnswer a;
    a.accepted = *offer & caps.supported.load(std::memory_order_relaxed);
    // The exchange lets one answer take a true flag even if offers race. An offer without this bit
    // leaves the flag unspent.
    if (a.accepted & kCapSessionFresh) a.fresh = caps.fresh.exchange(false, std::memory_order_acq_rel);
    caps.agreed.store(a.accepted, std::memory_order_release);
    QV_DEBUG(kCapsTarget, "Session capabilities offered", {"offered", *offer}, {"accepted", a.accepted});
    return Bytes::copy_from(caps_answer_text(a));
  }
  const uint32_t offered = caps.offered.load(std::memory_order_relaxed);
  // Zero means no offer is recorded, so nothing here can be an answer to one.
  if (offered == 0) return std::nullopt;
  if (as_view(payload) == kGoingAwayText) {
    if (!(caps.agreed.load(std::memory_order_acquire) & kCapGoingAway)) return std::nullopt;
    leave_going_node(m);
    return Bytes();
  }
  auto answer = parse_caps_answer(payload);
  if (!answer) return std::nullopt;
  // Masked again so that an answer cannot turn on a bit that was not offered: offered 3 and
  // answered 6 agree on 2.
  const uint32_t agreed = answer->accepted & offered;
  caps.agreed.store(agreed, std::memory_order_release);
  caps.answered.store(true, std::memory_order_release);
  QV_DEBUG(kCapsTarget, "Session capabilities agreed", {"offered", offered}, {"agreed", agreed});
  // The first answer of a session is fresh: the node made it. A later one
  // means the node lost the session (it restarted, or its linger ran out, or
  // the legs reached another node) and knows none of its streams.
  if (answer->fresh && *answer->fresh && caps.fresh_answers.fetch_add(1, std::memory_order_acq_rel) > 0) {
    const size_t cut = cut_streams_of_lost_session(m);
    QV_WARN(kCapsTarget, "The node no longer holds this session: its streams are reset", {"streams", cut});
  }
  return Bytes();
}

size_t cut_streams_of_lost_session(const Muxer& m) {
  size_t cut = 0;
  for (uint32_t id : m.streams->keys()) {
    // Stream 0 carries the session's own texts, so it is not closed with the others.
    if (id == 0) continue;
    close_stream(m, id);
    ++cut;
  }
  // Streams whose peer had finished sending are out of the table, their
  // other direction still open: they are cut too.
  tell_far_abort_all(m);
  // Counts just the streams closed in the loop, not those reached by tell_far_abort_all.
  return cut;
}

void leave_going_node(const Muxer& m) {
  const size_t cut = cut_streams_of_lost_session(m);
  QV_WARN(kCapsTarget, "The node is going away: streams reset, legs move", {"streams", cut});
  // Off the reader that carried the word: the reset ends that reader's leg.
  rt::spawn_detached([](Muxer m) -> asio::awaitable<void> {
    reset_muxer(m);
    co_return;
  }(m));
}

// True means the frame was sent without error, not that the peer acted on it. Without the agreed
// bit nothing is sent.
asio::awaitable<bool> say_going_away(Muxer m) {
  if (!(agreed_caps(m) & kCapGoingAway)) co_return false;
  auto sending = send_frame(m, Bytes::copy_from(kGoingAwayText), 0, quvo::FrameType::Heartbeat);
  co_return (co_await std::move(sending)).has_value();
}

}  // namespace qv::net
