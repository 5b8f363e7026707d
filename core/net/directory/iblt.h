#pragma once
// Invertible Bloom lookup table of 128 cells over the live descriptors, and
// the reconciliation that peels the difference of two tables into what each
// side holds alone.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "core/net/directory/merkle.h"
#include "core/net/directory/store.h"

namespace qv::directory {

inline constexpr size_t kIbltCells = 128;
inline constexpr size_t kIbltCellWireSize = 76;
inline constexpr size_t kIbltWireSize = 2 + kIbltCells * kIbltCellWireSize;  // 9730
inline constexpr size_t kMaxWants = 256;

using CheckHash = std::array<uint8_t, 16>;

struct IbltItem {
  Hash32 key{};
  NodeId id{};
  uint64_t value = 0;
  friend bool operator==(const IbltItem&, const IbltItem&) = default;
};

struct IbltCell {
  int32_t count = 0;
  Hash32 key_sum{};
  NodeId id_sum{};
  uint64_t value_sum = 0;
  CheckHash check_sum{};
  bool is_zero() const { return *this == IbltCell{}; }
  friend bool operator==(const IbltCell&, const IbltCell&) = default;
};

struct Iblt {
  std::vector<IbltCell> cells = std::vector<IbltCell>(kIbltCells);
  friend bool operator==(const Iblt&, const Iblt&) = default;
};

std::array<uint8_t, 3> iblt_cell_indices(const Hash32& key);
CheckHash iblt_check_hash(const IbltItem& item);
// XORs the item into the cell's sums; the caller adjusts count.
void iblt_insert(IbltCell& cell, const IbltItem& item);
IbltItem iblt_item_of(const NodeDescriptor& d);

// Fails only when a cell's count would pass the i32 maximum.
std::optional<Iblt> build_iblt(std::span<const IbltItem> items);
std::optional<Iblt> build_iblt(std::span<const NodeDescriptor* const> descriptors);

// u16 cell count (the table's actual count), then 76 bytes per cell.
void encode_iblt(BytesMut& out, const Iblt& t);
// Exactly 9730 bytes with a leading count of 128, else nothing.
std::optional<Iblt> decode_iblt(std::span<const uint8_t> bytes);

// Walks the cell-wise difference ours - theirs.
enum class SubtractStep : uint8_t { Cell, End, Overflow };
SubtractStep iblt_subtract_next(const Iblt& ours, const Iblt& theirs, size_t& index, IbltCell& out);

struct ReconcileResult {
  std::vector<const NodeDescriptor*> push;  // already chosen by build_record_batch
  std::vector<NodeId> wants;                // ascending, at most 256
};
struct IbltReconcileFailure {};

// `live` is our live listing (own descriptor included when live).
// `extra_base` adds to the push's base size (a reply that will be sealed).
std::expected<ReconcileResult, IbltReconcileFailure> reconcile_iblt(const Iblt& peer,
                                                               std::span<const NodeDescriptor* const> live,
                                                               const NodeDescriptor& own, size_t extra_base = 0);

}  // namespace qv::directory
