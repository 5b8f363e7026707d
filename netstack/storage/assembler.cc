/*
 * Tracks which bytes past the origin have arrived, as a packed list of ranges that ends at the
 * first entry without data. Each hole is measured from the end of the previous range, so growing
 * or inserting a range must shrink the next hole by the same amount. Adding walks to the range
 * concerned, then inserts, widens or merges there; removing the front moves the origin past that
 * range.
 */
#include "netstack/storage/assembler.h"

namespace vastrel {

std::size_t Assembler::end_offset() const {
  std::size_t end = 0;
  for (const Contig& c : contigs_) {
    if (c.is_empty()) break;
    end += c.total();
  }
  return end;
}

std::expected<void, AssemblerError> Assembler::add(std::size_t offset, std::size_t size) {
  if (size == 0) return {};

  std::size_t i = 0;
  for (;; ++i) {
    if (i == kContigCount) return std::unexpected(AssemblerError::TooManyHoles);
    Contig& c = contigs_[i];
    if (c.is_empty()) {
      c = Contig{offset, size};
      return {};
    }
    // Equality stops here too, so data starting right at a range's end extends it: (10) 5 plus 3
    // bytes at 15 becomes (10) 8.
    if (offset <= c.total()) break;
    offset -= c.total();
  }

  // `offset` is now relative to the start of contig i's hole.
  if (offset < contigs_[i].gap_size) {
    if (offset + size < contigs_[i].gap_size) {
      // Wholly inside the hole, touching nothing: a new range before contig i.
      if (!contigs_[kContigCount - 1].is_empty()) {
        return std::unexpected(AssemblerError::TooManyHoles);
      }
      for (std::size_t k = kContigCount - 1; k > i; --k) contigs_[k] = contigs_[k - 1];
      contigs_[i] = Contig{offset, size};
      contigs_[i + 1].gap_size -= offset + size;
      return {};
    }
    // The new data reaches this range, so the hole's tail becomes data while the total, and thus
    // the next range's position, stays put.
    contigs_[i].data_size += contigs_[i].gap_size - offset;
    contigs_[i].gap_size = offset;
  }

  // Swallow every following range that the new data reaches.
  std::size_t j = i + 1;
  while (j < kContigCount && !contigs_[j].is_empty() &&
         offset + size >= contigs_[i].total() + contigs_[j].gap_size) {
    // Adds the hole as well as the data, since the new bytes cover that hole.
    contigs_[i].data_size += contigs_[j].total();
    ++j;
  }
  const std::size_t merged = j - (i + 1);
  if (merged > 0) {
    for (std::size_t k = i + 1; k < kContigCount; ++k) {
      contigs_[k] = k + merged < kContigCount ? contigs_[k + merged] : Contig{};
    }
  }

  if (offset + size > contigs_[i].total()) {
    const std::size_t left = offset + size - contigs_[i].total();
    contigs_[i].data_size += left;
    if (i + 1 < kContigCount && !contigs_[i + 1].is_empty()) {
      // Stays above zero, because a hole filled completely was merged by the loop above.
      contigs_[i + 1].gap_size -= left;
    }
  }
  return {};
}

std::size_t Assembler::remove_front() {
  const Contig front = contigs_[0];
  if (front.gap_size != 0 || front.is_empty()) return 0;
  for (std::size_t k = 0; k + 1 < kContigCount; ++k) contigs_[k] = contigs_[k + 1];
  contigs_[kContigCount - 1] = Contig{};
  return front.data_size;
}

std::expected<std::size_t, AssemblerError> Assembler::add_then_remove_front(std::size_t offset,
                                                                            std::size_t size) {
  // The next expected segment is never refused, even with every range in use.
  if (offset == 0 && size < contigs_[0].gap_size) {
    // These bytes are delivered at once and never recorded; an exact fill goes through add() to
    // join the range behind.
    contigs_[0].gap_size -= size;
    return size;
  }
  if (auto added = add(offset, size); !added) return std::unexpected(added.error());
  return remove_front();
}

std::string Assembler::to_string() const {
  std::string out = "[ ";
  for (const Contig& c : contigs_) {
    if (c.is_empty()) break;
    if (c.gap_size != 0) out += "(" + std::to_string(c.gap_size) + ")";
    if (c.gap_size != 0 && c.data_size != 0) out += " ";
    if (c.data_size != 0) out += std::to_string(c.data_size);
    out += " ";
  }
  out += "]";
  return out;
}

}  // namespace vastrel
