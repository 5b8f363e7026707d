// The outer datagram headers alone, without the keyed opener around them:
// QUIC-like short header (header protection removed under a fixed key; a
// header that unprotects is protected again and must give the same bytes),
// RTP-like header and raw prefix. The first byte picks which.
#include "core/quiceng/header.h"
#include "core/rawdgram/raw.h"
#include "core/webrtceng/rtp.h"
#include "fuzz/fuzz_input.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  auto bytes = in.rest();
  switch (mode % 3) {
    case 0: {
      std::array<uint8_t, 32> hp{};
      hp.fill(0x3c);
      const size_t cid_len = (mode / 3) % 21;
      std::vector<uint8_t> packet(bytes.begin(), bytes.end());
      auto h = quic::unprotect_short_header(packet, cid_len, hp);
      if (!h) return 0;
      QV_FUZZ_CHECK(h->pn_len >= 1 && h->pn_len <= 4 && h->header_len == 1 + cid_len + h->pn_len);
      QV_FUZZ_CHECK(h->header_len <= packet.size());
      quic::protect_short_header(packet, 1 + cid_len, hp);
      QV_FUZZ_CHECK(std::equal(packet.begin(), packet.end(), bytes.begin()));
      break;
    }
    case 1: {
      auto h = webrtc::parse_rtp_header(bytes);
      if (h) QV_FUZZ_CHECK(h->header_len <= bytes.size());
      break;
    }
    default: (void)rawdgram::parse_raw_prefix(bytes); break;
  }
  return 0;
}
