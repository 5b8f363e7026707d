// The record receive path under fixed keys. The input is a list of pieces:
// raw wire bytes, or plaintext the sender side seals into an application-data
// record, so the fuzzer reaches the frame parser behind the AEAD. The wire is
// then fed to the receiver in chunks.
#include "core/crypto/aead/record_cipher.h"
#include "core/quvo/codec.h"
#include "core/quvo/tls_record.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::quvo;
using crypto::DataCipher;
using crypto::KeySlot;
using crypto::RecordCipher;

static KeySlot slot_of(uint8_t seed) {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed * 7 + i);
  return KeySlot(a);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const DataCipher suite = in.byte() & 1 ? DataCipher::ChaCha20Poly1305 : DataCipher::Aes128Gcm;
  const size_t chunk = 1 + in.u16() % 20000;
  RecordCipher sender(suite, slot_of(1), slot_of(2), false);
  RxCodec rx(RecordCipher(suite, slot_of(1), slot_of(2), false), AuthKey(slot_of(9).array()));

  std::vector<uint8_t> wire;
  while (!in.empty()) {
    const uint8_t kind = in.byte();
    auto piece = in.run(kMaxRecordPlaintext);
    if (kind & 1) {
      const size_t at = wire.size();
      const size_t body = piece.size() + crypto::kTagLen;
      wire.insert(wire.end(), {kContentApplicationData, 3, 3, static_cast<uint8_t>(body >> 8),
                               static_cast<uint8_t>(body)});
      wire.insert(wire.end(), piece.begin(), piece.end());
      wire.resize(wire.size() + crypto::kTagLen);
      auto sealed = sender.seal_next(std::span(wire).subspan(at + 5, piece.size()),
                                     std::span<uint8_t, crypto::kTagLen>(wire.data() + at + 5 + piece.size(),
                                                                         crypto::kTagLen));
      QV_FUZZ_CHECK(sealed.has_value());
    } else {
      wire.insert(wire.end(), piece.begin(), piece.end());
    }
  }

  RecvBuffer read(1024);
  std::vector<Frame> frames;
  for (size_t fed = 0; fed < wire.size();) {
    const size_t n = std::min(chunk, wire.size() - fed);
    read.append(std::span(wire).subspan(fed, n));
    fed += n;
    auto r = rx.decode_available(read, frames);
    if (!r) {
      (void)r.error().debug();
      break;
    }
  }
  for (const Frame& f : frames) QV_FUZZ_CHECK(f.payload.size() == f.payload_len);
  return 0;
}
