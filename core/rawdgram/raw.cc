#include "core/rawdgram/raw.h"

namespace qv::rawdgram {

void write_raw_prefix(std::span<const uint8_t, 16> leg_token, uint8_t epoch, uint32_t packet_number,
                      std::vector<uint8_t>& out) {
  out.insert(out.end(), leg_token.begin(), leg_token.end());
  out.push_back(epoch);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(packet_number >> (8 * i)));
}

std::optional<RawPrefix> parse_raw_prefix(std::span<const uint8_t> d) {
  if (d.size() <= kRawPrefixLen - 1) return std::nullopt;
  RawPrefix p;
  p.epoch = d[16];
  p.packet_number = uint32_t{d[17]} << 24 | uint32_t{d[18]} << 16 | uint32_t{d[19]} << 8 | d[20];
  return p;
}

}  // namespace qv::rawdgram
