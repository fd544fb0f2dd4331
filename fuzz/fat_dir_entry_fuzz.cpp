// FAT directory-entry tests, the directory-sector tests and the file-system sector test.
#include <cstddef>
#include <cstdint>
#include <span>

#include "carving/detectors.h"
#include "fat/dir_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  const std::span<const uint8_t> bytes(data, size);
  // The loop steps one entry width at a time while a whole entry remains; at never passes size, so
  // size - at cannot wrap.
  for (std::size_t at = 0; size - at >= kDirEntryBytes; at += kDirEntryBytes) {
    const auto entry = bytes.subspan(at);
    IsValidDirEntry(entry);
    EntryTimes(entry);
    ShortNameChecksum(entry.data());
  }
  // The whole input is also tried as a single entry, even when it is shorter than one.
  IsValidDirEntry(bytes);
  IsFolderStartSector(bytes);
  IsDirectorySector(bytes);
  // Each sector size is tried whenever the input is long enough for it.
  if (size >= 4096) IsFileSystemSector(data, 4096);
  if (size >= 512) IsFileSystemSector(data, 512);
  return 0;
}
