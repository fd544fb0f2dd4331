// Copying a disk, a partition or an image, sector by sector, into a raw image file: a plain
// concatenation of the source sectors without header or trailer. The copy reports through the
// scan progress callback shape so that the command line and the GUI show it with the widgets
// they already have, and stops when that callback returns non-zero (CancelCode on cancel).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "storage/sector_source.h"

namespace keldrin {

enum class BadSectorPolicy {
  kStop,  // the first unreadable sector ends the copy with status 30
  kSkip,  // unreadable sectors become zeros and are listed in a map beside the image
};

struct ImageCopyRequest {
  uint64_t first_sector = 0;
  uint64_t sector_count = 0;  // 0: from first_sector to the end of the source
  BadSectorPolicy bad_sectors = BadSectorPolicy::kStop;
  // Called after every 64 KiB chunk with step = percent and scale = 100, seconds_left (-1 until
  // the first estimate), sectors done and in total, and found = unreadable sectors so far.
  ScanProgressCallback progress = nullptr;
  void* user_data = nullptr;
  // Where a damaged chunk is re-read sector by sector: the same medium opened without the page
  // cache (OpenUncachedPathSource), so that one bad sector does not take its neighbours in the
  // same page with it. The copy's own source when null.
  SectorSource* sector_reads = nullptr;
  // Milliseconds of a monotonic clock; the system's when empty (tests pass their own).
  std::function<uint64_t()> clock;
};

// A run of sectors, numbered as in the image (image sector 0 is the first copied sector).
struct SectorRange {
  uint64_t first;
  uint64_t count;
  bool operator==(const SectorRange&) const = default;
};

struct ImageCopyResult {
  uint32_t bytes_per_sector = 0;
  uint64_t total_sectors = 0;    // what the job covers
  uint64_t sectors_written = 0;  // what the image holds now
  std::vector<SectorRange> unreadable;
  uint64_t unreadable_sectors = 0;
  std::string map_path;  // the map written beside the image; empty when none was needed
  uint64_t elapsed_ms = 0;
};

// Copies the request's sectors of an open source (sector size: the source's own) into output,
// which is created, or emptied first when it exists. Returns 0, 87 for a range outside the
// source or an output that is not a regular file, 30 for an unreadable sector (kStop), the
// errno of a failed create or write, or the callback's non-zero value. Whatever was copied
// before a failure or a cancel stays in the image.
int32_t CopySectorsToImage(SectorSource& source, const std::string& output,
                           const ImageCopyRequest& request, ImageCopyResult* result = nullptr);

// Opens a block device or image file read-only and copies it (or the request's range of it).
// Refuses with 87, before touching output, when output is the source or lies on it.
int32_t CopyPathToImage(const std::string& source_path, const std::string& output,
                        const ImageCopyRequest& request, ImageCopyResult* result = nullptr);
// The same for disk number n of the disk list.
int32_t CopyDiskToImage(int32_t disk_number, const std::string& output,
                        const ImageCopyRequest& request, ImageCopyResult* result = nullptr);

// Opens a block device or image file read-only for reads that bypass the page cache where the
// file system allows it (and through it where not). Same size and sector size as OpenPathSource.
int32_t OpenUncachedPathSource(const std::string& path, SectorSource& out);

// Where the map of unreadable sectors of an image goes: "<image>.unreadable.txt". One range a
// line, "first count" in image sectors, after '#' comment lines that name the sector size.
std::string UnreadableMapPath(const std::string& image_path);

// Whether output may receive an image of image_bytes copied from source_path.
enum class DestinationVerdict {
  kOk,
  kOnSource,        // output is the source, lies on it, or on the disk that holds it
  kNotAFile,        // output exists and is a folder or a device
  kFat32FileLimit,  // FAT32 holds no file of 4 GiB or more
  kFatFileLimit,    // FAT12/16: 2 GiB
  kNotEnoughSpace,
};
struct DestinationFacts {
  bool on_source = false;
  bool not_a_file = false;
  bool is_fat = false;
  bool is_fat32 = true;  // unknown FAT variants get the looser FAT32 limit
  bool free_known = false;
  uint64_t free_bytes = 0;
  uint64_t existing_output_bytes = 0;  // freed when the existing output is emptied
};
inline constexpr uint64_t kFat32MaxFileBytes = 0xFFFFFFFFull;
inline constexpr uint64_t kFatMaxFileBytes = 0x7FFFFFFFull;

DestinationVerdict JudgeDestination(const DestinationFacts& facts, uint64_t image_bytes);
// Gathers the facts for output (the file system's type, free space, what lies under it).
DestinationFacts GatherDestinationFacts(const std::string& source_path, const std::string& output);
// True only for a boot sector of the FAT12/16 layout (a non-zero 16-bit sectors-per-FAT field);
// FAT32 keeps that field 0.
bool IsFat16BootSector(const uint8_t* first_sector, std::size_t size);

}  // namespace keldrin
