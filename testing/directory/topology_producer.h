#pragma once
// Signed topology reports for tests, from the fixed seeds of the directory's
// test builders. A report is built from a spec, and each field can be bent
// before signing to hit one skip rule of the receiving node.

#include <cstdint>
#include <vector>

#include "core/crypto/primitives.h"
#include "core/net/directory/exchange.h"
#include "core/net/directory/gossip.h"
#include "core/net/directory/test_util.h"

namespace qv::directory::testing {

struct ReportSpec {
  uint32_t reporter = 0;  // test_util seed number
  uint64_t now = 0;
  std::array<uint8_t, 32> swarm_secret{};
  std::vector<uint32_t> peers;  // seed numbers of the peers seen
  uint64_t lifetime = 60;       // expires_at - generated_at
};

inline NodeId node_id_of(uint32_t n, uint64_t now) { return signed_descriptor(n, now).node_id; }

// The unsigned report these settings describe: entries sorted by node id, seen at now.
inline TopologyReport draft_report(const ReportSpec& s) {
  TopologyReport r;
  r.network_id = network_id(s.swarm_secret);
  r.descriptor = signed_descriptor(s.reporter, s.now - 10);
  r.generated_at = s.now;
  r.expires_at = s.now + s.lifetime;
  for (uint32_t p : s.peers) {
    r.entries.push_back({node_id_of(p, s.now), true, false, 42, s.now - 5});
  }
  std::sort(r.entries.begin(), r.entries.end(), [](const auto& a, const auto& b) { return a.peer < b.peer; });
  return r;
}

// Signs with the reporter's seed (or another seed, to forge).
inline TopologyReport sign_report(TopologyReport r, uint32_t signer) {
  auto kp = crypto::ed25519_from_seed(seed_of(signer));
  auto msg = topology_signing_message(r);
  r.signature = crypto::ed25519_sign(kp.seed, msg.span());
  return r;
}

inline qv::Bytes report_bytes(const ReportSpec& s) {
  return encode_topology_report(sign_report(draft_report(s), s.reporter));
}

}  // namespace qv::directory::testing
