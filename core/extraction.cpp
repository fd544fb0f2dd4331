#include "core/extraction.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/status.h"
#include "core/file_category.h"
#include "platform/platform.h"
#include "platform/write_hooks.h"

namespace keldrin {
namespace {

// Longest preview path we hand out; longer document names fall back to the buffer.
constexpr std::size_t kMaxPreviewPath = 4095;

std::string ParentFolder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string StripTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Streams record's data unit by unit. sink(bytes, n) takes each unit's bytes, already clamped
// to what remains of the size; after each unit progress(done) may stop the copy with its value.
template <typename Sink, typename Progress>
int32_t StreamRecord(ExtractionHost& host, const ScanRecord& record, uint64_t size, Sink&& sink,
                     Progress&& progress) {
  uint64_t unit = host.ReadUnitBytes(record);
  if (unit > kMaxReadUnitBytes) return kStatusUnitTooLarge;
  if (size == 0) return kStatusOk;
  if (unit == 0) return kStatusBadArgument;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[unit]);
  if (!buffer) return kStatusNoMemory;
  std::unique_ptr<RecordUnitReader> reader = host.OpenRecordData(record);
  if (!reader) return kStatusBadArgument;
  // Every pass consumes at least one byte of the size, so a looping chain ends with the size.
  uint64_t done = 0;
  while (done < size) {
    uint64_t got = 0;
    int32_t status = reader->ReadNextUnit(buffer.get(), &got);
    if (status != kStatusOk) return status;
    if (got == 0) return kStatusReadFailed;
    uint64_t take = std::min({got, unit, size - done});
    if (int32_t s = sink(buffer.get(), take); s != kStatusOk) return s;
    done += take;
    if (int32_t s = progress(done); s != kStatusOk) return s;
  }
  return kStatusOk;
}

int32_t Percent(uint64_t done, uint64_t size) {
  if (size == 0 || done >= size) return 100;
  if (size <= UINT64_MAX / 100) return static_cast<int32_t>(done * 100 / size);
  return static_cast<int32_t>(done / (size / 100));
}

}  // namespace

bool LocateRecordData(ExtractionHost& host, const ScanRecord& record, std::vector<DataPlace>& out) {
  out.clear();
  const uint64_t size = record.size;
  if (size == 0 || record.IsFolder()) return !record.IsFolder();
  std::unique_ptr<RecordUnitReader> reader = host.OpenRecordData(record);
  if (!reader) return false;
  std::vector<DataPlace> unit;
  uint64_t done = 0;
  // As in StreamRecord: every unit consumes at least one byte of the size, so this ends.
  while (done < size) {
    uint64_t got = 0;
    unit.clear();
    if (!reader->SkipNextUnit(&got, unit) || got == 0) return false;
    const uint64_t take = std::min(got, size - done);
    for (const DataPlace& p : unit) {
      if (p.file_offset >= take) continue;
      DataPlace placed{done + p.file_offset, p.medium_offset,
                       std::min(p.length, take - p.file_offset)};
      if (!out.empty() && out.back().file_offset + out.back().length == placed.file_offset &&
          out.back().medium_offset + out.back().length == placed.medium_offset) {
        out.back().length += placed.length;
      } else {
        out.push_back(placed);
      }
    }
    done += take;
  }
  return true;
}

int32_t CountPathSeparators(std::string_view path) {
  if (path.empty()) return 0;
  path.remove_suffix(1);
  return static_cast<int32_t>(std::count(path.begin(), path.end(), '/'));
}

std::string FitFileName(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  // Keep a short extension: it says what the file is, and what opens it.
  auto dot = name.rfind('.');
  std::string_view ext;
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16) ext = name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  return platform::CutUtf8(stem, max_bytes - ext.size()) + std::string(ext);
}

std::string SafePathElement(std::string_view name) {
  std::string out(name);
  // Control characters would be written into the name and echoed to terminals.
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F) c = '_';
  }
  if (out.empty() || out == "." || out == "..") out.insert(out.begin(), '_');
  return FitFileName(out, kMaxFileNameBytes);
}

std::string PreviewFileName(const ScanRecord& record) {
  std::string_view ext = ExtensionOf(record.Name());
  if (ext.empty()) return {};
  std::string name;
  if (ExtensionInList(ext, PreviewDocumentList())) name = SafePathElement(record.Name());
  if (ExtensionInList(ext, CategoryList(FileCategory::kAudio)) ||
      ExtensionInList(ext, CategoryList(FileCategory::kVideo))) {
    name = "tmp.avi";
  } else if (ExtensionInList(ext, CategoryList(FileCategory::kImage))) {
    name = "tmp.jpg";
  }
  return name;
}

