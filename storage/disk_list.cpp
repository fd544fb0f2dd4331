// Building and walking the disk list.
#include <algorithm>

#include "platform/block_devices.h"
#include "platform/platform.h"
#include "storage/disk_volumes.h"
#include "storage/disks.h"

namespace keldrin {
namespace {

// DOS tools never put a partition before sector 63, so the space up to there is no gap.
constexpr uint64_t kFirstUsableSector = 63;

PartitionRecord MakeFreeSpace(int32_t disk_number, uint64_t first, uint64_t length,
                              uint32_t sector_size) {
  // Partition number 0, zero used bytes, and the whole length counted as both total and free: 2048
  // sectors of 512 bytes give 1,048,576 bytes.
  PartitionRecord r;
  r.disk_number = disk_number;
  r.partition_number = 0;
  r.first_sector = first;
  r.length = length;
  r.total_bytes = r.free_bytes = length * sector_size;
  r.used_bytes = 0;
  return r;
}

void AddDisk(DiskList& list, int32_t disk_number, const DiskVolumes& d) {
  // The list holds one sector size, which each added disk overwrites, so it ends up holding the
  // last added disk's size.
  list.sector_size = d.sector_size;
  auto records =
      LayOutDisk(disk_number, d.volumes, d.disk_sectors, d.sector_size, d.cylinder_sectors);
  // A disk with nothing to show, such as one with no medium and no volumes, gets no entry in the
  // map.
  if (!records.empty()) list.disks[disk_number] = std::move(records);
}

}  // namespace

std::vector<PartitionRecord> LayOutDisk(int32_t disk_number, std::vector<PartitionRecord> volumes,
                                        uint64_t disk_sectors, uint32_t sector_size,
                                        uint64_t cylinder_sectors) {
  std::vector<PartitionRecord> out;
  // With no volumes, the whole disk becomes a single free-space record starting at sector 0.
  if (volumes.empty()) {
    // A disk without a medium (an empty card reader) has nothing to scan.
    if (disk_sectors != 0) out.push_back(MakeFreeSpace(disk_number, 0, disk_sectors, sector_size));
    return out;
  }
  std::sort(volumes.begin(), volumes.end(),
            [](const auto& a, const auto& b) { return a.first_sector < b.first_sector; });
  uint64_t end = kFirstUsableSector;
  for (auto& v : volumes) {
    // Only gaps longer than one cylinder become free-space records. For example, with 255 * 63 =
    // 16065 sectors per cylinder, a volume at 2048 leaves 2048 - 63 = 1985 sectors, so no record
    // is made.
    if (v.first_sector > end && v.first_sector - end > cylinder_sectors) {
      out.push_back(MakeFreeSpace(disk_number, end, v.first_sector - end, sector_size));
    }
    // Volumes come from a sane table and do not overlap; max() keeps the walk monotonic anyway.
    const uint64_t v_end =
        v.length > UINT64_MAX - v.first_sector ? UINT64_MAX : v.first_sector + v.length;
    // The end saturates at UINT64_MAX instead of wrapping, so a huge length cannot send the walk
    // backwards.
    end = std::max(end, v_end);
    out.push_back(std::move(v));
  }
  // For example, a disk of 100000 sectors whose last volume ends at 3048 gets a tail record of
  // 96952 sectors starting at 3048.
  if (disk_sectors > end && disk_sectors - end > cylinder_sectors) {
    out.push_back(MakeFreeSpace(disk_number, end, disk_sectors - end, sector_size));
  }
  return out;
}

void NumberLetterlessVolumes(DiskList& list) {
  // The counter also advances past free-space records, so volume numbers skip gaps. If disk 0
  // holds [free, volume, volume], the volumes get 2 and 3. Existing letters are overwritten.
  uint16_t counter = 1;
  for (auto& [disk, records] : list.disks) {
    for (auto& r : records) {
      if (r.IsVolume()) r.drive_letter = counter;
      ++counter;
    }
  }
}

int32_t BuildDiskList(DiskList& list) {
  // The list is rebuilt from scratch: real disks by position first, then the registered images.
  // The function returns 0, with an empty list, only when the sysfs block directory is missing.
  list = DiskList{};
  const auto roots = platform::CurrentDeviceRoots();
  if (!platform::IsDirectory(roots.sys_block)) return 0;
  const auto names = platform::ListWholeDisks(roots);
  std::vector<int32_t> numbers;
  for (std::size_t i = 0; i < names.size(); ++i) numbers.push_back(static_cast<int32_t>(i));
  for (int32_t number : ImageDiskNumbers()) numbers.push_back(number);
  for (int32_t number : numbers) {
    const DiskVolumes d = ReadDiskVolumes(number, VolumeDetail::kFileSystems);
    if (d.status != 0) {
      // A disk that cannot be read is recorded in errors and left out of disks.
      list.errors.push_back({number, d.status, DeviceErrorText(d.device, d.status)});
      continue;
    }
    AddDisk(list, number, d);
  }
  NumberLetterlessVolumes(list);
  return 1;
}

int32_t NextPartitionRecord(const DiskList& list, std::size_t& cursor, PartitionRecord& out) {
  std::size_t index = cursor;
  // The cursor is a flat index over all disks in map order. For disks with 3 and 2 records, cursor
  // 4 becomes 4 - 3 = 1, the second record of the second disk. Past the end the function returns 0
  // and leaves the cursor unchanged.
  for (const auto& [disk, records] : list.disks) {
    if (index < records.size()) {
      out = records[index];
      ++cursor;
      return 1;
    }
    index -= records.size();
  }
  return 0;
}

void SnapshotDiskList(const DiskList& list, std::vector<PartitionRecord>& out) {
  // Appends to out without clearing it first.
  for (const auto& [disk, records] : list.disks)
    out.insert(out.end(), records.begin(), records.end());
}

int32_t FindRemovedPartitions(DiskList& list, const std::vector<PartitionRecord>& previous,
                              std::vector<PartitionRecord>& out) {
  BuildDiskList(list);
  int32_t any_missing = 0;
  // A record counts as present when its disk still has some record at the same first sector, so a
  // resized volume or a free-space record at that sector also matches. The function returns 1 if
  // any record is missing.
  for (const auto& old : previous) {
    auto it = list.disks.find(old.disk_number);
    const bool present =
        it != list.disks.end() &&
        std::any_of(it->second.begin(), it->second.end(),
                    [&](const PartitionRecord& r) { return r.first_sector == old.first_sector; });
    if (!present) {
      out.push_back(old);
      any_missing = 1;
    }
  }
  return any_missing;
}

}  // namespace keldrin
