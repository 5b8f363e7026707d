#pragma once
// Bookkeeping of out-of-order data: at most four ranges, each a hole followed
// by received bytes, counted from the origin (the first byte not yet delivered
// contiguously). Offsets only; the bytes themselves live elsewhere.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>

namespace vastrel {

enum class AssemblerError { TooManyHoles };

struct Contig {
  std::size_t gap_size = 0;   // bytes missing before this range's data
  std::size_t data_size = 0;  // bytes received after the hole

  std::size_t total() const { return gap_size + data_size; }
  bool is_empty() const { return data_size == 0; }
  bool operator==(const Contig&) const = default;
};

// Data ranges as (start, end) positions counted from an origin.
template <class Pos>
struct AssemblerRanges {
  std::array<std::pair<Pos, Pos>, 4> items{};
  std::size_t count = 0;

  const std::pair<Pos, Pos>* begin() const { return items.data(); }
  const std::pair<Pos, Pos>* end() const { return items.data() + count; }
  std::size_t size() const { return count; }
};

class Assembler {
 public:
  static constexpr std::size_t kContigCount = 4;

  void clear() { contigs_ = {}; }
  bool is_empty() const { return contigs_[0].is_empty(); }
  const Contig& contig(std::size_t i) const { return contigs_[i]; }
  // Distance from the origin to the end of the last recorded range (0 when
  // empty): how far past the origin out-of-order bytes are held.
  std::size_t end_offset() const;

  // Records bytes [offset, offset + size) from the origin. Leaves the
  // assembler unchanged on failure.
  std::expected<void, AssemblerError> add(std::size_t offset, std::size_t size);
  // Drops the first range when it starts at the origin; returns its size or 0.
  std::size_t remove_front();
  // Bytes that became contiguous at the origin.
  std::expected<std::size_t, AssemblerError> add_then_remove_front(std::size_t offset,
                                                                   std::size_t size);

  template <class Pos>
  AssemblerRanges<Pos> ranges(Pos origin) const {
    AssemblerRanges<Pos> out;
    Pos end = origin;
    for (const Contig& c : contigs_) {
      if (c.is_empty()) break;
      Pos start = end + c.gap_size;
      end = start + c.data_size;
      out.items[out.count++] = {start, end};
    }
    return out;
  }

  // "[ (gap) data ... ]"
  std::string to_string() const;

  bool operator==(const Assembler&) const = default;

 private:
  std::array<Contig, kContigCount> contigs_{};
};

inline Assembler new_assembler() { return Assembler{}; }

}  // namespace vastrel
