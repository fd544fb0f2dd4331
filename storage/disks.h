// Disk numbering, the disk list (volumes, unpartitioned gaps and whole disks) and the small
// device questions the rest of the system asks.
//
// Disk numbers: the kernel's whole disks, sorted by name, are 0, 1, 2, ...; image files that
// hold a partition table can be registered to stand as disks and get numbers from
// kFirstImageDisk on. DiskPath maps any number to the path to open, so engines open a partition
// of an image exactly as one of a real disk, with positions relative to the start of the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace keldrin {

inline constexpr int32_t kFirstImageDisk = 1000;

// Device path (or image file path, for an image that stands as a disk) of disk number n;
// empty when there is no such disk.
std::string DiskPath(int32_t disk_number);
// The number of the disk whose DiskPath is path; -1 when none.
int32_t DiskNumberOfPath(const std::string& path);

// Registers an image file as a disk and returns its number (the same path keeps its number).
int32_t RegisterImageDisk(const std::string& path);
void UnregisterImageDisk(int32_t disk_number);
bool IsImageDisk(int32_t disk_number);

enum class ImageLayout {
  kUnreadable,
  kVolume,       // starts with a boot sector (or holds no table): open it with OpenImage
  kPartitioned,  // starts with an MBR or GPT: register it and list it like a disk
};
ImageLayout ClassifyImage(const std::string& path);

// One volume, unpartitioned gap or whole disk of the disk list.
struct PartitionRecord {
  // Linux volumes have no letters: every volume carries its sequence number (1, 2, ... over the
  // whole list in list order). 0 for gaps and whole disks.
  uint16_t drive_letter = 0;
  // 7 "NTFS", 11 "FAT32", 6 "FAT"; else the partition table's type byte (GPT types stand as a
  // byte, see partition_table.h); 0 for gaps and whole disks.
  uint8_t type_code = 0;
  int32_t disk_number = -1;
  int32_t partition_number = -1;  // 0 for a file system on the whole disk, gaps and whole disks
  uint64_t total_bytes = 0;       // file-system size when mounted, else the partition length
  uint64_t used_bytes = 0;
  uint64_t free_bytes = 0;    // 0 when not mounted; the whole size for gaps and whole disks
  uint64_t first_sector = 0;  // in the disk's logical sectors
  uint64_t length = 0;        // in sectors
  std::string file_system;    // "NTFS", "FAT32", "FAT", "exFAT", "ext4", ... or empty
  std::string root_path;      // mount point with a trailing '/', empty when not mounted
  std::string label;
  std::string device_path;  // partition node, or the image file of an image disk

  bool IsVolume() const { return type_code != 0 || !file_system.empty() || partition_number > 0; }
};

// A disk left out of the list because it could not be read.
struct DiskError {
  int32_t disk_number;
  int32_t status;
  std::string message;  // names the device and the reason
};

struct DiskList {
  std::map<int32_t, std::vector<PartitionRecord>> disks;
  uint32_t sector_size = 512;  // of the disk examined last
  std::vector<DiskError> errors;
};

// Empties the list and fills it with every disk's volumes, gaps and whole disks, followed by the
// registered image disks. Returns 1, or 0 when the kernel's disk list cannot be read.
int32_t BuildDiskList(DiskList& list);
// Walks the disks in ascending number and each disk's records in order. Returns 1 with the next
// record in out, or 0 at the end. cursor starts at 0.
int32_t NextPartitionRecord(const DiskList& list, std::size_t& cursor, PartitionRecord& out);
void SnapshotDiskList(const DiskList& list, std::vector<PartitionRecord>& out);
// Rebuilds the list and appends to out every record of previous that no longer exists (same disk
// number and first sector). Returns 1 when any record was missing, else 0.
int32_t FindRemovedPartitions(DiskList& list, const std::vector<PartitionRecord>& previous,
                              std::vector<PartitionRecord>& out);

// 1 for a disk with removable media, on a USB bus, or an SD/MMC card; 0 otherwise (also for
// image disks and unknown numbers).
int32_t IsRemovableDisk(int32_t disk_number);
// Size in bytes; 0 or the errno value.
int32_t GetDiskLength(int32_t disk_number, uint64_t* bytes);
// Free bytes of the volume at first_sector of disk_number: 0 bytes when it is not mounted.
// Returns 0, ENOENT when the disk has no volume there, or another errno. Volumes are named by
// position because Linux has no drive letters and sequence numbers move when disks come and go.
int32_t GetVolumeFreeBytes(int32_t disk_number, uint64_t first_sector, uint64_t* bytes);
// The same, 0 on any failure: the fingerprint of a volume in the scan history index.
// For an image disk: a value made from the image path and its last-change time.
uint64_t VolumeFreeBytesFingerprint(int32_t disk_number, uint64_t first_sector);
// File-system name ("NTFS", "FAT32", "FAT", "exFAT", "ext4", ...) of that volume.
int32_t GetVolumeFileSystem(int32_t disk_number, uint64_t first_sector, std::string* name);
int32_t GetFileLength(const std::string& path, uint64_t* bytes);
// Writes a mounted volume's cached data out before its disk is read raw; nothing (0) when the
// volume is not mounted or belongs to an image disk.
int32_t FlushVolumeAt(int32_t disk_number, uint64_t first_sector);

// 0 when the disk can be opened for reading; otherwise its errno and, in message, a sentence
// naming the device and the reason (with what to do about missing permissions).
int32_t CheckDiskReadable(int32_t disk_number, std::string* message);
std::string DeviceErrorText(const std::string& device, int32_t status);

// Type code of a volume from its file-system name and partition type byte.
uint8_t TypeCodeOf(const std::string& file_system, uint8_t type_byte);

// Orders one disk's volumes by first sector and fills the space around them: a gap record
// wherever more than cylinder_sectors lie unused (counting from sector 63, the first sector DOS
// tools ever used), or a single whole-disk record when there is no volume at all.
std::vector<PartitionRecord> LayOutDisk(int32_t disk_number, std::vector<PartitionRecord> volumes,
                                        uint64_t disk_sectors, uint32_t sector_size,
                                        uint64_t cylinder_sectors);
// Gives every volume its sequence number (position in the whole list, counted from 1).
void NumberLetterlessVolumes(DiskList& list);

}  // namespace keldrin
