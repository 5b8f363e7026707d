#pragma once
// Frames in datagrams. Every UDP datagram of a datagram leg holds one frame
// sealed under an epoch key and wrapped in one outer shape: a QUIC-like short
// header with header protection, an RTP-like version-2 header, or a raw
// 21-byte prefix. The receiver strips the shape, picks the epoch (current,
// previous, or the next one derived on demand), rebuilds the packet number
// and enforces a 2048-packet replay window.
//
// The direction is a parameter: the client seals client-to-server and opens
// server-to-client; test peers build the accepting side with Role::Server.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/crypto/aead/suite.h"
#include "core/crypto/datagram_keys.h"
#include "core/crypto/session/session_crypto.h"
#include "core/quvo/frame.h"
#include "core/quvo/recv_buffer.h"
#include "core/webrtceng/rtp.h"

namespace qv::quvo {

using crypto::DatagramDirection;
using crypto::DatagramKeys;
using crypto::EpochKeys;

inline constexpr uint64_t kEpochDatagrams = uint64_t{1} << 20;
inline constexpr uint64_t kReplayWindowLen = 2048;
// Frame header and AEAD tag around the payload of every sealed body.
inline constexpr size_t kDatagramBodyOverhead = kFrameHeaderLen + crypto::kTagLen;

class ReplayWindow {
 public:
  // Full packet number nearest the largest accepted one whose low `bits`
  // bits equal `truncated`; nothing when that number would pass 2^64 - 1.
  std::optional<uint64_t> reconstruct(uint64_t truncated, unsigned bits) const;
  // Records an authenticated packet number; false when it is 2048 or more
  // behind the largest, or already seen.
  bool accept(uint64_t packet_number);

  uint64_t largest() const { return largest_; }
  bool started() const { return started_; }

 private:
  bool test(uint64_t n) const { return seen_[(n / 64) % 32] >> (n % 64) & 1; }
  void set(uint64_t n) { seen_[(n / 64) % 32] |= uint64_t{1} << (n % 64); }
  void clear(uint64_t n) { seen_[(n / 64) % 32] &= ~(uint64_t{1} << (n % 64)); }

  uint64_t largest_ = 0;
  std::array<uint64_t, kReplayWindowLen / 64> seen_{};
  bool started_ = false;
};

// One epoch of the receiving direction.
struct EpochOpener {
  crypto::AeadState aead;
  ReplayWindow window;
  EpochKeys keys;
  uint8_t epoch = 0;
};

struct DatagramSealer {
  crypto::AeadState aead;
  uint64_t counter = 0;  // next packet number in this epoch
  DatagramKeys keys;     // the sealing direction's chain advances
  EpochKeys current;
  DatagramDirection direction = DatagramDirection::ClientToServer;
};

struct DatagramOpener {
  EpochOpener current;
  std::optional<EpochOpener> previous;
  DatagramKeys keys;  // the opening direction's chain advances
  DatagramDirection direction = DatagramDirection::ServerToClient;
};

DatagramSealer new_datagram_sealer(const DatagramKeys& keys,
                                   DatagramDirection direction = DatagramDirection::ClientToServer);
EpochOpener new_datagram_opener(const EpochKeys& keys);
DatagramOpener new_datagram_receiver(const DatagramKeys& keys,
                                     DatagramDirection direction = DatagramDirection::ServerToClient);

struct SealedDatagram {
  std::vector<uint8_t> body;  // ciphertext then tag
  uint64_t packet_number = 0;
  uint8_t epoch = 0;
};

// Seals one frame (zero tag, no padding) under the sealer's epoch; moves to
// the next epoch first once 2^20 datagrams used this one.
std::expected<SealedDatagram, std::string> seal_datagram(DatagramSealer& sealer, uint32_t stream_id, FrameType type,
                                                         std::span<const uint8_t> payload,
                                                         std::span<const uint8_t> associated_data);

// The plaintext when the body authenticates and its packet number is new
// to the window; the window is touched only after authentication.
std::optional<RecvBuffer> open_with_replay_window(EpochOpener& opener, uint64_t truncated, unsigned bits,
                                                  std::span<const uint8_t> body,
                                                  std::span<const uint8_t> associated_data);

// Opens under the current epoch, the previous one, or the next one (adopted
// when it authenticates), and parses the frame.
std::expected<Frame, std::string> open_epoch_datagram(DatagramOpener& opener, uint8_t epoch, uint64_t truncated,
                                                      unsigned bits, std::span<const uint8_t> body,
                                                      std::span<const uint8_t> associated_data);

// --- shapes ---

enum class MimicryEngine : uint8_t { Quic = 0, WebRtc = 1 };
std::string_view mimicry_engine_name(MimicryEngine e);  // "Quic", "WebRtc"

enum class DatagramRole : uint8_t { Client, Server };

inline constexpr size_t kQuicConnectionIdLen = 8;

struct QuicShapeSealer {
  DatagramSealer sealer;
  std::array<uint8_t, kQuicConnectionIdLen> connection_id{};
  crypto::SecretArray<32> hp_key;
};
struct WebRtcShapeSealer {
  DatagramSealer sealer;
  std::chrono::steady_clock::time_point start;
  webrtc::RtpProfile profile;
  uint32_t ssrc = 0;
  uint32_t timestamp_offset = 0;
};
struct RawShapeSealer {
  DatagramSealer sealer;
};
using ShapedSealer = std::variant<QuicShapeSealer, WebRtcShapeSealer, RawShapeSealer>;

struct QuicShapeOpener {
  DatagramOpener opener;
  crypto::SecretArray<32> hp_key;
  size_t cid_len = kQuicConnectionIdLen;
};
struct WebRtcShapeOpener {
  DatagramOpener opener;
};
struct RawShapeOpener {
  DatagramOpener opener;
};
using ShapedOpener = std::variant<QuicShapeOpener, WebRtcShapeOpener, RawShapeOpener>;

// Sealer and opener of one shape, moved together from the probe to the leg.
struct ShapedCodec {
  ShapedSealer sealer;
  ShapedOpener opener;
};

ShapedCodec build_shaped_codec(MimicryEngine engine, const crypto::SessionPrk& prk,
                               DatagramRole role = DatagramRole::Client);
ShapedCodec build_raw_codec(const crypto::SessionPrk& prk, DatagramRole role = DatagramRole::Client);

// Header (for the epoch seal_datagram is about to use) followed by the sealed
// body; the QUIC-like header is then header-protected.
std::expected<std::vector<uint8_t>, std::string> wrap_datagram_shape(ShapedSealer& sealer, uint32_t stream_id,
                                                                     FrameType type,
                                                                     std::span<const uint8_t> payload);

std::expected<Frame, std::string> open_shaped_datagram(ShapedOpener& opener, std::span<const uint8_t> datagram);

DatagramSealer& sealer_of(ShapedSealer& s);
DatagramOpener& opener_of(ShapedOpener& o);

}  // namespace qv::quvo
