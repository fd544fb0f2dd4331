// Internal to storage/: what one disk holds, read from the kernel (real disks) or from the
// partition table of an image file (image disks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/disks.h"

namespace keldrin {

struct DiskVolumes {
  int32_t status = 0;  // 0, or the errno that kept the disk from being read
  std::string device;  // what was opened (named in error messages)
  uint32_t sector_size = 512;
  uint64_t disk_sectors = 0;
  uint64_t cylinder_sectors = 255 * 63;
  std::vector<PartitionRecord> volumes;  // by first sector; letters not yet given
};

enum class VolumeDetail {
  kPositions,    // where the volumes are and where they are mounted (sysfs only)
  kFileSystems,  // also type bytes, file-system names and labels (reads the disk)
};

DiskVolumes ReadDiskVolumes(int32_t disk_number, VolumeDetail detail);
// Numbers of the registered image disks, ascending.
std::vector<int32_t> ImageDiskNumbers();

}  // namespace keldrin
