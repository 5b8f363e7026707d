/*
 * Cleans up lists of record sizes and keeps one shape for the whole process behind a shared mutex.
 * Setting a shape swaps a pointer and readers copy that pointer, so a shape taken earlier stays
 * alive and unchanged after a replacement. The lists are stored as given, so callers must
 * normalize them first.
 */
#include "core/tlseng/record_shape.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/quvo/size_ladder.h"

namespace qv::tls {
namespace {

struct ShapeStore {
  std::shared_mutex mu;
  std::shared_ptr<const TrafficShape> shape;
};

ShapeStore& store() {
  static ShapeStore s;
  return s;
}

// The record layer's view of the shape: the `up` list, kept alive by the
// shape it belongs to.
std::shared_ptr<const std::vector<uint16_t>> installed_up_sizes() {
  auto shape = current_traffic_shape();
  if (!shape) return nullptr;
  // Non-null even when only `down` has sizes; the list it points to is then empty.
  return std::shared_ptr<const std::vector<uint16_t>>(shape, &shape->up);
}

}  // namespace

std::vector<uint16_t> normalize_shape_sizes(std::span<const uint16_t> sizes) {
  std::vector<uint16_t> kept;
  kept.reserve(sizes.size());
  for (uint16_t s : sizes) {
    if (s < 17) continue;
    kept.push_back(std::clamp<uint16_t>(s, kShapeMinRecord, kShapeMaxRecord));
  }
  if (kept.size() > 1) std::sort(kept.begin(), kept.end());
  if (kept.size() > kShapeMaxSizes) {
    const size_t n = kept.size();
    std::vector<uint16_t> thinned;
    thinned.reserve(kShapeMaxSizes);
    // Index j * (n - 1) / 255 spreads the picks: for 511 sizes the step is 2, from index 0 to 510.
    for (size_t j = 0; j < kShapeMaxSizes; ++j) thinned.push_back(kept[j * (n - 1) / (kShapeMaxSizes - 1)]);
    kept = std::move(thinned);
  }
  return kept;
}

void set_traffic_shape(std::optional<TrafficShape> shape) {
  static std::once_flag reader_installed;
  std::call_once(reader_installed, [] { quvo::set_up_sizes_reader(&installed_up_sizes); });
  // Declared before the lock so that it is destroyed after it. Left null, it clears the installed
  // shape.
  std::shared_ptr<const TrafficShape> next;
  if (shape && (!shape->up.empty() || !shape->down.empty())) next = std::make_shared<const TrafficShape>(std::move(*shape));
  std::unique_lock lock(store().mu);
  store().shape.swap(next);
  // The previous shape is released after the lock, by `next`.
}

std::shared_ptr<const TrafficShape> current_traffic_shape() {
  std::shared_lock lock(store().mu);
  return store().shape;
}

}  // namespace qv::tls
