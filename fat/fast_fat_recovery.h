// Deleted-file recovery on a FAT16 or FAT32 volume whose structures are intact: the directory
// tree is walked from the root, breadth first, through live and deleted folders, and every
// deleted file (and every file inside a deleted folder) is logged with the folders above it.
// The engine also builds the cluster-allocation map that the deep scan uses to read only free
// space.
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
#include "carving/fragment_search.h"
#include "core/scan_log_store.h"
#include "core/store_backed_engine.h"
#include "fat/fat_boot_sector.h"
#include "storage/sector_source.h"

namespace keldrin {

class CFastFatRecovery : public StoreBackedEngine {
 public:
  static constexpr uint32_t kFatWindowBytes = 16u << 20;

  explicit CFastFatRecovery(ScanContext context);
  ~CFastFatRecovery() override;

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
  // Fails (and gives no runs) when the boot values or the FAT are too damaged to say which
  // clusters are free; MapProblem then says why.
  int32_t BuildAllocationMap() override;
  const std::string& MapProblem() const { return map_problem_; }
  // Whether deleted pictures whose data does not check out from their first cluster on are
  // looked for in pieces among the free clusters (on by default), and the budget per file.
  void SetFragmentSearch(bool on, const fragments::Limits& limits = {}) {
    fragment_search_ = on;
    fragment_limits_ = limits;
  }
  // Deleted files the last Scan put together from pieces.
  uint64_t Reassembled() const { return reassembled_; }

  // Opens an already open source (tests, fuzzers, the deep scan's shared source): the
  // partition starts at start_sector and holds sector_count sectors.
  int32_t OpenSource(SectorSource source, uint64_t start_sector, uint64_t sector_count,
                     uint16_t drive_letter);

  int32_t CopyRecordData(const ScanRecord& record, const std::string& target);

  // The FAT entry of cluster c (32 bits on FAT32, 16 on FAT16).
  int32_t ReadFatEntry(uint32_t cluster, uint32_t* value);
  // The cluster after c by the chain rule; 0 ends the chain.
  int32_t NextCluster(uint32_t cluster, uint32_t* next);

  const FatGeometry& Geometry() const { return geometry_; }
  uint64_t PartitionStart() const { return partition_start_; }
  bool IsOpen() const { return opened_; }
  const std::vector<uint8_t>& AllocationMap() const { return allocation_map_; }
  // The scan log of the last Scan (null before one).
  ScanLogStore* Store() { return store_.get(); }
  // Directory units read by the last Scan (folders' clusters and the FAT16 root).
  uint64_t DirectoryUnitsRead() const { return directory_units_read_; }
  // The log name for a partition start and a local time.
  static std::string LogName(uint64_t partition_start, int year, int month, int day, int hour,
                             int minute);

 private:
  // What a folder's first sector says about it: whether it begins with a "." / ".." pair, and
  // the cluster its ".." names.
  struct DotInfo {
    bool dot_pair = false;
    uint32_t parent = 0;
  };

  int32_t ReloadFatWindow(uint64_t first_sector);
  // Absolute sector of cluster c; nullopt outside the volume.
  std::optional<uint64_t> ClusterSector(uint32_t cluster) const;
  int32_t ReadCluster(uint32_t cluster, uint8_t* buffer, uint64_t* bytes_read);

  void WalkFolder(uint32_t start);
  void ReportScan(int32_t step, int32_t seconds_left, bool* stopped, int32_t* result);
  uint32_t EntryStartCluster(std::span<const uint8_t> entry, bool is_folder, std::string_view name);
  uint32_t FolderLevel(uint32_t cluster);
  DotInfo ReadDotInfo(uint32_t cluster);
  void NoteDotInfo(uint32_t cluster, const uint8_t* unit, std::size_t length);
  uint32_t ContentCheck(const ScanRecord& record);
  // One sector through a one-entry cache: the high-cluster guess and the content check ask for
  // the same sector back to back.
  const uint8_t* ReadOneSector(uint64_t sector);
  void MarkFolderForWriting(uint32_t own_cluster);
  // Deleted pictures whose structure breaks in their contiguous guess: put back together
  // from free clusters, or marked as failing their content check.
  void ReassembleDeleted(bool* stopped, int32_t* result);
  void WriteFolders();

  // ExtractionHost
  std::unique_ptr<RecordUnitReader> OpenRecordData(const ScanRecord& record) override;

  class ClusterChainReader;

  SectorSource source_;
  bool opened_ = false;
  uint64_t partition_start_ = 0;
  uint64_t sector_count_ = 0;
  uint16_t drive_letter_ = 0;
  std::vector<uint8_t> boot_;
  FatGeometry geometry_;
  uint64_t fat_start_ = 0;  // absolute

  std::vector<uint8_t> fat_window_;
  uint64_t fat_window_start_ = 0;       // first sector of the window, relative to the FAT start
  uint64_t fat_window_bytes_read_ = 0;  // what the last fill delivered; the rest reads as free

  std::map<uint32_t, ScanRecord> folder_table_;  // record_id holds the parent cluster
  std::deque<uint32_t> folder_queue_;
  std::unordered_set<uint32_t> walked_;
  std::vector<uint32_t> folders_to_write_;
  std::unordered_set<uint32_t> folders_to_write_set_;
  std::unordered_map<uint32_t, DotInfo> dot_info_;
  std::unordered_map<uint32_t, uint32_t> levels_;
  uint64_t directory_units_read_ = 0;
  std::unordered_map<uint32_t, std::vector<uint8_t>> prefetched_units_;
  std::size_t prefetched_bytes_ = 0;
  // Deleted files whose data the fragment search may check: record id, first cluster, size.
  struct DeletedFile {
    uint32_t id;
    uint32_t first_cluster;
    uint64_t size;
  };
  std::vector<DeletedFile> deleted_pictures_;
  std::unordered_set<uint32_t> deleted_starts_;  // first clusters of every deleted file
  bool fragment_search_ = true;
  fragments::Limits fragment_limits_;
  uint64_t reassembled_ = 0;
  std::vector<uint8_t> last_sector_bytes_;
  uint64_t last_sector_ = 0;
  bool last_sector_valid_ = false;

  std::string FatContentProblem();
  // Whether the FAT no longer holds the clusters of a live file of size bytes starting at
  // start: an entry of its chain is free, or the chain ends or leaves the volume early.
  bool ChainLost(uint32_t start, uint64_t size);
  template <typename Lookup>
  bool ChainLostWith(uint32_t start, uint64_t size, const Lookup& entry);
  // Reads the FAT copy (0 or 1) that agrees with the root folder's live entries when the
  // copies differ; returns its number.
  int32_t ChooseFatCopy();

  std::vector<uint8_t> allocation_map_;
  std::string map_problem_;
  // The first FAT copy, kept when it disagrees with the copy the scan reads; at most this big.
  std::vector<uint8_t> primary_fat_;
  static constexpr uint64_t kMaxPrimaryFatBytes = 64u << 20;
  bool allocation_map_built_ = false;

  DetectorContext detectors_;
};

}  // namespace keldrin
