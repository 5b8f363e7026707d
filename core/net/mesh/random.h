#pragma once
// The mesh's random source: capsule ids, ephemeral keys, route draws, the
// mixer's shuffles and cover traffic. Injectable so tests can seed it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>

namespace qv::mesh {

class MeshRandom {
 public:
  virtual ~MeshRandom() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
  // Uniform in [0, bound); bound > 0.
  uint64_t below(uint64_t bound);
  // Uniform in [lo, hi].
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
};

// The process CSPRNG.
std::shared_ptr<MeshRandom> os_random();

// Deterministic; safe to share between tasks.
class SeededRandom : public MeshRandom {
 public:
  explicit SeededRandom(uint64_t seed) : gen_(seed) {}
  void fill(std::span<uint8_t> out) override;

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

}  // namespace qv::mesh
