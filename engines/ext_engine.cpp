/*
 * Remembers where the partition lies and opens its disk. The disk open's status is the only result
 * OpenPartition reports.
 */
#include "engines/ext_engine.h"

namespace keldrin {

int32_t CFastExtRecovery::OpenPartition(int32_t disk_number, uint64_t start_sector,
                                        uint64_t sector_count, uint16_t drive_letter) {
  disk_number_ = disk_number;
  start_sector_ = start_sector;
  sector_count_ = sector_count;
  drive_letter_ = drive_letter;
  return OpenDiskSource(disk_number, source_);
}

}  // namespace keldrin
