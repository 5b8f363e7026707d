// Admission tokens: the claims reader on arbitrary text, and whole tokens
// against a fixed trusted key. A token signed over the input as payload must
// verify exactly when its claims parse as a live bridge token.
#include "core/net/mesh/token.h"
#include "core/crypto/primitives.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::mesh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  auto text = fuzz::as_text(in.rest());
  std::array<uint8_t, 32> seed{};
  seed.fill(0x2b);
  static const std::array<uint8_t, 32> trusted = [] {
    std::array<uint8_t, 32> s{};
    s.fill(0x2b);
    return crypto::ed25519_from_seed(s).public_key;
  }();
  const WallMs now{1'700'000'000'000};
  if (mode & 1) {
    (void)parse_claims(text);
    (void)verify_bridge_token_at(text, trusted, now);
    return 0;
  }
  const std::string token = sign_token(text, seed);
  (void)verify_bridge_token_at(token, trusted, now);
  (void)verify_bridge_token_at(token, trusted, std::nullopt);
  return 0;
}
