#include "core/scan_history_index.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/status.h"
#include "platform/platform.h"
#include "platform/write_hooks.h"
#include "storage/disks.h"

namespace keldrin {
namespace {

constexpr std::size_t kPathUnits = 260;
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kRecordBytes = sizeof(ScanHistoryRecord);
// The index is read in pieces so that a huge or hostile "config" is never loaded at once.
constexpr std::size_t kReadRecords = 256;

// Linux has no drive letters: a volume is found by its disk and first sector.
uint64_t DiskVolumeFingerprint(int32_t disk_number, uint64_t first_sector, uint16_t) {
  return VolumeFreeBytesFingerprint(disk_number, first_sector);
}

VolumeFingerprintProvider g_fingerprint_provider = DiskVolumeFingerprint;

// Stores a UTF-8 path as UTF-16 in a 260-unit field, zero-terminated and zero-padded. A path too
// long for the field is cut before a unit that would split a surrogate pair.
void StorePath(const std::string& path, char16_t (&field)[kPathUnits]) {
  std::u16string wide = platform::Utf8ToUtf16(path);
  std::size_t n = std::min(wide.size(), kPathUnits - 1);
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy_n(wide.begin(), n, field);
}

// The stored text up to its terminator; a field without one (a damaged index) ends at its size.
std::u16string_view StoredText(const char16_t (&field)[kPathUnits]) {
  std::size_t n = 0;
  while (n < kPathUnits && field[n] != u'\0') ++n;
  return std::u16string_view(field, n);
}

std::u16string_view FieldForm(const std::string& path, char16_t (&scratch)[kPathUnits]) {
  StorePath(path, scratch);
  return StoredText(scratch);
}

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c; }

bool EqualFoldingAscii(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return FoldAscii(x) == FoldAscii(y); });
}

}  // namespace

void SetVolumeFingerprintProvider(VolumeFingerprintProvider provider) {
  g_fingerprint_provider = provider ? provider : DiskVolumeFingerprint;
}

uint64_t VolumeFingerprint(int32_t disk_number, uint64_t first_sector, uint16_t drive_letter) {
  return g_fingerprint_provider(disk_number, first_sector, drive_letter);
}

ScanHistoryIndex::ScanHistoryIndex(std::string scan_log_folder)
    : scan_log_folder_(std::move(scan_log_folder)) {
  if (scan_log_folder_.empty() || scan_log_folder_.back() != '/') scan_log_folder_.push_back('/');
  Load();
}

std::string ScanHistoryIndex::IndexPath() const { return scan_log_folder_ + "config"; }

void ScanHistoryIndex::Load() {
  const std::string index = IndexPath();
  const std::string temporary = index + ".tmp";
  // Without an index, a temporary copy is the first save, ended before its rename: kept when it
  // is whole, dropped when the process ended in the middle of writing it. A torn copy promoted
  // would name a scan folder that no record owns, and the folder would stay on disk for good.
  if (!platform::PathExists(index) && platform::PathExists(temporary)) {
    uint64_t size = 0;
    if (platform::FileSize(temporary, &size) == 0 && size >= kHeaderBytes &&
        (size - kHeaderBytes) % kRecordBytes == 0) {
      platform::RenameReplacing(temporary, index);
    } else {
      platform::RemoveFile(temporary);
    }
  }

  platform::UniqueFd fd;
  if (platform::OpenReadOnly(index, fd) != 0) return;
  uint8_t header[kHeaderBytes];
  std::size_t got = 0;
  if (platform::ReadAt(fd.get(), header, sizeof header, 0, &got) != 0 || got != sizeof header) {
    return;
  }
  std::memcpy(&last_folder_number_, header, sizeof header);

  std::vector<ScanHistoryRecord> piece(kReadRecords);
  uint64_t offset = kHeaderBytes;
  for (;;) {
    if (platform::ReadAt(fd.get(), piece.data(), piece.size() * kRecordBytes, offset, &got) != 0) {
      break;  // keep what was read before the damage
    }
    std::size_t whole = got / kRecordBytes;  // a short trailing block is ignored
    try {
      records_.insert(records_.end(), piece.begin(),
                      piece.begin() + static_cast<std::ptrdiff_t>(whole));
    } catch (const std::bad_alloc&) {
      break;
    }
    if (whole < piece.size()) break;
    offset += got;
  }
}

int32_t ScanHistoryIndex::Save() {
  if (int32_t s = platform::CreateDirectories(scan_log_folder_); s != 0) return s;
  const std::string index = IndexPath();
  const std::string temporary = index + ".tmp";
  {
    platform::UniqueFd fd;
    if (int32_t s =
            platform::OpenForWriting(temporary, platform::CreateMode::kCreateOrTruncate, fd);
        s != 0) {
      return s;
    }
    std::vector<uint8_t> bytes(kHeaderBytes + records_.size() * kRecordBytes);
    std::memcpy(bytes.data(), &last_folder_number_, kHeaderBytes);
    if (!records_.empty()) {
      std::memcpy(bytes.data() + kHeaderBytes, records_.data(), records_.size() * kRecordBytes);
    }
    platform::KillPointWrite(platform::KillPoint::kIndexSave, fd.get(), bytes.data(), bytes.size(),
                             0);
    if (int32_t s = platform::WriteAll(fd.get(), bytes.data(), bytes.size(), nullptr); s != 0) {
      return s;  // "config" is untouched; the partial temporary file is replaced next time
    }
    if (int32_t s = platform::SyncFile(fd.get()); s != 0) return s;
  }
  // rename(2) replaces "config" in one step, so there is never a moment without an index.
  return platform::RenameReplacing(temporary, index);
}

