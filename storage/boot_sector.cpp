#include "storage/boot_sector.h"

#include <algorithm>

#include "base/byte_order.h"

namespace keldrin {
namespace {

constexpr std::size_t kSectorBytes = 512;

// BIOS parameter block shared by FAT and NTFS boot sectors, little-endian.
//  off  size  field
//  0x03   8   OEM name ("NTFS    ", "-FVE-FS-", "EXFAT   ", ...)
//  0x0B   2   bytes per sector
//  0x0D   1   sectors per cluster
//  0x0E   2   reserved sectors (NTFS: 0)
//  0x10   1   number of FATs
//  0x11   2   root directory entries (FAT12/16)
//  0x13   2   total sectors, 16-bit
//  0x16   2   sectors per FAT, 16-bit (FAT32: 0)
//  0x20   4   total sectors, 32-bit
//  0x24   4   sectors per FAT, 32-bit (FAT32)
//  0x28   8   total sectors (NTFS)
//  0x52   8   "FAT32   " (FAT32 file-system type text)
//  0x1FE  2   0x55 0xAA
constexpr std::size_t kOemName = 0x03;
constexpr std::size_t kBytesPerSector = 0x0B;
constexpr std::size_t kSectorsPerCluster = 0x0D;
constexpr std::size_t kReservedSectors = 0x0E;
constexpr std::size_t kFatCount = 0x10;
constexpr std::size_t kRootEntries = 0x11;
constexpr std::size_t kTotalSectors16 = 0x13;
constexpr std::size_t kFatSize16 = 0x16;
constexpr std::size_t kTotalSectors32 = 0x20;
constexpr std::size_t kFatSize32 = 0x24;
constexpr std::size_t kNtfsTotalSectors = 0x28;
constexpr std::size_t kFat32TypeText = 0x52;
constexpr std::size_t kSignature = 0x1FE;

// BitLocker keeps this at 0x1E0 even where it rewrote the OEM name.
constexpr std::size_t kBitLockerTail = 0x1E0;

// ext superblock at byte 1024 of the area, little-endian.
//  off  size  field
//  0x00   4   inode count
//  0x04   4   block count (low 32 bits)
//  0x14   4   first data block (1 for 1 KiB blocks, else 0)
//  0x18   4   log2(block size) - 10
//  0x20   4   blocks per group
//  0x28   4   inodes per group
//  0x38   2   magic 0xEF53
//  0x54   4   first non-reserved inode
constexpr std::size_t kSuperblockOffset = 1024;
constexpr std::size_t kSuperblockBytes = 1024;
constexpr std::size_t kExtInodes = 0x00;
constexpr std::size_t kExtBlocks = 0x04;
constexpr std::size_t kExtFirstDataBlock = 0x14;
constexpr std::size_t kExtLogBlockSize = 0x18;
constexpr std::size_t kExtBlocksPerGroup = 0x20;
constexpr std::size_t kExtInodesPerGroup = 0x28;
constexpr std::size_t kExtMagic = 0x38;
constexpr std::size_t kExtFirstInode = 0x54;

// Clusters above this cannot be addressed by a 28-bit FAT32 entry.
constexpr uint64_t kMaxDataClusters = 0x0FFFFFF0;
// FAT12/16 volumes have fewer clusters than this; it only decides which form is tried first.
constexpr uint64_t kFat16ClusterLimit = 0xFFF5;

bool HasSignature(std::span<const uint8_t> s) {
  return s[kSignature] == 0x55 && s[kSignature + 1] == 0xAA;
}

bool IsPowerOfTwoUpTo(uint32_t v, uint32_t max) { return v != 0 && v <= max && (v & (v - 1)) == 0; }

bool AllZero(std::span<const uint8_t> s, std::size_t first, std::size_t last_inclusive) {
  for (std::size_t i = first; i <= last_inclusive; ++i) {
    if (s[i] != 0) return false;
  }
  return true;
}

bool Fat1216FormHolds(std::span<const uint8_t> s) {
  return s[kFatCount] != 0 &&
         (LoadLe<uint16_t>(s, kTotalSectors16) != 0 || LoadLe<uint32_t>(s, kTotalSectors32) != 0) &&
         IsPowerOfTwoUpTo(s[kSectorsPerCluster], 128) && LoadLe<uint16_t>(s, kFatSize16) >= 1 &&
         HasSignature(s);
}

bool Fat32FormHolds(std::span<const uint8_t> s) {
  return BytesEqual(s, kFat32TypeText, "FAT32   ") && s[kFatCount] != 0 &&
         LoadLe<uint32_t>(s, kTotalSectors32) != 0 &&
         IsPowerOfTwoUpTo(s[kSectorsPerCluster], 128) && LoadLe<uint32_t>(s, kFatSize32) >= 1 &&
         HasSignature(s);
}

}  // namespace

bool IsNtfsBootSector(std::span<const uint8_t> sector) {
  if (sector.size() < kSectorBytes) return false;
  const uint16_t bytes_per_sector = LoadLe<uint16_t>(sector, kBytesPerSector);
  // A bytes-per-sector of 0 is "a multiple of 512" only arithmetically; the NTFS engines take
  // their sector size from this field, so it has to be a real one.
  return BytesEqual(sector, kOemName, "NTFS    ") && bytes_per_sector != 0 &&
         bytes_per_sector % 512 == 0 && LoadLe<uint16_t>(sector, kReservedSectors) == 0 &&
         IsPowerOfTwoUpTo(sector[kSectorsPerCluster], 64) &&
         LoadLe<uint64_t>(sector, kNtfsTotalSectors) != 0 && AllZero(sector, 0x10, 0x14) &&
         AllZero(sector, 0x16, 0x17) && AllZero(sector, 0x20, 0x23) && HasSignature(sector);
}

bool IsBitLockerBootSector(std::span<const uint8_t> sector) {
  if (sector.size() < kSectorBytes) return false;
  if (BytesEqual(sector, kOemName, "-FVE-FS-")) return true;
  for (std::size_t i = 0; i < 8; ++i) {
    if (sector[kBitLockerTail + i] != 'x') return false;
  }
  for (std::size_t i = 8; i < 27; ++i) {
    if (sector[kBitLockerTail + i] != 0xFF) return false;
  }
  return sector[kBitLockerTail + 27] == 0x00 && sector[kBitLockerTail + 28] == 0x1F &&
         sector[kBitLockerTail + 29] == 0x2C;
}

bool IsExFatBootSector(std::span<const uint8_t> sector) {
  return sector.size() >= kSectorBytes && BytesEqual(sector, kOemName, "EXFAT   ") &&
         HasSignature(sector);
}

FatForm ClassifyFatBootSector(std::span<const uint8_t> sector) {
  if (sector.size() < kSectorBytes || IsBitLockerBootSector(sector)) return FatForm::kNone;
  const uint64_t bytes_per_sector = LoadLe<uint16_t>(sector, kBytesPerSector);
  const uint64_t sectors_per_cluster = sector[kSectorsPerCluster];
  if (bytes_per_sector == 0 || bytes_per_sector % 512 != 0 || sectors_per_cluster == 0) {
    return FatForm::kNone;
  }
  uint64_t fat_size = LoadLe<uint16_t>(sector, kFatSize16);
  if (fat_size == 0) fat_size = LoadLe<uint32_t>(sector, kFatSize32);
  uint64_t total = LoadLe<uint32_t>(sector, kTotalSectors32);
  if (total == 0) total = LoadLe<uint16_t>(sector, kTotalSectors16);
  const uint64_t root_sectors = LoadLe<uint16_t>(sector, kRootEntries) * 32ULL / bytes_per_sector;
  // All terms are at most 32 bits wide, so the sum cannot wrap in 64 bits.
  const uint64_t metadata = root_sectors + uint64_t{sector[kFatCount]} * fat_size +
                            LoadLe<uint16_t>(sector, kReservedSectors);
  // Metadata that claims more than the volume holds is no FAT volume; without this check the
  // subtraction would wrap to a huge count that, divided by a large cluster, could still pass.
  if (metadata > total) return FatForm::kNone;
  const uint64_t data_clusters = (total - metadata) / sectors_per_cluster;
  if (data_clusters >= kMaxDataClusters) return FatForm::kNone;
  if (data_clusters < kFat16ClusterLimit) {
    if (Fat1216FormHolds(sector)) return FatForm::kFat1216;
    if (Fat32FormHolds(sector)) return FatForm::kFat32;
  } else {
    if (Fat32FormHolds(sector)) return FatForm::kFat32;
    if (Fat1216FormHolds(sector)) return FatForm::kFat1216;
  }
  return FatForm::kNone;
}

bool IsFatBootSector(std::span<const uint8_t> sector) {
  return ClassifyFatBootSector(sector) != FatForm::kNone;
}

bool IsExtSuperblock(std::span<const uint8_t> area) {
  if (area.size() < kSuperblockOffset || area.size() - kSuperblockOffset < kSuperblockBytes) {
    return false;
  }
  const auto sb = area.subspan(kSuperblockOffset, kSuperblockBytes);
  const uint64_t inodes = LoadLe<uint32_t>(sb, kExtInodes);
  const uint64_t blocks = LoadLe<uint32_t>(sb, kExtBlocks);
  const uint64_t blocks_per_group = LoadLe<uint32_t>(sb, kExtBlocksPerGroup);
  const uint64_t inodes_per_group = LoadLe<uint32_t>(sb, kExtInodesPerGroup);
  const uint64_t first_data_block = LoadLe<uint32_t>(sb, kExtFirstDataBlock);
  const uint64_t first_inode = LoadLe<uint32_t>(sb, kExtFirstInode);
  if (LoadLe<uint16_t>(sb, kExtMagic) != 0xEF53 || inodes == 0 || blocks == 0 ||
      blocks_per_group == 0 || inodes_per_group == 0 || first_inode <= 2 || first_inode >= inodes) {
    return false;
  }
  // Both sides count block groups minus one; the block side must not wrap.
  if (blocks <= first_data_block) return false;
  if ((inodes - 1) / inodes_per_group != (blocks - first_data_block - 1) / blocks_per_group) {
    return false;
  }
  // The block size is 1024 << log; compare the shift instead of shifting by an on-disk count.
  const bool one_kib_blocks = LoadLe<uint32_t>(sb, kExtLogBlockSize) == 0;
  return (first_data_block == 1) == one_kib_blocks;
}

BootAreaKind ClassifyBootArea(std::span<const uint8_t> area) {
  const auto first = area.first(std::min<std::size_t>(area.size(), kSectorBytes));
  if (IsNtfsBootSector(first)) return BootAreaKind::kNtfs;
  if (IsFatBootSector(first)) return BootAreaKind::kFat;
  if (IsExFatBootSector(first)) return BootAreaKind::kExfat;
  // A damaged main exFAT boot sector leaves its backup twelve sectors on.
  constexpr std::size_t kExfatBackup = 12 * kSectorBytes;
  if (area.size() > kExfatBackup && IsExFatBootSector(area.subspan(kExfatBackup))) {
    return BootAreaKind::kExfat;
  }
  if (IsExtSuperblock(area)) return BootAreaKind::kExt;
  return BootAreaKind::kUnknown;
}

}  // namespace keldrin

