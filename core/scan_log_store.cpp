#include "core/scan_log_store.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <new>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/status.h"
#include "core/file_category.h"
#include "platform/write_hooks.h"

namespace keldrin {
namespace {

constexpr std::size_t kRecordBytes = kScanRecordBytes;
constexpr std::size_t kBufferBytes = ScanLogStore::kBufferRecords * kRecordBytes;  // 69,200
constexpr std::size_t kPatternBytes = 4095;
// Records of consecutive ids are fetched with one read of at most this many records.
constexpr std::size_t kRunRecords = 4096;

constexpr std::string_view kClauseStart = " | ";
constexpr std::string_view kListStart = " - [";

bool Consume(std::string_view text, std::size_t& pos, std::string_view literal) {
  if (text.size() - pos < literal.size() || text.compare(pos, literal.size(), literal) != 0) {
    return false;
  }
  pos += literal.size();
  return true;
}

// A decimal number of at least one digit that fits below limit.
bool ParseNumber(std::string_view text, std::size_t& pos, uint64_t limit, uint64_t* out) {
  uint64_t value = 0;
  std::size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    auto digit = static_cast<uint64_t>(text[pos] - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos;
  }
  *out = value;
  return pos > start;
}

// Reads " | key - [id,id,...]" clauses until the text ends or a clause breaks the form; the
// complete clauses before the first broken one are kept.
void ParseRelations(std::string_view text, std::map<uint64_t, std::vector<uint32_t>>& out) {
  std::size_t pos = 0;
  std::vector<uint32_t> ids;
  while (pos < text.size()) {
    uint64_t key = 0;
    if (!Consume(text, pos, kClauseStart) || !ParseNumber(text, pos, UINT64_MAX, &key) ||
        !Consume(text, pos, kListStart)) {
      return;
    }
    ids.clear();
    for (;;) {
      uint64_t id = 0;
      if (!ParseNumber(text, pos, UINT32_MAX, &id)) return;
      ids.push_back(static_cast<uint32_t>(id));
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < text.size() && text[pos] == ']') {
        ++pos;
        break;
      }
      return;
    }
    auto& list = out[key];
    list.insert(list.end(), ids.begin(), ids.end());
  }
}

void AppendNumber(std::string& out, uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

std::string FormatRelations(const std::map<uint64_t, std::vector<uint32_t>>& relations) {
  std::string text;
  for (const auto& [key, ids] : relations) {
    text += kClauseStart;
    AppendNumber(text, key);
    text += kListStart;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) text.push_back(',');
      AppendNumber(text, ids[i]);
    }
    text.push_back(']');
  }
  return text;
}

// Reads a whole companion file, creating it empty when it does not exist yet.
int32_t ReadCompanion(const std::string& path, std::string& out) {
  platform::UniqueFd fd;
  if (int32_t s = platform::OpenForWriting(path, platform::CreateMode::kOpenOrCreate, fd); s != 0) {
    return s;
  }
  uint64_t size = 0;
  if (int32_t s = platform::SizeOf(fd.get(), &size); s != 0) return s;
  try {
    out.resize(static_cast<std::size_t>(size));
  } catch (const std::exception&) {
    return kStatusNoMemory;
  }
  std::size_t got = 0;
  int32_t s = platform::ReadAt(fd.get(), out.data(), out.size(), 0, &got);
  out.resize(got);
  return s;
}

// Replaces a file without ever leaving it half-written: the new content goes to a temporary
// file that is synced and then renamed over the old one. A full disk leaves the old file.
int32_t WriteAside(const std::string& path, const void* data, std::size_t size) {
  const std::string temporary = path + ".tmp";
  int32_t s = 0;
  {
    platform::UniqueFd fd;
    s = platform::OpenForWriting(temporary, platform::CreateMode::kCreateOrTruncate, fd);
    if (s != 0) return s;
    platform::KillPointWrite(platform::KillPoint::kLogFlush, fd.get(), data, size, 0);
    s = platform::WriteAll(fd.get(), data, size, nullptr);
    if (s == 0) s = platform::SyncFile(fd.get());
  }
  if (s == 0) s = platform::RenameReplacing(temporary, path);
  if (s != 0) platform::RemoveFile(temporary);
  return s;
}

