#include "core/store_backed_engine.h"

#include "base/status.h"

namespace keldrin {

int32_t StoreBackedEngine::Recover(const ScanRecord* record, const std::string& destination,
                                   int32_t base_level) {
  return extractor_.Recover(record, destination, base_level);
}

int32_t StoreBackedEngine::GetFullPath(const ScanRecord* record, std::string& out) {
  out.clear();
  if (!record || !store_) return kStatusOk;
  std::vector<ScanRecord> ancestors;
  int32_t status = store_->GetFullPath(*record, ancestors);
  out = JoinAncestorNames(ancestors);
  return status;
}

int32_t StoreBackedEngine::CountStoredFiles(const ScanRecord* record, uint32_t depth,
                                            uint32_t root_unit, uint32_t* out) {
  if (!out) return kStatusBadArgument;
  *out = 0;
  if (!record && depth != 0) return kStatusBadArgument;
  if (!store_) return kStatusOk;
  return store_->CountFiles(record ? record->start_unit : root_unit, depth, out);
}

int32_t StoreBackedEngine::SetSearchCallback(PercentCallback percent, void* user_data) {
  search_callback_ = percent;
  search_user_data_ = user_data;
  if (store_) store_->SetSearchCallback(percent, user_data);
  return kStatusOk;
}

int32_t StoreBackedEngine::SearchByType(const std::string& pattern, std::vector<ScanRecord>& out) {
  if (!store_) return kStatusOk;
  // The log may have been reopened since the callback was set.
  store_->SetSearchCallback(search_callback_, search_user_data_);
  return store_->SearchByType(pattern, out);
}

int32_t StoreBackedEngine::ReadForPreview(const ScanRecord* record, std::string& temp_path,
                                          uint8_t* buffer, uint64_t* size, PercentCallback percent,
                                          void* user_data) {
  temp_path.clear();
  if (!record || record->Name().empty()) return kStatusBadArgument;
  return extractor_.ReadForPreview(record, PreviewFolder(), temp_path, buffer, size, percent,
                                   user_data);
}

bool StoreBackedEngine::LocateData(const ScanRecord& record, std::vector<DataPlace>& out) {
  return LocateRecordData(*this, record, out);
}

int32_t StoreBackedEngine::GetRecordExtra(const ScanRecord& record, RecordExtra* out) {
  if (!out) return kStatusBadArgument;
  const RecordExtra* extra = store_ ? store_->FindExtra(record.record_id) : nullptr;
  *out = extra ? *extra : RecordExtra{};
  return kStatusOk;
}

void StoreBackedEngine::KeepCallbacks(ScanProgressCallback scan_progress,
                                      CopyProgressCallback copy_progress, void* user_data,
                                      int32_t scale) {
  scan_progress_ = scan_progress;
  copy_progress_ = copy_progress;
  user_data_ = user_data;
  scale_ = scale;
  extractor_.SetCopyProgress(copy_progress, user_data);
}

void StoreBackedEngine::PassSearchCallbackTo(ScanLogStore& store) const {
  if (search_callback_ != nullptr) store.SetSearchCallback(search_callback_, search_user_data_);
}

std::string StoreBackedEngine::PreviewFolder() const { return scan_context_.ScanLogFolder(); }

int32_t StoreBackedEngine::OpenStore(const std::string& log_name) {
  return store_->OpenIn(scan_context_.ScanFolder(), log_name);
}

int32_t StoreBackedEngine::ListFolder(const ScanRecord& folder, uint32_t level,
                                      std::vector<ScanRecord>& out) {
  return ListChildren(&folder, level, out);
}

}  // namespace keldrin
