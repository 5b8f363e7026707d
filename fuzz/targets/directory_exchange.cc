// The node's directory exchange handler on one request. The first byte picks
// plain or sealed (the target seals the rest as a requester would) and
// whether topology reports are accepted. Every reply must fit one message,
// decode as a reply kind, and be sealed exactly when the request was (hint
// replies always plain).
#include <variant>

#include "core/net/directory/exchange.h"
#include "core/net/directory/test_util.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::directory;

namespace {

constexpr uint64_t kNow = 1'700'000'000;

std::array<uint8_t, 32> swarm() {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x40 + i);
  return s;
}

std::unique_ptr<DirectoryExchange> fresh_node(bool topology) {
  auto ex = std::make_unique<DirectoryExchange>();
  PublicKey static_key;
  static_key.fill(0x21);
  set_identity(*ex, directory::testing::seed_of(77), static_key, swarm());
  ex->own_endpoints = {{"node.example.org", 443, 0}};
  ex->accept_topology = topology;
  ex->max_requests = ex->max_hint_requests = 1u << 30;
  ex->refresh_task_started = true;  // no background task in a fuzz run
  static const std::vector<NodeDescriptor> held = [] {
    std::vector<NodeDescriptor> v;
    for (uint32_t n = 1; n <= 3; ++n) v.push_back(directory::testing::signed_descriptor(n, kNow, "h" + std::to_string(n) + ".example.net"));
    return v;
  }();
  for (const auto& d : held) ex->state->store.descriptors.emplace(d.node_id, d);
  return ex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  auto bytes = in.rest();
  auto ex = fresh_node(mode & 2);
  const auto secret = swarm();
  Bytes request = Bytes::copy_from(bytes);
  const bool sealed = mode & 1;
  if (sealed) {
    auto m = decode_gossip_message(bytes);
    if (!m || std::holds_alternative<gossip::Encrypted>(*m)) return 0;
    auto enc = encrypt_gossip_message(secret, *m);
    if (!enc) return 0;
    request = encode_gossip_message(GossipMessage{std::move(*enc)});
  }
  ExchangeOutcome out = handle_directory_exchange(*ex, request.span(), kNow);
  if (out.kind != ExchangeOutcome::Kind::Reply) return 0;
  QV_FUZZ_CHECK(out.reply.size() <= kMaxGossipMessage);
  auto reply = decode_gossip_message(out.reply.span());
  QV_FUZZ_CHECK(reply.has_value() && is_reply(*reply));
  if (auto* enc = std::get_if<gossip::Encrypted>(&*reply)) {
    QV_FUZZ_CHECK(sealed);
    auto inner = decrypt_gossip_message(secret, *enc);
    QV_FUZZ_CHECK(inner.has_value() && is_reply(*inner));
  } else {
    QV_FUZZ_CHECK(!sealed || gossip_tag(*reply) == GossipTag::HintReply);
  }
  return 0;
}
