// Hands a medium's sectors to the professional FAT engine the way the deep scan does: read in
// 64 KiB pieces, each sector offered to the folder-start test and then the directory-sector test.
#pragma once

#include <cstdint>

#include "fat/professional_fat_recovery.h"
#include "storage/sector_source.h"

namespace keldrin::testing {

struct FeedCounts {
  uint64_t dot_pair_sectors = 0;
  uint64_t directory_sectors = 0;
};

// Feeds sectors [first, first + count) of source; unreadable pieces are skipped.
FeedCounts FeedDirectorySectors(CProfessionalFatRecovery& engine, SectorSource& source,
                                uint64_t first, uint64_t count);

}  // namespace keldrin::testing
