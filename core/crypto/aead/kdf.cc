#include "core/crypto/aead/kdf.h"

namespace qv::crypto {

SecretArray<32> hkdf_extract_prk(ByteView salt, ByteView ikm) { return hkdf_extract(salt, ikm); }

SecretArray<32> HkdfPrk::expand_into_slot(std::string_view info, size_t len) const {
  SecretArray<32> slot;
  hkdf_expand(prk_.view(), as_bytes(info), slot.mut().first(len));
  return slot;
}

}  // namespace qv::crypto