std::optional<std::size_t> ScanHistoryIndex::FindDiskIndex(int32_t disk_number,
                                                           uint64_t first_sector,
                                                           uint64_t sector_count,
                                                           uint16_t drive_letter) {
  const uint64_t free_bytes = VolumeFingerprint(disk_number, first_sector, drive_letter);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const ScanHistoryRecord& r = records_[i];
    if (r.disk_number != disk_number || r.first_sector != first_sector ||
        r.sector_count != sector_count) {
      continue;
    }
    return Settle(i, r.free_bytes == free_bytes);
  }
  return Settle(std::nullopt, false);
}

std::optional<std::size_t> ScanHistoryIndex::FindImageIndex(const std::string& image_path) {
  uint64_t modified = 0;
  if (platform::FileModifiedFiletime(image_path, &modified) != 0) modified = 0;
  char16_t scratch[kPathUnits];
  const std::u16string_view wanted = FieldForm(image_path, scratch);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (StoredText(records_[i].image_path) != wanted) continue;
    return Settle(i, records_[i].image_time == modified);
  }
  return Settle(std::nullopt, false);
}

// Records the outcome of a lookup: a current candidate becomes the found record; a stale one is
// dropped together with its folder, since the medium changed after that scan.
std::optional<std::size_t> ScanHistoryIndex::Settle(std::optional<std::size_t> candidate,
                                                    bool current) {
  found_ = false;
  found_folder_.clear();
  if (!candidate) return std::nullopt;
  std::string folder = platform::Utf16ToUtf8(StoredText(records_[*candidate].folder_path));
  if (!current) {
    Remove(folder);
    return std::nullopt;
  }
  found_ = true;
  found_folder_ = std::move(folder);
  return candidate;
}

bool ScanHistoryIndex::FindByDisk(int32_t disk_number, uint64_t first_sector, uint64_t sector_count,
                                  uint16_t drive_letter, ScanHistoryRecord* out) {
  auto i = FindDiskIndex(disk_number, first_sector, sector_count, drive_letter);
  if (i && out) *out = records_[*i];
  return i.has_value();
}

bool ScanHistoryIndex::FindByImage(const std::string& image_path, ScanHistoryRecord* out) {
  auto i = FindImageIndex(image_path);
  if (i && out) *out = records_[*i];
  return i.has_value();
}

std::string ScanHistoryIndex::CurrentFolder() const {
  if (found_) return found_folder_;
  return NumberedFolder(last_folder_number_);
}

std::string ScanHistoryIndex::NumberedFolder(uint64_t number) const {
  return scan_log_folder_ + std::to_string(number) + "/";
}

void ScanHistoryIndex::NextFolder() {
  ++last_folder_number_;
  found_ = false;
  found_folder_.clear();
  Remove(NumberedFolder(last_folder_number_));
}

void ScanHistoryIndex::GiveBackFolder() {
  if (last_folder_number_ > 0) --last_folder_number_;
  found_ = false;
  found_folder_.clear();
}

void ScanHistoryIndex::Remove(const std::string& folder_path) {
  char16_t scratch[kPathUnits];
  const std::u16string_view wanted = FieldForm(folder_path, scratch);
  auto it = std::find_if(records_.begin(), records_.end(), [&](const ScanHistoryRecord& r) {
    return EqualFoldingAscii(StoredText(r.folder_path), wanted);
  });
  if (it != records_.end()) records_.erase(it);
  if (IsOwnFolder(folder_path) && platform::PathExists(folder_path)) {
    std::string path = folder_path;
    if (path.back() == '/') path.pop_back();
    platform::RemoveAll(path);
  }
}

// Folder paths come from the index file, which a damaged or hostile file could fill with any
// path; only a scan folder directly below the ScanLog folder is ever deleted.
bool ScanHistoryIndex::IsOwnFolder(const std::string& folder_path) const {
  if (folder_path.size() <= scan_log_folder_.size() ||
      folder_path.compare(0, scan_log_folder_.size(), scan_log_folder_) != 0) {
    return false;
  }
  std::string_view name = std::string_view(folder_path).substr(scan_log_folder_.size());
  if (name.back() == '/') name.remove_suffix(1);
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

int32_t ScanHistoryIndex::Update(uint16_t drive_letter, int32_t disk_number, uint64_t first_sector,
                                 uint64_t sector_count, const ResumeValues& resume,
                                 const std::string& folder_path, const std::string& image_path) {
  const bool image = !image_path.empty();
  auto i = image ? FindImageIndex(image_path)
                 : FindDiskIndex(disk_number, first_sector, sector_count, drive_letter);
  ScanHistoryRecord* r = nullptr;
  if (i) {
    r = &records_[*i];
  } else {
    ScanHistoryRecord fresh;
    std::memset(&fresh, 0, sizeof fresh);
    fresh.disk_number = disk_number;
    fresh.first_sector = first_sector;
    fresh.sector_count = sector_count;
    // An image has no volume of its own; its record is keyed by the file's time instead.
    if (!image) fresh.free_bytes = VolumeFingerprint(disk_number, first_sector, drive_letter);
    if (image && platform::FileModifiedFiletime(image_path, &fresh.image_time) != 0) {
      fresh.image_time = 0;
    }
    StorePath(image_path, fresh.image_path);
    StorePath(folder_path, fresh.folder_path);
    records_.push_back(fresh);
    r = &records_.back();
  }
  // The folder too: a record can outlive its folder (a scan started over drops the folder at
  // once and saves the index later), and the scan that replaced it must be the one found next.
  StorePath(folder_path, r->folder_path);
  r->resume_extent_offset = resume.extent_offset;
  r->resume_extent_length = resume.extent_length;
  r->resume_extent_done = resume.extent_done;
  r->resume_total_done = resume.total_done;
  r->resume_files_found = resume.files_found;
  return Save();
}

}  // namespace keldrin
