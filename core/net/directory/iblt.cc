/*
 * Builds a fixed-size summary of a descriptor set and compares two such summaries to find what
 * each side lacks. Each descriptor becomes an item that is XORed into three cells chosen by its
 * key. Reconciliation subtracts the peer's table from ours, so shared items cancel, then
 * repeatedly removes items that stand alone in a cell until the difference is empty or stuck. What
 * comes out is matched by node id and sequence to decide which descriptors to push and which ids
 * to request.
 */
#include "core/net/directory/iblt.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>

#include "core/crypto/primitives.h"
#include "core/net/directory/wire.h"

namespace qv::directory {
namespace {

// The explicit length of 19 keeps the trailing NUL in the hashed bytes; building the view from the
// literal alone would drop it and change the hashes.
constexpr std::string_view kIndexLabel{"quvo-iblt-index-v1\0", 19};
constexpr std::string_view kCheckLabel{"quvo-iblt-check-v1\0", 19};

// A difference that peels completely is a hypergraph with an empty 2-core:
// every peel empties the cell it came from for good, so 128 cells hold at
// most 128 distinct items.
constexpr size_t kMaxPeels = kIbltCells;

template <size_t N>
void xor_into(std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b) {
  for (size_t i = 0; i < N; ++i) a[i] ^= b[i];
}

bool checked_sub(int32_t a, int32_t b, int32_t& out) { return !__builtin_sub_overflow(a, b, &out); }

// XOR undoes itself, so the same call adds an item or takes it out. The count is left to the
// caller.
void xor_item(IbltCell& cell, const IbltItem& item, const CheckHash& check) {
  xor_into(cell.key_sum, item.key);
  xor_into(cell.id_sum, item.id);
  cell.value_sum ^= item.value;
  xor_into(cell.check_sum, check);
}

// A false return can leave the item in some of its cells, so the callers drop the whole table.
bool add_item(Iblt& t, const IbltItem& item) {
  const auto check = iblt_check_hash(item);
  for (uint8_t idx : iblt_cell_indices(item.key)) {
    IbltCell& cell = t.cells[idx];
    // Tested before the increment because signed overflow is undefined.
    if (cell.count == std::numeric_limits<int32_t>::max()) return false;
    cell.count += 1;
    xor_item(cell, item, check);
  }
  return true;
}

}  // namespace

// Hashes the key with a rising round number until three different cells are found. Distinct cells
// matter: a repeated one would cancel the item's XOR sums while still counting it twice.
std::array<uint8_t, 3> iblt_cell_indices(const Hash32& key) {
  std::array<uint8_t, 3> out{};
  size_t found = 0;
  for (unsigned round = 0; found < 3; ++round) {
    const uint8_t j = static_cast<uint8_t>(round);
    auto h = crypto::sha256({crypto::as_bytes(kIndexLabel), crypto::ByteView(&j, 1), key});
    // Seven bits give 0 to 127, which ties this mask to kIbltCells being 128.
    const uint8_t candidate = h[1] & 0x7F;
    // Searches just the filled part of out, or its initial zeros would make cell 0 look taken.
    if (std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(found), candidate) ==
        out.begin() + static_cast<std::ptrdiff_t>(found)) {
      out[found++] = candidate;
    }
  }
  return out;
}

CheckHash iblt_check_hash(const IbltItem& item) {
  std::array<uint8_t, 8> value;
  // Big-endian by shifts, so the hash is the same on any host.
  for (int i = 0; i < 8; ++i) value[i] = static_cast<uint8_t>(item.value >> (56 - 8 * i));
  auto h = crypto::sha256({crypto::as_bytes(kCheckLabel), item.key, item.id, value});
  CheckHash c;
  std::copy_n(h.begin(), c.size(), c.begin());
  return c;
}

void iblt_insert(IbltCell& cell, const IbltItem& item) { xor_item(cell, item, iblt_check_hash(item)); }

// The key covers the whole record, so two versions of one node's descriptor are two separate
// items.
IbltItem iblt_item_of(const NodeDescriptor& d) {
  BytesMut record(512);
  append_descriptor_record(record, d);
  return {merkle_leaf_hash(record.span()), d.node_id, d.sequence};
}

std::optional<Iblt> build_iblt(std::span<const IbltItem> items) {
  Iblt t;
  for (const auto& item : items) {
    if (!add_item(t, item)) return std::nullopt;
  }
  return t;
}

std::optional<Iblt> build_iblt(std::span<const NodeDescriptor* const> descriptors) {
  Iblt t;
  for (const auto* d : descriptors) {
    if (!add_item(t, iblt_item_of(*d))) return std::nullopt;
  }
  return t;
}

void encode_iblt(BytesMut& out, const Iblt& t) {
  out.put_u16(static_cast<uint16_t>(t.cells.size()));
  for (const auto& c : t.cells) {
    out.put_u32(static_cast<uint32_t>(c.count));
    out.put(c.key_sum);
    out.put(c.id_sum);
    out.put_u64(c.value_sum);
    out.put(c.check_sum);
  }
}

std::optional<Iblt> decode_iblt(std::span<const uint8_t> bytes) {
  // The exact size guarantees that the unchecked reads in the loop below cannot run short.
  if (bytes.size() != kIbltWireSize) return std::nullopt;
  wire::Reader r(bytes);
  uint16_t n;
  if (!r.u16(n) || n != kIbltCells) return std::nullopt;
  Iblt t;
  for (auto& c : t.cells) {
    uint32_t count = 0;
    r.u32(count);
    c.count = static_cast<int32_t>(count);
    r.array(c.key_sum);
    r.array(c.id_sum);
    r.u64(c.value_sum);
    r.array(c.check_sum);
  }
  return t;
}

