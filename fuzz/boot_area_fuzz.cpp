// The boot-area tests and both boot-sector readers over arbitrary first bytes of a volume.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fat/fast_fat_recovery.h"
#include "ntfs/ntfs_record.h"
#include "storage/boot_sector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  const std::span<const uint8_t> area(data, size);
  IsNtfsBootSector(area);
  IsBitLockerBootSector(area);
  IsExFatBootSector(area);
  const FatForm form = ClassifyFatBootSector(area);
  if ((form != FatForm::kNone) != IsFatBootSector(area)) __builtin_trap();
  IsExtSuperblock(area);
  ClassifyBootArea(area);
  if (auto values = ntfs::ParseBootSector(area)) {
    // What the reader accepts must describe a volume the engine can divide by.
    if (values->bytes_per_sector == 0 || values->sectors_per_cluster == 0 ||
        values->record_size == 0 || values->record_size % values->bytes_per_sector != 0) {
      __builtin_trap();
    }
  }
  if (auto geometry = ParseFatBootSector(data, size)) {
    if (geometry->bytes_per_sector == 0 || geometry->sectors_per_cluster == 0 ||
        geometry->cluster_bytes == 0) {
      __builtin_trap();
    }
  }
  return 0;
}
