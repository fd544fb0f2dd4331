#include "fat/fat_boot_sector.h"

#include <algorithm>
#include <string>

#include "base/byte_order.h"

namespace keldrin {
namespace {

// FAT boot sector (BIOS parameter block), little-endian.
//  off  size  field                         accepted
//  0x0B   2   bytes per sector              512, 1024, 2048, 4096
//  0x0D   1   sectors per cluster           1, 2, 4 ... 128
//  0x0E   2   reserved sectors              >= 1
//  0x10   1   number of FATs                >= 1
//  0x11   2   root entries (FAT16)          0 means the usual 512
//  0x13   2   total sectors (16-bit)        used when the 32-bit field is 0
//  0x16   2   sectors per FAT (FAT16)
//  0x20   4   total sectors (32-bit)
//  0x24   4   sectors per FAT (FAT32)
//  0x2C   4   root cluster (FAT32)
//  0x52   8   "FAT32   " selects FAT32
constexpr std::size_t kBootBytesPerSector = 0x0B;
constexpr std::size_t kBootSectorsPerCluster = 0x0D;
constexpr std::size_t kBootReserved = 0x0E;
constexpr std::size_t kBootFatCount = 0x10;
constexpr std::size_t kBootRootEntries = 0x11;
constexpr std::size_t kBootTotal16 = 0x13;
constexpr std::size_t kBootFatSectors16 = 0x16;
constexpr std::size_t kBootTotal32 = 0x20;
constexpr std::size_t kBootFatSectors32 = 0x24;
constexpr std::size_t kBootRootCluster = 0x2C;
constexpr std::size_t kBootFat32Label = 0x52;

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::optional<FatGeometry> ParseFatBootSector(const uint8_t* boot, std::size_t length) {
  if (!boot) return std::nullopt;
  return ParseFatBootSector(std::span<const uint8_t>(boot, length));
}

std::optional<FatGeometry> ParseFatBootSector(std::span<const uint8_t> boot) {
  if (boot.size() < 512) return std::nullopt;
  FatGeometry g;
  g.fat32 = BytesEqual(boot, kBootFat32Label, "FAT32   ");
  g.bytes_per_sector = LoadLe<uint16_t>(boot, kBootBytesPerSector);
  g.sectors_per_cluster = boot[kBootSectorsPerCluster];
  g.reserved_sectors = LoadLe<uint16_t>(boot, kBootReserved);
  g.fat_count = boot[kBootFatCount];
  if (!IsPowerOfTwo(g.bytes_per_sector) || g.bytes_per_sector < 512 || g.bytes_per_sector > 4096 ||
      !IsPowerOfTwo(g.sectors_per_cluster) || g.reserved_sectors == 0 || g.fat_count == 0) {
    return std::nullopt;
  }
  g.cluster_bytes = g.sectors_per_cluster * g.bytes_per_sector;
  uint32_t total32 = LoadLe<uint32_t>(boot, kBootTotal32);
  g.total_sectors = total32 ? total32 : LoadLe<uint16_t>(boot, kBootTotal16);
  uint32_t entry_bytes;
  if (g.fat32) {
    g.sectors_per_fat = LoadLe<uint32_t>(boot, kBootFatSectors32);
    g.root_cluster = LoadLe<uint32_t>(boot, kBootRootCluster);
    g.root_sectors = 32;
    g.data_start = g.reserved_sectors + uint64_t{g.fat_count} * g.sectors_per_fat;
    entry_bytes = 4;
  } else {
    g.sectors_per_fat = LoadLe<uint16_t>(boot, kBootFatSectors16);
    g.root_cluster = 0;
    // The root directory's size comes from its entry count; volumes made with the usual 512
    // entries and 512-byte sectors give the customary 32 sectors.
    uint32_t root_entries = LoadLe<uint16_t>(boot, kBootRootEntries);
    g.root_sectors =
        root_entries ? (root_entries * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector : 32;
    g.data_start = g.reserved_sectors + uint64_t{g.sectors_per_fat} * g.fat_count + g.root_sectors;
    entry_bytes = 2;
  }
  if (g.sectors_per_fat == 0) return std::nullopt;
  if (g.total_sectors > g.data_start) {
    g.cluster_count = (g.total_sectors - g.data_start) / g.sectors_per_cluster;
  }
  // A cluster without a FAT entry cannot belong to any chain.
  g.fat_entries = uint64_t{g.sectors_per_fat} * g.bytes_per_sector / entry_bytes;
  g.cluster_count = std::min(g.cluster_count, g.fat_entries > 2 ? g.fat_entries - 2 : 0);
  return g;
}

std::string FatGeometryProblem(const FatGeometry& g, const uint8_t* boot, std::size_t length,
                               uint64_t medium_sectors) {
  if (!boot || length < 512) return "no boot sector";
  if (g.fat_count > 2) return std::to_string(g.fat_count) + " copies of the FAT";
  const uint32_t root_entries =
      LoadLe<uint16_t>(std::span<const uint8_t>(boot, length), kBootRootEntries);
  if (g.fat32) {
    // These fields belong to the FAT12/16 layout and are 0 on every FAT32 volume.
    if (root_entries != 0 ||
        LoadLe<uint16_t>(std::span<const uint8_t>(boot, length), kBootTotal16) != 0 ||
        LoadLe<uint16_t>(std::span<const uint8_t>(boot, length), kBootFatSectors16) != 0) {
      return "FAT12/16 fields set on a FAT32 volume";
    }
  } else if (root_entries == 0 || root_entries % 16 != 0) {
    return "a root folder of " + std::to_string(root_entries) + " entries";
  }
  if (g.total_sectors == 0) return "a size of 0 sectors";
  if (g.total_sectors > medium_sectors) return "a size larger than the medium";
  if (g.data_start >= g.total_sectors) return "no room for data after the FATs";
  const uint64_t clusters = (g.total_sectors - g.data_start) / g.sectors_per_cluster;
  const uint64_t entry_bits = g.fat32 ? 32 : 16;
  const uint64_t needed =
      ((clusters + 2) * entry_bits / 8 + g.bytes_per_sector - 1) / g.bytes_per_sector;
  // Formatters round the FAT up a little; more than twice what the clusters need is no
  // rounding, and less cannot describe them.
  if (g.sectors_per_fat < needed) return "a FAT too small for its clusters";
  if (g.sectors_per_fat > needed * 2 + 64) return "a FAT far larger than its clusters need";
  if (g.fat32 && (g.root_cluster < 2 || g.root_cluster >= clusters + 2)) {
    return "a root folder outside the volume";
  }
  return {};
}

}  // namespace keldrin
