// Seeds of the exchange handler target: every request kind, plain and sealed,
// with topology reports signed as a reporter would.
#include "core/net/directory/exchange.h"
#include "core/net/directory/gossip.h"
#include "core/net/directory/test_util.h"
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

using namespace qv::directory;
constexpr uint64_t kNow = 1'700'000'000;

// Builds one report whose key and descriptor both come from the reporter number; its single entry
// names the next node, so signed_report(10) reports on node 11 and signed_report(20) on node 21.
Bytes signed_report(uint32_t reporter) {
  std::array<uint8_t, 32> secret{};
  // The secret is the byte run 0x40 to 0x5f. It goes into network_id(), so changing it changes the
  // network the reports belong to.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0x40 + i);
  TopologyReport r;
  r.network_id = network_id(secret);
  r.descriptor = directory::testing::signed_descriptor(reporter, kNow - 10);
  r.generated_at = kNow;
  r.expires_at = kNow + 60;
  r.entries.push_back({directory::testing::signed_descriptor(reporter + 1, kNow).node_id, true, false, 9, kNow - 1});
  auto kp = crypto::ed25519_from_seed(directory::testing::seed_of(reporter));
  // The signing message is taken from the report itself, so every field above must be final by
  // now; one changed later would no longer match the signature.
  auto msg = topology_signing_message(r);
  r.signature = crypto::ed25519_sign(kp.seed, msg.span());
  return encode_topology_report(r);
}

RegisterSeeds exchange("directory_exchange", [](Seeds& s) {
  std::vector<NodeDescriptor> ds;
  for (uint32_t n = 4; n <= 6; ++n) ds.push_back(directory::testing::signed_descriptor(n, kNow, "p.example.net"));
  std::vector<GossipMessage> ms;
  gossip::Digest digest;
  for (const auto& d : ds) digest.entries.push_back({d.node_id, d.sequence});
  ms.push_back(digest);
  ms.push_back(gossip::Push{ds});
  ms.push_back(gossip::PeerHintRequest{32});
  ms.push_back(gossip::BridgeHintRequest{32, "v1.e30.sig"});
  ms.push_back(gossip::MerkleRequest{{}, 4});
  // These pointers refer into ds, which must not grow or go away until build_iblt has read them.
  std::vector<const NodeDescriptor*> ptrs;
  for (const auto& d : ds) ptrs.push_back(&d);
  if (auto t = build_iblt(ptrs)) ms.push_back(gossip::IbltTable{*t});
  ms.push_back(gossip::TopologyReports{{signed_report(10), signed_report(20)}});
  ms.push_back(gossip::HintReply{});
  for (const auto& m : ms) {
    Bytes b = encode_gossip_message(m);
    // Each message is encoded once and stored behind three mode bytes, which gives 24 seeds, or 21
    // if no table could be built.
    for (uint8_t mode : {0, 1, 3}) {
      Seed seed{mode};
      append(seed, b.span());
      s.push_back(std::move(seed));
    }
  }
});

}  // namespace
}  // namespace qv::fuzz
