// Onion instructions of every shape, as plaintext and sealed to the fuzz node.
#include "core/net/mesh/onion.h"
#include "fuzz/mesh_onion_key.h"
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

using namespace qv::mesh;

// Encodes two plain exits, an exit with a fallback and a forward; a shape the encoder refuses is
// left out, so callers must not count on four results.
std::vector<std::vector<uint8_t>> plaintexts() {
  const OnionNode node = onion_node();
  const CapsuleId id{9, 8, 7, 6, 5, 4, 3, 2, 1};
  // One sealed exit serves as the nested capsule of both the fallback and the forward. If sealing
  // fails, the filler keeps those two shapes in the list.
  const Capsule inner = seal_onion_capsule(node.peer, 0, 0, 1, 1, id, OnionExit{"a.example:80", 0, std::nullopt})
                            .value_or(Capsule(49, 1));
  const OnionInstruction shapes[] = {
      {2, 0, 0, 1, 1700000000, id, OnionExit{"example.com:443", 0, std::nullopt}},
      {1, 0, 1, 1, 1700000000, id, OnionExit{"[2001:db8::1]:53", 0, std::nullopt}},
      {2, 1, 0, 1, 1700000000, id, OnionExit{"198.51.100.7:22", 2, OnionFallback{node.peer, inner}}},
      {2, 1, 1, 3, 1700000000, id, OnionForward{node.peer, inner}},
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& s : shapes) {
    if (auto p = encode_onion_instruction(s)) out.push_back(std::move(*p));
  }
  return out;
}

// The first byte tells the forms apart: 0 precedes a plaintext, 1 the same instruction sealed to
// node.peer. A failed seal costs only the second seed, so there are at most eight.
RegisterSeeds onion("mesh_onion", [](Seeds& s) {
  const OnionNode node = onion_node();
  for (const auto& p : plaintexts()) {
    s.push_back(Seed{0});
    append(s.back(), p);
    if (auto c = seal_onion_plaintext(node.peer, p)) {
      s.push_back(Seed{1});
      append(s.back(), *c);
    }
  }
});

}  // namespace
}  // namespace qv::fuzz
