/*
 * Plays gossip between two in-process nodes as plain function calls: ask() encodes a message, runs
 * the answerer's handler and opens what comes back. digest_round() and iblt_round() describe a's
 * live listing to b, then share apply(), which merges b's records into a before sending b the ones
 * it wanted. merkle_matches() compares catalogues and pushes no records. The caller supplies
 * `now`, and `sealed` covers the follow-up pushes of a round too.
 */
#include "testing/directory/requester.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <variant>

namespace qv::directory::testing {
namespace {

std::span<const uint8_t, 32> secret_of(const DirectoryExchange& ex) {
  return std::span<const uint8_t, 32>(ex.swarm_secret.array());
}

// Pushes records to `to` in batches of the batch limit; inserted + replaced.
uint64_t push_all(const DirectoryExchange& from, DirectoryExchange& to, const std::vector<NodeDescriptor>& records,
                  uint64_t now, bool sealed) {
  uint64_t learned = 0;
  // With a limit of 100, 250 records would go as 100, 100 and 50; an empty list sends nothing and
  // returns 0.
  for (size_t i = 0; i < records.size(); i += kMaxBatchRecords) {
    const size_t end = std::min(records.size(), i + kMaxBatchRecords);
    gossip::Push push{std::vector<NodeDescriptor>(records.begin() + i, records.begin() + end)};
    ExchangeOutcome out;
    ask(from, to, push, sealed, now, &out);
    // A push is counted from its outcome, not a reply; a batch that ends in another kind adds
    // nothing.
    if (out.kind == ExchangeOutcome::Kind::Merged) learned += out.counts.inserted + out.counts.replaced;
  }
  return learned;
}

// Applies a PushWithWants: records into a's own store, wanted ones to b.
RoundResult apply(DirectoryExchange& a, DirectoryExchange& b, const gossip::PushWithWants& r, uint64_t now,
                  bool sealed) {
  RoundResult res;
  res.answered = true;
  // Here a is both sender and receiver, so b's records pass through a's own handler.
  res.learned = push_all(a, a, r.records, now, sealed);
  std::set<NodeId> wanted(r.wants.begin(), r.wants.end());
  std::vector<NodeDescriptor> give;
  // Wanted ids that are not in a's live listing are skipped silently.
  for (auto& d : live_listing(a, now)) {
    if (wanted.contains(d.node_id)) give.push_back(std::move(d));
  }
  res.sent = push_all(a, b, give, now, sealed);
  return res;
}

}  // namespace

qv::Bytes request_bytes(const DirectoryExchange& from, const GossipMessage& m, bool sealed) {
  if (!sealed) return encode_gossip_message(m);
  auto enc = encrypt_gossip_message(secret_of(from), m);
  // A failed encryption yields empty bytes, which ask() passes to the handler like any other
  // request.
  if (!enc) return {};
  return encode_gossip_message(GossipMessage{std::move(*enc)});
}

std::optional<GossipMessage> open_reply(const DirectoryExchange& from, std::span<const uint8_t> bytes) {
  auto m = decode_gossip_message(bytes);
  if (!m) return std::nullopt;
  // Goes by the reply's own form, so a plain reply to a sealed request is accepted as well.
  if (auto* enc = std::get_if<gossip::Encrypted>(&*m)) {
    auto inner = decrypt_gossip_message(secret_of(from), *enc);
    if (!inner) return std::nullopt;
    return std::move(*inner);
  }
  return std::move(*m);
}

std::optional<GossipMessage> ask(const DirectoryExchange& from, DirectoryExchange& to, const GossipMessage& m,
                                 bool sealed, uint64_t now, ExchangeOutcome* outcome) {
  auto bytes = request_bytes(from, m, sealed);
  ExchangeOutcome out = handle_directory_exchange(to, bytes.span(), now);
  std::optional<GossipMessage> reply;
  if (out.kind == ExchangeOutcome::Kind::Reply) reply = open_reply(from, out.reply.span());
  if (outcome) *outcome = std::move(out);
  return reply;
}

std::vector<NodeDescriptor> live_listing(DirectoryExchange& ex, uint64_t now) {
  const NodeDescriptor own = refresh_own_descriptor(ex, now);
  std::lock_guard lk(ex.state->mu);
  std::vector<NodeDescriptor> out;
  // The listing holds pointers, so each descriptor is copied before the lock and the local `own`
  // go away.
  for (const auto* d : list_live_descriptors(ex.state->store, own, now)) out.push_back(*d);
  return out;
}

RoundResult digest_round(DirectoryExchange& a, DirectoryExchange& b, uint64_t now, bool sealed) {
  gossip::Digest digest;
  for (const auto& d : live_listing(a, now)) {
    // Entries past the limit are left out of this round's digest.
    if (digest.entries.size() == kMaxDigestEntries) break;
    digest.entries.push_back({d.node_id, d.sequence});
  }
  auto r = ask(a, b, digest, sealed, now);
  // A reply of another type also counts as unanswered.
  if (!r || !std::holds_alternative<gossip::PushWithWants>(*r)) return {};
  return apply(a, b, std::get<gossip::PushWithWants>(*r), now, sealed);
}

RoundResult iblt_round(DirectoryExchange& a, DirectoryExchange& b, uint64_t now, bool sealed) {
  auto listing = live_listing(a, now);
  std::vector<const NodeDescriptor*> ptrs;
  // These point into `listing`, which must stay unchanged until the table is built.
  for (const auto& d : listing) ptrs.push_back(&d);
  auto table = build_iblt(ptrs);
  if (!table) return {};
  auto r = ask(a, b, gossip::IbltTable{std::move(*table)}, sealed, now);
  if (!r) return {};
  if (std::holds_alternative<gossip::ReconcileFailed>(*r)) return {.answered = true, .reconcile_failed = true};
  if (!std::holds_alternative<gossip::PushWithWants>(*r)) return {};
  return apply(a, b, std::get<gossip::PushWithWants>(*r), now, sealed);
}

std::optional<bool> merkle_matches(DirectoryExchange& a, DirectoryExchange& b, uint64_t now, bool sealed) {
  const NodeDescriptor own = refresh_own_descriptor(a, now);
  MerkleCatalog cat;
  {
    // The block releases a's lock before the request goes out.
    std::lock_guard lk(a.state->mu);
    cat = build_merkle_catalog(a.state->store, own, a.state->generation, now);
  }
  auto r = ask(a, b, gossip::MerkleRequest{cat.root, cat.count}, sealed, now);
  // Keeps "no usable answer" (nullopt) apart from "catalogues differ" (false).
  if (!r || !std::holds_alternative<gossip::MerkleReply>(*r)) return std::nullopt;
  return std::get<gossip::MerkleReply>(*r).matches;
}

}  // namespace qv::directory::testing
