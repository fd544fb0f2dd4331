// File formats recognised by their first bytes: the signature table, detection at a sector,
// the extension check of found files, and the boundary test of the size finders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/sector_source.h"

namespace keldrin {

using TypeCode = int32_t;
inline constexpr TypeCode NoMatch = 49;

// State shared by the matchers, the boundary test and the size finders of one scan. Each engine
// owns its own, so that two scans or checks in one process cannot disturb each other.
class DetectorContext {
 public:
  DetectorContext() = default;
  // (fields are filled in by the detectors)
};

// 1 when the first bytes of a found file carry the header its extension promises, or when the
// extension is unknown; 0 otherwise.
int CheckExtensionSignature(DetectorContext& context, const uint8_t* bytes, std::size_t length,
                            std::string_view extension, SectorSource* source, uint32_t unit,
                            uint64_t sector);

}  // namespace keldrin
