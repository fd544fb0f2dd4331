// One engine's scan log: the main file of ScanRecords, the "_Relation" text map from folder keys
// to child ids, the "_DirInfo" list of folder start units, ids and names, and, once a record has
// any, the "_Extra" file of what records carry beyond their fixed layout.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine.h"
#include "core/record_extra.h"
#include "core/scan_record.h"
#include "platform/platform.h"

namespace keldrin {

#pragma pack(push, 1)
struct DirInfoEntry {
  uint32_t start_unit;
  uint32_t record_id;
  char name[kRecordNameBytes];
};
#pragma pack(pop)
static_assert(sizeof(DirInfoEntry) == 268);

// The companions' names are the main file's name followed by one of these.
inline constexpr const char* kLogCompanionSuffixes[] = {"_Relation", "_DirInfo", "_Extra"};
// True for a companion's (or an interrupted flush's temporary copy's) file name: never a log.
bool IsLogCompanionName(std::string_view file_name);
// Removes log_name's main file and its companions from folder (ending in '/').
void RemoveLogFiles(const std::string& folder, const std::string& log_name);

class ScanLogStore {
 public:
  static constexpr std::size_t kBufferRecords = 200;

  ScanLogStore();
  ~ScanLogStore();  // flushes
  ScanLogStore(const ScanLogStore&) = delete;
  ScanLogStore& operator=(const ScanLogStore&) = delete;

  // Opens (or creates) the log trio named log_name in folder (ending in '/').
  int32_t OpenIn(const std::string& folder, const std::string& log_name);

  // Reserves the next record; its id (record_id) is already filled in. The pointer stays valid
  // until the next AppendRecord or Flush.
  ScanRecord* AppendRecord();
  void AddRelation(uint32_t parent_start_unit, uint32_t parent_level, uint32_t child_id,
                   uint32_t child_start_unit, const char* child_name);
  int32_t Flush();
  // For a log whose every record is listed in its relation file, just reopened to be continued:
  // cuts the main file after the last listed record. Records past it were written by a process
  // that ended before it saved the companions again; no listing reaches them, yet a type search
  // would return them beside the copies that the continued scan writes.
  int32_t DropUnlistedRecords();

  // Keeps extras for record id (an empty extra forgets them); written with the companions.
  void SetExtra(uint32_t id, RecordExtra extra);
  // The extras of record id, or null when it has none.
  const RecordExtra* FindExtra(uint32_t id) const;
  const std::map<uint32_t, RecordExtra>& Extras() const { return extras_; }

  int32_t ListChildren(uint32_t start_unit, uint32_t level, std::vector<ScanRecord>& out);
  int32_t CountFiles(uint32_t start_unit, uint32_t level, uint32_t* out);
  // Ancestors of record, innermost first (the caller joins them last to first).
  int32_t GetFullPath(const ScanRecord& record, std::vector<ScanRecord>& out);
  int32_t SearchByType(std::string_view pattern, std::vector<ScanRecord>& out);
  // Every file record of the log, none held back (the type search hides some pictures).
  int32_t AllFiles(std::vector<ScanRecord>& out);
  void SetSearchCallback(PercentCallback callback, void* user_data);

  // Reads record id (1-based) from the main file.
  int32_t ReadRecord(uint32_t id, ScanRecord* out);
  // Replaces record id (1-based) where it lies, in the buffer or the main file: a file found
  // to be larger than first thought, once its pieces were put together.
  int32_t RewriteRecord(uint32_t id, const ScanRecord& record);

  // Records added since Open.
  uint64_t RecordCount() const { return added_; }
  // Records in the main file, including those written before a reopen.
  uint64_t TotalRecords() const { return base_records_ + added_; }
  const std::string& LogName() const { return log_name_; }
  const std::string& Folder() const { return folder_; }
  bool IsOpen() const { return main_.valid(); }
  const std::map<uint64_t, std::vector<uint32_t>>& Relations() const { return relations_; }
  const std::vector<DirInfoEntry>& DirInfo() const { return dir_info_; }

 private:
  std::string MainPath() const;
  std::string RelationPath() const;
  std::string DirInfoPath() const;
  std::string ExtraPath() const;
  int32_t FlushRecords();
  int32_t WriteCompanions();
  int32_t ReadRun(uint64_t first_id, std::size_t count, std::vector<ScanRecord>& out);
  int32_t ReadIds(const std::vector<uint32_t>& ids, std::vector<ScanRecord>& out);
  // The list of key; key 0 stands for the first list. *resolved gets the key actually used.
  const std::vector<uint32_t>* FindList(uint64_t key, uint64_t* resolved) const;
  void RebuildLookups();
  int32_t FindFolderByUnit(uint32_t start_unit, ScanRecord* out);

  std::string folder_;
  std::string log_name_;
  platform::UniqueFd main_;
  std::vector<uint8_t> buffer_;
  std::size_t buffer_fill_ = 0;
  uint64_t base_records_ = 0;  // records already in the main file when it was opened
  uint64_t added_ = 0;
  std::map<uint64_t, std::vector<uint32_t>> relations_;
  std::vector<DirInfoEntry> dir_info_;
  std::map<uint32_t, RecordExtra> extras_;
  bool companions_dirty_ = false;
  ScanRecord overflow_{};  // handed out when no further record can be stored
  // Reverse lookups for GetFullPath, rebuilt after relations were added.
  bool lookups_stale_ = true;
  std::unordered_map<uint32_t, uint64_t> parent_of_;       // id -> first key listing it
  std::unordered_map<uint32_t, std::size_t> dir_by_unit_;  // start unit -> first DirInfo entry
  PercentCallback search_callback_ = nullptr;
  void* search_user_data_ = nullptr;
};

}  // namespace keldrin
