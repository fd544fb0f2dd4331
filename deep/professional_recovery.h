// The deep scan: runs the fast engine of the target whole, then reads the medium once from start
// to end (only its free clusters when the fast engine knows the allocation) and offers every
// sector to the NTFS record rebuilder, the FAT folder rebuilder and the carver. Browsing, search,
// recovery and preview are forwarded to whichever engine made the record. The position reached is
// kept in the scan history index, so a stopped scan continues where it stopped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "carving/detectors.h"
#include "carving/file_type_recovery.h"
#include "core/engine.h"
#include "core/scan_context.h"
#include "core/scan_history_index.h"
#include "deep/sector_dispatch.h"
#include "exfat/professional_exfat_recovery.h"
#include "fat/professional_fat_recovery.h"
#include "ntfs/professional_ntfs_recovery.h"
#include "storage/sector_source.h"

namespace keldrin {

class CProfessionalRecovery : public IFileRecoveryParse, private DispatchTarget {
 public:
  static constexpr std::size_t kPieceBytes = 65536;
  static constexpr int32_t kImageDiskNumber = 128;
  // How often the remaining time is recomputed and the position saved during the pass.
  static constexpr uint64_t kEstimateIntervalMs = 5000;

  // fast: the engine of the target's file system, opened on the same target and run whole
  // before the pass (null when the file system is unknown). The context's index numbers the
  // scan folder and keeps the position; its policy says how often the position is saved.
  explicit CProfessionalRecovery(ScanContext context,
                                 std::unique_ptr<IFileRecoveryParse> fast = nullptr);
  ~CProfessionalRecovery() override;
  CProfessionalRecovery(const CProfessionalRecovery&) = delete;
  CProfessionalRecovery& operator=(const CProfessionalRecovery&) = delete;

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
  int32_t Recover(const ScanRecord* record, const std::string& destination,
                  int32_t base_level) override;
  int32_t NextUnallocatedRun(uint64_t* position, uint64_t* length) override;
  int32_t SetSearchCallback(PercentCallback percent, void* user_data) override;
  int32_t SearchByType(const std::string& pattern, std::vector<ScanRecord>& out) override;
  int32_t BuildAllocationMap() override;
  int32_t ReadForPreview(const ScanRecord* record, std::string& temp_path, uint8_t* buffer,
                         uint64_t* size, PercentCallback percent, void* user_data) override;

  bool ContinuesStoppedScan() const override { return resumed_; }
  bool LocateData(const ScanRecord& record, std::vector<DataPlace>& out) override;
  int32_t GetRecordExtra(const ScanRecord& record, RecordExtra* out) override;

  // What the last Scan did, for tests and reports.
  bool Resumed() const { return resumed_; }
  bool BitmapMode() const { return bitmap_mode_; }
  uint64_t SectorsRead() const { return sectors_read_; }
  uint64_t TotalSectors() const { return total_; }
  IFileRecoveryParse* FastEngine() { return fast_.get(); }
  CProfessionalExfatRecovery& ExfatRebuilder() { return exfat_; }
  // What the last Scan set aside or could not do (a damaged map, a failed stage), one sentence
  // each; Scan's own result then says the scan is incomplete.
  const std::vector<std::string>& Notes() const { return notes_; }
  std::vector<std::string> ScanNotes() const override { return notes_; }
  // The sectors the last pass could not read or jumped over after a read error, as (first
  // sector, count) in order; a scan that has any returns kStatusReadFailed.
  const std::vector<std::pair<uint64_t, uint64_t>>& UnreadSectors() const { return unread_; }

 private:
  std::vector<std::string> notes_;
  int32_t fast_stage_status_ = 0;

  // DispatchTarget
  void FileRecord(const uint8_t* record, std::size_t length, uint64_t sector) override;
  void FolderStart(const uint8_t* data, uint64_t sector) override;
  void DirectorySector(const uint8_t* data, uint64_t sector) override;
  void ExfatDirectorySector(const uint8_t* data, uint64_t sector) override;
  int32_t Carve(const uint8_t* data, uint64_t sector, uint64_t* advance) override;
  bool ReadAhead(uint64_t sector, std::size_t bytes, uint8_t* out) override;

