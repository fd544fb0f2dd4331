/*
 * Answers questions about disks by number: numbers below kFirstImageDisk are positions in the
 * kernel's whole-disk list, and numbers from kFirstImageDisk up name image files kept in a
 * process-wide map guarded by a mutex. ReadDiskVolumes sends each number to one of two readers.
 * The real-disk reader takes partition positions and mounts from sysfs; at kFileSystems detail it
 * also reads the on-disk table, probes file systems and asks for the geometry. The image reader
 * uses the partition table alone. The per-volume queries read the disk again each time and find
 * the volume by its first sector.
 */
#include "storage/disks.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/block_devices.h"
#include "platform/platform.h"
#include "storage/boot_sector.h"
#include "storage/disk_volumes.h"
#include "storage/partition_table.h"
#include "storage/sector_source.h"

namespace keldrin {
namespace {

// Image files standing as disks. Engines on worker threads look paths up while the main thread
// may register another image, hence the lock.
struct ImageDisks {
  // Guards both paths and next; every access in this file takes it.
  std::mutex mutex;
  std::map<int32_t, std::string> paths;
  // Only ever grows, so a number freed by UnregisterImageDisk is not handed out again in the same
  // run.
  int32_t next = kFirstImageDisk;
};

// A function-local static is built on first use under the language's thread-safe initialization,
// so it does not depend on the order of static initializers.
ImageDisks& Images() {
  static ImageDisks images;
  return images;
}

// Returns a copy taken under the lock; an empty string means the number is not registered.
std::string ImagePath(int32_t disk_number) {
  auto& images = Images();
  std::lock_guard lock(images.mutex);
  auto it = images.paths.find(disk_number);
  return it == images.paths.end() ? std::string() : it->second;
}

// The kernel's disk list is fetched again on every call, so a number names whatever disk is at
// that position now. Negative numbers and numbers in the image range give an empty name.
std::string RealDiskName(int32_t disk_number) {
  if (disk_number < 0 || disk_number >= kFirstImageDisk) return {};
  const auto names = platform::ListWholeDisks(platform::CurrentDeviceRoots());
  const auto index = static_cast<std::size_t>(disk_number);
  return index < names.size() ? names[index] : std::string();
}

std::string FileSystemName(const platform::FileSystemProbe& probe) {
  // vfat is reported as "FAT32" only when the probe's version says so, and as "FAT" otherwise;
  // unknown types, including an empty one, pass through unchanged.
  if (probe.type == "vfat") return probe.version == "FAT32" ? "FAT32" : "FAT";
  if (probe.type == "ntfs") return "NTFS";
  if (probe.type == "exfat") return "exFAT";
  return probe.type;
}

void FillFileSystem(const std::string& path, uint64_t offset, uint64_t size,
                    PartitionRecord& record) {
  platform::FileSystemProbe probe;
  // When the probe fails, file_system and label keep their earlier values, which are empty for a
  // freshly made record.
  if (platform::ProbeFileSystem(path, offset, size, &probe) == 0) {
    record.file_system = FileSystemName(probe);
    record.label = probe.label;
  }
}

// Sizes: from the mounted file system when there is one, else the partition's own length.
void FillSpace(const std::string& mount_point, PartitionRecord& record, uint32_t sector_size) {
  // The fallback is the partition length: 2048 sectors of 512 bytes give a total of 1,048,576
  // bytes, with 0 free.
  record.total_bytes = record.length * sector_size;
  record.free_bytes = 0;
  if (!mount_point.empty()) {
    // root_path is only set for mounted volumes, and always ends in '/'.
    record.root_path = mount_point.back() == '/' ? mount_point : mount_point + "/";
    uint64_t total = 0, free = 0;
    // If the query fails, the length-based total and zero free bytes set above stay in place.
    if (platform::QueryFileSystemSpace(mount_point, &total, &free) == 0) {
      record.total_bytes = total;
      record.free_bytes = free;
    }
  }
  // Clamped at 0 so that a free count above the total cannot wrap the unsigned subtraction.
  record.used_bytes =
      record.total_bytes >= record.free_bytes ? record.total_bytes - record.free_bytes : 0;
}

PartitionRecord MakeVolume(int32_t disk_number, int32_t partition_number, uint64_t first,
                           uint64_t length, const std::string& device_path) {
  PartitionRecord r;
  r.disk_number = disk_number;
  r.partition_number = partition_number;
  r.first_sector = first;
  r.length = length;
  r.device_path = device_path;
  return r;
}

// Volumes read from the table itself: image disks, and disks whose partitions the kernel did
// not scan (a loop device attached without partition scanning). None of them is mounted.
void AddTableVolumes(int32_t disk_number, const std::string& path, const PartitionTable& table,
                     VolumeDetail detail, DiskVolumes& d) {
  for (const TableEntry& e : table.entries) {
    PartitionRecord r = MakeVolume(disk_number, e.number, e.first_sector, e.length, path);
    if (detail == VolumeDetail::kFileSystems) {
      // Byte offset and size come from sectors times d.sector_size; image disks keep the default
      // of 512 bytes.
      FillFileSystem(path, e.first_sector * d.sector_size, e.length * d.sector_size, r);
    }
    // A recognised file-system name wins over the table's type byte.
    r.type_code = TypeCodeOf(r.file_system, e.type_byte);
    FillSpace({}, r, d.sector_size);
    d.volumes.push_back(std::move(r));
  }
  // Keeps the by-first-sector order that DiskVolumes::volumes promises.
  std::sort(d.volumes.begin(), d.volumes.end(),
            [](const auto& a, const auto& b) { return a.first_sector < b.first_sector; });
}

DiskVolumes ReadImageDiskVolumes(int32_t disk_number, const std::string& path,
                                 VolumeDetail detail) {
  DiskVolumes d;
  d.device = path;
  SectorSource source;
  // On failure the result carries the status, no volumes and 0 sectors.
  if ((d.status = OpenImageSource(path, source)) != 0) return d;
  d.disk_sectors = source.TotalSectors();
  AddTableVolumes(disk_number, path, ReadPartitionTable(source), detail, d);
  return d;
}

DiskVolumes ReadRealDiskVolumes(int32_t disk_number, const std::string& name, VolumeDetail detail) {
  const auto roots = platform::CurrentDeviceRoots();
  DiskVolumes d;
  d.device = platform::DeviceNode(roots, name);
  platform::SysDisk disk;
  if ((d.status = platform::ReadSysDisk(roots, name, &disk)) != 0) return d;
  d.sector_size = disk.logical_sector_size;
  // sysfs counts in 512-byte units. For example, with 4096-byte sectors the factor is 8, so a
  // size_512 of 800 becomes 100 sectors.
  d.disk_sectors = disk.size_512 / (d.sector_size / 512);

  PartitionTable table;
  // Only this detail level opens the disk. At kPositions the table stays default, so no container
  // is skipped and every type byte is 0.
  if (detail == VolumeDetail::kFileSystems) {
    SectorSource source;
    if ((d.status = OpenPathSource(d.device, source)) != 0) return d;
    table = ReadPartitionTable(source);
    uint32_t heads = 0, sectors = 0;
    // If the geometry query fails, the default of 255 * 63 sectors per cylinder is kept.
    if (platform::DiskGeometry(d.device, &heads, &sectors) == 0) {
      d.cylinder_sectors = uint64_t{heads} * sectors;
    }
  }
  const auto find = [](const std::vector<TableEntry>& list, uint64_t first) {
    return std::find_if(list.begin(), list.end(),
                        [&](const TableEntry& e) { return e.first_sector == first; });
  };

  const auto parts = platform::ListSysPartitions(roots, name);
  for (const auto& part : parts) {
    const uint64_t first = part.start_512 / (d.sector_size / 512);
    const uint64_t length = part.size_512 / (d.sector_size / 512);
    // A partition that starts where a table container starts is not listed as a volume.
    if (find(table.containers, first) != table.containers.end()) continue;
    const std::string node = platform::DeviceNode(roots, part.name);
    PartitionRecord r = MakeVolume(disk_number, part.number, first, length, node);
    uint8_t type_byte = 0;
    // The type byte is matched to the sysfs partition by its first sector; it is 0 when the table
    // has no such entry.
    if (auto e = find(table.entries, first); e != table.entries.end()) type_byte = e->type_byte;
    if (detail == VolumeDetail::kFileSystems) {
      // Without udev (containers, rescue systems) the partition nodes may be missing; the
      // disk node at the partition's offset holds the same bytes.
      if (platform::PathExists(node)) {
        // The partition node starts at the partition itself, so offset and size are 0.
        FillFileSystem(node, 0, 0, r);
      } else {
        FillFileSystem(d.device, first * d.sector_size, length * d.sector_size, r);
      }
    }
    r.type_code = TypeCodeOf(r.file_system, type_byte);
    // The mount point is looked up by the partition's device id; an unmounted partition gets an
    // empty path and length-based sizes.
    FillSpace(platform::FindMountPoint(roots, part.device_id), r, d.sector_size);
    d.volumes.push_back(std::move(r));
  }
  // The kernel listed no partitions but the table has entries, so the volumes come from the table,
  // read through the disk node.
  if (parts.empty() && !table.entries.empty()) {
    AddTableVolumes(disk_number, d.device, table, detail, d);
  }
  // A file system made on the whole disk (no table) is a volume too, as the kernel mounts it.
  if (parts.empty() && table.kind == TableKind::kNone) {
    PartitionRecord r = MakeVolume(disk_number, 0, 0, d.disk_sectors, d.device);
    if (detail == VolumeDetail::kFileSystems) FillFileSystem(d.device, 0, 0, r);
    const std::string mount_point = platform::FindMountPoint(roots, disk.device_id);
    // A whole-disk record is kept only when a file system was found or the disk is mounted. A
    // blank disk therefore yields no volumes, and LayOutDisk turns it into a single free-space
    // record.
    if (!r.file_system.empty() || !mount_point.empty()) {
      r.type_code = TypeCodeOf(r.file_system, 0);
      FillSpace(mount_point, r, d.sector_size);
      d.volumes.push_back(std::move(r));
    }
  }
  return d;
}

// Returns the first match, as a pointer into d that is valid only while d lives.
const PartitionRecord* FindVolume(const DiskVolumes& d, uint64_t first_sector) {
  for (const auto& v : d.volumes) {
    if (v.first_sector == first_sector) return &v;
  }
  return nullptr;
}

}  // namespace

DiskVolumes ReadDiskVolumes(int32_t disk_number, VolumeDetail detail) {
  if (disk_number >= kFirstImageDisk) {
    if (const std::string path = ImagePath(disk_number); !path.empty()) {
      return ReadImageDiskVolumes(disk_number, path, detail);
    }
  } else if (const std::string name = RealDiskName(disk_number); !name.empty()) {
    return ReadRealDiskVolumes(disk_number, name, detail);
  }
  // An unregistered image number or an out-of-range real number ends here, with an empty device
  // name.
  DiskVolumes none;
  none.status = platform::kErrorNotFound;
  return none;
}

std::string DiskPath(int32_t disk_number) {
  if (disk_number >= kFirstImageDisk) return ImagePath(disk_number);
  const std::string name = RealDiskName(disk_number);
  return name.empty() ? std::string() : platform::DeviceNode(platform::CurrentDeviceRoots(), name);
}

int32_t DiskNumberOfPath(const std::string& path) {
  {
    auto& images = Images();
    std::lock_guard lock(images.mutex);
    for (const auto& [number, image] : images.paths) {
      if (image == path) return number;
    }
  }
  const auto roots = platform::CurrentDeviceRoots();
  const auto names = platform::ListWholeDisks(roots);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (platform::DeviceNode(roots, names[i]) == path) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t RegisterImageDisk(const std::string& path) {
  auto& images = Images();
  std::lock_guard lock(images.mutex);
  // The match is on the exact string, so the same file spelled another way gets a second number.
  for (const auto& [number, image] : images.paths) {
    if (image == path) return number;
  }
  const int32_t number = images.next++;
  images.paths.emplace(number, path);
  return number;
}

void UnregisterImageDisk(int32_t disk_number) {
  auto& images = Images();
  std::lock_guard lock(images.mutex);
  // Erasing a number that is not registered does nothing.
  images.paths.erase(disk_number);
}

std::vector<int32_t> ImageDiskNumbers() {
  auto& images = Images();
  std::lock_guard lock(images.mutex);
  std::vector<int32_t> numbers;
  // The map is ordered by key, so the numbers come out ascending, as the header promises.
  for (const auto& entry : images.paths) numbers.push_back(entry.first);
  return numbers;
}

bool IsImageDisk(int32_t disk_number) { return !ImagePath(disk_number).empty(); }

ImageLayout ClassifyImage(const std::string& path) {
  SectorSource source;
  if (OpenImageSource(path, source) != 0) return ImageLayout::kUnreadable;
  // An image with no partition table counts as a single volume.
  return ReadPartitionTable(source).kind == TableKind::kNone ? ImageLayout::kVolume
                                                             : ImageLayout::kPartitioned;
}

int32_t IsRemovableDisk(int32_t disk_number) {
  const std::string name = RealDiskName(disk_number);
  platform::SysDisk disk;
  // Image disks, unknown numbers and sysfs read failures all report 0 (not removable).
  if (name.empty() || platform::ReadSysDisk(platform::CurrentDeviceRoots(), name, &disk) != 0) {
    return 0;
  }
  return disk.removable_flag || disk.usb || disk.mmc ? 1 : 0;
}

int32_t GetDiskLength(int32_t disk_number, uint64_t* bytes) {
  *bytes = 0;
  const std::string path = DiskPath(disk_number);
  if (path.empty()) return platform::kErrorNotFound;
  return platform::FileSize(path, bytes);
}

int32_t GetVolumeFreeBytes(int32_t disk_number, uint64_t first_sector, uint64_t* bytes) {
  *bytes = 0;
  // kPositions avoids reading the disk. free_bytes is nonzero only for a mounted volume whose
  // space query succeeded.
  const DiskVolumes d = ReadDiskVolumes(disk_number, VolumeDetail::kPositions);
  if (d.status != 0) return d.status;
  const PartitionRecord* v = FindVolume(d, first_sector);
  if (!v) return platform::kErrorNotFound;
  *bytes = v->free_bytes;
  return 0;
}

uint64_t VolumeFreeBytesFingerprint(int32_t disk_number, uint64_t first_sector) {
  // Image disks get their numbers in registration order, so the same number may stand for
  // another image in the next run: their fingerprint is the file's identity and last change,
  // which also tells a rewritten image from the one scanned before.
  if (IsImageDisk(disk_number)) {
    std::string path = DiskPath(disk_number);
    uint64_t filetime = 0;
    if (platform::FileModifiedFiletime(path, &filetime) != 0) return 0;
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : path) hash = (hash ^ c) * 1099511628211ULL;
    uint64_t print = hash ^ filetime;
    // A zero result is mapped to 1, so 0 means only that the file's time could not be read.
    return print != 0 ? print : 1;
  }
  uint64_t bytes = 0;
  // For real disks the fingerprint is the volume's free byte count, or 0 when the lookup fails.
  return GetVolumeFreeBytes(disk_number, first_sector, &bytes) == 0 ? bytes : 0;
}

int32_t GetVolumeFileSystem(int32_t disk_number, uint64_t first_sector, std::string* name) {
  name->clear();
  // kFileSystems is needed here because only that detail level probes file-system names; it reads
  // the disk.
  const DiskVolumes d = ReadDiskVolumes(disk_number, VolumeDetail::kFileSystems);
  if (d.status != 0) return d.status;
  const PartitionRecord* v = FindVolume(d, first_sector);
  if (!v) return platform::kErrorNotFound;
  *name = v->file_system;
  return 0;
}

int32_t GetFileLength(const std::string& path, uint64_t* bytes) {
  *bytes = 0;
  return platform::FileSize(path, bytes);
}

int32_t FlushVolumeAt(int32_t disk_number, uint64_t first_sector) {
  // Image disks and unmounted volumes (empty root_path) return 0 without flushing anything.
  if (disk_number >= kFirstImageDisk) return 0;
  const DiskVolumes d = ReadDiskVolumes(disk_number, VolumeDetail::kPositions);
  const PartitionRecord* v = d.status == 0 ? FindVolume(d, first_sector) : nullptr;
  if (!v || v->root_path.empty()) return 0;
  return platform::FlushDevice(v->device_path);
}

int32_t CheckDiskReadable(int32_t disk_number, std::string* message) {
  message->clear();
  const std::string path = DiskPath(disk_number);
  if (path.empty()) {
    *message = "There is no disk number " + std::to_string(disk_number) + ".";
    return platform::kErrorNotFound;
  }
  platform::UniqueFd fd;
  const int32_t status = platform::OpenReadOnly(path, fd);
  if (status != 0) *message = DeviceErrorText(path, status);
  return status;
}

std::string DeviceErrorText(const std::string& device, int32_t status) {
  return platform::DeviceErrorText(device, status);
}

uint8_t TypeCodeOf(const std::string& file_system, uint8_t type_byte) {
  // A case-insensitive comparison of the whole name, so "fat32" gives 11, but "FAT32X" matches
  // nothing. Any other name, including an empty one, returns type_byte unchanged.
  const auto equals = [&](std::string_view name) {
    return std::equal(file_system.begin(), file_system.end(), name.begin(), name.end(),
                      [](char a, char b) { return std::toupper(a) == std::toupper(b); });
  };
  if (equals("NTFS")) return 7;
  if (equals("FAT32")) return 11;
  if (equals("FAT")) return 6;
  return type_byte;
}

}  // namespace keldrin
