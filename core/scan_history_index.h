// The "config" index in the ScanLog folder: which numbered scan folder belongs to which medium,
// and how far a deep scan of it had come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keldrin {

#pragma pack(push, 1)
struct ScanHistoryRecord {
  int32_t disk_number;
  uint32_t reserved;
  uint64_t first_sector;
  uint64_t sector_count;
  uint64_t resume_extent_offset;
  uint64_t resume_extent_length;
  uint64_t resume_extent_done;
  uint64_t resume_total_done;
  uint64_t resume_files_found;
  uint64_t free_bytes;
  uint64_t image_time;  // FILETIME of the image's last write
  char16_t image_path[260];
  char16_t folder_path[260];  // ends with the separator
};
#pragma pack(pop)
static_assert(sizeof(ScanHistoryRecord) == 1120);

struct ResumeValues {
  uint64_t extent_offset = 0;
  uint64_t extent_length = 0;
  uint64_t extent_done = 0;
  uint64_t total_done = 0;
  uint64_t files_found = 0;
};

class ScanHistoryIndex {
 public:
  explicit ScanHistoryIndex(std::string scan_log_folder);

  bool FindByDisk(int32_t disk_number, uint64_t first_sector, uint64_t sector_count,
                  uint16_t drive_letter, ScanHistoryRecord* out);
  bool FindByImage(const std::string& image_path, ScanHistoryRecord* out);
  // The folder of the last found record, else ScanLog/<LastFolderNumber>/.
  std::string CurrentFolder() const;
  void NextFolder();
  // Undoes the last NextFolder, for a scan that failed before it wrote anything worth keeping.
  void GiveBackFolder();
  void Remove(const std::string& folder_path);
  int32_t Update(uint16_t drive_letter, int32_t disk_number, uint64_t first_sector,
                 uint64_t sector_count, const ResumeValues& resume, const std::string& folder_path,
                 const std::string& image_path);

  const std::string& ScanLogFolder() const { return scan_log_folder_; }  // ends with '/'
  uint64_t LastFolderNumber() const { return last_folder_number_; }
  const std::vector<ScanHistoryRecord>& Records() const { return records_; }

 private:
  void Load();
  int32_t Save();
  std::string IndexPath() const;
  std::string NumberedFolder(uint64_t number) const;
  bool IsOwnFolder(const std::string& folder_path) const;
  std::optional<std::size_t> FindDiskIndex(int32_t disk_number, uint64_t first_sector,
                                           uint64_t sector_count, uint16_t drive_letter);
  std::optional<std::size_t> FindImageIndex(const std::string& image_path);
  std::optional<std::size_t> Settle(std::optional<std::size_t> candidate, bool current);

  std::string scan_log_folder_;
  uint64_t last_folder_number_ = 0;
  std::vector<ScanHistoryRecord> records_;
  bool found_ = false;
  std::string found_folder_;
};

// The free-bytes fingerprint of a volume (0 when unknown). Disk records key on it.
uint64_t VolumeFingerprint(int32_t disk_number, uint64_t first_sector, uint16_t drive_letter);
// Where VolumeFingerprint gets its value: by default the disk layer's free-bytes query; tests
// put their own here. Null restores the default.
using VolumeFingerprintProvider = uint64_t (*)(int32_t disk_number, uint64_t first_sector,
                                               uint16_t drive_letter);
void SetVolumeFingerprintProvider(VolumeFingerprintProvider provider);

}  // namespace keldrin
