#pragma once
// A leg's record codecs. TxCodec packs a batch of frames into sealed,
// ladder-padded application-data records; RxCodec opens records into its
// plaintext buffer and cuts frames out of it as zero-copy slices.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "core/crypto/aead/record_cipher.h"
#include "core/quvo/frame.h"
#include "core/quvo/recv_buffer.h"
#include "core/quvo/size_ladder.h"
#include "core/quvo/tls_record.h"

namespace qv::quvo {

// Largest plaintext of a packed record; larger single frames travel alone.
inline constexpr size_t kMaxRecordPlaintext = 16385;
// Sealed bodies above this are never padded.
inline constexpr size_t kMaxPaddedBody = 16400;

using AuthKey = crypto::SecretArray<32>;

struct TxCodec {
  TxCodec(crypto::RecordCipher c, const AuthKey& key, SizeLadder l)
      : cipher(std::move(c)), auth_key(key), ladder(std::move(l)) {}

  crypto::RecordCipher cipher;
  AuthKey auth_key;  // key of the frame header tag
  SizeLadder ladder;

  // The batch tag of the minute of `now` (it changes only once a minute, and
  // the leg writer encodes one frame per batch).
  FrameTag batch_tag(WallMs now);

 private:
  int64_t tag_minute_ = -1;
  FrameTag tag_{};
};

struct RxCodec {
  RxCodec(crypto::RecordCipher c, const AuthKey& key) : cipher(std::move(c)), auth_key(key) {}

  crypto::RecordCipher cipher;
  // Plaintext of a frame that a record left unfinished, joined with what the
  // next records bring (peers never split frames, so this stays empty).
  RecvBuffer plaintext{4096};
  AuthKey auth_key;  // held, not checked

  // Takes the next complete record out of `read_buf` and opens it where it
  // lies: its frames become zero-copy slices of the read buffer. False when
  // no complete record is buffered. Non-application-data records fail with
  // "Expected AppData record"; a failed open with "AEAD Decrypt Failed",
  // leaving the nonce counter where it was.
  std::expected<bool, TlsError> open_record(RecvBuffer& read_buf);
  // Next whole frame of the opened plaintext, none when only a partial frame
  // (or nothing) is left, or "Frame parse error" (the plaintext is discarded).
  std::expected<std::optional<Frame>, TlsError> decode_next_frame();
  // Opens every complete record of `read_buf` and appends its frames to
  // `out`, stopping when the next record is incomplete. On an error the
  // frames already appended are still in `out`; the caller drops them with
  // the leg.
  std::expected<void, TlsError> decode_available(RecvBuffer& read_buf, std::vector<Frame>& out);

 private:
  std::expected<std::optional<Frame>, TlsError> frame_parse_failed(const FrameError& e);
  Bytes opened_;  // the last opened record's plaintext not yet cut into frames
};

struct CodecPair {
  std::optional<TxCodec> tx;
  std::optional<RxCodec> rx;
};

// Own direction first, the peer's second. The ladder comes from the installed
// traffic shape (or is random).
CodecPair new_codec_pair(crypto::RecordCipher own, crypto::RecordCipher peer, const AuthKey& auth_key);
CodecPair new_codec_pair_with_ladder(crypto::RecordCipher own, crypto::RecordCipher peer, const AuthKey& auth_key,
                                     SizeLadder ladder);
// Takes both codecs out; taking one twice stops the program.
std::pair<RxCodec, TxCodec> split_codecs(CodecPair& pair);

// Growing a vector with this allocator leaves the new bytes uninitialised:
// records are sealed straight into the space, so zero-filling it first would
// be a wasted pass over every record.
template <class T>
struct UninitAllocator : std::allocator<T> {
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
// The buffer the send path seals records into.
using WireBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// Seals the batch into records appended to `out`. On error nothing is left
// appended.
std::expected<void, TlsError> encode_frame_batch_into(TxCodec& codec, std::span<const OutboundFrame> batch,
                                                      std::vector<uint8_t>& out);
std::expected<void, TlsError> encode_frame_batch_into(TxCodec& codec, std::span<const OutboundFrame> batch,
                                                      WireBuffer& out);
// Consumes the batch; the records' bytes, ready for the socket.
std::expected<Bytes, TlsError> encode_frame_batch(TxCodec& codec, std::vector<OutboundFrame> batch);

// Padding that brings a plaintext of `plaintext_size` bytes to the next rung.
size_t ladder_padding(const SizeLadder& ladder, size_t plaintext_size);
std::expected<void, TlsError> seal_padded_record(TxCodec& codec, const FrameTag& tag,
                                                 std::span<const OutboundFrame> frames, size_t plaintext_size,
                                                 std::vector<uint8_t>& out);
std::expected<void, TlsError> seal_padded_record(TxCodec& codec, const FrameTag& tag,
                                                 std::span<const OutboundFrame> frames, size_t plaintext_size,
                                                 WireBuffer& out);
// Writes the frames (the last one padded), seals them and appends one record.
std::expected<void, TlsError> build_tls_record(TxCodec& codec, const FrameTag& tag,
                                               std::span<const OutboundFrame> frames, size_t padding,
                                               std::vector<uint8_t>& out);
std::expected<void, TlsError> build_tls_record(TxCodec& codec, const FrameTag& tag,
                                               std::span<const OutboundFrame> frames, size_t padding,
                                               WireBuffer& out);

}  // namespace qv::quvo
