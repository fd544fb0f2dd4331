// The carving engine: files found by their content alone. It has no scan loop of its own; the
// deep scan offers it every sector that the file-system engines did not claim (CarveAt), and it
// records each carved file as a root entry named by its start sector. Browsing, search, recovery
// and preview then work like any other engine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "carving/detectors.h"
#include "core/scan_log_store.h"
#include "core/store_backed_engine.h"
#include "platform/platform.h"
#include "storage/sector_source.h"

namespace keldrin {

class CFileTypeRecovery : public StoreBackedEngine {
 public:
  // With a detector context the caller owns and shares (the deep scan's), which must outlive
  // the engine, or (null) with one of its own.
  explicit CFileTypeRecovery(ScanContext scan_context, DetectorContext* shared_context = nullptr);
  ~CFileTypeRecovery() override;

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
  // Refuses (87) before a log is open.
  int32_t SetSearchCallback(PercentCallback percent, void* user_data) override;
  int32_t BuildAllocationMap() override;

  // Offers one sector to the carver. sector_data holds the candidate sector (length valid
  // bytes), sector its number from the start of the disk or image, source the medium the size
  // finders read ahead from. done, total and seconds_left only feed progress reports.
  // *advance (the caller sets 1) becomes the sectors to step over when a file was recorded;
  // *found rises by one per carved file. Returns 0 when a file was recorded, 87 when nothing
  // carvable starts here, CancelCode when the user cancelled during the look-ahead (nothing is
  // recorded then).
  int32_t CarveAt(int32_t sector_size, const uint8_t* sector_data, std::size_t length,
                  uint64_t sector, uint64_t done, uint64_t total, int32_t seconds_left,
                  SectorSource* source, uint64_t* advance, uint64_t* found);

  // Continue an earlier deep scan in the log log_name. They keep start sector and sector
  // count, and return the result of opening the source.
  int32_t OpenPartitionWithLog(int32_t sector_size, int32_t disk_number,
                               const std::string& log_name, uint16_t drive_letter);
  int32_t OpenImageWithLog(int32_t sector_size, const std::string& log_name, uint16_t drive_letter,
                           const std::string& image_path);

  // Forgets the transport streams carved so far; the deep scan calls it when a scan starts.
  void ClearCarvedStreamRanges();

  DetectorContext& Context() { return *context_; }
  // Name of the log this engine writes (empty before an open).
  std::string LogName() const { return store_ ? store_->LogName() : std::string(); }

  // "File_Type_<start sector>_<year><month><day><hour><minute as %2d>".
  static std::string MakeLogName(uint64_t start_sector, const platform::LocalTime& time);

 private:
  // ExtractionHost: a carved file is one run of sectors from its location.
  uint64_t ReadUnitBytes(const ScanRecord& record) override;
  std::unique_ptr<RecordUnitReader> OpenRecordData(const ScanRecord& record) override;
  int32_t ListFolder(const ScanRecord& folder, uint32_t level,
                     std::vector<ScanRecord>& out) override;
  // Previews go beside the engine's own log.
  std::string PreviewFolder() const override;

  void StartStore(const std::string& log_name);
  // A carved file's own name and times (EXIF, document titles, tags), read from the medium
  // within a small budget. The times are set whenever the file states them; true when it also
  // gave a usable name.
  bool ReadOwnName(std::string_view extension, SectorSource* source, uint64_t sector, uint64_t size,
                   std::string& name, uint64_t& created, uint64_t& modified);
  // name, or name with " (2)", " (3)"... before its extension: unique among carved files
  // regardless of case. Remembers the result.
  std::string UniqueName(const std::string& name);
  // Learns the names of a reopened log's carved files before the first new one is added.
  void LoadUsedNames();
  // The log-reopening entry points: they keep start sector and sector count.
  int32_t Reopen(int32_t sector_size, const std::string& log_name, uint16_t drive_letter,
                 const std::function<int32_t(SectorSource&)>& open_source);

  uint16_t drive_letter_ = 0;
  uint64_t start_sector_ = 0;
  uint64_t sector_count_ = 0;
  int32_t sector_size_ = 512;
  SectorSource source_;

  // Carved files' names in lower case; filled from the log on the first carve after an open.
  std::unordered_set<std::string> used_names_;
  bool used_names_loaded_ = false;
  std::vector<uint8_t> metadata_buffer_;

  std::unique_ptr<DetectorContext> own_context_;
  DetectorContext* context_;
};

}  // namespace keldrin
