/*
 * Wraps the HKDF primitives so that a PRK of the wrong length or a refused expansion stops the
 * program instead of handing the caller an error.
 */
#include "core/crypto/aead/kdf.h"

#include <fmt/format.h>

#include "core/crypto/aead/suite.h"

namespace qv::crypto {

SecretArray<32> hkdf_extract_prk(ByteView salt, ByteView ikm) { return hkdf_extract(salt, ikm); }

namespace {
// Runs in the member initialiser, so the length is checked before the bytes are copied into prk_.
SecretArray<32> prk_or_stop(ByteView prk32) {
  if (prk32.size() != 32) stop_on_impossible(kStopHkdfPrk, fmt::format("InvalidPrkLength({})", prk32.size()));
  return SecretArray<32>(prk32);
}
}  // namespace

HkdfPrk::HkdfPrk(ByteView prk32) : prk_(prk_or_stop(prk32)) {}

void HkdfPrk::expand_or_stop(ByteView info, MutByteView out) const {
  if (!try_hkdf_expand(prk_.view(), info, out)) stop_on_impossible(kStopHkdfExpand, "InvalidLength");
}

SecretArray<32> HkdfPrk::expand_into_slot(std::string_view info, size_t len) const {
  SecretArray<32> slot;
  expand_or_stop(as_bytes(info), slot.mut().first(len));
  return slot;
}

}  // namespace qv::crypto
