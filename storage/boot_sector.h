// Boot-area classification: which file system, if any, a volume's first bytes belong to.
// Pure functions over the bytes they are given; they never read past the span and never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace keldrin {

inline constexpr std::size_t kBootAreaBytes = 16384;

// Each test looks at the first 512 bytes of sector; a shorter span fails.
bool IsNtfsBootSector(std::span<const uint8_t> sector);
bool IsBitLockerBootSector(std::span<const uint8_t> sector);
bool IsFatBootSector(std::span<const uint8_t> sector);
// exFAT has its own name at byte 3; the partition-table reader also uses it to tell a volume
// from a partition table.
bool IsExFatBootSector(std::span<const uint8_t> sector);

enum class FatForm {
  kNone,
  kFat1216,  // sectors per FAT in the 16-bit field
  kFat32,    // "FAT32   " at 0x52 and sectors per FAT in the 32-bit field
};
// The form that let the sector pass, or kNone. IsFatBootSector is this != kNone.
FatForm ClassifyFatBootSector(std::span<const uint8_t> sector);

// The ext2/3/4 superblock at byte 1024 of a volume's boot area (so area needs 2048 bytes).
bool IsExtSuperblock(std::span<const uint8_t> area);

// Bytes the NTFS or FAT file system of this boot sector says it spans; 0 when the sector is
// neither or gives no size.
uint64_t FileSystemBytes(std::span<const uint8_t> sector);

// Why the free-space map of the NTFS volume of this boot sector cannot be believed (a size past
// the medium, a master file table outside the volume, an impossible record size), or empty
// when it can, or when the sector is no NTFS boot sector.
std::string NtfsBootProblem(std::span<const uint8_t> sector, uint64_t medium_bytes);

enum class BootAreaKind { kUnknown, kNtfs, kFat, kExt, kExfat };
// The engine factories' order: NTFS on the first sector, then FAT, then exFAT (its main boot
// sector, or the backup at sector 12 of 512 bytes), then the ext superblock.
BootAreaKind ClassifyBootArea(std::span<const uint8_t> area);

}  // namespace keldrin
