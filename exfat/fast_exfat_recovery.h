// Deleted-file recovery on an exFAT volume whose structures are intact: the directory tree is
// walked from the root, breadth first, through live and deleted folders, and every deleted file
// or folder (entry sets whose in-use bits are clear, and everything inside a deleted folder) is
// logged with the folders above it. Also builds the cluster-allocation map (the volume's own
// allocation bitmap) that the deep scan uses to read only free space.
//
// Record fields: start unit = first cluster, unit bytes = bytes per cluster, data start = the
// sector of cluster 2 relative to the partition start, location = the sector that holds the
// entry set's Stream Extension entry; sectors in the medium's own units.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "carving/detectors.h"
#include "core/scan_log_store.h"
#include "core/store_backed_engine.h"
#include "exfat/exfat_format.h"
#include "storage/sector_source.h"

namespace keldrin {

// Why entries or folders were passed over during a scan.
struct ExfatSkips {
  uint64_t bad_sets = 0;          // entry sets that failed their checks (see last_reason)
  uint64_t clusters_outside = 0;  // first clusters outside the heap
  uint64_t broken_chains = 0;  // FAT chains that looped, left the heap or disagreed with a length
  uint64_t unreadable = 0;     // directory data that could not be read
  // Files whose name hash disagrees with their name (listed as they are).
  uint64_t name_hash = 0;
  exfat::SetStatus last_reason = exfat::SetStatus::kOk;
};

class CFastExfatRecovery : public StoreBackedEngine {
 public:
  static constexpr uint32_t kFatWindowBytes = 16u << 20;

  explicit CFastExfatRecovery(ScanContext context);
  ~CFastExfatRecovery() override;

  int32_t OpenImage(const std::string& path, uint16_t drive_letter) override;
  int32_t OpenMedium(SectorSource source, uint16_t drive_letter) override;
  int32_t OpenPartition(int32_t disk_number, uint64_t start_sector, uint64_t sector_count,
                        uint16_t drive_letter) override;
  int32_t SetCallbacks(ScanProgressCallback scan_progress, CopyProgressCallback copy_progress,
                       void* user_data, int32_t scale) override;
  int32_t Scan(const char* log_name) override;
  int32_t ListChildren(const ScanRecord* record, uint32_t depth,
                       std::vector<ScanRecord>& out) override;
  int32_t CountFiles(const ScanRecord* record, uint32_t depth, uint32_t* out) override;
  uint64_t GetRecordCount() override;
  int32_t NextUnallocatedRun(uint64_t* position, uint64_t* length) override;
  int32_t BuildAllocationMap() override;

  // Opens an already open source: the partition starts at start_sector and holds sector_count
  // sectors (the source's own units).
  int32_t OpenSource(SectorSource source, uint64_t start_sector, uint64_t sector_count,
                     uint16_t drive_letter);

  const exfat::Volume& Volume() const { return volume_; }
  exfat::BootStatus BootStatus() const { return boot_status_; }
  const std::string& Label() const { return label_; }
  const ExfatSkips& Skips() const { return skips_; }
  ScanLogStore* Store() { return store_.get(); }
  static std::string LogName(uint64_t partition_start, int year, int month, int day, int hour,
                             int minute);

  // The clusters of a file's data, in order: contiguous when the entry says there is no FAT
  // chain; else its FAT chain while that is intact and exactly as long as the length needs;
  // else (*chained false) the clusters from the first one on that no live file holds now,
  // leaving the content check to judge. Empty for no data.
  std::vector<uint32_t> DataClusters(uint32_t first, uint64_t length, bool no_fat_chain,
                                     bool* chained = nullptr);

 private:
  struct Folder {
    uint32_t first_cluster = 0;
    uint64_t length = 0;
    bool no_fat_chain = false;
    bool deleted = false;
    uint32_t level = 0;
  };
  struct KnownFolder {
    ScanRecord record;
    uint32_t parent = 0;
    uint32_t parent_level = 0;
  };

  int32_t ReadVolumeBytes(uint64_t offset, uint64_t bytes, uint8_t* out);
  int32_t ReadFatEntry(uint32_t cluster, uint32_t* value);
  // The root's clusters: its FAT chain up to its end mark, a loop or the directory limit.
  std::vector<uint32_t> RootClusters();
  std::vector<uint32_t> DeletedFolderClusters(uint32_t first, std::size_t needed);
  bool ReadClusters(const std::vector<uint32_t>& clusters, std::vector<uint8_t>& out);
  int32_t LoadRootMetadata();
  bool ClusterInUse(uint32_t cluster) const;
  uint32_t ContentCheck(const ScanRecord& record, const std::vector<uint32_t>& clusters);
  void WalkFolder(const Folder& folder);
  void MarkFolderForWriting(uint32_t cluster);
  void WriteFolders();
  void Report(int32_t step, int32_t seconds_left, bool* stopped, int32_t* result);
  uint64_t NativeSectorOf(uint64_t volume_offset) const;

  // ExtractionHost
  std::unique_ptr<RecordUnitReader> OpenRecordData(const ScanRecord& record) override;
  class ClusterListReader;

  SectorSource source_;
  bool opened_ = false;
  uint32_t native_ = 512;
  uint64_t partition_start_ = 0;
  uint64_t sector_count_ = 0;
  uint16_t drive_letter_ = 0;
  exfat::Volume volume_;
  exfat::BootStatus boot_status_ = exfat::BootStatus::kNotExfat;
  uint64_t fat_start_bytes_ = 0;  // the active FAT, from the volume start
  std::string label_;
  exfat::UpcaseTable upcase_;

  std::vector<uint8_t> fat_window_;
  uint64_t fat_window_first_ = UINT64_MAX;  // byte offset in the FAT of the window's first byte
  uint64_t fat_window_valid_ = 0;

  bool root_loaded_ = false;
  std::vector<uint8_t> bitmap_;  // bit i: cluster i + 2 in use
  bool bitmap_loaded_ = false;
  bool allocation_map_built_ = false;

  std::deque<Folder> queue_;
  std::unordered_set<uint32_t> walked_;
  std::unordered_map<uint32_t, KnownFolder> known_;
  std::vector<uint32_t> to_write_;
  std::unordered_set<uint32_t> to_write_set_;
  std::unordered_set<uint32_t> claimed_;  // later clusters given to a deleted folder
  ExfatSkips skips_;

  DetectorContext detectors_;
};

}  // namespace keldrin