  void ForgetHistory();
  void KeepResumeValues();
  std::optional<uint64_t> FirstDataSector(const ScanRecord& record);
  bool SameFile(const ScanRecord& named, const ScanRecord& carved);
  bool SizesAgree(const ScanRecord& named, const ScanRecord& carved);
  void TakeEntryName(const ScanRecord& named, ScanRecord& carved);
  std::unordered_map<uint64_t, ScanRecord> UnlistedEntries(const std::vector<ScanRecord>& listed);
  // The listed record whose entry names carved record (set by the last type search), or null.
  const ScanRecord* MediumName(const ScanRecord& record) const;
  IFileRecoveryParse* EngineFor(const ScanRecord& record);
  int32_t OpenOthers(const std::string& folder);
  void LoadCarvedAhead(uint64_t from_sector);
  static void RemoveLogs(const std::string& folder, std::initializer_list<std::string_view> parts);
  int32_t Replay(SectorDispatcher& dispatcher, std::vector<uint8_t>& piece);
  int32_t SaveProgress(const std::string& folder);

  // The steps of Scan, in order.
  struct PassClock {
    uint64_t start_ms = 0;
    uint64_t last_estimate_ms = 0;
    uint64_t last_save_ms = 0;
    uint64_t pieces_since_save = 0;
    uint64_t found_base = 0;      // files found before a continued scan stopped
    uint64_t count_at_start = 0;  // records in the reopened logs when it continued
  };
  std::string ResumeFolder();
  int32_t RunFastStage(const std::string& folder);
  void CountExtents();
  PassClock StartPass();
  int32_t ReadPass(const std::string& folder, SectorDispatcher& dispatcher,
                   std::vector<uint8_t>& piece, PassClock& clock);
  int32_t ReadPiece(SectorDispatcher& dispatcher, std::vector<uint8_t>& piece, uint64_t& remaining);
  void UpdateEstimate(PassClock& clock, uint64_t now);
  void Checkpoint(const std::string& folder, PassClock& clock, uint64_t now);
  void NextExtent();
  void NoteUnread(uint64_t first, uint64_t count);
  std::string UnreadNote() const;
  void FinishPass(const PassClock& clock, int32_t result);

  // Target.
  SectorSource source_;
  uint32_t bytes_per_sector_ = 512;
  int32_t disk_number_ = kImageDiskNumber;
  uint64_t partition_start_ = 0;
  uint64_t sector_count_ = 0;
  uint16_t drive_letter_ = 0;
  std::string image_path_;
  bool in_memory_ = false;  // opened with OpenMedium
  bool opened_ = false;

  ScanContext context_;

  // Engines; the carver and both rebuilders share the detector state.
  DetectorContext detectors_;
  CProfessionalFatRecovery fat_;
  CProfessionalNtfsRecovery ntfs_;
  CProfessionalExfatRecovery exfat_;
  CFileTypeRecovery carver_;
  std::unique_ptr<IFileRecoveryParse> fast_;

  // History.
  bool resumed_ = false;
  ScanHistoryRecord history_{};
  ResumeValues saved_;  // its five resume values

  ScanProgressCallback scan_progress_ = nullptr;
  CopyProgressCallback copy_progress_ = nullptr;
  void* user_data_ = nullptr;
  int32_t scale_ = 100;

  // Pass state.
  uint64_t total_ = 0;
  ResumeValues position_;
  uint64_t done_ = 0;
  int32_t seconds_left_ = -1;
  uint64_t found_ = 0;
  bool bitmap_mode_ = false;
  uint64_t sectors_read_ = 0;
  // Carved files already in a reopened log at or past the resume position (left there by a
  // process that ended between two saves), by start sector: their sectors are stepped over
  // instead of being carved a second time.
  std::unordered_map<uint64_t, uint64_t> carved_ahead_;
  // The pass of the scan being continued never stopped (the process ended): the rebuilders are
  // fed again from the start up to the saved position, with the carver's finds stepped over.
  bool replay_ = false;
  bool replaying_ = false;
  // Carved files listed under the name of the entry that starts at their first sector: carved
  // record id -> that entry's record.
  std::unordered_map<uint32_t, ScanRecord> medium_names_;
  // Read errors of the pass: what was not read, and how far the next error jumps (in sectors),
  // doubling while errors go on and halving after good reads, as a rescue copy's first pass.
  std::vector<std::pair<uint64_t, uint64_t>> unread_;
  uint64_t skip_sectors_ = 0;
};

}  // namespace keldrin
