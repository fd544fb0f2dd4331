// Copying found records out of the medium: a file to a target path, a folder with everything
// beneath it, or one file into a preview buffer or temporary preview file. The flow (folder
// walk, target files, unit size limit, progress reports, preview names) is the same for every
// engine; an engine only says how the data of one of its records is read, unit by unit.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.h"
#include "core/scan_record.h"

namespace keldrin {

// No single read may need a buffer above this.
inline constexpr uint64_t kMaxReadUnitBytes = 104857600;  // 100 MiB

// Reads one record's data from its start, one unit per call.
class RecordUnitReader {
 public:
  virtual ~RecordUnitReader() = default;
  // Fills buffer (UnitBytes long, as the host said) with the next unit; *got receives the bytes
  // that arrived. A status other than 0 stops the copy; 0 with *got == 0 counts as a read that
  // returned nothing (30).
  virtual int32_t ReadNextUnit(uint8_t* buffer, uint64_t* got) = 0;
  // Steps over the next unit without reading its data: *got receives what ReadNextUnit would
  // have returned, and the medium's stretches that hold those bytes are appended to places,
  // their file_offset counted from the unit's start. False from readers that cannot say, or
  // where ReadNextUnit would fail.
  virtual bool SkipNextUnit(uint64_t* /*got*/, std::vector<DataPlace>& /*places*/) { return false; }
};

// What an engine supplies to the extraction flow.
class ExtractionHost {
 public:
  virtual ~ExtractionHost() = default;
  // Size of the buffer one unit of record needs; above kMaxReadUnitBytes the copy fails with 29.
  virtual uint64_t ReadUnitBytes(const ScanRecord& record) { return record.unit_bytes; }
  // A reader positioned at the start of record's data.
  virtual std::unique_ptr<RecordUnitReader> OpenRecordData(const ScanRecord& record) = 0;
  // The records directly inside folder at level (the engine's ListChildren).
  virtual int32_t ListFolder(const ScanRecord& folder, uint32_t level,
                             std::vector<ScanRecord>& out) = 0;
};

// One engine's extraction state: the pending-folder queue and the current output folder of a
// running Recover. Not shared between threads.
class RecordExtractor {
 public:
  explicit RecordExtractor(ExtractionHost& host) : host_(host) {}

  void SetCopyProgress(CopyProgressCallback callback, void* user_data) {
    copy_progress_ = callback;
    user_data_ = user_data;
  }

  // A file record goes to destination (its folder is created when missing); a folder record
  // becomes the folder destination with everything beneath it. base_level is the number of
  // separators in the destination root's path.
  int32_t Recover(const ScanRecord* record, const std::string& destination, int32_t base_level);

  // Copies one record to target. A folder record only creates the folder and queues it for the
  // running Recover. The target appears only when it holds all the bytes recovered, synced.
  int32_t CopyRecordData(const ScanRecord& record, const std::string& target);

  // Images, audio, video and preview documents go to a temporary file in preview_folder, whose
  // path is returned in temp_path; anything else fills buffer with at most *size bytes. On
  // return *size is the number of bytes placed in buffer (0 in file mode).
  int32_t ReadForPreview(const ScanRecord* record, const std::string& preview_folder,
                         std::string& temp_path, uint8_t* buffer, uint64_t* size,
                         PercentCallback percent, void* user_data);

  const std::string& CurrentOutputFolder() const { return current_output_folder_; }

 private:
  struct PendingFolder {
    ScanRecord folder;
    std::string parent_path;  // the folder in which the folder's copy was created
  };

  int32_t Report(int32_t percent, int32_t status, const std::string& path);

  ExtractionHost& host_;
  CopyProgressCallback copy_progress_ = nullptr;
  void* user_data_ = nullptr;
  std::deque<PendingFolder> pending_;
  std::string current_output_folder_;
};

// Where the first record.size bytes of record lie on the medium, walked with the reader's
// SkipNextUnit; neighbouring stretches are joined. False when the reader cannot say.
bool LocateRecordData(ExtractionHost& host, const ScanRecord& record, std::vector<DataPlace>& out);

// Separators in path, a last character not counted: the tree level of a recovered folder is
// this count minus the destination root's.
int32_t CountPathSeparators(std::string_view path);

// Whether an engine's record times are a local clock's readings (true) or UTC.
bool TimesAreWallClock(EngineKind kind);

// Longest name of one path element on the file systems recovered files go to.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// name cut to max_bytes at a UTF-8 character boundary, keeping a short extension.
std::string FitFileName(std::string_view name, std::size_t max_bytes = kMaxFileNameBytes);

// A record name made safe as one path element: names come from the medium, so "/" and NUL
// cannot be allowed to climb out of the destination, nor "." and ".." to name another folder;
// control characters become "_" and the name is cut to kMaxFileNameBytes.
std::string SafePathElement(std::string_view name);

// A file being recovered is written under a hidden name in its target's folder and renamed to
// the target only when it is complete and synced; a leftover of a killed copy carries this name.
inline constexpr std::string_view kPartialFilePrefix = ".keldrin-";
inline constexpr std::string_view kPartialFileSuffix = ".part";
std::string PartialFileName(const std::string& target);
bool IsPartialFileName(std::string_view name);

// The preview file for a record: "tmp.jpg" for images, "tmp.avi" for audio and video, the
// record's own name for preview documents, empty when the record is previewed in memory.
std::string PreviewFileName(const ScanRecord& record);

// Joins the ancestors that a store's GetFullPath returned (innermost first) into
// "outer/inner/".
std::string JoinAncestorNames(const std::vector<ScanRecord>& ancestors);

}  // namespace keldrin
