// Tests on FAT directory entries and sectors, shared by both FAT engines, the deep scan and
// the format detectors' file-system sector test. They read only the bytes handed to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace keldrin {

inline constexpr std::size_t kDirEntryBytes = 32;

// The validity test of one 32-byte entry. `from_entry` starts at the entry and runs to the end
// of the caller's buffer, so that a "." entry can be checked against the ".." entry after it.
bool IsValidDirEntry(std::span<const uint8_t> from_entry);
// The first two entries are a matching "." / ".." pair (at least 64 bytes).
bool IsFolderStartSector(std::span<const uint8_t> sector);
// Every entry up to the end mark is a plausible directory entry.
bool IsDirectorySector(std::span<const uint8_t> sector);
// Checksum of the 11 short-name bytes stored in each long-name entry.
uint8_t ShortNameChecksum(const uint8_t name11[11]);

// FAT date/time fields to FILETIME, calendar values taken as they are (no time-zone shift).
uint64_t FatDateTimeToFiletime(uint16_t date, uint16_t time, uint8_t hundredths);
struct DirEntryTimes {
  uint64_t created;
  uint64_t accessed;
  uint64_t modified;
};
// The entry must hold at least 32 bytes.
DirEntryTimes EntryTimes(std::span<const uint8_t> entry);

}  // namespace keldrin