std::string JoinAncestorNames(const std::vector<ScanRecord>& ancestors) {
  std::string path;
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    path.append(it->Name());
    path.push_back('/');
  }
  return path;
}

std::string PartialFileName(const std::string& target) {
  auto slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string_view name = slash == std::string::npos ? std::string_view(target)
                                                     : std::string_view(target).substr(slash + 1);
  // FNV-1a of the final name: the hidden name stays short whatever the length of the real one,
  // and a rerun finds (and replaces) the leftover of a killed copy of the same file.
  uint64_t hash = 14695981039346656037ull;
  for (char c : name) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return folder + std::string(kPartialFilePrefix) + hex + std::string(kPartialFileSuffix);
}

bool IsPartialFileName(std::string_view name) {
  return name.size() > kPartialFilePrefix.size() + kPartialFileSuffix.size() &&
         name.substr(0, kPartialFilePrefix.size()) == kPartialFilePrefix &&
         name.substr(name.size() - kPartialFileSuffix.size()) == kPartialFileSuffix;
}

bool TimesAreWallClock(EngineKind kind) {
  // NTFS counts in UTC, and exFAT entries are turned into UTC from the zone they carry; FAT
  // entries and the dates inside files (EXIF, document properties) hold what the writer's clock
  // showed.
  switch (kind) {
    case EngineKind::kFastNtfs:
    case EngineKind::kProfessionalNtfs:
    case EngineKind::kFastExfat:
    case EngineKind::kProfessionalExfat:
      return false;
    case EngineKind::kFastFat:
    case EngineKind::kProfessionalFat:
    case EngineKind::kFileType:
      break;
  }
  return true;
}

int32_t RecordExtractor::Report(int32_t percent, int32_t status, const std::string& path) {
  if (!copy_progress_) return 0;
  return copy_progress_(user_data_, percent, 100, status, path.c_str());
}

int32_t RecordExtractor::Recover(const ScanRecord* record, const std::string& destination,
                                 int32_t base_level) {
  if (!record || destination.empty()) return kStatusBadArgument;
  if (!record->IsFolder()) {
    std::string folder = ParentFolder(destination);
    if (!folder.empty() && !platform::IsDirectory(folder)) {
      // Reported like any other failed file, so that every file asked for ends in the list.
      if (int32_t s = platform::CreateDirectories(folder); s != 0) {
        Report(100, s, destination);
        return s;
      }
    }
    return CopyRecordData(*record, destination);
  }

  std::string root = StripTrailingSeparators(destination);
  if (!platform::IsDirectory(root)) {
    if (int32_t s = platform::CreateDirectories(root); s != 0) {
      Report(100, s, root);
      return s;
    }
  }
  pending_.clear();
  pending_.push_back({*record, root});
  current_output_folder_ = root;
  int32_t status = kStatusOk;
  bool first = true;
  while (!pending_.empty()) {
    PendingFolder item = std::move(pending_.front());
    pending_.pop_front();
    std::string out_path =
        first ? item.parent_path : item.parent_path + "/" + SafePathElement(item.folder.Name());
    first = false;
    current_output_folder_ = out_path;
    int32_t level = CountPathSeparators(out_path) - base_level;
    std::vector<ScanRecord> children;
    host_.ListFolder(item.folder, static_cast<uint32_t>(std::max(level, 0)), children);
    for (const ScanRecord& child : children) {
      int32_t s = CopyRecordData(child, out_path + "/" + SafePathElement(child.Name()));
      if (s == CancelCode) {
        pending_.clear();
        return CancelCode;
      }
      status = s;
    }
  }
  return status;
}

