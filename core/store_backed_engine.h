// What every engine that keeps its results in one scan log answers the same way: the type
// search over that log and the copy-out of records through the shared extraction flow. A
// concrete engine says how its records' data are read (the ExtractionHost part) and does the
// scanning and listing itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/extraction.h"
#include "core/scan_context.h"
#include "core/scan_log_store.h"

namespace keldrin {

class StoreBackedEngine : public IFileRecoveryParse, protected ExtractionHost {
 public:
  // The names of the record's ancestor folders as the log links them.
  int32_t GetFullPath(const ScanRecord* record, std::string& out) override;
  int32_t Recover(const ScanRecord* record, const std::string& destination,
                  int32_t base_level) override;
  int32_t SetSearchCallback(PercentCallback percent, void* user_data) override;
  int32_t SearchByType(const std::string& pattern, std::vector<ScanRecord>& out) override;
  int32_t ReadForPreview(const ScanRecord* record, std::string& temp_path, uint8_t* buffer,
                         uint64_t* size, PercentCallback percent, void* user_data) override;
  bool LocateData(const ScanRecord& record, std::vector<DataPlace>& out) override;
  int32_t GetRecordExtra(const ScanRecord& record, RecordExtra* out) override;
  // Every file record of the log, including those the type search holds back.
  int32_t AllFiles(std::vector<ScanRecord>& out) { return store_ ? store_->AllFiles(out) : 0; }

 protected:
  explicit StoreBackedEngine(ScanContext context) : extractor_(*this), scan_context_(context) {}
  StoreBackedEngine(const StoreBackedEngine&) = delete;
  StoreBackedEngine& operator=(const StoreBackedEngine&) = delete;

  // Keeps the callbacks of SetCallbacks; the copy progress also goes to the extraction flow.
  void KeepCallbacks(ScanProgressCallback scan_progress, CopyProgressCallback copy_progress,
                     void* user_data, int32_t scale);
  // CountFiles over a log that links folders by their first unit; the root (a null record at
  // depth 0) is the folder at root_unit.
  int32_t CountStoredFiles(const ScanRecord* record, uint32_t depth, uint32_t root_unit,
                           uint32_t* out);
  // Hands a search callback set before the log existed to a freshly opened log.
  void PassSearchCallbackTo(ScanLogStore& store) const;
  // Where preview copies are written: the current scan folder unless the engine says otherwise.
  virtual std::string PreviewFolder() const;

  // ExtractionHost: a folder's contents are what ListChildren gives one level down.
  int32_t ListFolder(const ScanRecord& folder, uint32_t level,
                     std::vector<ScanRecord>& out) override;

  // Opens (or reopens) the engine's log named log_name in the current scan folder.
  int32_t OpenStore(const std::string& log_name);

  std::unique_ptr<ScanLogStore> store_;
  RecordExtractor extractor_;
  ScanContext scan_context_;
  ScanProgressCallback scan_progress_ = nullptr;
  CopyProgressCallback copy_progress_ = nullptr;
  void* user_data_ = nullptr;
  int32_t scale_ = 100;
  PercentCallback search_callback_ = nullptr;
  void* search_user_data_ = nullptr;
};

}  // namespace keldrin
