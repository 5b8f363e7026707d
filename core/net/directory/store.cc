/*
 * Encodes and decodes record batches, and keeps the descriptor set that they feed. Decoded records
 * go through merge_descriptor, which checks each against expiry, endorsement, sequence, host group
 * and capacity before storing it. The listing functions then pick out what is live, and the digest
 * functions compare sequences with a peer's to find what either side lacks. Listings hold pointers
 * into the store and to the own descriptor, so they last only while both stay unchanged.
 */
#include "core/net/directory/store.h"

#include <algorithm>
#include <cstdio>

#include "core/net/directory/ip_literal.h"

namespace qv::directory {

void encode_record_batch(BytesMut& out, std::span<const NodeDescriptor> records) {
  // The count and each record length must fit in 16 bits, as the casts keep only the low ones;
  // build_record_batch stays well below that.
  out.put_u16(static_cast<uint16_t>(records.size()));
  for (const auto& d : records) {
    auto rec = encode_descriptor_record(d);
    out.put_u16(static_cast<uint16_t>(rec.size()));
    out.put(rec.span());
  }
}

void encode_record_batch(BytesMut& out, std::span<const NodeDescriptor* const> records) {
  out.put_u16(static_cast<uint16_t>(records.size()));
  for (const auto* d : records) {
    auto rec = encode_descriptor_record(*d);
    out.put_u16(static_cast<uint16_t>(rec.size()));
    out.put(rec.span());
  }
}

std::expected<std::vector<NodeDescriptor>, GossipError> decode_record_batch(wire::Reader& r) {
  uint16_t count;
  if (!r.u16(count)) return std::unexpected(GossipError::malformed("truncated"));
  // Checked before the reserve, so a count from the wire cannot claim memory for more than 64
  // records.
  if (count > kMaxBatchRecords) return std::unexpected(GossipError::malformed("too many records"));
  std::vector<NodeDescriptor> out;
  out.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t len;
    std::span<const uint8_t> rec;
    if (!r.u16(len) || !r.take(len, rec)) return std::unexpected(GossipError::malformed("truncated"));
    auto d = decode_descriptor_record(rec);
    if (!d) return std::unexpected(GossipError::malformed("bad record"));
    out.push_back(std::move(*d));
  }
  return out;
}

std::vector<const NodeDescriptor*> build_record_batch(std::span<const NodeDescriptor* const> candidates,
                                                      size_t base_size) {
  struct Sized {
    const NodeDescriptor* d;
    size_t len;
  };
  std::vector<Sized> sorted;
  sorted.reserve(candidates.size());
  for (const auto* d : candidates) sorted.push_back({d, descriptor_record_size(*d)});
  // Equal sizes fall back to node id, so the same candidates give the same choice in whatever
  // order they arrive.
  std::sort(sorted.begin(), sorted.end(), [](const Sized& a, const Sized& b) {
    if (a.len != b.len) return a.len < b.len;
    return a.d->node_id < b.d->node_id;
  });
  std::vector<const NodeDescriptor*> out;
  size_t size = base_size + 8;
  for (const auto& s : sorted) {
    // Each record costs its length plus the two-byte length prefix. With base_size 0 and records
    // of 300 bytes, 49 fit (8 + 49 * 302 = 14806) and the next would reach 15108. Stopping there
    // loses nothing, since later records are at least as long.
    size += s.len + 2;
    if (size > kMaxBatchBytes || out.size() >= kMaxBatchRecords) break;
    out.push_back(s.d);
  }
  return out;
}

std::string host_group_key(const NodeDescriptor& d) {
  if (d.endpoints.empty()) return {};
  const std::string& host = d.endpoints.front().host;
  if (auto ip = host_address(host)) {
    char buf[64];
    if (ip->is_v4) {
      std::snprintf(buf, sizeof buf, "v4:%u.%u.%u", ip->bytes[0], ip->bytes[1], ip->bytes[2]);
    } else {
      // Group i joins bytes 2i and 2i + 1, high byte first, so 0x20 and 0x01 give 2001. Three
      // groups cover the first 48 bits.
      auto group = [&](int i) { return static_cast<unsigned>(ip->bytes[2 * i] << 8 | ip->bytes[2 * i + 1]); };
      std::snprintf(buf, sizeof buf, "v6:%x:%x:%x", group(0), group(1), group(2));
    }
    return buf;
  }
  std::string_view name = host;
  // Keeps the last two labels: "a.b.example.com" becomes "example.com", while "example.com" has no
  // earlier dot and stays whole. The test for last > 0 keeps last - 1 from wrapping when the only
  // dot comes first.
  size_t last = name.rfind('.');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = name.rfind('.', last - 1);
    if (prev != std::string_view::npos) name = name.substr(prev + 1);
  }
  std::string key = "dns:";
  for (char c : name) key.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  return key;
}

