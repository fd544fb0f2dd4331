#include "fat/fast_fat_recovery.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <span>

#include "base/byte_order.h"
#include "base/status.h"
#include "carving/pieces_reader.h"
#include "core/file_category.h"
#include "core/report_clock.h"
#include "fat/dir_entry.h"
#include "fat/fat_entry_fields.h"
#include "platform/platform.h"

namespace keldrin {

namespace {

// Whether the signature table knows the extension, so that a passed content check means the
// file's header really is in its first cluster.
bool HasKnownSignature(std::string_view extension) {
  if (extension.empty()) return false;
  for (const SignatureRow& row : SignatureTable()) {
    for (std::string_view e : row.extensions) {
      if (!e.empty() && e.size() == extension.size() &&
          std::equal(e.begin(), e.end(), extension.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace {

constexpr std::size_t kBootReadBytes = 4096;

constexpr uint32_t kMaxHighGuess = 256;
// Deleted folders' first clusters read while guessing their cluster, kept for their walk.
constexpr std::size_t kMaxPrefetchedBytes = 64u << 20;

}  // namespace

// Reads a file's data cluster by cluster along its chain.
class CFastFatRecovery::ClusterChainReader final : public RecordUnitReader {
 public:
  ClusterChainReader(CFastFatRecovery& engine, uint32_t first) : engine_(engine), cluster_(first) {}
  int32_t ReadNextUnit(uint8_t* buffer, uint64_t* got) override {
    *got = 0;
    // No file holds more clusters than the volume: a size beyond that comes from a damaged
    // entry, and a chain that loops or falls back to cluster 0 must not fill gigabytes.
    if (++units_ > std::max<uint64_t>(1, engine_.geometry_.cluster_count)) {
      return kStatusBadArgument;
    }
    if (started_) {
      uint32_t next = 0;
      // A failed lookup continues with cluster 0, like a chain that ended early.
      if (engine_.NextCluster(cluster_, &next) != kStatusOk) next = 0;
      cluster_ = next;
    }
    started_ = true;
    return engine_.ReadCluster(cluster_, buffer, got);
  }
  bool SkipNextUnit(uint64_t* got, std::vector<DataPlace>& places) override {
    *got = 0;
    if (++units_ > std::max<uint64_t>(1, engine_.geometry_.cluster_count)) return false;
    if (started_) {
      uint32_t next = 0;
      if (engine_.NextCluster(cluster_, &next) != kStatusOk) next = 0;
      cluster_ = next;
    }
    started_ = true;
    std::optional<uint64_t> sector = engine_.ClusterSector(cluster_);
    if (!sector) return false;
    const uint64_t bps = engine_.geometry_.bytes_per_sector;
    const uint64_t total = engine_.source_.TotalSectors();
    if (*sector >= total) return false;
    // ReadCluster takes what the medium holds of a cluster cut short by its end.
    const uint64_t sectors =
        std::min<uint64_t>(engine_.geometry_.sectors_per_cluster, total - *sector);
    *got = sectors * bps;
    places.push_back({0, *sector * bps, *got});
    return true;
  }

 private:
  CFastFatRecovery& engine_;
  uint32_t cluster_;
  bool started_ = false;
  uint64_t units_ = 0;
};

CFastFatRecovery::CFastFatRecovery(ScanContext context) : StoreBackedEngine(context) {}

CFastFatRecovery::~CFastFatRecovery() = default;

std::string CFastFatRecovery::LogName(uint64_t partition_start, int year, int month, int day,
                                      int hour, int minute) {
  char name[96];
  std::snprintf(name, sizeof name, "Fast_%lld_%d%d%d%d%2d", static_cast<long long>(partition_start),
                year, month, day, hour, minute);
  return name;
}

int32_t CFastFatRecovery::OpenImage(const std::string& path, uint16_t drive_letter) {
  if (opened_) return kStatusOk;
  SectorSource source;
  if (int32_t s = OpenImageSource(path, source); s != 0) return s;
  uint64_t count = source.TotalSectors();
  return OpenSource(std::move(source), 0, count, drive_letter);
}

int32_t CFastFatRecovery::OpenMedium(SectorSource source, uint16_t drive_letter) {
  const uint64_t count = source.TotalSectors();
  return OpenSource(std::move(source), 0, count, drive_letter);
}

int32_t CFastFatRecovery::OpenPartition(int32_t disk_number, uint64_t start_sector,
                                        uint64_t sector_count, uint16_t drive_letter) {
  if (opened_) return kStatusOk;
  SectorSource source;
  if (int32_t s = OpenDiskSource(disk_number, source); s != 0) return s;
  return OpenSource(std::move(source), start_sector, sector_count, drive_letter);
}

int32_t CFastFatRecovery::OpenSource(SectorSource source, uint64_t start_sector,
                                     uint64_t sector_count, uint16_t drive_letter) {
  if (opened_) return kStatusOk;
  if (!source.IsOpen()) return kStatusBadArgument;
  // The boot area is positioned with the medium's own sector size; everything after it uses
  // the boot sector's.
  uint32_t native = source.NativeSectorSize();
  if (native == 0) native = 512;
  uint64_t boot_sectors = std::max<uint64_t>(1, kBootReadBytes / native);
  std::vector<uint8_t> boot(std::max<uint64_t>(kBootReadBytes, boot_sectors * native));
  uint64_t got = 0;
  int32_t s = source.ReadSectors(boot_sectors, start_sector, native, boot.data(), &got);
  if (s != kStatusOk) return s;
  if (got * native < kBootReadBytes) return kStatusReadFailed;
  std::optional<FatGeometry> geometry = ParseFatBootSector(boot.data(), boot.size());
  if (!geometry) return kStatusBadArgument;

  source_ = std::move(source);
  partition_start_ = start_sector;
  sector_count_ = sector_count;
  drive_letter_ = drive_letter;
  boot_ = std::move(boot);
  geometry_ = *geometry;
  if (geometry_.total_sectors == 0 && sector_count_ > geometry_.data_start) {
    geometry_.total_sectors = sector_count_;
    uint64_t count = (sector_count_ - geometry_.data_start) / geometry_.sectors_per_cluster;
    geometry_.cluster_count =
        std::min(count, geometry_.fat_entries > 2 ? geometry_.fat_entries - 2 : 0);
  }
  fat_start_ = partition_start_ + geometry_.reserved_sectors;
  // The window never holds more than the medium has from the FAT on: a small volume gets a
  // small one instead of 16 MiB to clear.
  const uint32_t bps = geometry_.bytes_per_sector;
  const uint64_t source_end = source_.TotalSectors() * uint64_t{source_.NativeSectorSize()} / bps;
  const uint64_t window_sectors =
      source_end > fat_start_ ? std::min<uint64_t>(kFatWindowBytes / bps, source_end - fat_start_)
                              : 0;
  fat_window_.assign(window_sectors * bps, 0);
  ReloadFatWindow(0);
  opened_ = true;
  return kStatusOk;
}

int32_t CFastFatRecovery::SetCallbacks(ScanProgressCallback scan_progress,
                                       CopyProgressCallback copy_progress, void* user_data,
                                       int32_t scale) {
  KeepCallbacks(scan_progress, copy_progress, user_data, scale);
  return kStatusOk;
}

// --- FAT lookups ---------------------------------------------------------------------------

int32_t CFastFatRecovery::ReloadFatWindow(uint64_t first_sector) {
  const uint32_t bps = geometry_.bytes_per_sector;
  fat_window_start_ = first_sector;
  fat_window_bytes_read_ = 0;
  uint64_t source_end = source_.TotalSectors() * uint64_t{source_.NativeSectorSize()} / bps;
  uint64_t absolute = fat_start_ + first_sector;
  if (absolute >= source_end) return kStatusReadFailed;
  // A small volume or image ends before a whole window: read what is there, and let every
  // lookup past it see a free entry instead of bytes never read.
  uint64_t count = std::min<uint64_t>(kFatWindowBytes / bps, source_end - absolute);
  uint64_t got = 0;
  int32_t s = source_.ReadSectors(count, absolute, bps, fat_window_.data(), &got);
  fat_window_bytes_read_ = got * bps;
  if (got == 0) return s != kStatusOk ? s : kStatusReadFailed;
  return s;
}

int32_t CFastFatRecovery::ReadFatEntry(uint32_t cluster, uint32_t* value) {
  *value = 0;
  if (!opened_) return kStatusBadArgument;
  const uint64_t bps = geometry_.bytes_per_sector;
  const uint64_t entry_bytes = geometry_.fat32 ? 4 : 2;
  const uint64_t offset = uint64_t{cluster} * entry_bytes;
  const uint64_t window_first = fat_window_start_ * bps;
  if (offset < window_first || offset - window_first >= kFatWindowBytes) {
    if (int32_t s = ReloadFatWindow(offset / bps); s != kStatusOk) return s;
  }
  const uint64_t at = offset - fat_window_start_ * bps;
  // An entry beyond what the window could read stays 0.
  const std::span<const uint8_t> read(fat_window_.data(), fat_window_bytes_read_);
  *value = geometry_.fat32 ? LoadLe<uint32_t>(read, at) : LoadLe<uint16_t>(read, at);
  return kStatusOk;
}

int32_t CFastFatRecovery::NextCluster(uint32_t cluster, uint32_t* next) {
  *next = 0;
  uint32_t v = 0;
  if (int32_t s = ReadFatEntry(cluster, &v); s != kStatusOk) return s;
  if (v == 0) {
    // A freed entry, as deletion leaves it: when the following entry is free too, the data is
    // taken to go on in the next cluster.
    uint32_t after = 0;
    if (ReadFatEntry(cluster + 1, &after) == kStatusOk && after == 0) *next = cluster + 1;
    return kStatusOk;
  }
  if (geometry_.fat32) {
    // The top four bits of a FAT32 entry are reserved.
    uint32_t link = v & 0x0FFFFFFF;
    *next = link >= 0x0FFFFFF8 ? 0 : link;
  } else {
    *next = v >= 0xFFF8 ? 0 : v;
  }
  return kStatusOk;
}

std::optional<uint64_t> CFastFatRecovery::ClusterSector(uint32_t cluster) const {
  const uint64_t base = partition_start_ + geometry_.data_start;
  if (cluster == 0) {
    // Cluster 0 stands for the FAT16 root directory just before the data area.
    if (geometry_.data_start < geometry_.root_sectors) return std::nullopt;
    return base - geometry_.root_sectors;
  }
  if (cluster < 2 || cluster - 2 >= geometry_.cluster_count) return std::nullopt;
  return base + uint64_t{cluster - 2} * geometry_.sectors_per_cluster;
}

int32_t CFastFatRecovery::ReadCluster(uint32_t cluster, uint8_t* buffer, uint64_t* bytes_read) {
  *bytes_read = 0;
  std::optional<uint64_t> sector = ClusterSector(cluster);
  if (!sector) return kStatusBadArgument;
  uint64_t got = 0;
  int32_t s = source_.ReadSectors(geometry_.sectors_per_cluster, *sector,
                                  geometry_.bytes_per_sector, buffer, &got);
  if (s != kStatusOk) return s;
  *bytes_read = got * geometry_.bytes_per_sector;
  return got == 0 ? kStatusReadFailed : kStatusOk;
}

// --- Scan ----------------------------------------------------------------------------------

void CFastFatRecovery::ReportScan(int32_t step, int32_t seconds_left, bool* stopped,
                                  int32_t* result) {
  if (*stopped || !scan_progress_) return;
  int32_t r = scan_progress_(user_data_, step, scale_, seconds_left, 0, 0, 0, 0);
  if (r != 0) {
    *stopped = true;
    *result = r;
  }
}

int32_t CFastFatRecovery::Scan(const char* log_name) {
  folder_table_.clear();
  folder_queue_.clear();
  walked_.clear();
  folders_to_write_.clear();
  folders_to_write_set_.clear();
  dot_info_.clear();
  levels_.clear();
  directory_units_read_ = 0;
  prefetched_units_.clear();
  prefetched_bytes_ = 0;
  last_sector_valid_ = false;
  deleted_pictures_.clear();
  deleted_starts_.clear();
  reassembled_ = 0;
  store_ = std::make_unique<ScanLogStore>();
  store_->SetSearchCallback(search_callback_, search_user_data_);
  if (log_name) {
    OpenStore(log_name);
    return kStatusOk;
  }
  if (!opened_) return kStatusBadArgument;
  platform::LocalTime now = platform::NowLocal();
  std::string name = LogName(partition_start_, now.year, now.month, now.day, now.hour, now.minute);
  // A second scan of the medium within the same minute gets the same name; it starts a new
  // log rather than appending its records to the earlier one's.
  const std::string folder = scan_context_.ScanFolder();
  RemoveLogFiles(folder, name);
  // An open failure is not fatal: the records still go through the store's buffer.
  OpenStore(name);

  ChooseFatCopy();
  bool stopped = false;
  int32_t result = kStatusOk;
  folder_queue_.push_back(geometry_.root_cluster);
  ReportScan(1, -1, &stopped, &result);
  // The deep scan gives this engine 9 % of its bar and starts its own steps at 21.
  int32_t step = scale_ == 9 ? 20 : 1;
  int32_t seconds_left = 100;
  ReportClock clock;
  while (!folder_queue_.empty() && !stopped) {
    uint32_t cluster = folder_queue_.front();
    folder_queue_.pop_front();
    if (!walked_.insert(cluster).second) continue;
    WalkFolder(cluster);
    if (clock.Due() && (scale_ == 100 || scale_ == 9)) {
      // The walk's length is unknown; the bar creeps towards, never past, the final steps.
      if (step < 79) ++step;
      if (seconds_left > 1) --seconds_left;
      ReportScan(step, scale_ == 100 ? seconds_left : -1, &stopped, &result);
    }
  }
  ReportScan(80, 10, &stopped, &result);
  ReassembleDeleted(&stopped, &result);
  // Folders are written even after a stop, so that the files found so far stay reachable.
  WriteFolders();
  ReportScan(100, 0, &stopped, &result);
  store_->Flush();
  prefetched_units_.clear();
  prefetched_bytes_ = 0;
  return result;
}

void CFastFatRecovery::NoteDotInfo(uint32_t cluster, const uint8_t* unit, std::size_t length) {
  const std::span<const uint8_t> bytes(unit, length);
  if (dot_info_.count(cluster) || !Fits(bytes, 0, 2 * kDirEntryBytes)) return;
  DotInfo info;
  if (EntryAttribute(bytes) != kAttrVolumeLabel && bytes[0] == '.' && bytes[32] == '.' &&
      bytes[33] == '.') {
    info.dot_pair = true;
    info.parent = EntryCluster(bytes.subspan(kDirEntryBytes));
  }
  dot_info_[cluster] = info;
}

CFastFatRecovery::DotInfo CFastFatRecovery::ReadDotInfo(uint32_t cluster) {
  auto it = dot_info_.find(cluster);
  if (it != dot_info_.end()) return it->second;
  std::optional<uint64_t> sector = ClusterSector(cluster);
  std::vector<uint8_t> buffer(std::max<uint32_t>(kBootReadBytes, geometry_.bytes_per_sector));
  uint64_t count = std::max<uint64_t>(1, kBootReadBytes / geometry_.bytes_per_sector);
  uint64_t got = 0;
  if (!sector || source_.ReadSectors(count, *sector, geometry_.bytes_per_sector, buffer.data(),
                                     &got) != kStatusOk) {
    return dot_info_[cluster] = DotInfo{};
  }
  NoteDotInfo(cluster, buffer.data(), buffer.size());
  return dot_info_[cluster];
}

uint32_t CFastFatRecovery::FolderLevel(uint32_t cluster) {
  auto cached = levels_.find(cluster);
  if (cached != levels_.end()) return cached->second;
  // Climb the ".." links; the visited set ends a loop of links.
  uint32_t count = 0;
  std::unordered_set<uint32_t> visited;
  uint32_t current = cluster;
  while (true) {
    visited.insert(current);
    if (current == geometry_.root_cluster) break;
    DotInfo info = ReadDotInfo(current);
    if (!info.dot_pair) break;
    ++count;
    if (current == 0 || visited.count(info.parent)) break;
    current = info.parent;
  }
  levels_[cluster] = count;
  return count;
}

uint32_t CFastFatRecovery::EntryStartCluster(std::span<const uint8_t> entry, bool is_folder,
                                             std::string_view name) {
  const uint32_t low = EntryLowCluster(entry);
  if (!geometry_.fat32) return low;
  const uint32_t high = EntryHighCluster(entry);
  // Deletion may have cleared the high half; a cleared low half means there is no data.
  if (entry[0] != kDeletedMark || high != 0 || low == 0) return (high << 16) | low;
  std::string_view extension = ExtensionOf(name);
  if (!is_folder && extension.empty()) return low;
  const uint32_t bps = geometry_.bytes_per_sector;
  std::vector<uint8_t> unit;
  for (uint32_t h = 0; h <= kMaxHighGuess; ++h) {
    uint32_t candidate = (h << 16) | low;
    std::optional<uint64_t> at = ClusterSector(candidate);
    if (!at) break;
    if (!is_folder) {
      const uint8_t* sector = ReadOneSector(*at);
      if (!sector) break;
      if (CheckExtensionSignature(detectors_, sector, bps, extension, &source_, bps, *at) != 0) {
        return candidate;
      }
      continue;
    }
    // A folder's candidate is read whole: when it fits, the walk takes this copy instead of
    // reading the cluster a second time.
    unit.resize(geometry_.cluster_bytes);
    uint64_t got = 0;
    if (source_.ReadSectors(geometry_.sectors_per_cluster, *at, bps, unit.data(), &got) !=
            kStatusOk ||
        got != geometry_.sectors_per_cluster) {
      break;
    }
    if (BeginsWithDotPair(unit)) {
      if (prefetched_bytes_ + unit.size() <= kMaxPrefetchedBytes &&
          !prefetched_units_.count(candidate)) {
        prefetched_bytes_ += unit.size();
        prefetched_units_[candidate] = std::move(unit);
      }
      return candidate;
    }
  }
  return low;
}

const uint8_t* CFastFatRecovery::ReadOneSector(uint64_t sector) {
  if (last_sector_valid_ && last_sector_ == sector) return last_sector_bytes_.data();
  last_sector_valid_ = false;
  last_sector_bytes_.resize(geometry_.bytes_per_sector);
  uint64_t got = 0;
  if (source_.ReadSectors(1, sector, geometry_.bytes_per_sector, last_sector_bytes_.data(), &got) !=
          kStatusOk ||
      got == 0) {
    return nullptr;
  }
  last_sector_ = sector;
  last_sector_valid_ = true;
  return last_sector_bytes_.data();
}

uint32_t CFastFatRecovery::ContentCheck(const ScanRecord& record) {
  std::string_view extension = ExtensionOf(record.Name());
  if (extension.empty()) return 1;
  std::optional<uint64_t> at = ClusterSector(record.start_unit);
  if (!at) return 1;
  const uint8_t* sector = ReadOneSector(*at);
  if (!sector) return 1;
  return CheckExtensionSignature(detectors_, sector, geometry_.bytes_per_sector, extension,
                                 &source_, geometry_.bytes_per_sector, *at) != 0
             ? 1
             : 0;
}

void CFastFatRecovery::MarkFolderForWriting(uint32_t own_cluster) {
  std::unordered_set<uint32_t> visited;
  uint32_t cluster = own_cluster;
  while (visited.insert(cluster).second) {
    if (folders_to_write_set_.insert(cluster).second) folders_to_write_.push_back(cluster);
    auto it = folder_table_.find(cluster);
    if (it == folder_table_.end()) break;
    uint32_t parent = it->second.record_id;
    if (parent == cluster || parent <= geometry_.root_cluster) break;
    cluster = parent;
  }
}

void CFastFatRecovery::WalkFolder(uint32_t start) {
  const bool is_root = start == geometry_.root_cluster;
  auto known_it = is_root ? folder_table_.end() : folder_table_.find(start);
  const bool known = known_it != folder_table_.end();
  uint32_t deleted = known ? known_it->second.deleted : 0;
  // A live folder whose own cluster the FAT gave back: its entries are as lost as it is.
  if (known && !deleted && ChainLost(start, 0)) deleted = kChainLostMark;
  const uint32_t bps = geometry_.bytes_per_sector;
  const uint64_t unit_sectors = start == 0 ? geometry_.root_sectors : geometry_.sectors_per_cluster;
  std::vector<uint8_t> unit(unit_sectors * bps);

  uint32_t own = start;
  uint32_t marked_for = UINT32_MAX;
  bool own_level_known = false;
  uint32_t own_level = 0;
  FatDirCursor cursor;
  std::unordered_set<uint32_t> chain;  // a looping directory chain ends at its first repeat
  uint32_t cluster = start;
  bool first_unit = true;

  while (chain.insert(cluster).second) {
    std::optional<uint64_t> unit_sector = ClusterSector(cluster);
    if (!unit_sector) return;
    auto prefetched = first_unit ? prefetched_units_.find(cluster) : prefetched_units_.end();
    if (prefetched != prefetched_units_.end() && prefetched->second.size() == unit.size()) {
      unit.swap(prefetched->second);
      prefetched_bytes_ -= unit.size();
      prefetched_units_.erase(prefetched);
    } else {
      uint64_t got = 0;
      if (source_.ReadSectors(unit_sectors, *unit_sector, bps, unit.data(), &got) != kStatusOk ||
          got != unit_sectors) {
        return;
      }
    }
    ++directory_units_read_;
    if (first_unit) NoteDotInfo(start, unit.data(), unit.size());
    if (known && cluster != geometry_.root_cluster) {
      // The first cluster must still be the folder the entry named. A live folder's chain is
      // then followed through the FAT; a deleted one's chain is gone, so a later cluster is
      // taken only when it still holds directory entries.
      bool fits = first_unit ? BeginsWithDotPair(unit) && (EntryAttribute(unit) & kAttrDirectory)
                  : deleted  ? IsDirectorySector(std::span<const uint8_t>(unit.data(), bps)) &&
                                  !IsFolderStartSector(std::span<const uint8_t>(unit.data(), bps))
                            : true;
      if (!fits) return;
    }
    first_unit = false;

    cursor.Feed(unit);
    while (std::optional<FatDirItem> item = cursor.Next()) {
      const std::span<const uint8_t> entry = item->entry;
      const uint64_t entry_sector = *unit_sector + item->offset / bps;
      const std::string& name = item->name;
      const bool entry_deleted = item->deleted;
      const DirEntryTimes& times = item->times;

      if (item->folder) {
        if (item->dot) {
          own = item->cluster;
          if (!geometry_.fat32) own &= 0xFFFF;
          own_level_known = false;
          continue;
        }
        if (item->dotdot) continue;
        ScanRecord record = EmptyRecord();
        record.drive_letter = drive_letter_;
        record.engine_kind = static_cast<uint32_t>(EngineKind::kFastFat);
        record.is_folder = 1;
        record.deleted = entry_deleted ? 1 : deleted;
        if (!record.deleted && ChainLost(EntryStartCluster(entry, true, name), 0)) {
          record.deleted = kChainLostMark;
        }
        record.content_check_passed = 1;
        record.record_id = own;  // the parent cluster, until the folder is written
        record.start_unit = EntryStartCluster(entry, true, name);
        record.unit_bytes = geometry_.cluster_bytes;
        record.created = times.created;
        record.accessed = times.accessed;
        record.modified = times.modified;
        record.data_start = geometry_.data_start;
        record.SetName(name);
        // A packed field cannot bind to the containers' reference parameters: copy it.
        const uint32_t cluster_of_folder = record.start_unit;
        if (cluster_of_folder != 0 && cluster_of_folder != own) {
          folder_table_[cluster_of_folder] = record;
          folder_queue_.push_back(cluster_of_folder);
        }
        continue;
      }
      if (!(item->attribute & kAttrArchive)) continue;  // a volume label
      // A live entry whose clusters the FAT no longer holds (freed, or a chain that breaks off)
      // is as lost as a deleted one: no file system driver will give its data back.
      const bool chain_lost = !entry_deleted && !deleted &&
                              ChainLost(EntryStartCluster(entry, false, name), item->size);
      if (!entry_deleted && !deleted && !chain_lost) continue;

      ScanRecord record = EmptyRecord();
      record.drive_letter = drive_letter_;
      record.engine_kind = static_cast<uint32_t>(EngineKind::kFastFat);
      record.SetName(name);
      record.created = times.created;
      record.accessed = times.accessed;
      record.modified = times.modified;
      record.start_unit = EntryStartCluster(entry, false, record.Name());
      record.size = item->size;
      record.data_start = geometry_.data_start;
      record.location = entry_sector;
      record.partition_start = partition_start_;
      record.unit_bytes = geometry_.cluster_bytes;
      record.deleted = entry_deleted ? 1 : chain_lost ? kChainLostMark : deleted;
      record.content_check_passed = ContentCheck(record);
      if (!own_level_known) {
        own_level = FolderLevel(own);
        own_level_known = true;
      }
      ScanRecord* slot = store_->AppendRecord();
      record.record_id = slot->record_id;
      *slot = record;
      store_->AddRelation(own, own_level, record.record_id, record.start_unit, nullptr);
      if (record.deleted) {
        // A deleted file whose first cluster still carries its format's header holds that
        // cluster; one of unknown type or whose header is gone proves nothing.
        // Copied out: the record is packed.
        const uint32_t id = record.record_id, first = record.start_unit;
        const uint64_t size = record.size;
        if (record.content_check_passed && HasKnownSignature(ExtensionOf(record.Name()))) {
          deleted_starts_.insert(first);
        }
        if (record.content_check_passed && size > geometry_.cluster_bytes &&
            fragments::FormatForExtension(ExtensionOf(record.Name())) != fragments::Format::kNone) {
          deleted_pictures_.push_back({id, first, size});
        }
      }
      if (marked_for != own) {
        MarkFolderForWriting(own);
        marked_for = own;
      }
    }
    if (cursor.AtEndMark() || cursor.Overlong()) return;

    uint32_t next = 0;
    if (NextCluster(cluster, &next) != kStatusOk || next == 0 || next == cluster) return;
    cluster = next;
  }
}

void CFastFatRecovery::ReassembleDeleted(bool* stopped, int32_t* result) {
  if (!fragment_search_ || deleted_pictures_.empty()) return;
  const uint64_t bps = geometry_.bytes_per_sector;
  const uint64_t cluster_bytes = geometry_.cluster_bytes;
  const uint64_t data_byte = (partition_start_ + geometry_.data_start) * bps;
  std::unordered_set<uint32_t> taken;  // clusters of files already put together
  const fragments::MediumReader read = SectorMediumReader(source_, geometry_.bytes_per_sector);
  for (const DeletedFile& file : deleted_pictures_) {
    if (*stopped) return;
    ReportScan(80, 5, stopped, result);
    std::optional<uint64_t> first = ClusterSector(file.first_cluster);
    ScanRecord record;
    if (!first || store_->ReadRecord(file.id, &record) != kStatusOk) continue;
    const auto cluster_of = [&](uint64_t offset) -> uint64_t {
      return offset < data_byte ? 0 : (offset - data_byte) / cluster_bytes + 2;
    };
    fragments::Request request;
    request.format = fragments::FormatForExtension(ExtensionOf(record.Name()));
    request.start = *first * bps;
    if (fragments::EndsAsExpected(request.format, read, request.start, file.size)) continue;
    request.medium_bytes = (partition_start_ + sector_count_) * bps;
    request.unit_bytes = cluster_bytes;
    request.known_size = file.size;
    // A continuation lies in a cluster the FAT calls free, where no other deleted file starts
    // and no file put together before runs.
    request.unit_free = [&](uint64_t offset) {
      const uint64_t c = cluster_of(offset);
      if (c < 2 || c - 2 >= geometry_.cluster_count) return false;
      const uint32_t cluster = static_cast<uint32_t>(c);
      uint32_t value = 0;
      if (ReadFatEntry(cluster, &value) != kStatusOk || value != 0) return false;
      return (cluster == file.first_cluster || !deleted_starts_.count(cluster)) &&
             !taken.count(cluster);
    };
    request.cancelled = [&] {
      ReportScan(80, 5, stopped, result);
      return *stopped;
    };
    const fragments::Result found = fragments::Reassemble(request, read, fragment_limits_);
    if (found.outcome == fragments::Outcome::kReassembled) {
      RecordExtra extra;
      if (const RecordExtra* old = store_->FindExtra(file.id)) extra = *old;
      extra.flags |= kExtraReassembled;
      extra.runs = PiecesAsRuns(found.pieces, geometry_.bytes_per_sector);
      for (const fragments::Piece& p : found.pieces) {
        for (uint64_t at = p.offset; at < p.offset + p.bytes; at += cluster_bytes) {
          taken.insert(static_cast<uint32_t>(cluster_of(at)));
        }
      }
      store_->SetExtra(file.id, std::move(extra));
      ++reassembled_;
    }
  }
}

bool CFastFatRecovery::ChainLost(uint32_t start, uint64_t size) {
  const auto current = [this](uint32_t cluster, uint32_t* v) {
    return ReadFatEntry(cluster, v) == kStatusOk;
  };
  if (ChainLostWith(start, size, current)) return true;
  // The copy a driver reads first is damaged: what it lost is lost to every other program.
  if (primary_fat_.empty()) return false;
  const auto primary = [this](uint32_t cluster, uint32_t* v) {
    const uint64_t at = uint64_t{cluster} * (geometry_.fat32 ? 4 : 2);
    std::span<const uint8_t> fat(primary_fat_);
    *v = geometry_.fat32 ? LoadLe<uint32_t>(fat, at) : LoadLe<uint16_t>(fat, at);
    return true;
  };
  return ChainLostWith(start, size, primary);
}

template <typename Lookup>
bool CFastFatRecovery::ChainLostWith(uint32_t start, uint64_t size, const Lookup& entry) {
  const FatGeometry& g = geometry_;
  const uint64_t end_of_volume = g.cluster_count + 2;
  if (start < 2 || start >= end_of_volume) return false;
  const uint32_t end_mark = g.fat32 ? 0x0FFFFFF7 : 0xFFF7;  // bad-cluster mark and above
  // A folder (size 0) needs its first cluster held; no chain is longer than the volume, so a
  // looping one ends here too.
  const uint64_t needed = std::max<uint64_t>(
      1, std::min<uint64_t>((size + g.cluster_bytes - 1) / g.cluster_bytes, g.cluster_count));
  uint32_t cluster = start;
  for (uint64_t k = 1;; ++k) {
    uint32_t v = 0;
    if (!entry(cluster, &v)) return false;
    if (g.fat32) v &= 0x0FFFFFFF;
    if (v == 0) return true;
    if (k >= needed) return false;
    if (v >= end_mark || v < 2 || v >= end_of_volume) return true;
    cluster = v;
  }
}

int32_t CFastFatRecovery::ChooseFatCopy() {
  const FatGeometry& g = geometry_;
  const uint64_t first_fat = partition_start_ + g.reserved_sectors;
  fat_start_ = first_fat;
  primary_fat_.clear();
  if (g.fat_count < 2) return 0;
  // Copies that agree on their first sectors need no choice.
  std::vector<uint8_t> a(g.bytes_per_sector), b(g.bytes_per_sector);
  const uint64_t compare = std::min<uint64_t>(g.sectors_per_fat, 64);
  bool differ = false;
  for (uint64_t k = 0; k < compare && !differ; ++k) {
    uint64_t got_a = 0, got_b = 0;
    source_.ReadSectors(1, first_fat + k, g.bytes_per_sector, a.data(), &got_a);
    source_.ReadSectors(1, first_fat + g.sectors_per_fat + k, g.bytes_per_sector, b.data(), &got_b);
    differ = got_a == 1 && got_b == 1 && a != b;
  }
  if (!differ) return 0;
  // The copy that holds the chains of the root folder's live entries is the one a driver
  // kept up to date; the other was damaged or left behind.
  std::optional<uint64_t> root = ClusterSector(g.root_cluster);
  if (!root) return 0;
  const uint64_t unit_sectors = g.root_cluster == 0 ? g.root_sectors : g.sectors_per_cluster;
  std::vector<uint8_t> unit(unit_sectors * g.bytes_per_sector);
  uint64_t got = 0;
  if (source_.ReadSectors(unit_sectors, *root, g.bytes_per_sector, unit.data(), &got) !=
          kStatusOk ||
      got != unit_sectors) {
    return 0;
  }
  int best = 0;
  int64_t best_score = -1;
  for (int copy = 0; copy < 2; ++copy) {
    fat_start_ = first_fat + static_cast<uint64_t>(copy) * g.sectors_per_fat;
    ReloadFatWindow(0);
    FatDirCursor cursor;
    cursor.Feed(unit);
    int64_t score = 0;
    while (std::optional<FatDirItem> item = cursor.Next()) {
      if (item->deleted || item->dot || item->dotdot) continue;
      uint32_t start = item->cluster;
      if (!g.fat32) start &= 0xFFFF;
      if (item->folder) {
        uint32_t v = 0;
        if (start >= 2 && ReadFatEntry(start, &v) == kStatusOk && v != 0) ++score;
      } else if (item->size != 0) {
        score += ChainLost(start, item->size) ? 0 : 1;
      }
    }
    if (score > best_score) {
      best_score = score;
      best = copy;
    }
  }
  fat_start_ = first_fat + static_cast<uint64_t>(best) * g.sectors_per_fat;
  ReloadFatWindow(0);
  if (best != 0 && uint64_t{g.sectors_per_fat} * g.bytes_per_sector <= kMaxPrimaryFatBytes) {
    primary_fat_.assign(uint64_t{g.sectors_per_fat} * g.bytes_per_sector, 0);
    uint64_t got = 0;
    source_.ReadSectors(g.sectors_per_fat, first_fat, g.bytes_per_sector, primary_fat_.data(),
                        &got);
  }
  return best;
}

void CFastFatRecovery::WriteFolders() {
  for (uint32_t cluster : folders_to_write_) {
    auto it = folder_table_.find(cluster);
    if (it == folder_table_.end()) continue;
    ScanRecord record = it->second;
    const uint32_t parent = record.record_id;
    ScanRecord* slot = store_->AppendRecord();
    record.record_id = slot->record_id;
    *slot = record;
    store_->AddRelation(parent, FolderLevel(parent), record.record_id, cluster, record.name);
  }
}

// --- Browsing ------------------------------------------------------------------------------

int32_t CFastFatRecovery::ListChildren(const ScanRecord* record, uint32_t depth,
                                       std::vector<ScanRecord>& out) {
  if (!record && depth != 0) return kStatusBadArgument;
  if (!store_) return kStatusOk;
  uint32_t cluster = record ? record->start_unit : geometry_.root_cluster;
  return store_->ListChildren(cluster, depth, out);
}

int32_t CFastFatRecovery::CountFiles(const ScanRecord* record, uint32_t depth, uint32_t* out) {
  return CountStoredFiles(record, depth, geometry_.root_cluster, out);
}

uint64_t CFastFatRecovery::GetRecordCount() { return store_ ? store_->RecordCount() : 0; }

// --- Extraction ----------------------------------------------------------------------------

std::unique_ptr<RecordUnitReader> CFastFatRecovery::OpenRecordData(const ScanRecord& record) {
  if (!opened_) return nullptr;
  if (const RecordExtra* extra = store_ ? store_->FindExtra(record.record_id) : nullptr;
      extra && extra->Reassembled()) {
    return std::make_unique<PiecesReader>(source_, geometry_.bytes_per_sector, extra->runs,
                                          ReadUnitBytes(record));
  }
  const uint32_t first_cluster = record.start_unit;  // packed: copied, not forwarded
  return std::make_unique<ClusterChainReader>(*this, first_cluster);
}

int32_t CFastFatRecovery::CopyRecordData(const ScanRecord& record, const std::string& target) {
  return extractor_.CopyRecordData(record, target);
}

// --- Allocation map ------------------------------------------------------------------------

int32_t CFastFatRecovery::BuildAllocationMap() {
  if (!opened_) return kStatusBadArgument;
  allocation_map_.clear();
  allocation_map_built_ = true;
  map_problem_ = FatGeometryProblem(geometry_, boot_.data(), boot_.size(), sector_count_);
  if (map_problem_.empty()) map_problem_ = FatContentProblem();
  // A map read through damaged values would hide sectors that hold files: none is offered.
  if (!map_problem_.empty()) {
    allocation_map_built_ = false;
    return kStatusBadArgument;
  }
  const FatGeometry& g = geometry_;
  // Sized from the volume's total sectors (the 16-bit field when the 32-bit one is 0), never
  // past the medium nor past what the FAT can describe, so a hostile count allocates nothing
  // absurd.
  uint64_t total = std::min(g.total_sectors, sector_count_);
  if (total <= g.data_start) return kStatusOk;
  uint64_t n =
      (total - g.data_start) / g.sectors_per_cluster + (total % g.sectors_per_cluster != 0 ? 1 : 0);
  n = std::min(n, g.cluster_count + 2);
  allocation_map_.assign(n / 8, 0);
  const uint64_t bits = allocation_map_.size() * 8;
  auto set_bit = [&](uint64_t i) { allocation_map_[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); };
  for (uint64_t i = 2; i < n; ++i) {
    uint32_t v = 0;
    if (ReadFatEntry(static_cast<uint32_t>(i), &v) != kStatusOk) continue;
    if (v == 0) continue;
    if (i - 2 < bits) set_bit(i - 2);
    bool link = g.fat32 ? (v & 0x0FFFFFFF) <= 0x0FFFFFF7 : v < 0xFFF8;
    if (!link) continue;
    uint64_t target = (g.fat32 ? (v & 0x0FFFFFFF) : v);
    if (target < 2 || target - 2 >= bits) break;
    set_bit(target - 2);
  }
  return kStatusOk;
}

// Whether the FAT itself can be believed about which clusters are free. Entries 0 and 1 are
// reserved (the media byte, and an end-of-chain value); a FAT overwritten with 0xFF marks every
// cluster as a one-cluster file, which no real volume of any size holds; two copies that
// disagree widely are not a FAT that a driver kept up to date.
std::string CFastFatRecovery::FatContentProblem() {
  const FatGeometry& g = geometry_;
  uint32_t first = 0, second = 0;
  if (ReadFatEntry(0, &first) != kStatusOk || ReadFatEntry(1, &second) != kStatusOk) {
    return "an unreadable FAT";
  }
  const uint8_t media = boot_.size() > 0x15 ? boot_[0x15] : 0;
  const uint32_t end_mark = g.fat32 ? 0x0FFFFFF8 : 0xFFF8;
  // The top bits of entry 1 may hold the clean-shutdown and no-error flags.
  const bool second_ok =
      g.fat32 ? (second & 0x03FFF000) == 0x03FFF000 : (second & 0x3F00) == 0x3F00;
  if ((first & 0xFF) != media || !second_ok) {
    return "a FAT whose first entries are not a FAT's";
  }
  const uint64_t n = std::min<uint64_t>(g.cluster_count + 2, 1u << 20);
  uint64_t used = 0, ends = 0;
  for (uint64_t i = 2; i < n; ++i) {
    uint32_t v = 0;
    if (ReadFatEntry(static_cast<uint32_t>(i), &v) != kStatusOk) break;
    if (g.fat32) v &= 0x0FFFFFFF;
    if (v == 0) continue;
    ++used;
    if (v >= end_mark) ++ends;
  }
  // Many one-cluster files make many chain ends too, but they do not fill half a volume.
  if (used >= 64 && used * 2 >= n - 2 && ends * 10 >= used * 9) {
    return "a FAT where nearly every cluster ends a chain";
  }
  if (g.fat_count >= 2) {
    // Compared sector by sector over the FAT's first MiB.
    const uint64_t sectors = std::min<uint64_t>(g.sectors_per_fat, (1u << 20) / g.bytes_per_sector);
    std::vector<uint8_t> a(g.bytes_per_sector), b(g.bytes_per_sector);
    uint64_t differ = 0;
    for (uint64_t k = 0; k < sectors; ++k) {
      uint64_t got_a = 0, got_b = 0;
      source_.ReadSectors(1, fat_start_ + k, g.bytes_per_sector, a.data(), &got_a);
      source_.ReadSectors(1, fat_start_ + g.sectors_per_fat + k, g.bytes_per_sector, b.data(),
                          &got_b);
      if (got_a != 1 || got_b != 1) break;
      if (a != b) ++differ;
    }
    if (differ * 20 > sectors) return "FAT copies that disagree";
  }
  return {};
}

int32_t CFastFatRecovery::NextUnallocatedRun(uint64_t* position, uint64_t* length) {
  if (!position || !length || !allocation_map_built_) return kStatusOk;
  *length = 0;
  uint64_t p = *position;
  if (p > sector_count_) {
    *position = sector_count_;
    return kStatusOk;
  }
  const uint64_t spc = geometry_.sectors_per_cluster;
  const uint64_t data_start = geometry_.data_start;
  // The boot area, FATs and FAT16 root are never free: a position inside them starts at the
  // first data cluster.
  p = p > data_start ? p - data_start : 0;
  const uint64_t bits = allocation_map_.size() * 8;
  auto is_set = [&](uint64_t i) { return (allocation_map_[i / 8] >> (i % 8)) & 1; };
  uint64_t length_sectors = 0;
  uint64_t k = p / spc;
  if (k < bits) {
    uint64_t clear = k;
    while (clear < bits && is_set(clear)) {
      clear += (clear % 8 == 0 && allocation_map_[clear / 8] == 0xFF) ? 8 : 1;
    }
    if (clear < bits) {
      p += (clear - k) * spc;
    } else {
      clear = k;
    }
    uint64_t set = clear;
    while (set < bits && !is_set(set)) {
      set += (set % 8 == 0 && allocation_map_[set / 8] == 0) ? 8 : 1;
    }
    length_sectors = (std::min(set, bits) - clear) * spc;
  }
  // The run never reaches past the partition's last sector.
  uint64_t absolute = p + data_start;
  if (absolute >= sector_count_) {
    absolute = sector_count_;
    length_sectors = 0;
  } else if (length_sectors > sector_count_ - absolute) {
    length_sectors = sector_count_ - absolute;
  }
  *position = absolute;
  *length = length_sectors;
  return 1;
}

}  // namespace keldrin
