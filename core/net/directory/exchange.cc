/*
 * Answers one gossip request with one outcome. handle_directory_exchange decodes the bytes, opens
 * a sealed message, re-signs the node's own descriptor if it is running out, takes the state lock,
 * counts the request against a rate window and hands it to the on_ function for its tag. Those
 * functions run with that lock held, read or change the shared DirectoryState, and mostly finish
 * through reply, which seals the answer if asked. The mutex is not recursive, so
 * refresh_own_descriptor, which locks it too, has to run before the handler takes it. A change to
 * the records goes through mark_changed, which drops the cached Merkle catalogue.
 */
#include "core/net/directory/exchange.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/metrics.h"
#include "base/random.h"
#include "base/rt/runtime.h"
#include "core/net/directory/cache.h"
#include "core/net/directory/metrics.h"
#include "core/net/mesh/token.h"

namespace qv::directory {
namespace {

constexpr std::string_view kNetworkIdLabel = "quvo-network-id-v1";
constexpr size_t kMinTopologyReport = 101;
// Seconds a report may be dated ahead of the local clock. At now = 1000, a generated_at of 1030
// passes and 1031 is refused.
constexpr uint64_t kTopologyFutureSkew = 30;
constexpr uint64_t kTopologyMaxLifetime = 90;
// How long before generated_at an entry may have been seen. A report generated at 1000 may carry
// seen_at values from 910 to 1000, both ends included.
constexpr uint64_t kTopologySeenWindow = 90;

using Outcome = ExchangeOutcome;

Outcome failed(ExchangeErrorKind k) {
  Outcome o;
  o.kind = Outcome::Kind::Failed;
  o.error.kind = k;
  return o;
}

Outcome gossip_failed(GossipError e) {
  Outcome o = failed(ExchangeErrorKind::Gossip);
  o.error.gossip = e;
  return o;
}

// Encodes the reply, sealed when the request was.
Outcome reply(const DirectoryExchange& ex, const GossipMessage& m, bool sealed) {
  Outcome o;
  o.kind = Outcome::Kind::Reply;
  if (!sealed) {
    o.reply = encode_gossip_message(m);
    return o;
  }
  // A sealing error becomes a failed outcome. The reply does not fall back to plain bytes, since
  // the requester asked under seal.
  auto enc = encrypt_gossip_message(std::span<const uint8_t, 32>(ex.swarm_secret.array()), m);
  if (!enc) return gossip_failed(enc.error());
  o.reply = encode_gossip_message(GossipMessage{std::move(*enc)});
  return o;
}

// The pointers refer to descriptors held elsewhere, while a reply message owns its records, so
// each one is copied here.
std::vector<NodeDescriptor> copies(std::span<const NodeDescriptor* const> ds) {
  std::vector<NodeDescriptor> out;
  out.reserve(ds.size());
  for (const auto* d : ds) out.push_back(*d);
  return out;
}

uint64_t draw_below(const DirectoryExchange& ex, uint64_t bound) {
  return ex.random_below ? ex.random_below(bound) : qv::random_below(bound);
}

// Shuffles, then takes at most min(n, 32) records within the reply budget.
std::vector<NodeDescriptor> pick_hints(const DirectoryExchange& ex, std::vector<const NodeDescriptor*> cands,
                                       uint8_t n) {
  // Shuffles from the back: each place i swaps with a draw from 0 to i. Three candidates take two
  // draws, below 3 and then below 2. With none or one the loop body does not run.
  for (size_t i = cands.size(); i-- > 1;) {
    const auto j = static_cast<size_t>(draw_below(ex, i + 1));
    std::swap(cands[i], cands[j]);
  }
  const size_t want = std::min<size_t>(n, kMaxHintCount);
  std::vector<NodeDescriptor> out;
  // The count starts at 8 and each record adds its size plus 2. Records of 998 bytes cost 1000
  // each, so fourteen fit (14008) and a fifteenth would reach 15008, over the 15000 limit.
  size_t size = 8;
  for (const auto* d : cands) {
    if (out.size() >= want) break;
    size += descriptor_record_size(*d) + 2;
    // The first record that does not fit ends the pick. Smaller ones behind it are not tried.
    if (size > kMaxHintReplyBytes) break;
    out.push_back(*d);
  }
  return out;
}

// The caller holds the state lock. The generation and the cache change together, so a catalogue
// built from the earlier records cannot answer the next Merkle request.
void mark_changed(DirectoryState& st, uint64_t now) {
  st.generation += 1;
  st.last_request_at = now;
  st.merkle_cache.reset();
}

Outcome on_digest(const DirectoryExchange& ex, DirectoryState& st, const NodeDescriptor& own,
                  const gossip::Digest& m, uint64_t now, bool sealed) {
  SequenceMap peer;
  // If the digest names a node twice, the later entry wins.
  for (const auto& e : m.entries) peer[e.node_id] = e.sequence;
  auto live = list_live_descriptors(st.store, own, now);
  auto cands = descriptors_newer_than_digest(live, peer);
  SequenceMap ours;
  for (const auto* d : live) ours[d->node_id] = d->sequence;
  auto wants = ids_newer_in_digest(m.entries, ours, own);
  // The cut comes before the size sum below, so the batch gives up room only for wants that are
  // really sent.
  if (wants.size() > kMaxWants) wants.resize(kMaxWants);
  // Space already spent before any record: 16 bytes a want, 4 more, and 32 when sealed. Ten wants
  // in a sealed reply give 160 + 4 + 32 = 196.
  const size_t base = 16 * wants.size() + 4 + (sealed ? kSealedReplyOverhead : 0);
  auto push = build_record_batch(cands, base);
  return reply(ex, gossip::PushWithWants{copies(push), std::move(wants)}, sealed);
}

Outcome on_merkle(DirectoryExchange& ex, DirectoryState& st, const NodeDescriptor& own, const gossip::MerkleRequest& m,
                  uint64_t now, bool sealed) {
  st.merkle_enabled = true;
  st.last_request_at = now;
  // The validity check is not given the own descriptor, so its sequence is compared here. A
  // catalogue listing an earlier signing of it counts as a miss.
  if (cached_catalog_valid(st, now) && st.merkle_cache->own_sequence == own.sequence) {
    directory_metrics().merkle_cache_hits_total.fetch_add(1, std::memory_order_relaxed);
    metrics::counter("quillvane_directory_merkle_cache_hits_total");
  } else {
    st.merkle_cache = build_merkle_catalog(st.store, own, st.generation, now);
    // exchange returns the old value, so of several requests only the one that sees false starts
    // the refresh task.
    if (!ex.refresh_task_started.exchange(true)) {
      if (rt::detail::runtime_stopping()) {
        // Nothing was started, so the flag goes back and does not claim a running task.
        ex.refresh_task_started.store(false);
      } else {
        // The task receives a weak pointer, so this argument does not keep the directory state
        // alive once its owners let go.
        rt::spawn_detached(
            directory_cache_refresh_task(std::weak_ptr<DirectoryState>(ex.state), ex.refresh_timings, ex.refresh_build));
      }
    }
  }
  // Root and record count must both agree for the peer to be told that the directories match.
  const bool matches = st.merkle_cache->root == m.root && st.merkle_cache->count == m.count;
  return reply(ex, gossip::MerkleReply{matches}, sealed);
}

Outcome on_iblt(const DirectoryExchange& ex, DirectoryState& st, const NodeDescriptor& own, const gossip::IbltTable& m,
                uint64_t now, bool sealed) {
  auto live = list_live_descriptors(st.store, own, now);
  auto r = reconcile_iblt(m.table, live, own, sealed ? kSealedReplyOverhead : 0);
  // A difference that cannot be reconciled is still an answer. The peer gets a ReconcileFailed
  // message, not a failed outcome.
  if (!r) return reply(ex, gossip::ReconcileFailed{}, sealed);
  return reply(ex, gossip::PushWithWants{copies(r->push), std::move(r->wants)}, sealed);
}

Outcome on_peer_hint(const DirectoryExchange& ex, DirectoryState& st, const NodeDescriptor& own, uint8_t n,
                     uint64_t now) {
  std::vector<const NodeDescriptor*> cands;
  for (const auto* d : list_live_descriptors(st.store, own, now)) {
    if (d->flags & kFlagListed) cands.push_back(d);
  }
  // The false means a plain reply, even if the request came sealed. on_bridge_hint does the same.
  return reply(ex, gossip::HintReply{pick_hints(ex, std::move(cands), n)}, false);
}

bool bridge_token_accepted(const DirectoryExchange& ex, std::string_view token, uint64_t now) {
  // The token check works in milliseconds, while this code counts seconds: 1700000000 becomes
  // 1700000000000.
  const auto at = WallMs(now * 1000);
  auto accepts = [&](const PublicKey& k) { return mesh::verify_bridge_token_at(token, k, at); };
  // A token counts if any one key accepts it: the node's own first, then the issuers, then the
  // trusted endorsers.
  if (accepts(ex.signing_public)) return true;
  for (const auto& k : ex.bridge_token_issuers) {
    if (accepts(k)) return true;
  }
  for (const auto& k : ex.trusted_endorsers) {
    if (accepts(k)) return true;
  }
  return false;
}

Outcome on_bridge_hint(const DirectoryExchange& ex, DirectoryState& st, const gossip::BridgeHintRequest& m,
                       uint64_t now) {
  if (!bridge_token_accepted(ex, m.token, now)) return failed(ExchangeErrorKind::Unauthorized);
  std::vector<const NodeDescriptor*> cands;
  for (const auto& [id, d] : st.store.descriptors) {
    // This is an equality, not a mask test: a bridge without the listed flag, or with any further
    // flag set, is left out.
    if (d.flags == (kFlagListed | kFlagBridge) && is_live(st.store, d, now)) cands.push_back(&d);
  }
  return reply(ex, gossip::HintReply{pick_hints(ex, std::move(cands), m.count)}, false);
}

// A report that passes every check, or nothing.
std::optional<TopologyReport> admissible_report(const DirectoryExchange& ex, const DirectoryState& st,
                                                std::span<const uint8_t> bytes, uint64_t now) {
  // Cheap tests on size and time come first, and the report's own signature is verified only once
  // they pass. The function stores nothing; on_topology does that.
  if (bytes.size() < kMinTopologyReport || bytes.size() > kMaxTopologyReport) return std::nullopt;
  auto rep = parse_topology_report(bytes);
  if (!rep) return std::nullopt;
  const NodeDescriptor& d = rep->descriptor;
  const NodeId reporter = d.node_id;
  if (reporter == ex.own_node_id) return std::nullopt;
  // The id is derived from the swarm secret, so a report made under a different secret does not
  // match.
  if (rep->network_id != network_id(std::span<const uint8_t, 32>(ex.swarm_secret.array()))) return std::nullopt;
  if (rep->generated_at > now + kTopologyFutureSkew) return std::nullopt;
  if (rep->expires_at > rep->generated_at + kTopologyMaxLifetime) return std::nullopt;
  // The second half matters for reports dated slightly ahead. At now = 1000, a report generated at
  // 1020 that expires at 1010 has not expired yet, but its life is negative.
  if (rep->expires_at <= now || rep->expires_at <= rep->generated_at) return std::nullopt;
  if (rep->expires_at > d.expires_at) return std::nullopt;
  if (!check_descriptor(d, now, ex.allow_private)) return std::nullopt;
  if (!ex.trusted_endorsers.empty()) {
    auto best = best_endorsement(d, ex.trusted_endorsers);
    // The best endorsement has to last as long as the report does; an equal expiry is enough. With
    // no trusted endorsers set, none is needed.
    if (!best.found || best.expires_at < rep->expires_at) return std::nullopt;
  }
  for (size_t i = 0; i < rep->entries.size(); ++i) {
    const auto& e = rep->entries[i];
    if (e.peer == reporter) return std::nullopt;
    // Peers must rise strictly, which also refuses a peer listed twice.
    if (i > 0 && !(rep->entries[i - 1].peer < e.peer)) return std::nullopt;
    if (e.seen_at > rep->generated_at || e.seen_at + kTopologySeenWindow < rep->generated_at) return std::nullopt;
  }
  auto msg = topology_signing_message(*rep);
  // The key comes from the report's own descriptor, which check_descriptor has already passed
  // above.
  if (!crypto::ed25519_verify(d.signing_key, msg.span(), rep->signature)) return std::nullopt;
  auto held = st.topology_reports.find(reporter);
  if (held != st.topology_reports.end()) {
    const auto& old = held->second;
    if (old.generated_at > rep->generated_at) return std::nullopt;
    // For reports generated in the same second, the one with the higher descriptor sequence wins.
    // An exact repeat is refused.
    if (old.generated_at == rep->generated_at && old.descriptor.sequence >= d.sequence) return std::nullopt;
  } else {
    // The node's own report does not use up capacity. With a capacity of 2 and the own report
    // held, the map may grow to 3 entries. Replacing a held report skips this test.
    const uint64_t own_held = st.topology_reports.contains(ex.own_node_id) ? 1 : 0;
    if (st.topology_reports.size() >= st.topology_capacity + own_held) return std::nullopt;
  }
  return rep;
}

Outcome on_topology(const DirectoryExchange& ex, DirectoryState& st, const gossip::TopologyReports& m, uint64_t now,
                    bool sealed) {
  if (!sealed || !ex.accept_topology) return failed(ExchangeErrorKind::Unexpected);
  for (const auto& bytes : m.reports) {
    // A refused report is passed over and the rest still count. Each accepted one is stored before
    // the next is examined, so capacity and age are judged against the earlier ones in the same
    // message.
    if (auto rep = admissible_report(ex, st, bytes.span(), now)) {
      // Copied out first, because the report is moved from in the next statement.
      const NodeId reporter = rep->descriptor.node_id;
      st.topology_reports.insert_or_assign(reporter, std::move(*rep));
    }
  }

  std::vector<const TopologyReport*> listed;  // ascending by reporter (map order)
  for (const auto& [id, rep] : st.topology_reports) {
    if (rep.expires_at > now) listed.push_back(&rep);
  }
  const size_t n = listed.size();
  // The 1 avoids a division by zero when nothing is listed.
  const size_t start = static_cast<size_t>(st.topology_cursor % (n == 0 ? 1 : n));
  gossip::TopologyReportsReply out;
  size_t total = 0;
  for (size_t k = 0; k < n; ++k) {
    const TopologyReport& rep = *listed[(start + k) % n];
    if (rep.descriptor.node_id == ex.own_node_id) continue;
    auto bytes = encode_topology_report(rep);
    if (bytes.size() > kMaxTopologyReport || out.reports.size() >= kMaxTopologyReplyReports ||
        total + bytes.size() > kMaxTopologyReplyBytes) {
      break;
    }
    total += bytes.size() + 2;
    out.reports.push_back(std::move(bytes));
  }
  const uint64_t taken = out.reports.size();
  // Moves one less than was sent, but at least 1. Eight reports move it by 7, so replies over an
  // unchanged listing overlap; none or one moves it by 1.
  st.topology_cursor += std::max<uint64_t>(1, taken == 0 ? 0 : taken - 1);
  return reply(ex, out, sealed);
}

bool is_hint_request(const GossipMessage& m) {
  const auto t = gossip_tag(m);
  return t == GossipTag::PeerHintRequest || t == GossipTag::BridgeHintRequest;
}

}  // namespace

void set_identity(DirectoryExchange& ex, const std::array<uint8_t, 32>& signing_seed, const PublicKey& static_key,
                  const std::array<uint8_t, 32>& swarm_secret) {
  auto kp = crypto::ed25519_from_seed(signing_seed);
  ex.signing_seed = kp.seed;
  ex.signing_public = kp.public_key;
  ex.static_key = static_key;
  // The node id is computed from both public keys, so they have to be set before this line.
  ex.own_node_id = compute_node_id(ex.signing_public, ex.static_key);
  ex.swarm_secret = crypto::SecretArray<32>(swarm_secret);
  std::lock_guard lk(ex.state->mu);
  ex.state->store.own_node_id = ex.own_node_id;
}

bool check_rate_limit(uint64_t& window_start, uint32_t& count, uint64_t window, uint32_t limit, uint64_t now) {
  // A clock that went back counts as no time passed; the plain subtraction would wrap to a huge
  // value and restart the window.
  const uint64_t elapsed = now > window_start ? now - window_start : 0;
  if (elapsed >= window) {
    window_start = now;
    count = 1;
  } else if (count < UINT32_MAX) {
    count += 1;
  }
  return count <= limit;
}

std::array<uint8_t, 16> network_id(std::span<const uint8_t, 32> swarm_secret) {
  // The id is the first 16 bytes of a SHA-256 over the label and then the secret, so it can travel
  // in reports without carrying the secret itself.
  auto h = crypto::sha256({crypto::as_bytes(kNetworkIdLabel), crypto::ByteView(swarm_secret)});
  std::array<uint8_t, 16> out;
  std::copy_n(h.begin(), 16, out.begin());
  return out;
}

uint64_t unix_now_secs() {
  auto t = wall_clock_now();
  return t ? t->ms() / 1000 : 0;
}

NodeDescriptor refresh_own_descriptor(DirectoryExchange& ex, uint64_t now) {
  DirectoryState& st = *ex.state;
  std::lock_guard lk(st.mu);
  const uint64_t lifetime = std::min(ex.descriptor_lifetime, kMaxDescriptorLifetime);
  const uint64_t remaining = st.own_descriptor.expires_at > now ? st.own_descriptor.expires_at - now : 0;
  // Exactly a third left still keeps the old one. With a lifetime of 259200 seconds, 86400
  // remaining is kept and 86399 is re-signed.
  if (remaining >= lifetime / 3) return st.own_descriptor;

  NodeDescriptor d;
  d.static_key = ex.static_key;
  d.flags = st.own_flags;
  d.capabilities = ex.accept_topology ? 0x3F : 0x1F;
  d.proto_min = ex.proto_min;
  d.proto_max = ex.proto_max;
  // The sequence rises even if the clock does not. With 500 held and now at 400, the new one is
  // 501.
  d.sequence = std::max(now, st.own_descriptor.sequence + 1);
  d.issued_at = now;
  d.expires_at = now + lifetime;
  d.decoy_sni = st.own_decoy_sni;
  d.endpoints = ex.own_endpoints;
  d.endorsements = ex.own_endorsements;
  // Signing comes after every field is filled in; a later change would not be covered by the
  // signature.
  sign_descriptor(d, std::span<const uint8_t, 32>(ex.signing_seed.array()));
  st.own_descriptor = std::move(d);
  mark_changed(st, now);
  return st.own_descriptor;
}

std::optional<NodeDescriptor> find_descriptor_by_node_id(DirectoryExchange& ex, const NodeId& id, uint64_t now) {
  if (id == ex.own_node_id) {
    // Takes the state lock itself, so this branch returns before the lock below.
    auto own = refresh_own_descriptor(ex, now);
    if (now < own.expires_at) return own;
    return std::nullopt;
  }
  std::lock_guard lk(ex.state->mu);
  const auto& store = ex.state->store;
  auto it = store.descriptors.find(id);
  if (it == store.descriptors.end() || !is_live(store, it->second, now)) return std::nullopt;
  return it->second;
}

ExchangeOutcome handle_directory_exchange(DirectoryExchange& ex, std::span<const uint8_t> message, uint64_t now) {
  auto decoded = decode_gossip_message(message);
  if (!decoded) return gossip_failed(decoded.error());
  bool sealed = false;
  GossipMessage msg = std::move(*decoded);
  if (auto* enc = std::get_if<gossip::Encrypted>(&msg)) {
    // A sealed message marked as a reply is refused before any decryption.
    if (enc->reply_flag != 0) return failed(ExchangeErrorKind::Unexpected);
    auto inner = decrypt_gossip_message(std::span<const uint8_t, 32>(ex.swarm_secret.array()), *enc);
    if (!inner) return gossip_failed(inner.error());
    msg = std::move(*inner);
    sealed = true;
  }

  // A copy, taken before the lock because the call locks too. It also runs for requests that are
  // refused further down.
  const NodeDescriptor own = refresh_own_descriptor(ex, now);

  DirectoryState& st = *ex.state;
  std::lock_guard lk(st.mu);
  // Runs after opening, so it catches plain and sealed replies alike, and it leaves the rate
  // counts untouched.
  if (is_reply(msg)) return failed(ExchangeErrorKind::Unexpected);
  // Hint requests have their own window and count, so using up one budget leaves the other open.
  const bool allowed = is_hint_request(msg)
                           ? check_rate_limit(st.hint_window_start, st.hint_count, ex.rate_window,
                                              ex.max_hint_requests, now)
                           : check_rate_limit(st.request_window_start, st.request_count, ex.rate_window,
                                              ex.max_requests, now);
  if (!allowed) return failed(ExchangeErrorKind::RateLimited);

  switch (gossip_tag(msg)) {
    case GossipTag::Digest:
      return on_digest(ex, st, own, std::get<gossip::Digest>(msg), now, sealed);
    case GossipTag::Push: {
      const auto& records = std::get<gossip::Push>(msg).records;
      Outcome o;
      o.kind = Outcome::Kind::Merged;
      o.counts = merge_descriptor_batch(st.store, records, now);
      // A push whose records were all ignored keeps the generation and the cached catalogue.
      if (o.counts.inserted + o.counts.replaced > 0) mark_changed(st, now);
      return o;
    }
    case GossipTag::MerkleRequest:
      return on_merkle(ex, st, own, std::get<gossip::MerkleRequest>(msg), now, sealed);
    case GossipTag::IbltTable:
      return on_iblt(ex, st, own, std::get<gossip::IbltTable>(msg), now, sealed);
    case GossipTag::PeerHintRequest:
      return on_peer_hint(ex, st, own, std::get<gossip::PeerHintRequest>(msg).count, now);
    case GossipTag::BridgeHintRequest:
      return on_bridge_hint(ex, st, std::get<gossip::BridgeHintRequest>(msg), now);
    case GossipTag::TopologyReports:
      return on_topology(ex, st, std::get<gossip::TopologyReports>(msg), now, sealed);
    default:
      // Decryption refuses a nested Encrypted message; replies left above.
      return failed(ExchangeErrorKind::Unexpected);
  }
}

}  // namespace qv::directory
