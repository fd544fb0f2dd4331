// Test helpers for NTFS images: the tools that make and read them, and a feed that offers the
// sectors of a medium to the professional NTFS engine the way the deep scan does.
#pragma once

#include <cstdint>
#include <string>

#include "ntfs/professional_ntfs_recovery.h"
#include "storage/sector_source.h"
#include "tests/support/files_and_tools.h"

namespace keldrin::testing {

// mkntfs, ntfs-3g with FUSE as root, python3, and The Sleuth Kit's fls, icat and blkls.
bool HaveNtfsTools();

struct RecordFeedCounts {
  uint64_t offered = 0;      // records handed to ProcessFileRecord
  uint64_t directories = 0;  // records that passed the test but were directories
  uint64_t refused = 0;      // records the engine answered with something other than 0
};

// 64 KiB pieces, the scan's NTFS record test on every sector, directory records passed over,
// then the folder pass. Feeds sectors [first, first + count) of source (512-byte sectors unless
// bytes_per_sector says otherwise), then calls FinishDeepScan. Returns FinishDeepScan's result.
int32_t FeedNtfsRecords(SectorSource& source, uint64_t first, uint64_t count,
                        CProfessionalNtfsRecovery& engine, RecordFeedCounts* counts = nullptr,
                        uint32_t bytes_per_sector = 512);

}  // namespace keldrin::testing