int32_t RecordExtractor::CopyRecordData(const ScanRecord& record, const std::string& target) {
  if (record.IsFolder()) {
    platform::CreateDirectories(target);
    pending_.push_back({record, current_output_folder_});
    return kStatusOk;
  }
  // The data goes to a hidden file beside the target and takes the target's name only once it
  // is complete and on disk: a recovery that is killed, or a disk that fills up, never leaves a
  // file under its real name that looks recovered but is cut short. Renaming also replaces an
  // older file of that name as a whole, so no tail of it survives behind the recovered data.
  const std::string partial = PartialFileName(target);
  platform::RemoveFile(partial);
  platform::UniqueFd fd;
  if (int32_t s = platform::OpenForWriting(partial, platform::CreateMode::kCreateOrTruncate, fd);
      s != 0) {
    Report(100, s, target);
    return s;
  }
  const uint64_t size = record.size;
  bool stopped_by_callback = false;
  uint64_t written_total = 0;
  int32_t status = StreamRecord(
      host_, record, size,
      [&](const uint8_t* bytes, uint64_t n) -> int32_t {
        std::size_t written = 0;
        platform::KillPointWrite(platform::KillPoint::kRecoveredData, fd.get(), bytes,
                                 static_cast<std::size_t>(n), written_total);
        int32_t s = platform::WriteAt(fd.get(), bytes, static_cast<std::size_t>(n), written_total,
                                      &written);
        written_total += written;
        return s;
      },
      [&](uint64_t done) -> int32_t {
        // The 100 % report waits for the rename, which may still fail.
        if (done >= size) return 0;
        int32_t r = Report(Percent(done, size), 0, target);
        if (r != 0) stopped_by_callback = true;
        return r;
      });
  if (status == kStatusOk) {
    // The file's own times, so that recovered files sort by when they were written rather than
    // when they were saved. A destination that refuses them still gets the data.
    platform::SetFileTimes(fd.get(), record.modified, record.accessed,
                           TimesAreWallClock(record.Kind()));
    status = platform::SyncFile(fd.get());
  }
  int32_t closed = platform::CloseFile(fd);
  if (status == kStatusOk) status = closed;
  if (status == kStatusOk) status = platform::RenameReplacing(partial, target);
  if (status != kStatusOk) platform::RemoveFile(partial);
  // Every file ends with one report of 100 %, unless a callback that stopped the copy has
  // already had its say; a callback may still stop the walk after a complete file.
  if (!stopped_by_callback) {
    int32_t r = Report(100, status, target);
    if (status == kStatusOk && r != 0) status = r;
  }
  return status;
}

int32_t RecordExtractor::ReadForPreview(const ScanRecord* record, const std::string& preview_folder,
                                        std::string& temp_path, uint8_t* buffer, uint64_t* size,
                                        PercentCallback percent, void* user_data) {
  temp_path.clear();
  if (!record || !size) return kStatusBadArgument;
  std::string name = PreviewFileName(*record);
  if (!name.empty()) {
    std::string folder = StripTrailingSeparators(preview_folder);
    platform::CreateDirectories(folder);
    std::string path = folder + "/" + name;
    if (path.size() <= kMaxPreviewPath) temp_path = path;
  }

  platform::UniqueFd fd;
  uint64_t limit = record->size;
  if (!temp_path.empty()) {
    platform::RemoveFile(temp_path);
    // Owner-only: the preview copy may hold someone's private document.
    if (int32_t s =
            platform::OpenForWriting(temp_path, platform::CreateMode::kCreateOrTruncate, fd, 0600);
        s != 0) {
      if (percent) percent(user_data, 100, s);
      temp_path.clear();
      *size = 0;
      return s;
    }
  } else {
    limit = std::min(limit, *size);
    if (!buffer && limit != 0) return kStatusBadArgument;
  }

  uint64_t copied = 0;
  int32_t status;
  if (limit == 0 && host_.ReadUnitBytes(*record) <= kMaxReadUnitBytes) {
    if (percent) percent(user_data, 100, 0);
    status = kStatusOk;
  } else {
    status = StreamRecord(
        host_, *record, limit,
        [&](const uint8_t* bytes, uint64_t n) -> int32_t {
          if (fd.valid()) {
            std::size_t written = 0;
            int32_t s =
                platform::WriteAt(fd.get(), bytes, static_cast<std::size_t>(n), copied, &written);
            copied += written;
            return s;
          }
          std::memcpy(buffer + copied, bytes, static_cast<std::size_t>(n));
          copied += n;
          return kStatusOk;
        },
        [&](uint64_t done) -> int32_t {
          return percent ? percent(user_data, Percent(done, limit), 0) : 0;
        });
  }

  *size = fd.valid() ? 0 : copied;
  if (fd.valid()) {
    int32_t closed = platform::CloseFile(fd);
    if (status == kStatusOk) status = closed;
    if (status != kStatusOk) {
      platform::RemoveFile(temp_path);
      temp_path.clear();
    }
  }
  return status;
}

}  // namespace keldrin
