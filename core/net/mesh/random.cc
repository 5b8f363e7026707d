/*
 * Turns raw random bytes into bounded draws and supplies two sources: one shared system source and
 * one seeded generator under a lock.
 */
#include "core/net/mesh/random.h"

#include "base/random.h"

namespace qv::mesh {

uint64_t MeshRandom::below(uint64_t bound) {
  // Rejection sampling keeps the draw uniform for any bound.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t v = 0;
    std::span<uint8_t> raw(reinterpret_cast<uint8_t*>(&v), sizeof v);
    fill(raw);
    // For bound 10 the limit ends in 610, so the six topmost values are drawn again.
    if (v < limit) return v % bound;
  }
}

namespace {
class OsRandom : public MeshRandom {
 public:
  void fill(std::span<uint8_t> out) override { fill_random(out); }
};
}  // namespace

std::shared_ptr<MeshRandom> os_random() {
  static const auto r = std::make_shared<OsRandom>();
  return r;
}

void SeededRandom::fill(std::span<uint8_t> out) {
  std::lock_guard lk(mu_);
  size_t i = 0;
  while (i < out.size()) {
    // An unused tail of the word is dropped: 12 bytes cost two draws.
    uint64_t v = gen_();
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i) out[i] = static_cast<uint8_t>(v >> (8 * k));
  }
}

}  // namespace qv::mesh
