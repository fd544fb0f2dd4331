// The one interface every recovery engine implements. The command line and the GUI never know
// which file system or method produced a record: they create an engine through a factory and
// drive it through these fifteen operations, in this slot order. The factories that choose the
// engine live above every engine, in engines/engine_factory.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/status.h"
#include "core/record_extra.h"
#include "core/scan_record.h"
#include "storage/sector_source.h"

namespace keldrin {

// A stretch of a record's data and where the medium holds it: length bytes at file_offset of the
// file come from length bytes at medium_offset (bytes from the start of the opened source).
struct DataPlace {
  uint64_t file_offset;
  uint64_t medium_offset;
  uint64_t length;
  bool operator==(const DataPlace&) const = default;
};

class IFileRecoveryParse {
 public:
  virtual ~IFileRecoveryParse() = default;  // slot 14: closes handles, flushes the store

  // 0: open a raw image file as the target (read as 512-byte sectors from offset 0).
  virtual int32_t OpenImage(const std::string& path, uint16_t drive_letter) = 0;
  // 1: open a partition (or a whole disk) of disk number disk_number.
  virtual int32_t OpenPartition(int32_t disk_number, uint64_t start_sector, uint64_t sector_count,
                                uint16_t drive_letter) = 0;
  // 2
  virtual int32_t SetCallbacks(ScanProgressCallback scan_progress,
                               CopyProgressCallback copy_progress, void* user_data,
                               int32_t scale) = 0;
  // 3: log_name null scans and writes a new log; otherwise reopens that log of this engine.
  virtual int32_t Scan(const char* log_name) = 0;
  // 4: record null with depth 0 lists the root; null with another depth is 87.
  virtual int32_t ListChildren(const ScanRecord* record, uint32_t depth,
                               std::vector<ScanRecord>& out) = 0;
  // 5
  virtual int32_t CountFiles(const ScanRecord* record, uint32_t depth, uint32_t* out) = 0;
  // 6
  virtual uint64_t GetRecordCount() = 0;
  // 7: the ancestor folders' names, outermost first, each followed by '/'.
  virtual int32_t GetFullPath(const ScanRecord* record, std::string& out) = 0;
  // 8: destination is the target file (file records) or folder (folder records); base_level
  // is the number of separators in the destination root's path.
  virtual int32_t Recover(const ScanRecord* record, const std::string& destination,
                          int32_t base_level) = 0;
  // 9: positions and lengths in sectors.
  virtual int32_t NextUnallocatedRun(uint64_t* position, uint64_t* length) = 0;
  // 10
  virtual int32_t SetSearchCallback(PercentCallback percent, void* user_data) = 0;
  // 11: returns 1 when the log was read, 0 when it could not be opened.
  virtual int32_t SearchByType(const std::string& pattern, std::vector<ScanRecord>& out) = 0;
  // 12
  virtual int32_t BuildAllocationMap() = 0;
  // 13: either a temporary preview file (temp_path set) or up to *size bytes into buffer.
  virtual int32_t ReadForPreview(const ScanRecord* record, std::string& temp_path, uint8_t* buffer,
                                 uint64_t* size, PercentCallback percent, void* user_data) = 0;

  // Beyond the slots: true while the next Scan would continue an earlier scan of this target
  // that stopped before its end (only a deep scan keeps such a position).
  virtual bool ContinuesStoppedScan() const { return false; }
  // Beyond the slots: where the bytes a recovery of the file record would copy lie on the
  // medium, in file order, without reading them (bytes the medium does not hold, such as sparse
  // or resident data, have no place). False when the engine cannot say.
  virtual bool LocateData(const ScanRecord& /*record*/, std::vector<DataPlace>& /*out*/) {
    return false;
  }
  // Beyond the slots: what the scan knows about record beyond its fixed layout (where its name
  // came from, the pieces of a file put back together). Engines that keep none leave it empty.
  virtual int32_t GetRecordExtra(const ScanRecord& record, RecordExtra* out) {
    (void)record;
    if (!out) return kStatusBadArgument;
    *out = RecordExtra{};
    return kStatusOk;
  }
  // Beyond the slots: what the last Scan set aside or could not do, one sentence each (only the
  // deep scan keeps such notes).
  virtual std::vector<std::string> ScanNotes() const { return {}; }
  // Opens a whole medium that is already open for reading (an image held in memory) as
  // OpenImage opens an image file: 512-byte sectors from its start, no scan history to find.
  // An engine that cannot read from such a source says so with kStatusBadArgument.
  virtual int32_t OpenMedium(SectorSource, uint16_t) { return kStatusBadArgument; }
};

}  // namespace keldrin
