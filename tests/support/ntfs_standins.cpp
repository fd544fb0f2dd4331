// TEMPORARY stand-ins so that the NTFS engine tests link before the store and detectors land.
// Delete when merging the real implementations.
#include <cstring>

#include "carving/detectors.h"
#include "core/scan_history_index.h"
#include "core/scan_log_store.h"

namespace keldrin {

ScanLogStore::ScanLogStore() = default;
ScanLogStore::~ScanLogStore() = default;
// Open places the log in /tmp/. OpenIn only remembers the folder and name and returns 0, because
// records stay in memory.
int32_t ScanLogStore::Open(const std::string& log_name) { return OpenIn("/tmp/", log_name); }
int32_t ScanLogStore::OpenIn(const std::string& folder, const std::string& log_name) {
  folder_ = folder;
  log_name_ = log_name;
  return 0;
}
// Records sit back to back in a byte buffer and get ids 1, 2, 3 in the order they are appended.
// The returned pointer is good only until the next append, which may move the buffer.
ScanRecord* ScanLogStore::AppendRecord() {
  buffer_.resize(buffer_.size() + sizeof(ScanRecord));
  ++added_;
  auto* r = reinterpret_cast<ScanRecord*>(buffer_.data() + buffer_.size() - sizeof(ScanRecord));
  *r = EmptyRecord();
  r->record_id = static_cast<uint32_t>(added_);
  return r;
}
void ScanLogStore::AddRelation(uint32_t parent_start_unit, uint32_t parent_level,
                               uint32_t child_id, uint32_t child_start_unit,
                               const char* child_name) {
  // Children are kept per parent key in the order added. A name also adds a directory entry, whose
  // last name byte stays zero so the copied name remains terminated.
  relations_[MakeRelationKey(parent_start_unit, parent_level)].push_back(child_id);
  if (child_name) {
    DirInfoEntry e{};
    e.start_unit = child_start_unit;
    e.record_id = child_id;
    std::strncpy(e.name, child_name, sizeof e.name - 1);
    dir_info_.push_back(e);
  }
}
int32_t ScanLogStore::Flush() { return 0; }
int32_t ScanLogStore::ReadRecord(uint32_t id, ScanRecord* out) {
  // Ids run from 1 to the number appended; 0 or anything higher returns 87 and leaves out
  // untouched.
  if (id == 0 || id > added_) return 87;
  std::memcpy(out, buffer_.data() + (id - 1) * sizeof(ScanRecord), sizeof(ScanRecord));
  return 0;
}
int32_t ScanLogStore::ListChildren(uint32_t start_unit, uint32_t level,
                                   std::vector<ScanRecord>& out) {
  out.clear();
  auto it = relations_.find(MakeRelationKey(start_unit, level));
  // A parent with no children gives an empty list and still returns 0.
  if (it == relations_.end()) return 0;
  for (uint32_t id : it->second) {
    ScanRecord r;
    ReadRecord(id, &r);
    out.push_back(r);
  }
  return 0;
}
int32_t ScanLogStore::CountFiles(uint32_t start_unit, uint32_t level, uint32_t* out) {
  std::vector<ScanRecord> v;
  ListChildren(start_unit, level, v);
  *out = static_cast<uint32_t>(v.size());
  return 0;
}
// No path is ever found: out is emptied and 0 returned.
int32_t ScanLogStore::GetFullPath(const ScanRecord&, std::vector<ScanRecord>& out) {
  out.clear();
  return 0;
}
// Type search always answers 1 with an empty list.
int32_t ScanLogStore::SearchByType(std::string_view, std::vector<ScanRecord>& out) {
  out.clear();
  return 1;
}
void ScanLogStore::SetSearchCallback(PercentCallback callback, void* user_data) {
  search_callback_ = callback;
  search_user_data_ = user_data;
}

ScanHistoryIndex::ScanHistoryIndex(std::string scan_log_folder)
    : scan_log_folder_(std::move(scan_log_folder)) {}
// One index serves the whole process; it is made on the first call, in a fixed folder below /tmp.
ScanHistoryIndex& ScanHistoryIndex::Get() {
  static ScanHistoryIndex index("/tmp/keldrin_ntfs_standin/");
  return index;
}

int CheckExtensionSignature(DetectorContext&, const uint8_t* bytes, std::size_t length,
                            std::string_view extension, SectorSource*, uint32_t, uint64_t) {
  // Only jpg is checked, by its first two bytes; every other extension passes.
  if (extension == "jpg") return length >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 ? 1 : 0;
  return 1;
}

}  // namespace keldrin
