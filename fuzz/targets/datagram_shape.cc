// Datagrams of each outer shape (QUIC-like, RTP-like, raw) opened under fixed
// session keys. Odd first bytes seal the rest as a payload first: the
// datagram must open to the same frame.
#include "core/crypto/session/session_crypto.h"
#include "core/quvo/datagram.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::quvo;

namespace {

crypto::SessionPrk fixed_prk() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x70 + i);
  return crypto::SessionPrk{crypto::DataCipher::ChaCha20Poly1305, crypto::SecretArray<32>(k)};
}

ShapedCodec codec_of(uint8_t shape, DatagramRole role) {
  switch (shape % 3) {
    case 0: return build_shaped_codec(MimicryEngine::Quic, fixed_prk(), role);
    case 1: return build_shaped_codec(MimicryEngine::WebRtc, fixed_prk(), role);
    default: return build_raw_codec(fixed_prk(), role);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const uint8_t shape = mode >> 1;
  auto bytes = in.rest();
  ShapedCodec receiver = codec_of(shape, DatagramRole::Server);
  if (mode & 1) {
    ShapedCodec sender = codec_of(shape, DatagramRole::Client);
    const auto type = static_cast<FrameType>(bytes.empty() ? 0 : bytes[0] % (kMaxFrameType + 1));
    auto dgram = wrap_datagram_shape(sender.sealer, 7, type, bytes);
    if (!dgram) return 0;
    auto frame = open_shaped_datagram(receiver.opener, *dgram);
    QV_FUZZ_CHECK(frame.has_value());
    QV_FUZZ_CHECK(frame->stream_id == 7 && frame->frame_type == type && frame->payload.size() == bytes.size());
    QV_FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), frame->payload.span().begin()));
    // The same datagram again is a replay.
    QV_FUZZ_CHECK(!open_shaped_datagram(receiver.opener, *dgram).has_value());
    return 0;
  }
  (void)open_shaped_datagram(receiver.opener, bytes);
  return 0;
}