// Decides which file records a type search returns. The verdict depends only on the lowercased
// extension and a log holds few distinct ones, so each is worked out once; the lists are long
// and a substring test per record would dominate the search.
class SearchFilter {
 public:
  SearchFilter(std::string_view pattern, bool other) : pattern_(pattern), other_(other) {}

  bool Wants(const ScanRecord& r) {
    if (r.IsFolder()) return false;
    std::string_view ext = ExtensionOf(r.Name());
    // "name." has no extension either: "." alone would be found in every pattern.
    if (ext.empty()) return other_;
    char dotted[kRecordNameBytes + 1];
    dotted[0] = '.';
    for (std::size_t k = 0; k < ext.size(); ++k) {
      char c = ext[k];
      dotted[k + 1] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(dotted, ext.size() + 1);
    Verdict v;
    if (auto it = verdicts_.find(key); it != verdicts_.end()) {
      v = it->second;
    } else {
      v.image = CategoryList(FileCategory::kImage).find(key.substr(1)) != std::string_view::npos;
      v.wanted = pattern_.find(key) != std::string_view::npos ||
                 (other_ && AllCategoriesList().find(key) == std::string::npos);
      // A hostile log could name every file differently; the memo stays small regardless.
      if (verdicts_.size() < kMaxVerdicts) verdicts_.emplace(key, v);
    }
    if (v.image && IsHiddenImage(r)) return false;
    return v.wanted;
  }

 private:
  static constexpr std::size_t kMaxVerdicts = 4096;
  struct Verdict {
    bool image = false;
    bool wanted = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string_view pattern_;
  bool other_;
  std::unordered_map<std::string, Verdict, Hash, std::equal_to<>> verdicts_;
};

}  // namespace

ScanLogStore::ScanLogStore() = default;

bool IsLogCompanionName(std::string_view file_name) {
  if (file_name.ends_with(".tmp")) return true;
  for (std::string_view suffix : kLogCompanionSuffixes) {
    if (file_name.ends_with(suffix)) return true;
  }
  return false;
}

void RemoveLogFiles(const std::string& folder, const std::string& log_name) {
  platform::RemoveFile(folder + log_name);
  for (const char* suffix : kLogCompanionSuffixes) platform::RemoveFile(folder + log_name + suffix);
}

ScanLogStore::~ScanLogStore() { Flush(); }

int32_t ScanLogStore::OpenIn(const std::string& folder, const std::string& log_name) {
  if (IsOpen()) Flush();
  main_.reset();
  buffer_fill_ = 0;
  base_records_ = 0;
  added_ = 0;
  relations_.clear();
  dir_info_.clear();
  extras_.clear();
  companions_dirty_ = false;
  lookups_stale_ = true;

  folder_ = folder;
  if (folder_.empty() || folder_.back() != '/') folder_.push_back('/');
  log_name_ = log_name;
  if (int32_t s = platform::CreateDirectories(folder_); s != 0) return s;

  platform::UniqueFd main;
  if (int32_t s = platform::OpenForWriting(MainPath(), platform::CreateMode::kOpenOrCreate, main);
      s != 0) {
    return s;
  }
  uint64_t size = 0;
  if (int32_t s = platform::SizeOf(main.get(), &size); s != 0) return s;
  // Records go on after those already in the file, so every id keeps addressing its own bytes.
  // A partial record left at the end by an interrupted write is overwritten by the next one.
  base_records_ = size / kRecordBytes;
  main_ = std::move(main);

  std::string text;
  if (int32_t s = ReadCompanion(RelationPath(), text); s != 0) return s;
  ParseRelations(text, relations_);

  try {
    buffer_.assign(kBufferBytes, 0);
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }

  if (int32_t s = ReadCompanion(DirInfoPath(), text); s != 0) return s;
  const std::size_t entries = text.size() / sizeof(DirInfoEntry);
  dir_info_.resize(entries);
  if (entries) std::memcpy(dir_info_.data(), text.data(), entries * sizeof(DirInfoEntry));

  // Only logs with extras have the file; opening one must not add it to every scan folder.
  if (platform::PathExists(ExtraPath())) {
    if (int32_t s = ReadCompanion(ExtraPath(), text); s != 0) return s;
    extras_ = DecodeExtras(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  return kStatusOk;
}

std::string ScanLogStore::MainPath() const { return folder_ + log_name_; }
std::string ScanLogStore::RelationPath() const { return MainPath() + "_Relation"; }
std::string ScanLogStore::DirInfoPath() const { return MainPath() + "_DirInfo"; }
std::string ScanLogStore::ExtraPath() const { return MainPath() + "_Extra"; }

void ScanLogStore::SetExtra(uint32_t id, RecordExtra extra) {
  if (extra.Empty()) {
    if (extras_.erase(id) == 0) return;
  } else {
    extras_[id] = std::move(extra);
  }
  companions_dirty_ = true;
}

const RecordExtra* ScanLogStore::FindExtra(uint32_t id) const {
  auto it = extras_.find(id);
  return it == extras_.end() ? nullptr : &it->second;
}

ScanRecord* ScanLogStore::AppendRecord() {
  if (buffer_.size() != kBufferBytes) {
    try {
      buffer_.assign(kBufferBytes, 0);
    } catch (const std::bad_alloc&) {
      buffer_.clear();
    }
  }
  // Ids are 32-bit; a record beyond the last id (or without a buffer) is taken and dropped.
  if (buffer_.empty() || TotalRecords() >= UINT32_MAX) {
    overflow_ = EmptyRecord();
    return &overflow_;
  }
  if (kBufferBytes - buffer_fill_ < kRecordBytes) FlushRecords();
  auto* record = new (buffer_.data() + buffer_fill_) ScanRecord(EmptyRecord());
  buffer_fill_ += kRecordBytes;
  ++added_;
  record->record_id = static_cast<uint32_t>(TotalRecords());
  return record;
}

void ScanLogStore::AddRelation(uint32_t parent_start_unit, uint32_t parent_level, uint32_t child_id,
                               uint32_t child_start_unit, const char* child_name) {
  relations_[MakeRelationKey(parent_start_unit, parent_level)].push_back(child_id);
  if (child_name) {
    DirInfoEntry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.start_unit = child_start_unit;
    entry.record_id = child_id;
    std::string name = platform::CutUtf8(child_name, kRecordNameBytes - 1);
    std::memcpy(entry.name, name.data(), name.size());
    dir_info_.push_back(entry);
  }
  companions_dirty_ = true;
  lookups_stale_ = true;
}

int32_t ScanLogStore::FlushRecords() {
  if (buffer_fill_ == 0) return kStatusOk;
  const uint64_t buffered = buffer_fill_ / kRecordBytes;
  const uint64_t offset = (TotalRecords() - buffered) * kRecordBytes;
  if (main_.valid()) {
    platform::KillPointWrite(platform::KillPoint::kLogRecords, main_.get(), buffer_.data(),
                             buffer_fill_, offset);
  }
  int32_t s = main_.valid()
                  ? platform::WriteAt(main_.get(), buffer_.data(), buffer_fill_, offset, nullptr)
                  : kStatusBadArgument;
  // The buffer is emptied even after a failed write: later records still land at their own
  // offsets, and a scan that cannot write does not grow its memory without bound.
  buffer_fill_ = 0;
  return s;
}

int32_t ScanLogStore::Flush() {
  if (int32_t s = FlushRecords(); s != 0) return s;
  // The companions are rewritten only when something was added: browsing flushes before every
  // listing, and rewriting a large relation map each time would dominate it.
  if (!companions_dirty_ || !main_.valid()) return kStatusOk;
  // The records reach the disk before the companions that list them: a power cut must not
  // leave a relation file naming ids that the main file never got.
  if (int32_t s = platform::SyncFile(main_.get()); s != 0) return s;
  return WriteCompanions();
}

int32_t ScanLogStore::DropUnlistedRecords() {
  if (!main_.valid() || added_ != 0) return kStatusBadArgument;
  uint64_t listed = 0;
  for (const auto& [key, ids] : relations_) {
    for (uint32_t id : ids) listed = std::max<uint64_t>(listed, id);
  }
  uint64_t size = 0;
  if (int32_t s = platform::SizeOf(main_.get(), &size); s != 0) return s;
  // Ids listed beyond the file (records whose write failed) are left alone: nothing to cut.
  if (listed >= base_records_ && size == base_records_ * kRecordBytes) return kStatusOk;
  const uint64_t keep = std::min(listed, base_records_);
  if (int32_t s = platform::Truncate(main_.get(), keep * kRecordBytes); s != 0) return s;
  base_records_ = keep;
  return kStatusOk;
}

int32_t ScanLogStore::WriteCompanions() {
  const std::string text = FormatRelations(relations_);
  if (int32_t s = WriteAside(RelationPath(), text.data(), text.size()); s != 0) return s;
  if (int32_t s =
          WriteAside(DirInfoPath(), dir_info_.data(), dir_info_.size() * sizeof(DirInfoEntry));
      s != 0) {
    return s;
  }
  if (!extras_.empty() || platform::PathExists(ExtraPath())) {
    const std::string extras = EncodeExtras(extras_);
    if (int32_t s = WriteAside(ExtraPath(), extras.data(), extras.size()); s != 0) return s;
  }
  companions_dirty_ = false;
  return kStatusOk;
}

int32_t ScanLogStore::ReadRecord(uint32_t id, ScanRecord* out) {
  if (id == 0 || id > TotalRecords() || !out) return kStatusBadArgument;
  const uint64_t buffered = buffer_fill_ / kRecordBytes;
  const uint64_t first_buffered = TotalRecords() - buffered + 1;
  if (id >= first_buffered) {
    std::memcpy(out, buffer_.data() + (id - first_buffered) * kRecordBytes, kRecordBytes);
    return kStatusOk;
  }
  std::vector<ScanRecord> one;
  if (int32_t s = ReadRun(id, 1, one); s != 0) return s;
  *out = one.front();
  return kStatusOk;
}

int32_t ScanLogStore::RewriteRecord(uint32_t id, const ScanRecord& record) {
  if (id == 0 || id > TotalRecords()) return kStatusBadArgument;
  const uint64_t buffered = buffer_fill_ / kRecordBytes;
  const uint64_t first_buffered = TotalRecords() - buffered + 1;
  if (id >= first_buffered) {
    std::memcpy(buffer_.data() + (id - first_buffered) * kRecordBytes, &record, kRecordBytes);
    return kStatusOk;
  }
  if (!main_.valid()) return kStatusBadArgument;
  return platform::WriteAt(main_.get(), &record, kRecordBytes, (uint64_t{id} - 1) * kRecordBytes,
                           nullptr);
}

// Appends the records first_id .. first_id + count - 1, which must all be on disk.
int32_t ScanLogStore::ReadRun(uint64_t first_id, std::size_t count, std::vector<ScanRecord>& out) {
  const uint64_t on_disk = TotalRecords() - buffer_fill_ / kRecordBytes;
  if (first_id == 0 || first_id > on_disk || on_disk - (first_id - 1) < count) {
    return kStatusBadArgument;
  }
  if (!main_.valid()) return kStatusBadArgument;
  const std::size_t old = out.size();
  out.resize(old + count);
  std::size_t got = 0;
  int32_t s = platform::ReadAt(main_.get(), out.data() + old, count * kRecordBytes,
                               (first_id - 1) * kRecordBytes, &got);
  if (s == 0 && got != count * kRecordBytes) s = kStatusReadFailed;
  if (s != 0) out.resize(old);
  return s;
}

// Appends the records of ids in their order. Children of one folder are mostly written one
// after another, so runs of consecutive ids are read with one call each.
int32_t ScanLogStore::ReadIds(const std::vector<uint32_t>& ids, std::vector<ScanRecord>& out) {
  std::size_t i = 0;
  while (i < ids.size()) {
    std::size_t run = 1;
    while (i + run < ids.size() && run < kRunRecords &&
           static_cast<uint64_t>(ids[i + run]) == static_cast<uint64_t>(ids[i]) + run) {
      ++run;
    }
    if (int32_t s = ReadRun(ids[i], run, out); s != 0) return s;
    i += run;
  }
  return kStatusOk;
}

const std::vector<uint32_t>* ScanLogStore::FindList(uint64_t key, uint64_t* resolved) const {
  if (key == 0) {
    if (relations_.empty()) return nullptr;
    if (resolved) *resolved = relations_.begin()->first;
    return &relations_.begin()->second;
  }
  auto it = relations_.find(key);
  if (it == relations_.end()) return nullptr;
  if (resolved) *resolved = key;
  return &it->second;
}

int32_t ScanLogStore::ListChildren(uint32_t start_unit, uint32_t level,
                                   std::vector<ScanRecord>& out) {
  Flush();
  const auto* list = FindList(MakeRelationKey(start_unit, level), nullptr);
  if (!list) return kStatusOk;
  const std::size_t first = out.size();
  if (int32_t s = ReadIds(*list, out); s != 0) return s;
  out.erase(std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                           [](const ScanRecord& r) { return IsHiddenImage(r); }),
            out.end());
  SortRecords(out);
  return kStatusOk;
}

int32_t ScanLogStore::CountFiles(uint32_t start_unit, uint32_t level, uint32_t* out) {
  if (!out) return kStatusBadArgument;
  *out = 0;
  Flush();
  std::deque<uint64_t> queue{MakeRelationKey(start_unit, level)};
  // Folders of one level that share a start unit share a list; each list is counted once, which
  // also bounds the walk on a damaged log whose folders name each other.
  std::unordered_set<uint64_t> seen;
  std::vector<ScanRecord> records;
  while (!queue.empty()) {
    const uint64_t key = queue.front();
    queue.pop_front();
    uint64_t list_key = 0;
    const auto* list = FindList(key, &list_key);
    if (!list || !seen.insert(list_key).second) continue;
    records.clear();
    if (int32_t s = ReadIds(*list, records); s != 0) return s;
    const auto child_level = static_cast<uint32_t>((key >> 32) + 1);
    for (const ScanRecord& r : records) {
      if (r.IsFolder()) {
        queue.push_back(MakeRelationKey(r.start_unit, child_level));
      } else {
        ++*out;
      }
    }
  }
  return kStatusOk;
}

void ScanLogStore::RebuildLookups() {
  if (!lookups_stale_) return;
  parent_of_.clear();
  dir_by_unit_.clear();
  for (const auto& [key, ids] : relations_) {
    for (uint32_t id : ids) parent_of_.try_emplace(id, key);  // the first list in key order
  }
  for (std::size_t i = 0; i < dir_info_.size(); ++i)
    dir_by_unit_.try_emplace(uint32_t{dir_info_[i].start_unit}, i);
  lookups_stale_ = false;
}

// The first folder record of the main file with this start unit.
int32_t ScanLogStore::FindFolderByUnit(uint32_t start_unit, ScanRecord* out) {
  const uint64_t total = TotalRecords();
  std::vector<ScanRecord> piece;
  for (uint64_t first = 1; first <= total; first += kBufferRecords) {
    piece.clear();
    auto count = static_cast<std::size_t>(std::min<uint64_t>(kBufferRecords, total - first + 1));
    if (int32_t s = ReadRun(first, count, piece); s != 0) return s;
    for (const ScanRecord& r : piece) {
      if (r.IsFolder() && r.start_unit == start_unit) {
        *out = r;
        return kStatusOk;
      }
    }
  }
  return kStatusBadArgument;
}

int32_t ScanLogStore::GetFullPath(const ScanRecord& record, std::vector<ScanRecord>& out) {
  Flush();
  if (relations_.empty()) return kStatusOk;
  RebuildLookups();
  const uint64_t root_key = relations_.begin()->first;
  uint32_t id = record.record_id;
  // A damaged log can make folders each other's parents; every id is visited once.
  std::unordered_set<uint32_t> seen{id};
  for (;;) {
    auto parent = parent_of_.find(id);
    if (parent == parent_of_.end() || parent->second == root_key) return kStatusOk;
    const auto unit = static_cast<uint32_t>(parent->second);
    ScanRecord folder = EmptyRecord();
    if (auto d = dir_by_unit_.find(unit); d != dir_by_unit_.end()) {
      const DirInfoEntry& entry = dir_info_[d->second];
      if (entry.record_id == id) return kStatusOk;
      folder.record_id = entry.record_id;
      folder.start_unit = unit;
      folder.is_folder = 1;
      folder.SetName(std::string_view(entry.name, strnlen(entry.name, sizeof entry.name)));
    } else {
      if (int32_t s = FindFolderByUnit(unit, &folder); s != 0) return s;
      if (folder.record_id == id) return kStatusOk;
    }
    const uint32_t folder_id = folder.record_id;  // a copy: the record's fields are unaligned
    if (!seen.insert(folder_id).second) return kStatusOk;
    out.push_back(folder);
    id = folder_id;
  }
}

int32_t ScanLogStore::AllFiles(std::vector<ScanRecord>& out) {
  Flush();
  uint64_t size = 0;
  if (!main_.valid() || platform::SizeOf(main_.get(), &size) != 0) return kStatusOk;
  std::vector<uint8_t> piece(kBufferBytes);
  for (uint64_t done = 0; done < size;) {
    std::size_t got = 0;
    auto want = static_cast<std::size_t>(std::min<uint64_t>(kBufferBytes, size - done));
    if (int32_t s = platform::ReadAt(main_.get(), piece.data(), want, done, &got); s != 0) {
      return s;
    }
    if (got == 0) break;
    for (std::size_t off = 0; got - off >= kRecordBytes; off += kRecordBytes) {
      ScanRecord r;
      std::memcpy(&r, piece.data() + off, kRecordBytes);
      if (!r.IsFolder()) out.push_back(r);
    }
    done += got;
  }
  return kStatusOk;
}

int32_t ScanLogStore::SearchByType(std::string_view pattern, std::vector<ScanRecord>& out) {
  const std::string wanted = platform::CutUtf8(pattern, kPatternBytes);
  // The "other" files are searched in logs of every size: a large scan is where files of
  // unlisted types are most likely, and skipping them would return nothing without a word.
  bool other = wanted.find(".other") != std::string::npos;
  Flush();
  uint64_t size = 0;
  if (!main_.valid() || platform::SizeOf(main_.get(), &size) != 0) return 0;

  SearchFilter filter(wanted, other);
  std::vector<uint8_t> piece(kBufferBytes);
  uint64_t done = 0;
  while (done < size) {
    std::size_t got = 0;
    auto want = static_cast<std::size_t>(std::min<uint64_t>(kBufferBytes, size - done));
    if (platform::ReadAt(main_.get(), piece.data(), want, done, &got) != 0 || got == 0) break;
    for (std::size_t off = 0; got - off >= kRecordBytes; off += kRecordBytes) {
      ScanRecord r;
      std::memcpy(&r, piece.data() + off, kRecordBytes);
      if (filter.Wants(r)) out.push_back(r);
    }
    done += got;
    if (search_callback_ &&
        search_callback_(search_user_data_, static_cast<int32_t>(done * 100 / size), 0) != 0) {
      break;
    }
  }
  SortRecords(out);
  return 1;
}

void ScanLogStore::SetSearchCallback(PercentCallback callback, void* user_data) {
  search_callback_ = callback;
  search_user_data_ = user_data;
}

}  // namespace keldrin