namespace keldrin {

uint64_t FileSystemBytes(std::span<const uint8_t> sector) {
  if (sector.size() < kSectorBytes) return 0;
  const uint64_t bytes_per_sector = LoadLe<uint16_t>(sector, kBytesPerSector);
  if (IsNtfsBootSector(sector)) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(LoadLe<uint64_t>(sector, kNtfsTotalSectors), bytes_per_sector,
                               &bytes)) {
      return UINT64_MAX;
    }
    return bytes;
  }
  if (IsFatBootSector(sector)) {
    uint64_t total = LoadLe<uint16_t>(sector, kTotalSectors16);
    if (total == 0) total = LoadLe<uint32_t>(sector, kTotalSectors32);
    return total * bytes_per_sector;
  }
  return 0;
}

}  // namespace keldrin

namespace keldrin {
namespace {

// A record-size byte of an NTFS boot sector: clusters when positive, 2^-v bytes when negative.
bool RecordSizeFieldValid(uint8_t field, uint64_t cluster_bytes) {
  const auto v = static_cast<int8_t>(field);
  uint64_t bytes = 0;
  if (v > 0) bytes = static_cast<uint64_t>(v) * cluster_bytes;
  if (v < 0 && v >= -16) bytes = uint64_t{1} << (-v);
  return bytes >= 256 && bytes <= 65536 && (bytes & (bytes - 1)) == 0;
}

}  // namespace

std::string NtfsBootProblem(std::span<const uint8_t> sector, uint64_t medium_bytes) {
  if (!IsNtfsBootSector(sector)) return {};
  const uint64_t bps = LoadLe<uint16_t>(sector, kBytesPerSector);
  if (bps < 512 || bps > 4096 || (bps & (bps - 1)) != 0)
    return "a sector size of " + std::to_string(bps);
  const uint64_t spc = sector[kSectorsPerCluster];
  const uint64_t total = LoadLe<uint64_t>(sector, kNtfsTotalSectors);
  if (total > medium_bytes / bps) return "a size larger than the medium";
  const uint64_t clusters = total / spc;
  if (LoadLe<uint64_t>(sector, 0x30) >= clusters || LoadLe<uint64_t>(sector, 0x38) >= clusters) {
    return "a master file table outside the volume";
  }
  if (!RecordSizeFieldValid(sector[0x40], spc * bps) ||
      !RecordSizeFieldValid(sector[0x44], spc * bps)) {
    return "an impossible record size";
  }
  return {};
}

}  // namespace keldrin