SubtractStep iblt_subtract_next(const Iblt& ours, const Iblt& theirs, size_t& index, IbltCell& out) {
  if (index >= ours.cells.size() || index >= theirs.cells.size()) return SubtractStep::End;
  const IbltCell& a = ours.cells[index];
  const IbltCell& b = theirs.cells[index];
  // Moves on before the subtraction, so the index has passed the cell even when Overflow is
  // returned.
  ++index;
  if (!checked_sub(a.count, b.count, out.count)) return SubtractStep::Overflow;
  out.key_sum = a.key_sum;
  xor_into(out.key_sum, b.key_sum);
  out.id_sum = a.id_sum;
  xor_into(out.id_sum, b.id_sum);
  out.value_sum = a.value_sum ^ b.value_sum;
  out.check_sum = a.check_sum;
  xor_into(out.check_sum, b.check_sum);
  return SubtractStep::Cell;
}

std::expected<ReconcileResult, IbltReconcileFailure> reconcile_iblt(const Iblt& peer,
                                                               std::span<const NodeDescriptor* const> live,
                                                               const NodeDescriptor& own, size_t extra_base) {
  const auto failed = std::unexpected(IbltReconcileFailure{});
  // Kept parallel to live: the same index finds an item and its descriptor later on.
  std::vector<IbltItem> our_items;
  our_items.reserve(live.size());
  for (const auto* d : live) our_items.push_back(iblt_item_of(*d));
  auto ours = build_iblt(our_items);
  if (!ours) return failed;
  if (ours->cells.size() != kIbltCells || peer.cells.size() != kIbltCells) return failed;

  Iblt diff;
  size_t index = 0;
  for (auto& cell : diff.cells) {
    if (iblt_subtract_next(*ours, peer, index, cell) != SubtractStep::Cell) return failed;
  }

  std::vector<IbltItem> ours_only, theirs_only;
  std::deque<uint8_t> queue;
  for (size_t i = 0; i < kIbltCells; ++i) queue.push_back(static_cast<uint8_t>(i));
  while (!queue.empty()) {
    const uint8_t i = queue.front();
    queue.pop_front();
    const int32_t c = diff.cells[i].count;
    // A count of 1 means a possible item of ours, -1 one of the peer's.
    if (c != 1 && c != -1) continue;
    const IbltItem item{diff.cells[i].key_sum, diff.cells[i].id_sum, diff.cells[i].value_sum};
    const CheckHash check = iblt_check_hash(item);
    // The count alone is not proof: two of ours and one of theirs also give 1, but their mixed
    // sums do not match the check hash.
    if (check != diff.cells[i].check_sum) continue;
    // A crafted table can make an item peel over and over (in one cell it was
    // never spread from, or alternately as ours and theirs); an honest
    // difference never yields the same item twice.
    if (std::find(ours_only.begin(), ours_only.end(), item) != ours_only.end() ||
        std::find(theirs_only.begin(), theirs_only.end(), item) != theirs_only.end()) {
      return failed;
    }
    if (ours_only.size() + theirs_only.size() >= kMaxPeels) return failed;
    (c == 1 ? ours_only : theirs_only).push_back(item);
    // Taking the item out of its three cells may leave another item alone there, for example when
    // a count drops from 2 to 1, so those cells are queued again.
    for (uint8_t k : iblt_cell_indices(item.key)) {
      IbltCell& cell = diff.cells[k];
      if (!checked_sub(cell.count, c, cell.count)) return failed;
      xor_item(cell, item, check);
      queue.push_back(k);
    }
  }
  // Anything left over means that the peeling got stuck, and a partial result is not returned.
  for (const auto& cell : diff.cells) {
    if (!cell.is_zero()) return failed;
  }

  std::map<NodeId, size_t> by_id;
  for (size_t i = 0; i < live.size(); ++i) by_id.emplace(live[i]->node_id, i);

  std::map<NodeId, uint64_t> ours_map, theirs_map;
  for (const auto& item : ours_only) {
    auto it = by_id.find(item.id);
    if (it == by_id.end()) continue;
    // The peer's table can make an item peel as ours that we do not hold, so it must equal the
    // item built from our live descriptor.
    if (live[it->second]->sequence != item.value || our_items[it->second] != item) continue;
    auto [pos, inserted] = ours_map.emplace(item.id, item.value);
    if (!inserted) pos->second = std::max(pos->second, item.value);
  }
  for (const auto& item : theirs_only) {
    auto [pos, inserted] = theirs_map.emplace(item.id, item.value);
    if (!inserted) pos->second = std::max(pos->second, item.value);
  }

  std::vector<const NodeDescriptor*> push;
  for (const auto& [id, value] : ours_map) {
    auto t = theirs_map.find(id);
    // With ours at sequence 5 and theirs at 7, nothing is pushed and the id is wanted below; the
    // other way round, ours is pushed.
    if (t != theirs_map.end() && t->second >= value) continue;
    push.push_back(live[by_id.at(id)]);
  }
  ReconcileResult result;
  for (const auto& [id, value] : theirs_map) {  // std::map iterates in ascending id order
    auto o = ours_map.find(id);
    if (o != ours_map.end() && o->second >= value) continue;
    if (id == own.node_id) continue;
    if (result.wants.size() == kMaxWants) break;
    result.wants.push_back(id);
  }
  // The wants share the message with the records, so their size is reserved first: 16 bytes per id
  // and 4 for the two u16 counts, or 52 for three wants.
  result.push = build_record_batch(push, 16 * result.wants.size() + 4 + extra_base);
  return result;
}

}  // namespace qv::directory
