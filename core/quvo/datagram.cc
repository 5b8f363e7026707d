/*
 * Seals single frames into datagrams and opens them again, each with its own packet number.
 * wrap_datagram_shape writes a QUIC-like, RTP-like or raw header, and seal_into appends the frame
 * and encrypts it with that header as associated data. open_shaped_datagram reads back what the
 * header says of epoch and number; open_epoch_datagram picks the key, rebuilds the full number
 * against a replay window and cuts out the frame. The sealer changes epoch by count, while the
 * opener follows only once a datagram of the next epoch has authenticated.
 */
#include "core/quvo/datagram.h"

#include <cstring>
#include <limits>

#include "base/random.h"
#include "core/quiceng/header.h"
#include "core/rawdgram/raw.h"
#include "tools/log/log.h"

namespace qv::quvo {

namespace {

constexpr std::string_view kTarget = "quillvane_core::quvo::datagram";
// The sender writes four number bytes; the opener still reads the length from the header and takes
// 1 to 4.
constexpr size_t kSentQuicPnLen = 4;

std::string open_failed(std::string_view which) { return fmt::format("Datagram AEAD open failed ({})", which); }

// Epoch keys never have a wrong length, so only a broken backend refuses them.
crypto::AeadState epoch_cipher(const EpochKeys& k) {
  auto st = crypto::new_aead_cipher(k.cipher, k.key);
  if (!st) crypto::stop_on_impossible(crypto::kStopDatagramAeadKey, st.error().debug());
  return std::move(*st);
}

struct SealedAt {
  uint64_t packet_number;
  uint8_t epoch;
};

// Appends the frame at the end of `out` and seals it in place, with
// out[ad_start, body start) as associated data.
std::expected<SealedAt, std::string> seal_into(DatagramSealer& s, uint32_t stream_id, FrameType type,
                                               std::span<const uint8_t> payload, std::vector<uint8_t>& out,
                                               size_t ad_start, std::span<const uint8_t> external_ad) {
  // The roll comes before a number is taken. Restarting at 0 repeats no nonce under the same key
  // because key and iv have just been replaced.
  if (s.counter >= kEpochDatagrams) {
    s.current = crypto::advance_epoch(s.keys.chain(s.direction));
    s.aead = epoch_cipher(s.current);
    s.counter = 0;
  }
  // Taken before anything can fail: a failed write or seal skips a number instead of leaving it to
  // be used twice under one key.
  const uint64_t pn = s.counter++;
  const size_t body_start = out.size();
  out.reserve(body_start + kDatagramBodyOverhead + payload.size());
  if (auto w = write_frame(stream_id, type, payload, FrameTag{}, 0, out); !w) {
    return std::unexpected(w.error().message());
  }
  const size_t plain_len = out.size() - body_start;
  out.resize(out.size() + crypto::kTagLen);
  const auto nonce = crypto::xor_packet_number_nonce(s.current.iv, pn, s.current.cipher);
  // Built after the resize above, which may move the buffer. A header already in out is the
  // associated data; when the body starts right at ad_start, external_ad is used instead.
  const std::span<const uint8_t> ad =
      ad_start < body_start ? std::span<const uint8_t>(out.data() + ad_start, body_start - ad_start) : external_ad;
  auto r = crypto::seal_in_place(s.aead, nonce, ad, std::span<uint8_t>(out.data() + body_start, plain_len),
                                 std::span<uint8_t, crypto::kTagLen>(out.data() + body_start + plain_len, crypto::kTagLen));
  if (!r) {
    QV_ERROR(kTarget, "Datagram AEAD seal failed", {"error", r.error().debug()});
    return std::unexpected(std::string("Datagram AEAD seal failed"));
  }
  return SealedAt{pn, s.current.epoch};
}

std::expected<Frame, std::string> parse_datagram_frame(RecvBuffer& plain) {
  auto parsed = parse_frame(plain);
  if (!parsed) {
    QV_ERROR(kTarget, "Datagram frame parse error: " + parsed.error().message());
    return std::unexpected(std::string("Datagram frame parse error"));
  }
  // A datagram has to carry its whole frame: unlike in a record stream, nothing follows that could
  // complete it.
  if (!*parsed) return std::unexpected(std::string("Datagram plaintext did not contain a full frame"));
  return std::move(**parsed);
}

}  // namespace

// --- replay window ---

std::optional<uint64_t> ReplayWindow::reconstruct(uint64_t truncated, unsigned bits) const {
  const uint64_t w = uint64_t{1} << bits;
  const uint64_t h = w / 2;
  // Puts the received low bits under the high bits of largest_; the branches then move by one span
  // if that is nearer. With 16 bits, largest_ 65530 and truncated 3, the candidate 3 is 65527
  // behind and becomes 65539.
  uint64_t candidate = (largest_ & ~(w - 1)) | (truncated & (w - 1));
  // The comparisons are written so that nothing near 2^64 overflows.
  if (candidate <= largest_ && largest_ - candidate >= h) {
    // A number past the largest u64 would wrap to an old nonce.
    if (candidate > std::numeric_limits<uint64_t>::max() - w) return std::nullopt;
    candidate += w;
  } else if (candidate > largest_ && candidate - largest_ > h && candidate >= w) {
    // A late number from before a wrap: largest_ 65539 and truncated 65530 give 131066, brought
    // back to 65530. The test candidate >= w keeps the subtraction from going below zero.
    candidate -= w;
  }
  return candidate;
}

bool ReplayWindow::accept(uint64_t n) {
  if (!started_) {
    started_ = true;
    largest_ = n;
    set(n);
    return true;
  }
  if (n <= largest_) {
    // Too far back for the window to remember, so it is refused whether or not it was seen.
    // Exactly kReplayWindowLen behind is already out.
    if (largest_ - n >= kReplayWindowLen) return false;
    if (test(n)) return false;
    set(n);
    return true;
  }
  // Slots between the old and the new largest may still hold marks of much older numbers. Going
  // from 10 to 14 clears 11 to 14 and then marks 14, so a late 12 is still accepted once.
  const uint64_t ahead = n - largest_;
  if (ahead >= kReplayWindowLen) {
    seen_.fill(0);
  } else {
    // Counted by distance: a loop up to n itself never ends when n is the
    // largest u64.
    for (uint64_t d = 1; d <= ahead; ++d) clear(largest_ + d);
  }
  largest_ = n;
  set(n);
  return true;
}

// --- construction ---

DatagramSealer new_datagram_sealer(const DatagramKeys& keys, DatagramDirection direction) {
  EpochKeys current = crypto::epoch_keys_for_chain(keys.chain(direction));
  crypto::AeadState aead = epoch_cipher(current);
  return DatagramSealer{std::move(aead), 0, keys, std::move(current), direction};
}

// Starts with a fresh window because the numbers start over when the epoch changes; an old window
// would refuse them as repeated or too old.
EpochOpener new_datagram_opener(const EpochKeys& keys) {
  return EpochOpener{epoch_cipher(keys), ReplayWindow{}, keys, keys.epoch};
}

DatagramOpener new_datagram_receiver(const DatagramKeys& keys, DatagramDirection direction) {
  return DatagramOpener{new_datagram_opener(crypto::epoch_keys_for_chain(keys.chain(direction))), std::nullopt, keys,
                        direction};
}

// --- seal and open ---

std::expected<SealedDatagram, std::string> seal_datagram(DatagramSealer& sealer, uint32_t stream_id, FrameType type,
                                                         std::span<const uint8_t> payload,
                                                         std::span<const uint8_t> associated_data) {
  SealedDatagram out;
  // out.body is empty here, so there is no header in front and seal_into falls back to the
  // caller's associated_data.
  auto at = seal_into(sealer, stream_id, type, payload, out.body, 0, associated_data);
  if (!at) return std::unexpected(at.error());
  out.packet_number = at->packet_number;
  out.epoch = at->epoch;
  return out;
}

// Opens a copy and leaves body as it was, so the RTP-like path can try the same bytes under
// several epochs. nullopt covers an unusable number, a failed open and a repeat alike.
std::optional<RecvBuffer> open_with_replay_window(EpochOpener& opener, uint64_t truncated, unsigned bits,
                                                  std::span<const uint8_t> body,
                                                  std::span<const uint8_t> associated_data) {
  const std::optional<uint64_t> rebuilt = opener.window.reconstruct(truncated, bits);
  if (!rebuilt) return std::nullopt;
  const uint64_t candidate = *rebuilt;
  const auto nonce = crypto::xor_packet_number_nonce(opener.keys.iv, candidate, opener.keys.cipher);
  RecvBuffer plain(body.size());
  plain.append(body);
  auto n = crypto::open_in_place(opener.aead, nonce, associated_data, std::span<uint8_t>(plain.data(), plain.size()));
  if (!n) return std::nullopt;
  // Only an authenticated number may enter the window. Recorded earlier, a damaged datagram could
  // push largest_ ahead and make good ones look too old.
  if (!opener.window.accept(candidate)) return std::nullopt;
  plain.truncate(*n);
  return plain;
}

std::expected<Frame, std::string> open_epoch_datagram(DatagramOpener& opener, uint8_t epoch, uint64_t truncated,
                                                      unsigned bits, std::span<const uint8_t> body,
                                                      std::span<const uint8_t> associated_data) {
  const uint8_t c = opener.current.epoch;
  std::optional<RecvBuffer> plain;
  if (epoch == c) {
    plain = open_with_replay_window(opener.current, truncated, bits, body, associated_data);
    if (!plain) return std::unexpected(open_failed("current epoch"));
  } else if (opener.previous && opener.previous->epoch == epoch) {
    plain = open_with_replay_window(*opener.previous, truncated, bits, body, associated_data);
    if (!plain) return std::unexpected(open_failed("previous epoch"));
  } else if (epoch == static_cast<uint8_t>(c + 1)) {
    // The next keys are tried on the side: the stored chain is not touched yet, so a datagram that
    // does not open leaves the opener as it was. Epoch ids wrap, 255 being followed by 0.
    crypto::ChainState& chain = opener.keys.chain(opener.direction);
    const crypto::SecretArray<32> next_chain = crypto::ratchet_chain_key(chain.chain_key);
    EpochOpener candidate =
        new_datagram_opener(crypto::derive_epoch_keys(next_chain, static_cast<uint8_t>(chain.epoch + 1), chain.cipher));
    plain = open_with_replay_window(candidate, truncated, bits, body, associated_data);
    if (!plain) return std::unexpected(open_failed("candidate next epoch"));
    // Commits the step just proven. previous must take current before candidate replaces it, and
    // the epoch previous held until now is given up. candidate brings its window along, with this
    // number already marked.
    crypto::advance_epoch(chain);
    opener.previous = std::move(opener.current);
    opener.current = std::move(candidate);
  } else {
    return std::unexpected(std::string("Datagram epoch_id out of acceptable range"));
  }
  return parse_datagram_frame(*plain);
}

// --- shapes ---

std::string_view mimicry_engine_name(MimicryEngine e) { return e == MimicryEngine::Quic ? "Quic" : "WebRtc"; }

DatagramSealer& sealer_of(ShapedSealer& s) {
  return std::visit([](auto& v) -> DatagramSealer& { return v.sealer; }, s);
}

DatagramOpener& opener_of(ShapedOpener& o) {
  return std::visit([](auto& v) -> DatagramOpener& { return v.opener; }, o);
}

namespace {

struct Directions {
  DatagramDirection seal;
  DatagramDirection open;
};
// The roles mirror each other: the direction one side seals with is the one the other opens with.
Directions directions_of(DatagramRole role) {
  return role == DatagramRole::Client
             ? Directions{DatagramDirection::ClientToServer, DatagramDirection::ServerToClient}
             : Directions{DatagramDirection::ServerToClient, DatagramDirection::ClientToServer};
}

}  // namespace

ShapedCodec build_shaped_codec(MimicryEngine engine, const crypto::SessionPrk& prk, DatagramRole role) {
  const Directions d = directions_of(role);
  if (engine == MimicryEngine::Quic) {
    // Deriving twice gives equal keys in two separate sets, because sealer and opener each ratchet
    // their own chain.
    const DatagramKeys seal_keys = crypto::derive_datagram_keys(prk, crypto::DatagramShape::Quic);
    const DatagramKeys open_keys = crypto::derive_datagram_keys(prk, crypto::DatagramShape::Quic);
    // The header protection key is set once and does not follow the epochs: the opener has to
    // unmask a header before it can tell the epoch.
    QuicShapeSealer s{new_datagram_sealer(seal_keys, d.seal), {}, seal_keys.hp(d.seal)};
    std::memcpy(s.connection_id.data(), seal_keys.leg_token.data(), kQuicConnectionIdLen);
    QuicShapeOpener o{new_datagram_receiver(open_keys, d.open), open_keys.hp(d.open), kQuicConnectionIdLen};
    return ShapedCodec{std::move(s), std::move(o)};
  }
  const DatagramKeys seal_keys = crypto::derive_datagram_keys(prk, crypto::DatagramShape::WebRtc);
  const DatagramKeys open_keys = crypto::derive_datagram_keys(prk, crypto::DatagramShape::WebRtc);
  WebRtcShapeSealer s{new_datagram_sealer(seal_keys, d.seal), std::chrono::steady_clock::now(), webrtc::RtpProfile{},
                      0, random_u32()};
  // A start below 65536 fits the 16-bit sequence field whole. Starting above 0 also brings the
  // first roll that much earlier.
  s.sealer.counter = random_below(65536);
  const auto& t = seal_keys.leg_token;
  s.ssrc = uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3];
  return ShapedCodec{std::move(s), WebRtcShapeOpener{new_datagram_receiver(open_keys, d.open)}};
}

