// Deleted-file recovery on an NTFS volume through its master file table: lists every file record
// that is no longer in use together with the folders above it, copies a found file's data
// (resident or through its runs) and answers where the volume's free extents lie.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "carving/detectors.h"
#include "core/scan_log_store.h"
#include "core/store_backed_engine.h"
#include "ntfs/ntfs_record.h"
#include "storage/sector_source.h"

namespace keldrin {

class CFastNtfsRecovery : public StoreBackedEngine {
 public:
  explicit CFastNtfsRecovery(ScanContext context);
  ~CFastNtfsRecovery() override;
  CFastNtfsRecovery(const CFastNtfsRecovery&) = delete;
  CFastNtfsRecovery& operator=(const CFastNtfsRecovery&) = delete;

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
  int32_t GetFullPath(const ScanRecord* record, std::string& out) override;
  int32_t NextUnallocatedRun(uint64_t* position, uint64_t* length) override;
  int32_t BuildAllocationMap() override;

  // Opens an already open source as the volume (tests, fuzzers, the deep-scan driver).
  int32_t OpenSource(SectorSource source, uint64_t partition_start, uint16_t drive_letter);
  // Scans into a log in an explicit folder instead of the history index's current one.
  int32_t ScanInto(const std::string& folder);

  // Where a file's data lives: resident bytes, or runs on the volume.
  struct FileData {
    bool resident = false;
    std::vector<uint8_t> bytes;
    std::vector<ntfs::DataRun> runs;
    bool runs_complete = true;
    uint64_t real_size = 0;
    uint64_t initialized_size = 0;
    bool transformed = false;  // compressed or encrypted: the clusters are not the file's bytes
  };

  // Opens a volume whose geometry and MFT runs are already known, without reading its boot
  // sector: a volume met only through orphaned records. total_sectors bounds every run.
  int32_t OpenKnownVolume(SectorSource source, uint64_t partition_start, uint64_t total_sectors,
                          const ntfs::BootValues& geometry, std::vector<ntfs::DataRun> mft_runs,
                          uint16_t drive_letter);
  // Where the data of a record (update sequence applied) lies; extension records named by its
  // attribute list are read through the MFT runs.
  int32_t LoadFileData(std::span<const uint8_t> record, uint32_t record_number, FileData& out);
  // File names that a record's attribute list places in its extension records.
  std::vector<ntfs::FileName> ListedFileNames(std::span<const uint8_t> record,
                                              uint32_t record_number);
  // The content check of a file item: 0 when its data cannot be what its name says.
  uint32_t CheckContent(const FileData& data, ntfs::Fixup fixup, std::string_view name);
  // A reader handing out the data that LoadFileData found (status is LoadFileData's result).
  // It reads through this engine, which must outlive it.
  std::unique_ptr<RecordUnitReader> OpenFileData(FileData data, int32_t status);
  // Content checks use this context instead of the engine's own (the deep scan shares one).
  void UseDetectorContext(DetectorContext* shared) {
    detectors_in_use_ = shared ? shared : &detectors_;
  }

  const ntfs::BootValues& Geometry() const { return boot_; }
  const std::vector<ntfs::DataRun>& MftRuns() const { return mft_runs_; }
  // Absolute sector of MFT record n, or the partition start when no run holds it.
  uint64_t RecordSector(uint64_t record_number) const;

 private:
  int32_t OpenBootArea(SectorSource source, uint64_t partition_start, uint64_t total_sectors,
                       uint16_t drive_letter);
  int32_t RunScan();
  // Reads count sectors at virtual sector first of the run list (sparse parts read as zeros).
  int32_t ReadVirtual(const std::vector<ntfs::DataRun>& runs, uint64_t first, uint64_t count,
                      uint8_t* out);
  // Reads MFT record n into out (record size bytes) and applies its update sequence.
  int32_t ReadRecord(uint64_t record_number, std::vector<uint8_t>& out, ntfs::Fixup* fixup);
  int32_t ReadAttributeList(const ntfs::Attribute& list,
                            std::vector<ntfs::AttributeListEntry>& out);
  int32_t LoadFileDataAt(uint32_t record_number, FileData& out);
  void ParseFirstPass(std::span<uint8_t> record, uint32_t record_number);
  void ParseSecondPass(uint32_t folder);
  uint32_t CollectAncestors(uint32_t parent);
  void AddToFolderList(uint32_t record_number);
  void AddLostFolder(uint32_t record_number);
  // A new file or folder item filled from its first file-name attribute.
  ScanRecord* AppendItem(uint32_t record_number, const ntfs::FileName& first,
                         const std::string& name, bool is_folder);
  class DataReader;
  uint64_t ReadUnitBytes(const ScanRecord& record) override;
  std::unique_ptr<RecordUnitReader> OpenRecordData(const ScanRecord& record) override;
  uint64_t ClusterToSector(uint64_t lcn) const;
  uint64_t VolumeClusters() const;

  SectorSource source_;
  ntfs::BootValues boot_;
  bool opened_ = false;
  uint64_t partition_start_ = 0;
  uint64_t total_sectors_ = 0;
  uint16_t drive_letter_ = 0;
  std::vector<ntfs::DataRun> mft_runs_;
  std::vector<uint8_t> record_buffer_;
  std::vector<uint8_t> bitmap_;
  std::vector<uint32_t> folder_list_;
  std::unordered_set<uint32_t> folder_set_;
  // Depth below the root of every folder whose chain was already walked in this scan.
  std::unordered_map<uint32_t, uint32_t> depth_cache_;
  DetectorContext detectors_;
  DetectorContext* detectors_in_use_ = &detectors_;
};

}  // namespace keldrin
