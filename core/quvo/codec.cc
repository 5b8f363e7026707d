/*
 * Turns frames into encrypted records shaped like TLS application data, and back. On receive,
 * open_record decrypts one whole record in place and decode_next_frame takes frames from the
 * result, carrying a frame cut off at a record's end into the next one. On send, a batch is packed
 * in order into records, each padded up to a rung of the size ladder and encrypted straight into
 * the output buffer. Both directions step their cipher once per record, so records must be opened
 * in the order they were sealed. A failed send call cuts the output back to its earlier length.
 */
#include "core/quvo/codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/clock.h"
#include "base/random.h"
#include "tools/log/log.h"

namespace qv::quvo {

namespace {
constexpr std::string_view kTarget = "quillvane_core::quvo::codec";
// The record header has two bytes for the body length, tag included.
constexpr size_t kMaxRecordBody = 0xFFFF;

// Ladder rungs are at most this far apart (the first rung at most 512).
constexpr size_t kMaxLadderStep = 640;

// Geometric growth, so appending record after record stays linear.
template <class Buf>
void reserve_more(Buf& out, size_t more) {
  const size_t need = out.size() + more;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

// For broken calling code, not for bad input: reports to the log and stderr, then ends the
// process.
[[noreturn]] void die(const char* what) {
  QV_ERROR(kTarget, what);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}
}  // namespace

// --- receive side ---

std::expected<bool, TlsError> RxCodec::open_record(RecvBuffer& read_buf) {
  if (read_buf.size() < kRecordHeaderLen) return false;
  uint8_t* p = read_buf.data();
  const uint16_t version = static_cast<uint16_t>((p[1] << 8) | p[2]);
  const size_t len = (size_t{p[3]} << 8) | p[4];
  // A quick test for the common header. Whatever fails it goes to the full parser, so the precise
  // error is worked out in one place.
  const bool opens_here = p[0] == kContentApplicationData &&
                          (version == 0x0301 || version == 0x0303 || version == 0x0304) && len >= kMinAppDataBody;
  if (!opens_here) {
    // Every refusal (and waiting for the rest) as the header parser has it.
    auto rec = parse_tls_record_header(read_buf);
    if (!rec) return std::unexpected(std::move(rec.error()));
    if (!*rec) return false;
    return std::unexpected(TlsError::expected_app_data(**rec));
  }
  // Nothing has been consumed yet, so the caller can add bytes and call again.
  if (read_buf.size() < kRecordHeaderLen + len) return false;

  // Decrypts inside read_buf, so p must stay valid: the header is dropped only after this call. On
  // success the result is the plaintext length.
  const auto opened = cipher.open_next({p + kRecordHeaderLen, len});
  read_buf.advance(kRecordHeaderLen);
  if (!opened) {
    // A record that fails to decrypt is removed whole, header and body.
    read_buf.advance(len);
    return std::unexpected(TlsError::decrypt_failed());
  }
  Bytes plain = read_buf.split_to(*opened);
  read_buf.advance(len - *opened);  // the tag
  if (!plaintext.empty() || !opened_.empty()) {
    // Behind an unfinished frame: only here is plaintext copied.
    if (!opened_.empty()) plaintext.append(opened_.span());
    opened_.clear();
    plaintext.append(plain.span());
  } else {
    opened_ = std::move(plain);
  }
  return true;
}

// Drops the buffered plaintext, because after a bad frame there is no known place where the next
// one starts.
std::expected<std::optional<Frame>, TlsError> RxCodec::frame_parse_failed(const FrameError& e) {
  QV_ERROR(kTarget, "Frame parse error after AEAD success — dropping leg: " + e.message());
  plaintext.clear();
  opened_.clear();
  return std::unexpected(TlsError::frame_parse_error());
}

// An empty optional means another record is needed. plaintext is tried first because it holds
// older bytes than opened_; a record that ends on a frame boundary is parsed from opened_ and
// never copied.
std::expected<std::optional<Frame>, TlsError> RxCodec::decode_next_frame() {
  if (!plaintext.empty()) {
    auto parsed = parse_frame(plaintext);
    if (!parsed) return frame_parse_failed(parsed.error());
    return std::move(*parsed);
  }
  if (opened_.empty()) return std::nullopt;
  auto parsed = parse_frame(opened_);
  if (!parsed) return frame_parse_failed(parsed.error());
  if (!*parsed) {
    // A frame continues in the next record.
    plaintext.append(opened_.span());
    opened_.clear();
  }
  return std::move(*parsed);
}

// Empties the buffered plaintext before opening each further record, so a frame is carried over
// only when it really is incomplete. Frames decoded before an error stay in out. Success means
// read_buf holds no further complete record.
std::expected<void, TlsError> RxCodec::decode_available(RecvBuffer& read_buf, std::vector<Frame>& out) {
  for (;;) {
    for (;;) {
      auto f = decode_next_frame();
      if (!f) return std::unexpected(std::move(f.error()));
      if (!*f) break;
      out.push_back(std::move(**f));
    }
    auto opened = open_record(read_buf);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return {};
  }
}

// --- codec pair ---

CodecPair new_codec_pair_with_ladder(crypto::RecordCipher own, crypto::RecordCipher peer, const AuthKey& auth_key,
                                     SizeLadder ladder) {
  CodecPair pair;
  // own encrypts what this side sends and peer decrypts what it receives; swapped, neither
  // direction would open at the other end.
  pair.tx.emplace(std::move(own), auth_key, std::move(ladder));
  pair.rx.emplace(std::move(peer), auth_key);
  return pair;
}

CodecPair new_codec_pair(crypto::RecordCipher own, crypto::RecordCipher peer, const AuthKey& auth_key) {
  return new_codec_pair_with_ladder(std::move(own), std::move(peer), auth_key, new_size_ladder());
}

// Works once per pair. Moving out of an optional leaves it engaged, so both are reset, and a
// second split then stops in die instead of handing out moved-from codecs.
std::pair<RxCodec, TxCodec> split_codecs(CodecPair& pair) {
  if (!pair.rx) die("RxCodec missing");
  if (!pair.tx) die("TxCodec missing");
  RxCodec rx = std::move(*pair.rx);
  TxCodec tx = std::move(*pair.tx);
  pair.rx.reset();
  pair.tx.reset();
  return {std::move(rx), std::move(tx)};
}

// --- send side ---

FrameTag TxCodec::batch_tag(WallMs now) {
  const int64_t secs = static_cast<int64_t>(now.ms() / 1000);
  const int64_t minute = secs / 60;
  if (minute != tag_minute_) {
    tag_ = minute_auth_tag_at(std::span<const uint8_t, 32>(auth_key.data(), 32), secs);
    tag_minute_ = minute;
  }
  return tag_;
}

// Padding that lifts the encrypted body to the next rung, for a ladder sorted in ascending order.
// With a 16-byte tag, 484 bytes of plaintext make 500, and a rung at 512 gives 12. A body already
// on a rung, above the last rung or above kMaxPaddedBody gets none.
size_t ladder_padding(const SizeLadder& ladder, size_t plaintext_size) {
  const size_t t = plaintext_size + crypto::kTagLen;
  if (t > kMaxPaddedBody) return 0;
  auto it = std::lower_bound(ladder.begin(), ladder.end(), t);
  if (it == ladder.end()) return 0;
  const size_t padding = *it - t;
  // Padding counts as plaintext too, so it may not push the record past its limit. The comparison
  // keeps the unsigned subtraction from wrapping.
  const size_t cap = plaintext_size < kMaxRecordPlaintext ? kMaxRecordPlaintext - plaintext_size : 0;
  return std::min(padding, cap);
}

namespace {
template <class Buf>
std::expected<void, TlsError> tls_record(TxCodec& codec, const FrameTag& tag, std::span<const OutboundFrame> frames,
                                         size_t padding, Buf& out);

// plaintext_size should be the sum of the frames' encoded lengths. It serves only to choose the
// rung; tls_record adds up the lengths itself for the header.
template <class Buf>
std::expected<void, TlsError> padded_record(TxCodec& codec, const FrameTag& tag, std::span<const OutboundFrame> frames,
                                            size_t plaintext_size, Buf& out) {
  return tls_record(codec, tag, frames, ladder_padding(codec.ladder, plaintext_size), out);
}

// Appends one record: header, frames, padding, tag. Space for all of it is made first, so the
// pointers into out stay valid while the pieces are laid out and sealed.
template <class Buf>
std::expected<void, TlsError> tls_record(TxCodec& codec, const FrameTag& tag, std::span<const OutboundFrame> frames,
                                         size_t padding, Buf& out) {
  size_t plaintext_len = padding;
  for (const auto& f : frames) plaintext_len += f.encoded_len();
  const size_t body_len = plaintext_len + crypto::kTagLen;
  // A longer body cannot be described by the record header (nor a longer
  // payload by the frame header); refuse rather than send a corrupt record.
  if (body_len > kMaxRecordBody) {
    QV_ERROR(kTarget, "Encryption failed: record body exceeds 65535 bytes", {"len", body_len});
    return std::unexpected(TlsError::encryption_failed());
  }

  // Remembered so that a failed seal can cut the half-built record off again.
  const size_t start = out.size();
  reserve_more(out, kRecordHeaderLen + body_len);
  out.resize(start + kRecordHeaderLen + body_len);
  uint8_t* rec = out.data() + start;
  const uint8_t header[kRecordHeaderLen] = {kContentApplicationData, kRecordVersion >> 8, kRecordVersion & 0xFF,
                                            static_cast<uint8_t>(body_len >> 8), static_cast<uint8_t>(body_len)};
  std::memcpy(rec, header, kRecordHeaderLen);
  uint8_t* body = rec + kRecordHeaderLen;

  // Frame headers and padding are staged where their ciphertext goes; each
  // payload is encrypted straight from its Bytes, never copied in first.
  constexpr size_t kInlinePieces = 16;
  crypto::ByteView inline_pieces[kInlinePieces];
  std::vector<crypto::ByteView> many;
  // Each frame adds at most a staged run and a payload, and one last run may follow. Seven frames
  // need up to 15 entries and fit inline; eight could need 17 and use the vector.
  const size_t max_pieces = 2 * frames.size() + 1;
  crypto::ByteView* pieces = inline_pieces;
  if (max_pieces > kInlinePieces) {
    many.resize(max_pieces);
    pieces = many.data();
  }
  size_t count = 0;
  size_t staged_from = 0;  // start of the staged run not yet listed
  size_t pos = 0;
  // Lists the staged bytes since the last payload as one piece, so the headers of consecutive
  // empty frames are merged. An empty run is skipped.
  auto flush_staged = [&] {
    if (pos > staged_from) pieces[count++] = crypto::ByteView(body + staged_from, pos - staged_from);
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool last = i + 1 == frames.size();
    const auto payload = frames[i].payload.span();
    // Only the last frame's header states the padding length. The casts to 16 bits lose nothing,
    // because the whole body was checked against 65535 above.
    encode_frame_header(frames[i].stream_id, frames[i].frame_type, static_cast<uint16_t>(payload.size()), tag,
                        last ? static_cast<uint16_t>(padding) : 0,
                        std::span<uint8_t, kFrameHeaderLen>(body + pos, kFrameHeaderLen));
    pos += kFrameHeaderLen;
    if (!payload.empty()) {
      flush_staged();
      pieces[count++] = payload;
      pos += payload.size();
      // The payload's place in body stays unwritten until sealing, so the next staged run has to
      // start after it.
      staged_from = pos;
    }
  }
  // Must come before the final flush: the padding belongs to the last staged run and has to hold
  // its final bytes when that run is sealed.
  if (padding > 0) fill_random_pooled({body + pos, padding});
  pos += padding;
  flush_staged();

  // The pieces add up to plaintext_len. Staged runs already lie at the offset where their
  // ciphertext goes, while payloads are read from their own buffers.
  auto sealed = codec.cipher.seal_next_gather(
      std::span<const crypto::ByteView>(pieces, count), crypto::MutByteView(body, plaintext_len),
      std::span<uint8_t, crypto::kTagLen>(body + plaintext_len, crypto::kTagLen));
  if (!sealed) {
    out.resize(start);
    QV_ERROR(kTarget, "Encryption failed: " + sealed.error().debug());
    return std::unexpected(TlsError::encryption_failed());
  }
  QV_TRACE(kTarget, "Building TlsRecord from Bytes", {"payload_len", body_len});
  return {};
}

// Packs frames greedily and in order, starting a new record when the next frame would pass
// kMaxRecordPlaintext. With a limit of L, frames of L/2, L/2 and 1 give one exactly full record
// and one holding the last frame. An empty batch writes nothing and succeeds.
template <class Buf>
std::expected<void, TlsError> frame_batch_into(TxCodec& codec, std::span<const OutboundFrame> batch, Buf& out) {
  if (batch.empty()) return {};
  const size_t start = out.size();
  // Room for every record at once: records hold whole frames plus header,
  // tag and at most one ladder step of padding each.
  size_t estimate = kMaxPaddedBody;
  for (const auto& f : batch) estimate += f.encoded_len() + kRecordHeaderLen + crypto::kTagLen + kMaxLadderStep;
  reserve_more(out, estimate);
  // One tag serves the whole batch, even if the minute changes while it is being sealed.
  const FrameTag tag = codec.batch_tag(wall_now());
  // Frames from pending_from up to i are accepted but not yet sealed, and pending_size is their
  // encoded total.
  size_t pending_from = 0;
  size_t pending_size = 0;
  // Removes every record this call has appended, not just the one that failed, so the caller never
  // sends part of a batch.
  auto fail = [&](TlsError e) -> std::expected<void, TlsError> {
    out.resize(start);
    return std::unexpected(std::move(e));
  };
  for (size_t i = 0; i < batch.size(); ++i) {
    const size_t size = batch[i].encoded_len();
    // A frame too big for a normal record gets one of its own, without padding. Frames waiting
    // before it are sealed first, or they would arrive after it.
    if (size > kMaxRecordPlaintext) {
      if (pending_size > 0) {
        if (auto r = padded_record(codec, tag, batch.subspan(pending_from, i - pending_from), pending_size, out);
            !r) {
          return fail(std::move(r.error()));
        }
      }
      if (auto r = tls_record(codec, tag, batch.subspan(i, 1), 0, out); !r) return fail(std::move(r.error()));
      pending_from = i + 1;
      pending_size = 0;
      continue;
    }
    if (pending_size + size > kMaxRecordPlaintext) {
      if (auto r = padded_record(codec, tag, batch.subspan(pending_from, i - pending_from), pending_size, out);
          !r) {
        return fail(std::move(r.error()));
      }
      // Frame i did not fit, so it opens the next record; its size is added below.
      pending_from = i;
      pending_size = 0;
    }
    pending_size += size;
  }
  // False when the batch ended with an oversized frame, since nothing is then waiting.
  if (pending_from < batch.size()) {
    if (auto r = padded_record(codec, tag, batch.subspan(pending_from), pending_size, out); !r) {
      return fail(std::move(r.error()));
    }
  }
  return {};
}

}  // namespace

// These overloads give the templates above an entry point for each supported buffer type. All of
// them append to out and leave its earlier contents alone.
std::expected<void, TlsError> seal_padded_record(TxCodec& codec, const FrameTag& tag,
                                                 std::span<const OutboundFrame> frames, size_t plaintext_size,
                                                 std::vector<uint8_t>& out) {
  return padded_record(codec, tag, frames, plaintext_size, out);
}
std::expected<void, TlsError> seal_padded_record(TxCodec& codec, const FrameTag& tag,
                                                 std::span<const OutboundFrame> frames, size_t plaintext_size,
                                                 WireBuffer& out) {
  return padded_record(codec, tag, frames, plaintext_size, out);
}
// The caller picks the padding here and the ladder is not consulted.
std::expected<void, TlsError> build_tls_record(TxCodec& codec, const FrameTag& tag,
                                               std::span<const OutboundFrame> frames, size_t padding,
                                               std::vector<uint8_t>& out) {
  return tls_record(codec, tag, frames, padding, out);
}
std::expected<void, TlsError> build_tls_record(TxCodec& codec, const FrameTag& tag,
                                               std::span<const OutboundFrame> frames, size_t padding,
                                               WireBuffer& out) {
  return tls_record(codec, tag, frames, padding, out);
}
std::expected<void, TlsError> encode_frame_batch_into(TxCodec& codec, std::span<const OutboundFrame> batch,
                                                      std::vector<uint8_t>& out) {
  return frame_batch_into(codec, batch, out);
}
std::expected<void, TlsError> encode_frame_batch_into(TxCodec& codec, std::span<const OutboundFrame> batch,
                                                      WireBuffer& out) {
  return frame_batch_into(codec, batch, out);
}

// Seals into a fresh shared buffer and returns Bytes that keep it alive, so the result is not
// copied out. Taking batch by value holds the payloads until they are encrypted.
std::expected<Bytes, TlsError> encode_frame_batch(TxCodec& codec, std::vector<OutboundFrame> batch) {
  auto out = std::make_shared<WireBuffer>();
  auto r = frame_batch_into(codec, batch, *out);
  if (!r) return std::unexpected(std::move(r.error()));
  // Read before the return statement, because moving out into Bytes leaves it null.
  const uint8_t* data = out->data();
  const size_t size = out->size();
  return Bytes(std::move(out), data, size);
}

}  // namespace qv::quvo
