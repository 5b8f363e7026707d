/*
 * Static RegisterSeeds objects file one callback per target name in a shared map, which the seed
 * writer walks later; the helpers build the bytes of each seed.
 */
#pragma once
// Seed registry: each seeds/*.cc registers the corpus of its targets.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

using Seed = std::vector<uint8_t>;
using Seeds = std::vector<Seed>;
using SeedFn = std::function<void(Seeds&)>;

std::map<std::string, SeedFn>& seed_registry();

struct RegisterSeeds {
  RegisterSeeds(const char* target, SeedFn fn) { seed_registry()[target] = std::move(fn); }
};

inline void append(Seed& s, std::span<const uint8_t> b) { s.insert(s.end(), b.begin(), b.end()); }
inline void append(Seed& s, std::string_view t) { s.insert(s.end(), t.begin(), t.end()); }
// High byte first; a value above 65535 loses its upper bits, so 65537 is written as 1.
inline void put16(Seed& s, size_t v) {
  s.push_back(static_cast<uint8_t>(v >> 8));
  s.push_back(static_cast<uint8_t>(v));
}

}  // namespace qv::fuzz