// Every refusal returns before the first change, so a descriptor that is not taken leaves the
// store as it was.
MergeOutcome merge_descriptor(DescriptorStore& store, const NodeDescriptor& d, uint64_t now) {
  if (auto ok = check_descriptor(d, now, store.allow_private); !ok) {
    return {MergeKind::CheckFailed, ok.error()};
  }
  if (store.own_node_id && *store.own_node_id == d.node_id) return {MergeKind::Ignored, {}};

  uint64_t until = 0;
  if (!store.trusted_endorsers.empty()) {
    auto best = best_endorsement(d, store.trusted_endorsers);
    // An endorsement that ends exactly at now no longer counts, which matches the comparison in
    // is_live.
    if (!best.found || best.expires_at <= now) return {MergeKind::NotEndorsed, {}};
    until = best.expires_at;
  }

  auto held = store.descriptors.find(d.node_id);
  if (held != store.descriptors.end() && held->second.sequence >= d.sequence) return {MergeKind::Ignored, {}};

  const std::string key = host_group_key(d);
  size_t same_group = 0;
  for (const auto& [id, other] : store.descriptors) {
    // The held version of the same node is left out, so an update does not compete with itself.
    // With a limit of 16, 15 others leave room and 16 do not.
    if (id != d.node_id && host_group_key(other) == key) ++same_group;
  }
  if (same_group >= store.host_group_limit) return {MergeKind::HostGroupFull, {}};

  const bool is_new = held == store.descriptors.end();
  // Only a new id needs room. The victim is the held descriptor that expires first, and it must
  // expire before the newcomer: if the earliest expiry is 500, a newcomer with 500 is refused and
  // one with 501 takes its place. With a capacity of zero and an empty store there is no victim,
  // so the result is StoreFull.
  if (is_new && store.descriptors.size() >= store.capacity) {
    auto victim = store.descriptors.end();
    for (auto it = store.descriptors.begin(); it != store.descriptors.end(); ++it) {
      if (victim == store.descriptors.end() || it->second.expires_at < victim->second.expires_at) victim = it;
    }
    if (victim == store.descriptors.end() || victim->second.expires_at >= d.expires_at) {
      return {MergeKind::StoreFull, {}};
    }
    // Goes first because erasing the descriptor invalidates victim, whose key is needed here.
    store.endorsed_until.erase(victim->first);
    store.descriptors.erase(victim);
  }

  if (!store.trusted_endorsers.empty()) {
    store.endorsed_until[d.node_id] = until;
  } else {
    store.endorsed_until.erase(d.node_id);
  }
  store.descriptors.insert_or_assign(d.node_id, d);
  return {is_new ? MergeKind::Inserted : MergeKind::Replaced, {}};
}

MergeCounts merge_descriptor_batch(DescriptorStore& store, std::span<const NodeDescriptor> batch, uint64_t now) {
  MergeCounts counts;
  for (const auto& d : batch) {
    // Bridges are turned away here and not in merge_descriptor, so a direct call to that function
    // does not apply this rule.
    if (d.is_bridge()) {
      ++counts.rejected;
      continue;
    }
    switch (merge_descriptor(store, d, now).kind) {
      case MergeKind::Inserted: ++counts.inserted; break;
      case MergeKind::Replaced: ++counts.replaced; break;
      case MergeKind::Ignored: ++counts.ignored; break;
      default: ++counts.rejected; break;
    }
  }
  return counts;
}

bool is_live(const DescriptorStore& store, const NodeDescriptor& d, uint64_t now) {
  if (now >= d.expires_at) return false;
  if (store.trusted_endorsers.empty()) return true;
  auto it = store.endorsed_until.find(d.node_id);
  // Once endorsers are configured, a held descriptor without an entry here is not live, however
  // late it expires.
  return it != store.endorsed_until.end() && it->second > now;
}

std::vector<const NodeDescriptor*> list_live_descriptors(const DescriptorStore& store, const NodeDescriptor& own,
                                                         uint64_t now) {
  std::vector<const NodeDescriptor*> out;
  out.reserve(store.descriptors.size() + 1);
  for (const auto& [id, d] : store.descriptors) {
    if (id != own.node_id && !d.is_bridge() && is_live(store, d, now)) out.push_back(&d);
  }
  // The own descriptor is tested for expiry alone and needs no endorsement, so is_live is not used
  // for it.
  if (now < own.expires_at && !own.is_bridge()) out.push_back(&own);
  return out;
}

std::vector<const NodeDescriptor*> descriptors_newer_than_digest(std::span<const NodeDescriptor* const> ours,
                                                                 const SequenceMap& peer) {
  std::vector<const NodeDescriptor*> out;
  for (const auto* d : ours) {
    auto it = peer.find(d->node_id);
    // An equal sequence means the peer is up to date, so only unknown or older entries are sent.
    if (it == peer.end() || d->sequence > it->second) out.push_back(d);
  }
  return out;
}

std::vector<NodeId> ids_newer_in_digest(std::span<const DigestEntry> peer_entries, const SequenceMap& ours,
                                        const NodeDescriptor& own) {
  std::vector<NodeId> out;
  for (const auto& e : peer_entries) {
    // A node never asks a peer for its own descriptor, even if the peer claims a higher sequence.
    if (e.node_id == own.node_id) continue;
    auto it = ours.find(e.node_id);
    if (it == ours.end() || e.sequence > it->second) out.push_back(e.node_id);
  }
  return out;
}

}  // namespace qv::directory
