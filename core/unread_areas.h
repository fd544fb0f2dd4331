// The parts of an image that its rescue copy never read from the failing medium, taken from the
// map kept beside it. A file whose data lies there is not whole: the image holds zeros (or
// whatever the image file held before) where its bytes should be.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "storage/rescue_map.h"

namespace keldrin {

class UnreadAreas {
 public:
  UnreadAreas() = default;
  // Every byte of map not marked finished.
  explicit UnreadAreas(const RescueMap& map);

  bool Empty() const { return ranges_.empty(); }
  uint64_t Bytes() const;
  // The stretches of places that lie in unread areas, in file order (medium_offset: where).
  std::vector<DataPlace> MissingParts(const std::vector<DataPlace>& places) const;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // [begin, end), sorted, apart
};

uint64_t TotalLength(const std::vector<DataPlace>& places);

// Where the map of an image made by a rescue copy lies: "<image>.map" (what the copy names by
// default) or the image's name with ".map" in place of its extension. Empty when neither exists.
std::string FindImageMap(const std::string& image_path);

// Reads map_path as the map of image_path. 0, or the errno / 87 with a sentence in *error.
int32_t LoadUnreadAreas(const std::string& image_path, const std::string& map_path,
                        UnreadAreas* out, std::string* error);

// Writes zeros over the missing parts of a recovered copy at path: the image's bytes there came
// from no read of the medium.
int32_t ZeroMissingParts(const std::string& path, const std::vector<DataPlace>& missing);

// "12,288 bytes were never read from the failing medium" (for failures and listings).
std::string MissingBytesReason(uint64_t missing);

}  // namespace keldrin
