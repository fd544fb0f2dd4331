// Shared by the tag-reader fuzz targets: the input read as a whole carved file of each given
// extension, through the same budgeted reads the carver uses, and its name cleaned.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "carving/file_metadata.h"

namespace keldrin::fuzz {

inline void ReadAs(std::span<const uint8_t> file, std::initializer_list<std::string_view> types) {
  const ReadBytesFn read = [file](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    if (offset >= file.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), file.size() - offset);
    std::copy_n(file.data() + offset, n, out.data());
    return n;
  };
  for (std::string_view type : types) {
    if (auto meta = ReadFileMetadata(type, file.size(), read)) {
      CleanMetadataName(meta->name, type);
      if (meta->created) CivilToFileTime(*meta->created);
      if (meta->modified) CivilToFileTime(*meta->modified);
    }
  }
}

}  // namespace keldrin::fuzz
