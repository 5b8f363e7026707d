// ServerHello, ChangeCipherSpec and extension-block readers on arbitrary
// bytes, fed in the chunks the first bytes choose.
#include "core/crypto/session/hello_reader.h"
#include "core/quvo/recv_buffer.h"
#include "fuzz/fuzz_input.h"

using namespace qv;

// Picks one of three readers from the first byte. The two stream readers retry on a growing buffer
// until one reports a complete message, an error, or the body runs out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  // Ranges from 1 to 256; a zero chunk would leave the feeding loop stuck.
  const size_t chunk = 1 + in.byte();
  auto body = in.rest();

  // The extension reader gets the whole body at once, so the chunk size has no effect here.
  if (mode % 3 == 2) {
    auto r = crypto::parse_extension_block(body);
    if (!r) (void)crypto::tls_stage_debug(r.error());
    return 0;
  }
  quvo::RecvBuffer buf(16);
  size_t fed = 0;
  while (fed < body.size()) {
    const size_t n = std::min(chunk, body.size() - fed);
    buf.append(body.subspan(fed, n));
    fed += n;
    if (mode % 3 == 0) {
      const size_t before = buf.size();
      auto r = crypto::read_server_hello(buf);
      if (!r) {
        (void)crypto::tls_stage_debug(r.error());
        return 0;
      }
      if (!*r) QV_FUZZ_CHECK(buf.size() == before);  // incomplete consumes nothing
      else break;
    } else {
      auto r = crypto::read_change_cipher_spec(buf);
      if (!r) {
        (void)crypto::tls_stage_debug(r.error());
        return 0;
      }
      // A false result means more bytes are needed.
      if (*r) break;
    }
  }
  return 0;
}
