// Rebuilds NTFS files from orphaned MFT records: the deep scan hands over every sector run that
// looks like a file record, wherever it lies on the medium, and this engine works out which
// volume and which MFT each record belongs to, lists the file with its data, and rebuilds the
// folders above it from the parent references once the pass is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "carving/detectors.h"
#include "core/scan_log_store.h"
#include "core/store_backed_engine.h"
#include "ntfs/fast_ntfs_recovery.h"
#include "ntfs/ntfs_record.h"
#include "storage/sector_source.h"

namespace keldrin {

class CProfessionalNtfsRecovery : public StoreBackedEngine {
 public:
  explicit CProfessionalNtfsRecovery(ScanContext context);
  ~CProfessionalNtfsRecovery() override;
  CProfessionalNtfsRecovery(const CProfessionalNtfsRecovery&) = delete;
  CProfessionalNtfsRecovery& operator=(const CProfessionalNtfsRecovery&) = delete;

  int32_t OpenImage(const std::string& path, uint16_t drive_letter) override;
  int32_t OpenPartition(int32_t disk_number, uint64_t start_sector, uint64_t sector_count,
                        uint16_t drive_letter) override;
  int32_t SetCallbacks(ScanProgressCallback scan_progress, CopyProgressCallback copy_progress,
                       void* user_data, int32_t scale) override;
  // The deep scan feeds this engine; a scan of its own does nothing.
  int32_t Scan(const char* log_name) override;
  int32_t ListChildren(const ScanRecord* record, uint32_t depth,
                       std::vector<ScanRecord>& out) override;
  int32_t CountFiles(const ScanRecord* record, uint32_t depth, uint32_t* out) override;
  uint64_t GetRecordCount() override;
  int32_t GetFullPath(const ScanRecord* record, std::string& out) override;
  int32_t NextUnallocatedRun(uint64_t* position, uint64_t* length) override;
  int32_t BuildAllocationMap() override;

  // Opens an already open source; sector_count sectors from partition_start are the target.
  int32_t OpenSource(SectorSource source, uint64_t partition_start, uint64_t sector_count,
                     uint16_t drive_letter);
  // Content checks use the deep scan's shared detector context (null: the engine's own).
  void SetDetectorContext(DetectorContext* shared);

  // Starts a new result log (or reopens the named one) in the history index's current folder.
  int32_t BeginDeepScan(const char* log_name_or_null);
  // The same in an explicit folder (ending in '/').
  int32_t BeginDeepScanIn(const std::string& folder, const char* log_name_or_null);
  // One candidate record found at absolute_sector. pass 0 lists a file record (directory
  // records are left alone); pass 1 makes the folder item of folder_number from its record.
  // 0 when the record was taken or ignored, -1 without "FILE", 87 for a malformed record.
  int32_t ProcessFileRecord(const uint8_t* record, std::size_t length, uint64_t absolute_sector,
                            int pass, uint32_t folder_number);
  // Places the listed files in their folders and makes the folder items. Runs after the pass,
  // also after a stop.
  int32_t FinishDeepScan();

  uint32_t ClusterEstimate() const { return cluster_estimate_; }
  // Sector of record 0 of every MFT known so far, with its run list.
  struct KnownMft {
    uint32_t sectors_per_cluster = 0;
    std::vector<ntfs::DataRun> runs;
  };
  const std::map<uint64_t, KnownMft>& MftMap() const { return mft_map_; }

 private:
  // Where the records of one MFT lie: through its runs, or contiguously from first_sector when
  // its own record 0 is gone.
  struct MftLayout {
    uint64_t volume_start = 0;
    uint32_t sectors_per_cluster = 1;
    uint32_t record_size = 1024;
    std::vector<ntfs::DataRun> runs;
    uint64_t first_sector = 0;  // record 0, when runs is empty
  };
  // A listed file waiting to be placed under its folder.
  struct PendingFile {
    uint32_t id = 0;
    uint32_t record_number = 0;
    uint32_t parent = 0;
    std::shared_ptr<const MftLayout> layout;
  };
  struct FolderEntry {
    uint32_t record_number = 0;
    uint64_t sector = 0;  // where its record was found (or expected)
    std::shared_ptr<const MftLayout> layout;
  };
  struct LoadedRecord {
    std::vector<uint8_t> bytes;
    ntfs::Fixup fixup = ntfs::Fixup::kInvalid;
  };

  void SetClusterEstimateFromSize();
  // Reads the record at sector (record_size bytes, update sequence applied).
  int32_t ReadRecordAt(uint64_t sector, uint32_t record_size, LoadedRecord& out);
  // Record size from the record's own header, when it is one this engine can read.
  uint32_t RecordSizeOf(const uint8_t* record, std::size_t length) const;
  // Cluster size (in sectors) that the record's first data attribute proves, or 0.
  uint32_t ClustersFromRecord(std::span<const uint8_t> record) const;
  void EnterMft(uint64_t sector, std::span<const uint8_t> record, uint32_t known_spc);
  std::shared_ptr<const MftLayout> LayoutOf(uint32_t record_number, uint64_t sector,
                                            uint32_t record_size, uint32_t spc) const;
  std::optional<uint64_t> SectorIn(const MftLayout& layout, uint64_t record_number) const;
  // Points the shared view at the volume of layout with the given cluster size.
  int32_t AimView(CFastNtfsRecovery& view, const MftLayout& layout, uint32_t spc) const;
  int32_t ParseFileRecord(LoadedRecord& loaded, uint64_t sector);
  int32_t ParseFolderRecord(const LoadedRecord& record, const FolderEntry& entry,
                            int32_t read_status);
  // Where folder p of a file's volume lies: checked against its own record number when a
  // candidate is readable. Fills record with what was read there.
  uint64_t LocateFolder(const MftLayout& layout, uint32_t p, LoadedRecord& record, bool* verified);
  uint32_t CollectAncestors(uint32_t parent, const std::shared_ptr<const MftLayout>& layout);
  void AddLostFolder(uint32_t number);
  ScanRecord* AppendItem(uint32_t number, const ntfs::FileName& first, const std::string& name,
                         bool is_folder, uint64_t sector, uint64_t volume_start, uint32_t spc);
  uint64_t MediumEnd() const { return partition_start_ + total_sectors_; }

  class OwningReader;
  uint64_t ReadUnitBytes(const ScanRecord& record) override;
  std::unique_ptr<RecordUnitReader> OpenRecordData(const ScanRecord& record) override;

  SectorSource source_;
  bool opened_ = false;
  uint64_t partition_start_ = 0;
  uint64_t total_sectors_ = 0;
  uint16_t drive_letter_ = 0;
  uint32_t bytes_per_sector_ = 512;
  uint32_t record_size_ = 1024;
  uint32_t cluster_estimate_ = 8;
  std::map<uint64_t, KnownMft> mft_map_;

  std::vector<PendingFile> pending_;
  std::vector<FolderEntry> folder_list_;
  std::size_t folders_made_ = 0;  // entries whose folder items exist
  std::unordered_set<uint32_t> folder_set_;
  // Depth below the root of folders already walked, by volume start and record number.
  std::map<std::pair<uint64_t, uint32_t>, uint32_t> depth_cache_;
  // Sector of record 0 implied by every record met, per volume start and record number: where
  // an MFT's own record is gone, its pieces are found again from the records around.
  std::map<uint64_t, std::map<uint32_t, uint64_t>> seen_bases_;

  CFastNtfsRecovery view_;  // reads file data and checks content on a volume found here
  DetectorContext* shared_detectors_ = nullptr;
};

}  // namespace keldrin
