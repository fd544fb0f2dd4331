// Block devices as the kernel shows them: sysfs for disks and partitions, mountinfo for mount
// points, statvfs for free space, libblkid for file-system names and labels. The roots are
// injectable so that tests run against a small fake tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keldrin::platform {

// The status for "no such disk, partition or volume" (ENOENT).
extern const int32_t kErrorNotFound;

// A sentence naming the device that could not be opened and why; for missing permissions it
// says what to do about them.
std::string DeviceErrorText(const std::string& device, int32_t status);

struct DeviceRoots {
  std::string sys_block = "/sys/block";
  std::string dev = "/dev";
  std::string mountinfo = "/proc/self/mountinfo";
};

// The roots every query without an explicit argument uses. Tests swap them and restore them.
DeviceRoots CurrentDeviceRoots();
void SetDeviceRoots(const DeviceRoots& roots);

// Names of the whole disks that can hold user data (sd*, mmcblk*, nvme*, vd*, ... and loop
// devices attached to a file), sorted by name. Skips ram, zram, dm-* and optical drives.
std::vector<std::string> ListWholeDisks(const DeviceRoots& roots);

struct SysDisk {
  uint64_t size_512 = 0;               // /sys/block/<d>/size, in 512-byte units
  uint32_t logical_sector_size = 512;  // queue/logical_block_size
  bool removable_flag = false;         // removable == 1
  bool usb = false;                    // the resolved sysfs path runs through a USB bus
  bool mmc = false;                    // SD/MMC card (mmcblk*)
  std::string device_id;               // "major:minor"
};
// 0 or the errno of the missing sysfs entry.
int32_t ReadSysDisk(const DeviceRoots& roots, const std::string& disk, SysDisk* out);

struct SysPartition {
  std::string name;  // sdb1, mmcblk0p1
  int32_t number = 0;
  uint64_t start_512 = 0;
  uint64_t size_512 = 0;
  std::string device_id;
};
// The partitions the kernel knows on disk, sorted by start.
std::vector<SysPartition> ListSysPartitions(const DeviceRoots& roots, const std::string& disk);

// Device node of a sysfs name ("cciss!c0d0" is /dev/cciss/c0d0).
std::string DeviceNode(const DeviceRoots& roots, const std::string& sys_name);

// Mount point of the device "major:minor" (the first mount of its root), empty when unmounted.
std::string FindMountPoint(const DeviceRoots& roots, const std::string& device_id);

// Size and free space of a mounted file system (statvfs): 0 or errno.
int32_t QueryFileSystemSpace(const std::string& mount_point, uint64_t* total_bytes,
                             uint64_t* free_bytes);

struct FileSystemProbe {
  std::string type;     // libblkid's name: "vfat", "ntfs", "exfat", "ext4", ...
  std::string version;  // "FAT12", "FAT16", "FAT32" for vfat; else as libblkid says
  std::string label;
};
// Probes the bytes [offset, offset + size) of a file or device (size 0: to its end), opened
// read-only. Returns 0 and fills out when a file system was recognised, ENOENT when none was,
// another errno on failure.
int32_t ProbeFileSystem(const std::string& path, uint64_t offset, uint64_t size,
                        FileSystemProbe* out);

// Drive geometry (HDIO_GETGEO): heads and sectors per track; errno where the device has none.
int32_t DiskGeometry(const std::string& path, uint32_t* heads, uint32_t* sectors_per_track);

// fsync on a read-only descriptor of path: the kernel writes a mounted volume's dirty buffers
// out before the disk under it is read raw.
int32_t FlushDevice(const std::string& path);

}  // namespace keldrin::platform
