#pragma once
// The record-size shape: TLS record sizes that the record layer imitates.
// Installed process-wide at session start; each new connection takes a
// counted reference once, when it builds its size ladder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qv::tls {

inline constexpr uint16_t kShapeMinRecord = 41;      // smallest tunnel record
inline constexpr uint16_t kShapeMaxRecord = 16401;   // record limit of the ladder
inline constexpr size_t kShapeMaxSizes = 256;
inline constexpr size_t kShapeMinShapedSizes = 8;    // fewer: the direction is not shaped

struct TrafficShape {
  std::vector<uint16_t> up;    // client to server, normalized
  std::vector<uint16_t> down;  // server to client, normalized (read by nobody)

  // Whether the sending ladder of a client connection follows `up`.
  bool shapes_up() const { return up.size() >= kShapeMinShapedSizes; }
};

// Drops sizes below 17, clamps into [41, 16401], sorts, and thins more than
// 256 sizes to 256 at even steps (smallest and largest kept).
std::vector<uint16_t> normalize_shape_sizes(std::span<const uint16_t> sizes);

// Stores the shape only when one of its lists is not empty, else none. The
// first call also hands the record layer its reader of the `up` sizes.
void set_traffic_shape(std::optional<TrafficShape> shape);
// The installed shape, or null.
std::shared_ptr<const TrafficShape> current_traffic_shape();

}  // namespace qv::tls
