// The FAT boot sector (BIOS parameter block) and the volume layout it describes, shared by both
// FAT engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace keldrin {

// Volume values from the boot sector, and those derived from them. Sector numbers are relative
// to the partition start unless a name says otherwise.
struct FatGeometry {
  bool fat32 = false;
  uint32_t bytes_per_sector = 512;
  uint32_t sectors_per_cluster = 1;
  uint32_t reserved_sectors = 0;
  uint32_t fat_count = 0;
  uint32_t sectors_per_fat = 0;
  uint64_t total_sectors = 0;  // 32-bit field, else the 16-bit one
  uint32_t root_cluster = 0;   // 0 on FAT16: the fixed root directory
  uint32_t root_sectors = 32;  // FAT16 fixed root directory size
  uint64_t data_start = 0;     // sector of cluster 2
  uint32_t cluster_bytes = 512;
  uint64_t fat_entries = 0;    // entries one FAT can hold
  uint64_t cluster_count = 0;  // data clusters the volume holds (2 .. cluster_count + 1)
};

// Reads the boot sector's values; nullopt when they could not describe any FAT volume (sector
// size not a power of two from 512 to 4096, cluster size not a power of two, no FAT, ...).
std::optional<FatGeometry> ParseFatBootSector(const uint8_t* boot, std::size_t length);
std::optional<FatGeometry> ParseFatBootSector(std::span<const uint8_t> boot);

// Why the free-cluster map of a volume with these boot values cannot be believed (a count of
// FATs, sizes that contradict each other or the medium), or empty when it can.
std::string FatGeometryProblem(const FatGeometry& g, const uint8_t* boot, std::size_t length,
                               uint64_t medium_sectors);

}  // namespace keldrin
