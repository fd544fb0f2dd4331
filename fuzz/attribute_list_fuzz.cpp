// The attribute-list parser over an arbitrary list value.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ntfs/ntfs_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto entries = keldrin::ntfs::ParseAttributeList(std::span<const uint8_t>(data, size));
  // Each entry takes at least its 26-byte fixed part.
  if (entries.size() > size / 26 + 1) __builtin_trap();
  return 0;
}
