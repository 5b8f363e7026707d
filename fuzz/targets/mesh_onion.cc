// Onion capsules: the instruction reader on arbitrary plaintext (anything it
// accepts must write back to the same bytes and open the same way once
// sealed), and whole capsules opened with a fixed node key.
#include <cstdlib>

#include "core/net/mesh/onion.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/mesh_onion_key.h"

using namespace qv;
using namespace qv::mesh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const auto bytes = in.rest();
  static const fuzz::OnionNode node = fuzz::onion_node();
  if (mode & 1) {
    (void)open_onion_capsule(bytes, node.secret, node.peer.name);
    return 0;
  }
  auto ins = decode_onion_instruction(bytes);
  if (!ins) return 0;
  auto again = encode_onion_instruction(*ins);
  if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) abort();
  if (bytes.size() <= kPlaintextMax) {
    auto capsule = seal_onion_plaintext(node.peer, bytes);
    if (!capsule) abort();
    auto opened = open_onion_capsule(*capsule, node.secret, node.peer.name);
    if (!opened || !(*opened == *ins)) abort();
  }
  return 0;
}