ShapedCodec build_raw_codec(const crypto::SessionPrk& prk, DatagramRole role) {
  const Directions d = directions_of(role);
  const DatagramKeys seal_keys = crypto::derive_datagram_keys(prk, crypto::DatagramShape::Raw);
  const DatagramKeys open_keys = crypto::derive_datagram_keys(prk, crypto::DatagramShape::Raw);
  return ShapedCodec{RawShapeSealer{new_datagram_sealer(seal_keys, d.seal)},
                     RawShapeOpener{new_datagram_receiver(open_keys, d.open)}};
}

std::expected<std::vector<uint8_t>, std::string> wrap_datagram_shape(ShapedSealer& shaped, uint32_t stream_id,
                                                                     FrameType type,
                                                                     std::span<const uint8_t> payload) {
  DatagramSealer& s = sealer_of(shaped);
  // The epoch and number seal_datagram is about to use.
  const bool rolls = s.counter >= kEpochDatagrams;
  // The header must be written before the body is sealed, so these lines repeat the roll rule of
  // seal_into and have to change with it. Otherwise the header would name another number or epoch
  // than the one sealed with.
  const uint64_t pn = rolls ? 0 : s.counter;
  const uint8_t epoch = rolls ? static_cast<uint8_t>(s.keys.chain(s.direction).epoch + 1) : s.keys.chain(s.direction).epoch;

  std::vector<uint8_t> out;
  out.reserve(webrtc::kRtpHeaderLen + kDatagramBodyOverhead + payload.size());
  if (auto* q = std::get_if<QuicShapeSealer>(&shaped)) {
    quic::write_short_header(q->connection_id, pn, kSentQuicPnLen, epoch & 1, out);
    auto r = seal_into(s, stream_id, type, payload, out, 0, {});
    if (!r) return std::unexpected(r.error());
    // Masking comes last: the mask is sampled from the ciphertext, and the associated data was the
    // plain header.
    quic::protect_short_header(out, 1 + kQuicConnectionIdLen, q->hp_key.array());
  } else if (auto* w = std::get_if<WebRtcShapeSealer>(&shaped)) {
    const uint32_t ts = webrtc::rtp_timestamp(w->start, std::chrono::steady_clock::now(), w->profile.clock_rate,
                                              w->timestamp_offset);
    // Only the low 16 bits travel: number 70000 is sent as 4464 and rebuilt by the receiver's
    // window.
    webrtc::write_rtp_header(static_cast<uint16_t>(pn), ts, w->ssrc, w->profile, out);
    auto r = seal_into(s, stream_id, type, payload, out, 0, {});
    if (!r) return std::unexpected(r.error());
  } else {
    rawdgram::write_raw_prefix(s.keys.leg_token, epoch, static_cast<uint32_t>(pn), out);
    auto r = seal_into(s, stream_id, type, payload, out, 0, {});
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

std::expected<Frame, std::string> open_shaped_datagram(ShapedOpener& shaped, std::span<const uint8_t> datagram) {
  if (auto* q = std::get_if<QuicShapeOpener>(&shaped)) {
    // Header protection is removed on a copy of the header only.
    const size_t pn_offset = 1 + q->cid_len;
    // The sample is located as if the number had 4 bytes, since its real length is still masked at
    // this point.
    if (datagram.size() < pn_offset + 4 + quic::kShortHeaderSampleLen) {
      return std::unexpected(std::string("not a decodable QUIC-like short header"));
    }
    const auto mask = quic::header_protection_mask(datagram, pn_offset, q->hp_key.array());
    // Only the low five bits are masked. Bits 0 and 1 hold the number's length less one, and bit 2
    // the key phase.
    const uint8_t first = static_cast<uint8_t>(datagram[0] ^ (mask[0] & 0x1f));
    const size_t n = (first & 3) + 1;
    if (datagram.size() < pn_offset + n) return std::unexpected(std::string("not a decodable QUIC-like short header"));
    uint64_t truncated = 0;
    for (size_t i = 0; i < n; ++i) truncated = truncated << 8 | static_cast<uint8_t>(datagram[pn_offset + i] ^ mask[1 + i]);
    const uint8_t k = (first >> 2) & 1;
    const uint8_t c = q->opener.current.epoch;
    // The header carries just the epoch's lowest bit: with current epoch 4, phase 0 means 4 and
    // phase 1 means 5.
    const uint8_t epoch = k == (c & 1) ? c : static_cast<uint8_t>(c + 1);
    // The first byte is authenticated as it arrived (unmasked): the sender's
    // associated data is its plain header, so a bit flipped in transit (form,
    // fixed, spin, reserved) fails the open instead of passing unseen.
    auto ad = quic::write_short_header(datagram.subspan(1, q->cid_len), truncated, n, k);
    ad[0] = first;
    return open_epoch_datagram(q->opener, epoch, truncated, static_cast<unsigned>(8 * n),
                               datagram.subspan(pn_offset + n), ad);
  }
  if (auto* w = std::get_if<WebRtcShapeOpener>(&shaped)) {
    const auto h = webrtc::parse_rtp_header(datagram);
    if (!h) return std::unexpected(std::string("not a version-2 RTP header"));
    const auto ad = datagram.first(h->header_len);
    const auto body = datagram.subspan(h->header_len);
    const uint8_t c = w->opener.current.epoch;
    // The RTP header names no epoch, so it is found by trial, the current one first. A try that
    // does not open changes nothing in the opener, and c - 1 is refused without decrypting when no
    // previous epoch is held.
    for (uint8_t epoch : {c, static_cast<uint8_t>(c + 1), static_cast<uint8_t>(c - 1)}) {
      auto f = open_epoch_datagram(w->opener, epoch, h->sequence, 16, body, ad);
      if (f) return f;
    }
    return std::unexpected(std::string("RTP-like AEAD open failed for current/next/previous epoch"));
  }
  auto& r = std::get<RawShapeOpener>(shaped);
  const auto p = rawdgram::parse_raw_prefix(datagram);
  if (!p) return std::unexpected(std::string("raw datagram shorter than its own prefix"));
  // The prefix states the epoch and 32 number bits, so nothing has to be tried out. All of it is
  // associated data, so a changed prefix byte fails the open.
  return open_epoch_datagram(r.opener, p->epoch, p->packet_number, 32, datagram.subspan(rawdgram::kRawPrefixLen),
                             datagram.first(rawdgram::kRawPrefixLen));
}

}  // namespace qv::quvo
