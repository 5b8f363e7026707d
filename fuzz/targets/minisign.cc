// Update signatures: the minisign key and signature readers and base64.
// Even selectors: [u16 len][key text][u16 len][signature text][data], all
// from the input. Odd selectors: the data is signed under a fixed key (bit 1:
// over the data itself, else over its hash) with a comment from the input; it
// must verify, and must not once a byte of the data changed.
#include "app/minisign.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/minisign_signer.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::FixedMinisignKey key;
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  if (mode % 2 == 0) {
    const auto pub = fuzz::as_text(in.run(4096));
    const auto sig = fuzz::as_text(in.run(4096));
    const auto body = fuzz::as_text(in.rest());
    (void)app::minisign_verify(pub, sig, body);
    (void)app::base64_decode(sig);
    return 0;
  }
  std::string comment(fuzz::as_text(in.run(255)));
  // The trusted comment is one line of the file (a CR before its end is the
  // reader's to drop).
  for (char& c : comment) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string body(fuzz::as_text(in.rest()));
  const std::string sig = key.sign(body, comment, mode & 2);
  auto ok = app::minisign_verify(key.public_b64(), sig, body);
  QV_FUZZ_CHECK(ok.has_value());
  if (!body.empty()) {
    body[body.size() / 2] ^= 0x20;
    auto bad = app::minisign_verify(key.public_b64(), sig, body);
    QV_FUZZ_CHECK(!bad.has_value() && bad.error() == "signature verification failed");
  }
  return 0;
}
