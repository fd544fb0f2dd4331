/*
 * Rebuilds a FAT folder tree from directory sectors that a scan hands over. These arrive through
 * OnDotPairSector (a folder's first sector) or OnDirectorySector (any other), and the engine works
 * with or without a boot sector. Pairs of cluster and sector observations derive geometries; a run
 * follows one folder across consecutive sectors; long names cut at a sector's end wait as tails;
 * sectors that cannot be placed yet wait as orphans in a spill file. Files seen before their
 * geometry wait as pending records. A source must be open before StartLog, and StartLog clears
 * seeded state, so SeedFromBootSector comes after it. Finish replays orphans, writes every folder
 * above each file and places the remaining files.
 */
#include "fat/professional_fat_recovery.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "base/status.h"
#include "core/file_category.h"
#include "fat/dir_entry.h"
#include "fat/fat_boot_sector.h"
#include "fat/fat_entry_fields.h"
#include "storage/boot_sector.h"

namespace keldrin {
namespace {

constexpr uint32_t kBootBytes = 4096;
constexpr uint64_t kRootAreaSectors = 32;  // the FAT16 root is taken to be 16 KiB
// Cluster numbers above this are refused, both when observed and when computed from a sector's
// position.
constexpr uint32_t kMaxCluster = 0x0FFFFFFF;
// Derivation pairs a new observation with this many recent ones: a volume's geometry shows up
// within its first few folders, and pairing with every earlier one would be quadratic.
constexpr std::size_t kObservationWindow = 64;
// Orphans tried as the continuation of one long-name tail.
constexpr std::size_t kMaxTailCandidates = 256;
// Bound on every walk up ".." links (a visited set catches loops; this catches long chains).
constexpr int kMaxWalk = 4096;
// Both caches are emptied whole when they reach these sizes, not trimmed entry by entry.
constexpr std::size_t kDotPairCacheEntries = 1 << 16;
constexpr std::size_t kLevelCacheEntries = 1 << 20;
constexpr std::size_t kAttributeOffset = 11;

// The sectors-per-cluster values accepted for a derived geometry: 1, 2, 4, ..., 128.
bool IsPowerOfTwoUpTo128(uint64_t v) { return v >= 1 && v <= 128 && (v & (v - 1)) == 0; }

std::string MakeLogName(uint64_t partition_start) {
  platform::LocalTime t = platform::NowLocal();
  char name[96];
  std::snprintf(name, sizeof name, "Pro_Fat_%lld_%d%d%d%d%2d",
                static_cast<long long>(partition_start), t.year, t.month, t.day, t.hour, t.minute);
  return name;
}

std::string WithSeparator(std::string folder) {
  // Adds '/' only when it is missing, so the spill name is joined to the folder once; an empty
  // folder stays empty.
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

// Reads a record's data from its first cluster on, one cluster after the other.
class ConsecutiveClusterReader : public RecordUnitReader {
 public:
  // Starts at an absolute sector and steps a whole cluster per unit without consulting any FAT, so
  // a record reads the clusters that follow its first one.
  ConsecutiveClusterReader(SectorSource& source, uint64_t sector, uint32_t sectors_per_unit,
                           uint32_t sector_size)
      : source_(source), next_(sector), per_unit_(sectors_per_unit), sector_size_(sector_size) {}

  int32_t ReadNextUnit(uint8_t* buffer, uint64_t* got) override {
    *got = 0;
    uint64_t total = source_.TotalSectors();
    if (next_ >= total) return kStatusBadArgument;
    // The last cluster of a medium may be cut short; take what is there.
    uint64_t n = std::min<uint64_t>(per_unit_, total - next_);
    uint64_t read = 0;
    int32_t s = source_.ReadSectors(n, next_, sector_size_, buffer, &read);
    *got = read * sector_size_;
    // Advances a full cluster even after a short or failed read, so the next call moves on.
    next_ += per_unit_;
    return s;
  }
  // Records where the unit lies without reading it; false once the unit starts past the medium.
  bool SkipNextUnit(uint64_t* got, std::vector<DataPlace>& places) override {
    *got = 0;
    uint64_t total = source_.TotalSectors();
    if (next_ >= total) return false;
    uint64_t n = std::min<uint64_t>(per_unit_, total - next_);
    *got = n * sector_size_;
    places.push_back({0, next_ * sector_size_, *got});
    next_ += per_unit_;
    return true;
  }

 private:
  SectorSource& source_;
  uint64_t next_;
  uint32_t per_unit_;
  uint32_t sector_size_;
};

}  // namespace

// One bucket per checksum byte value; KeepOrphan indexes them with the key cast to uint8_t.
CProfessionalFatRecovery::CProfessionalFatRecovery(ScanContext context)
    : StoreBackedEngine(context), orphan_buckets_(256) {}

CProfessionalFatRecovery::~CProfessionalFatRecovery() = default;

int32_t CProfessionalFatRecovery::OpenImage(const std::string& path, uint16_t drive_letter) {
  // A second open is a no-op that reports success. An image is taken as one partition starting at
  // sector 0.
  if (open_) return kStatusOk;
  SectorSource source;
  if (int32_t s = OpenImageSource(path, source); s != kStatusOk) return s;
  uint64_t total = source.TotalSectors();
  return OpenSource(std::move(source), 0, total, drive_letter);
}

int32_t CProfessionalFatRecovery::OpenPartition(int32_t disk_number, uint64_t start_sector,
                                                uint64_t sector_count, uint16_t drive_letter) {
  if (open_) return kStatusOk;
  SectorSource source;
  if (int32_t s = OpenDiskSource(disk_number, source); s != kStatusOk) return s;
  return OpenSource(std::move(source), start_sector, sector_count, drive_letter);
}

int32_t CProfessionalFatRecovery::OpenSource(SectorSource source, uint64_t partition_start,
                                             uint64_t sector_count, uint16_t drive_letter) {
  if (open_) return kStatusOk;
  source_ = std::move(source);
  sector_size_ = source_.NativeSectorSize();
  // A native size outside 512..65536 falls back to 512.
  if (sector_size_ < 512 || sector_size_ > 65536) sector_size_ = 512;
  partition_start_ = partition_start;
  // A partition that claims to run past the medium is read only as far as the medium goes.
  uint64_t total = source_.TotalSectors();
  // Example: medium of 1000 sectors, start 900, count 500 gives 100; a start of 1000 or more gives
  // 0, and every ReadSector then fails.
  sector_count_ = partition_start >= total ? 0 : std::min(sector_count, total - partition_start);
  drive_letter_ = drive_letter;
  // One sector of scratch, filled by ContentCheck.
  scratch_.assign(sector_size_, 0);
  run_ = {};
  open_ = true;
  return kStatusOk;
}

int32_t CProfessionalFatRecovery::SetCallbacks(ScanProgressCallback scan_progress,
                                               CopyProgressCallback copy, void* user_data,
                                               int32_t scale) {
  KeepCallbacks(scan_progress, copy, user_data, scale);
  return kStatusOk;
}

// These three succeed without doing anything here.
int32_t CProfessionalFatRecovery::Scan(const char*) { return kStatusOk; }
int32_t CProfessionalFatRecovery::NextUnallocatedRun(uint64_t*, uint64_t*) { return kStatusOk; }
int32_t CProfessionalFatRecovery::BuildAllocationMap() { return kStatusOk; }

void CProfessionalFatRecovery::SetDetectorContext(DetectorContext* context) {
  // A null context falls back to the engine's own detectors, so detectors_ is never null after
  // this call.
  detectors_ = context ? context : &own_detectors_;
}

void CProfessionalFatRecovery::ClearScanState() {
  geometries_.clear();
  boot_seeded_ = false;
  // Cluster 2 is the default root until the boot sector, or a folder found at cluster 2, says
  // otherwise.
  root_cluster_ = 2;
  observations_.clear();
  found_folders_.clear();
  found_records_.Discard();
  needed_folders_.clear();
  pending_files_.clear();
  pending_records_.Discard();
  pending_checked_files_ = 0;
  pending_checked_geometries_ = 0;
  tails_.clear();
  run_ = {};
  orphans_.clear();
  orphans_.shrink_to_fit();
  orphan_data_.Discard();
  // Swapping with an empty vector releases each bucket's memory; clear would keep its capacity.
  for (auto& bucket : orphan_buckets_) std::vector<uint32_t>().swap(bucket);
  dot_pairs_.clear();
  levels_.clear();
}

int32_t CProfessionalFatRecovery::StartLog(const char* log_name) {
  // This also drops a geometry seeded from the boot sector, so seeding has to follow StartLog.
  ClearScanState();
  store_ = std::make_unique<ScanLogStore>();
  // Without a given name the log is named from the partition start and the local time.
  std::string name = log_name ? std::string(log_name) : MakeLogName(partition_start_);
  int32_t status = OpenStore(name);
  PassSearchCallbackTo(*store_);
  // What cannot be placed yet waits in files beside the log, not in memory.
  std::string folder = store_->Folder().empty() ? std::string() : WithSeparator(store_->Folder());
  auto spill_path = [&](const char* what) {
    return folder.empty() ? std::string() : folder + name + what;
  };
  // Orphans are spilled as whole sectors, pending and found records as one ScanRecord each.
  orphan_data_.Open(spill_path("_Orphans.tmp"), sector_size_);
  pending_records_.Open(spill_path("_PendingFiles.tmp"), sizeof(ScanRecord));
  found_records_.Open(spill_path("_Folders.tmp"), sizeof(ScanRecord));
  return status;
}

int32_t CProfessionalFatRecovery::SeedFromBootSector() {
  if (!open_) return kStatusBadArgument;
  // Example: 512-byte sectors read 4096 bytes (8 sectors); 4096-byte sectors read 1 sector.
  std::vector<uint8_t> boot(std::max<uint32_t>(kBootBytes, sector_size_));
  uint64_t count = boot.size() / sector_size_;
  if (int32_t s = source_.ReadSectors(count, partition_start_, sector_size_, boot.data());
      s != kStatusOk) {
    return s;
  }
  // No recognised boot sector is not an error: geometry is then left to derivation from folders.
  if (!IsFatBootSector(boot)) return kStatusOk;
  // The same reading of the boot sector as the fast engine's, so both place clusters alike.
  std::optional<keldrin::FatGeometry> volume = ParseFatBootSector(boot.data(), boot.size());
  if (!volume) return kStatusOk;
  // Only sectors per cluster, data start and partition start are kept. The boot geometry goes
  // first, ahead of any derived one, and Finish treats index 0 specially when boot_seeded_ is set.
  FatGeometry g{volume->sectors_per_cluster, volume->data_start, partition_start_};
  // On FAT16 the root is cluster 0, the fixed area before the data.
  uint32_t root = volume->fat32 ? volume->root_cluster : 0;
  geometries_.insert(geometries_.begin(), g);
  root_cluster_ = root;
  boot_seeded_ = true;
  return kStatusOk;
}

// Reads one absolute sector. Sectors outside the open partition and buffers smaller than a sector
// are refused, and success needs exactly one sector read.
bool CProfessionalFatRecovery::ReadSector(uint64_t sector, std::span<uint8_t> out) {
  if (out.size() < sector_size_) return false;
  uint64_t end = partition_start_ + sector_count_;
  if (sector < partition_start_ || sector >= end) return false;
  uint64_t got = 0;
  return source_.ReadSectors(1, sector, sector_size_, out.data(), &got) == kStatusOk && got == 1;
}

// Example: partition start 2048, data start 600, 4 sectors per cluster: cluster 5 maps to
// 2048+600+3*4 = 2660, and cluster 0 maps to the fixed root area at 2648-32 = 2616. Overflow and
// sectors past the open partition's end give nothing.
std::optional<uint64_t> CProfessionalFatRecovery::ClusterSector(const FatGeometry& g,
                                                                uint32_t cluster) const {
  uint64_t base = g.partition_start + g.data_start;
  if (cluster == 0) {
    if (g.data_start < kRootAreaSectors) return std::nullopt;
    return base - kRootAreaSectors;
  }
  if (cluster == 1) return std::nullopt;
  uint64_t offset = 0, sector = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(cluster - 2), g.sectors_per_cluster, &offset) ||
      __builtin_add_overflow(base, offset, &sector)) {
    return std::nullopt;
  }
  if (sector >= partition_start_ + sector_count_) return std::nullopt;
  return sector;
}

std::optional<CProfessionalFatRecovery::DotPair> CProfessionalFatRecovery::DotPairAt(
    uint64_t sector) {
  // Misses are cached as nullopt as well, so a sector without a dot pair is read only once.
  if (auto it = dot_pairs_.find(sector); it != dot_pairs_.end()) return it->second;
  std::optional<DotPair> pair;
  std::vector<uint8_t> data(sector_size_);
  // A volume label in the first entry marks the root's first sector, which holds no "." entry.
  if (ReadSector(sector, data) && data[kEntryAttribute] != kAttrVolumeLabel &&
      BeginsWithDotPair(data)) {
    // The clusters stored in the "." entry and the ".." entry.
    pair = DotPair{EntryCluster(data), EntryCluster(std::span(data).subspan(kDirEntryBytes))};
  }
  if (dot_pairs_.size() >= kDotPairCacheEntries) dot_pairs_.clear();
  dot_pairs_.emplace(sector, pair);
  return pair;
}

// The first geometry that maps cluster exactly onto sector, or -1. Clusters 0 and 1 never match.
int32_t CProfessionalFatRecovery::GeometryAt(uint32_t cluster, uint64_t sector) const {
  if (cluster < 2) return -1;
  for (std::size_t i = 0; i < geometries_.size(); ++i) {
    if (ClusterSector(geometries_[i], cluster) == sector) return static_cast<int32_t>(i);
  }
  return -1;
}

// Example: an earlier observation puts cluster 10 at sector 5000, and now cluster 14 is at 5032.
// That gives 32/4 = 8 sectors per cluster, and cluster 2 lies 8*8 = 64 sectors back at 4936, so
// data start is 4936 minus the partition start. Each call adds at most one geometry, from the
// first pair that fits.
void CProfessionalFatRecovery::ObserveAndDerive(uint32_t cluster, uint64_t sector) {
  if (cluster < 2 || cluster > kMaxCluster) return;
  for (const Observation& o : observations_) {
    if (o.cluster == cluster || geometries_.size() >= kMaxGeometries) continue;
    bool newer_is_bigger = cluster > o.cluster;
    uint32_t c_big = newer_is_bigger ? cluster : o.cluster;
    uint32_t c_small = newer_is_bigger ? o.cluster : cluster;
    uint64_t s_big = newer_is_bigger ? sector : o.sector;
    uint64_t s_small = newer_is_bigger ? o.sector : sector;
    // The larger cluster must lie at the larger sector, or no forward layout explains the pair.
    if (s_big <= s_small) continue;
    uint64_t clusters = c_big - c_small, sectors = s_big - s_small;
    if (sectors % clusters != 0) continue;
    uint64_t spc = sectors / clusters;
    if (!IsPowerOfTwoUpTo128(spc)) continue;
    uint64_t back = spc * (c_small - 2);
    // Cluster 2 would fall before sector 0 or before the partition start.
    if (back > s_small || s_small - back < partition_start_) continue;
    geometries_.push_back(
        {static_cast<uint32_t>(spc), s_small - back - partition_start_, partition_start_});
    break;
  }
  observations_.push_back({cluster, sector});
  // Only the latest 64 observations stay, so each call costs at most 64 pair tests.
  if (observations_.size() > kObservationWindow) observations_.pop_front();
}

// Counts the steps from a folder up ".." links to the root: root is 0, an unknown geometry gives
// 1. Example: C's parent is B and B's parent is the root, so C counts C and B for 2. The walk
// stops at a loop, a missing dot pair or a cached ancestor, whose level is then added.
uint32_t CProfessionalFatRecovery::Level(int32_t geometry, uint32_t cluster) {
  cluster = NormalizeCluster(cluster);
  if (cluster == root_cluster_) return 0;
  if (geometry < 0) return 1;
  // The key packs the geometry index above the cluster, so one cluster under two geometries is
  // cached apart.
  uint64_t key = (static_cast<uint64_t>(geometry) << 32) | cluster;
  if (auto it = levels_.find(key); it != levels_.end()) return it->second;
  const FatGeometry& g = geometries_[geometry];
  uint32_t count = 0;
  std::vector<uint32_t> visited;
  uint32_t current = cluster;
  for (int step = 0; step < kMaxWalk; ++step) {
    visited.push_back(current);
    ++count;
    auto sector = ClusterSector(g, current);
    auto pair = sector ? DotPairAt(*sector) : std::nullopt;
    if (!pair) break;
    uint32_t parent = NormalizeCluster(pair->parent);
    if (parent == root_cluster_ ||
        std::find(visited.begin(), visited.end(), parent) != visited.end()) {
      break;
    }
    if (auto it = levels_.find((static_cast<uint64_t>(geometry) << 32) | parent);
        it != levels_.end()) {
      count += it->second;
      break;
    }
    current = parent;
  }
  if (levels_.size() >= kLevelCacheEntries) levels_.clear();
  levels_.emplace(key, count);
  return count;
}

uint32_t CProfessionalFatRecovery::ContentCheck(const ScanRecord& record, const FatGeometry& g) {
  // 1 whenever nothing can be tested (no extension, unreadable first sector); only a failing
  // signature check gives 0.
  std::string_view extension = ExtensionOf(record.Name());
  if (extension.empty()) return 1;
  auto sector = ClusterSector(g, record.start_unit);
  if (!sector || !ReadSector(*sector, scratch_)) return 1;
  return CheckExtensionSignature(*detectors_, scratch_.data(), sector_size_, extension, &source_,
                                 sector_size_, *sector) != 0
             ? 1
             : 0;
}

uint32_t CProfessionalFatRecovery::StartCluster(std::span<const uint8_t> entry, bool is_folder,
                                                int32_t geometry, std::string_view extension) {
  uint32_t cluster = EntryCluster(entry);
  // Deletion may have cleared the high half; a cleared low half means there is no data.
  if (geometry < 0 || entry[0] != kDeletedMark || EntryHighCluster(entry) != 0 ||
      EntryLowCluster(entry) == 0) {
    return cluster;
  }
  // A file without an extension has no signature to test, so its cluster stays as stored.
  if (!is_folder && extension.empty()) return cluster;
  const FatGeometry& g = geometries_[geometry];
  uint64_t last_sector = 0;
  std::vector<uint8_t> candidate(sector_size_);
  return GuessDeletedCluster(
      EntryLowCluster(entry), is_folder, candidate,
      [&](uint32_t c, std::span<uint8_t> out) {
        auto sector = ClusterSector(g, c);
        if (!sector || !ReadSector(*sector, out)) return false;
        // The read callback keeps the sector it read, so the signature check that follows knows
        // where those bytes came from.
        last_sector = *sector;
        return true;
      },
      [&](std::span<const uint8_t> bytes) {
        return CheckExtensionSignature(*detectors_, bytes.data(), bytes.size(), extension, &source_,
                                       sector_size_, last_sector) != 0;
      });
}

void CProfessionalFatRecovery::WriteFile(ScanRecord record, int32_t geometry, uint32_t directory,
                                         bool guess_cluster) {
  const FatGeometry& g = geometries_[geometry];
  if (guess_cluster) {
    // The entry itself is gone by now; rebuild the fields the guess reads.
    uint8_t entry[kDirEntryBytes] = {kDeletedMark};
    entry[26] = static_cast<uint8_t>(record.start_unit);
    entry[27] = static_cast<uint8_t>(record.start_unit >> 8);
    record.start_unit = StartCluster(entry, false, geometry, ExtensionOf(record.Name()));
  }
  record.unit_bytes = sector_size_ * g.sectors_per_cluster;
  record.data_start = g.data_start;
  record.partition_start = g.partition_start;
  // The content check reads the disk even when no store is open.
  record.content_check_passed = ContentCheck(record, g);
  if (!store_) return;
  uint32_t level = Level(geometry, directory);
  ScanRecord* slot = store_->AppendRecord();
  record.record_id = slot->record_id;
  *slot = record;
  // The relation is keyed by the folder's cluster, at the folder's level.
  store_->AddRelation(directory, level, record.record_id, record.start_unit, nullptr);
}

void CProfessionalFatRecovery::AddFoundFolder(const ScanRecord& record, uint32_t parent,
                                              int32_t geometry) {
  const uint32_t cluster = record.start_unit;  // a packed field binds to no reference
  auto it = found_folders_.find(cluster);
  // A new cluster past the cap is dropped; a cluster seen again is replaced by the later record.
  if (it == found_folders_.end() && found_folders_.size() >= kMaxFoundFolders) return;
  uint64_t slot = 0;
  if (!found_records_.Append(&record, &slot)) return;
  found_folders_[cluster] = {parent, geometry, slot};
}

void CProfessionalFatRecovery::RegisterAncestors(uint32_t directory, int32_t geometry,
                                                 uint64_t sector) {
  uint32_t v = NormalizeCluster(directory);
  for (int step = 0; step < kMaxWalk && v > root_cluster_; ++step) {
    // Met before: its own ancestors were registered then, and Finish closes any gap.
    if (needed_folders_.count(v) || needed_folders_.size() >= kMaxFoundFolders) break;
    std::optional<uint64_t> first;
    if (geometry >= 0) first = ClusterSector(geometries_[geometry], v);
    needed_folders_[v] = {geometry, first ? *first : sector};
    if (geometry < 0) break;
    uint32_t parent;
    if (auto it = found_folders_.find(v); it != found_folders_.end()) {
      parent = it->second.parent;
    } else {
      auto pair = first ? DotPairAt(*first) : std::nullopt;
      if (!pair) break;
      parent = NormalizeCluster(pair->parent);
    }
    if (parent == v) break;
    v = parent;
  }
}

uint32_t CProfessionalFatRecovery::SettleDirectory(std::span<const uint8_t> bytes, int32_t geometry,
                                                   uint32_t directory, uint64_t* sector,
                                                   bool evidence_first) {
  directory = NormalizeCluster(directory);
  if (bytes.size() < kDirEntryBytes) return directory;
  if (bytes[kEntryAttribute] == kAttrVolumeLabel) return root_cluster_;
  if (BeginsWithDotPair(bytes)) return NormalizeCluster(EntryCluster(bytes));
  if (geometry < 0) return directory;
  const FatGeometry& g = geometries_[geometry];
  if (!evidence_first) {
    if (auto first = ClusterSector(g, directory); first && DotPairAt(*first)) return directory;
  }
  // A later cluster of a folder: a subfolder's ".." names the folder.
  for (std::size_t off = 0; bytes.size() - off >= kDirEntryBytes; off += kDirEntryBytes) {
    const auto e = bytes.subspan(off, kDirEntryBytes);
    if (e[0] == 0) break;
    // Only real subfolders can name this folder through their "..": long-name parts, files and dot
    // entries are skipped.
    if (EntryAttribute(e) == kAttrLongName || !(EntryAttribute(e) & kAttrDirectory) || e[0] == '.')
      continue;
    if (!IsValidDirEntry(bytes.subspan(off))) continue;
    uint32_t c = EntryCluster(e);
    if (c < 2) continue;
    auto child = ClusterSector(g, c);
    auto pair = child ? DotPairAt(*child) : std::nullopt;
    if (!pair) continue;
    uint32_t parent = NormalizeCluster(pair->parent);
    if (auto at = ClusterSector(g, parent)) *sector = *at;
    return parent;
  }
  return directory;
}

std::optional<CProfessionalFatRecovery::Tail> CProfessionalFatRecovery::ParseBuffer(
    std::span<const uint8_t> bytes, int32_t geometry, uint32_t directory, uint64_t sector,
    uint32_t* settled, bool evidence_first) {
  // SettleDirectory may move sector to the folder's first sector; a tail must still start at the
  // buffer's own sector.
  const uint64_t buffer_sector = sector;
  uint32_t d = SettleDirectory(bytes, geometry, directory, &sector, evidence_first);
  uint32_t registered_for = UINT32_MAX;
  std::optional<Tail> tail;
  FatDirCursor cursor;
  cursor.Feed(bytes);
  while (std::optional<FatDirItem> item = cursor.Next()) {
    const std::span<const uint8_t> e = item->entry;
    const std::string& name = item->name;
    if (item->folder) {
      if (item->dot) {
        d = NormalizeCluster(item->cluster);
        continue;
      }
      if (item->dotdot) continue;
      ScanRecord folder = EmptyRecord();
      folder.drive_letter = drive_letter_;
      folder.engine_kind = static_cast<uint32_t>(EngineKind::kProfessionalFat);
      folder.is_folder = 1;
      folder.start_unit = StartCluster(e, true, geometry, {});
      folder.created = item->times.created;
      folder.accessed = item->times.accessed;
      folder.modified = item->times.modified;
      folder.location = sector;
      if (geometry >= 0) {
        const FatGeometry& g = geometries_[geometry];
        folder.unit_bytes = sector_size_ * g.sectors_per_cluster;
        folder.data_start = g.data_start;
        folder.partition_start = g.partition_start;
      }
      folder.SetName(name);
      // A folder with no cluster, or one pointing at the folder being parsed, is not a child.
      if (folder.start_unit != 0 && folder.start_unit != d) AddFoundFolder(folder, d, geometry);
      continue;
    }
    if (!(item->attribute & kAttrArchive)) continue;  // a volume label
    std::string_view extension = ExtensionOf(name);
    ScanRecord file = EmptyRecord();
    file.drive_letter = drive_letter_;
    file.engine_kind = static_cast<uint32_t>(EngineKind::kProfessionalFat);
    file.created = item->times.created;
    file.accessed = item->times.accessed;
    file.modified = item->times.modified;
    file.size = item->size;
    file.location = sector;
    file.partition_start = partition_start_;
    file.SetName(name);
    if (geometry >= 0) {
      file.start_unit = StartCluster(e, false, geometry, extension);
      WriteFile(file, geometry, d, false);
    } else if (pending_files_.size() < kMaxPendingFiles) {
      file.start_unit = item->cluster;
      // The guess is deferred to WriteFile, which needs a geometry; the low half is checked there.
      bool guess = item->deleted && EntryHighCluster(e) == 0 && !extension.empty();
      uint64_t slot = 0;
      if (pending_records_.Append(&file, &slot)) {
        pending_files_.push_back({sector, d, false, guess, slot});
      }
    }
    // Ancestors are walked once per folder change, not once per file.
    if (registered_for != d) {
      RegisterAncestors(d, geometry, sector);
      registered_for = d;
    }
  }
  if (settled) *settled = d;
  // Long-name parts that the buffer's end cut off: the next sector may hold their short entry.
  const std::size_t tail_start = cursor.PendingLongNameStart();
  // Only parts that began in this buffer make a tail; a buffer ending in the end mark or with an
  // overlong name leaves none.
  if (!cursor.AtEndMark() && !cursor.Overlong() && tail_start != SIZE_MAX) {
    const uint8_t* first = bytes.data() + tail_start;
    // The checksum comes from the first pending part, and the tail starts with that part. Its
    // sector and last sector both start as this buffer's sector.
    tail = Tail{first[kEntryLongNameChecksum],
                d,
                geometry,
                buffer_sector,
                buffer_sector,
                std::vector<uint8_t>(bytes.begin() + tail_start, bytes.end())};
  }
  return tail;
}

std::optional<int16_t> CProfessionalFatRecovery::OrphanKey(const uint8_t* sector) const {
  // A long-name part is keyed by its checksum byte, a live short entry by its own checksum.
  // Deleted or empty first entries get no key; such orphans are reached only when Finish replays
  // them.
  if (sector[kEntryAttribute] == kAttrLongName) return sector[kEntryLongNameChecksum];
  if (sector[0] != kDeletedMark && sector[0] != 0) return ShortNameChecksum(sector);
  return std::nullopt;
}

void CProfessionalFatRecovery::ParseWithTails(std::span<const uint8_t> bytes, int32_t geometry,
                                              uint32_t directory, uint64_t sector,
                                              uint64_t last_sector, bool evidence_first) {
  uint32_t settled = directory;
  std::optional<Tail> tail =
      ParseBuffer(bytes, geometry, directory, sector, &settled, evidence_first);
  // The run's folder follows what the buffer was settled to, but only while the run is on the same
  // geometry.
  if (run_.active && run_.geometry == geometry) run_.directory = settled;
  std::vector<uint8_t> orphan(sector_size_);
  while (tail) {
    tail->last_sector = last_sector;
    // An orphan kept earlier may hold the rest of the name.
    bool joined = false;
    std::size_t tried = 0;
    for (uint32_t index : orphan_buckets_[tail->checksum]) {
      Orphan& candidate = orphans_[index];
      if (candidate.consumed) continue;
      // Only unconsumed candidates count towards the 256 tried per tail.
      if (++tried > kMaxTailCandidates) break;
      if (!orphan_data_.Read(index, orphan.data())) continue;
      if (!TailContinuedBy(*tail, orphan.data(), candidate.sector)) continue;
      if (orphan[kAttributeOffset] == kAttrLongName && tail->geometry >= 0) {
        // It must lie in the cluster that holds the tail, or the next one.
        const FatGeometry& g = geometries_[tail->geometry];
        uint64_t base = g.partition_start + g.data_start;
        if (candidate.sector < base || tail->last_sector < base) continue;
        // Example: base 1000, 4 sectors per cluster, tail ending at 1009 (index 2): an orphan at
        // 1013 (index 3) joins, one at 1017 (index 4) does not.
        uint64_t c_tail = (tail->last_sector - base) / g.sectors_per_cluster;
        uint64_t c_orphan = (candidate.sector - base) / g.sectors_per_cluster;
        if (c_orphan != c_tail && c_orphan != c_tail + 1) continue;
      }
      candidate.consumed = true;
      std::vector<uint8_t> join = std::move(tail->bytes);
      join.insert(join.end(), orphan.begin(), orphan.end());
      // The new tail, if any, is stamped with this orphan's sector at the loop's top.
      last_sector = candidate.sector;
      // The joined buffer is parsed again from the tail's first sector and folder.
      tail = ParseBuffer(join, tail->geometry, tail->directory, tail->sector);
      joined = true;
      break;
    }
    if (!joined) {
      KeepTail(std::move(*tail));
      break;
    }
  }
}

void CProfessionalFatRecovery::KeepTail(Tail tail) {
  // When the list is full the oldest tail gives way.
  if (tails_.size() >= kMaxPendingTails) tails_.pop_front();
  tails_.push_back(std::move(tail));
}

void CProfessionalFatRecovery::OnDotPairSector(const uint8_t* sector, uint64_t absolute_sector) {
  if (!sector || !open_) return;
  std::span<const uint8_t> bytes(sector, sector_size_);
  uint32_t cluster = EntryCluster(bytes);
  // A folder at cluster 2 means the root is not there: the volume has a fixed root area (FAT16).
  // Without a boot sector to say so, this is the first sign of it.
  if (cluster == 2 && !boot_seeded_ && root_cluster_ == 2) {
    root_cluster_ = 0;
    // Levels counted with the root at 2 no longer hold.
    levels_.clear();
  }
  int32_t geometry = GeometryAt(cluster, absolute_sector);
  if (geometry < 0) {
    ObserveAndDerive(cluster, absolute_sector);
    geometry = GeometryAt(cluster, absolute_sector);
  }
  if (geometry >= 0) {
    // Called whenever the geometry is known; files already checked test only geometries added
    // since.
    PlacePendingFiles();
    // The folder's next sectors carry no "." entry; they are known by following on from here.
    uint32_t spc = geometries_[geometry].sectors_per_cluster;
    // The run covers this folder's first cluster: sectors absolute_sector up to but not including
    // absolute_sector + spc.
    run_ = {geometry, cluster, absolute_sector, absolute_sector + spc, absolute_sector, true};
  } else {
    run_.active = false;
  }
  ParseWithTails(bytes, geometry, cluster, absolute_sector, absolute_sector);
}

bool CProfessionalFatRecovery::TailContinuedBy(const Tail& tail, const uint8_t* sector,
                                               uint64_t absolute_sector) const {
  const uint8_t* last = tail.bytes.data() + tail.bytes.size() - kDirEntryBytes;
  const bool long_first = sector[kAttributeOffset] == kAttrLongName;
  if (last[0] != kDeletedMark) {
    // A live name counts its parts down to 1, then its short entry follows: a stale tail must
    // not swallow an unrelated sector whose checksum happens to match.
    uint8_t sequence = last[0] & 0x3F;
    if (sequence <= 1) {
      return !long_first && sector[0] != kDeletedMark && sector[0] != 0 &&
             ShortNameChecksum(sector) == tail.checksum;
    }
    return long_first && sector[kEntryLongNameChecksum] == tail.checksum &&
           (sector[0] & 0x3F) == sequence - 1;
  }
  // A deleted name has lost its sequence numbers.
  if (long_first) return sector[kEntryLongNameChecksum] == tail.checksum;
  // A deleted short entry's first byte no longer matches what the checksum covered, so only
  // distance decides: less than one cluster's worth of sectors after the tail.
  if (sector[0] == kDeletedMark) {
    if (tail.geometry < 0 || absolute_sector <= tail.last_sector) return false;
    return absolute_sector - tail.last_sector < geometries_[tail.geometry].sectors_per_cluster;
  }
  // A live short entry under a deleted name must sit in the very next sector and match the
  // checksum.
  return absolute_sector == tail.last_sector + 1 && ShortNameChecksum(sector) == tail.checksum;
}

bool CProfessionalFatRecovery::JoinPendingTail(const uint8_t* sector, uint64_t absolute_sector) {
  // The tail that ends right before this sector first, then the others in list order.
  auto it = std::find_if(tails_.begin(), tails_.end(), [&](const Tail& t) {
    return t.last_sector + 1 == absolute_sector && TailContinuedBy(t, sector, absolute_sector);
  });
  if (it == tails_.end()) {
    it = std::find_if(tails_.begin(), tails_.end(),
                      [&](const Tail& t) { return TailContinuedBy(t, sector, absolute_sector); });
  }
  if (it != tails_.end()) {
    Tail tail = std::move(*it);
    tails_.erase(it);
    if (tail.geometry >= 0) {
      // The run is rebuilt over the cluster that holds this sector. Example: base 1000, 4 sectors
      // per cluster, sector 1010: the run goes from 1008 up to 1012.
      const FatGeometry& g = geometries_[tail.geometry];
      uint64_t base = g.partition_start + g.data_start;
      uint64_t first = absolute_sector;
      // A sector before the data area (the fixed root) is not rounded.
      if (absolute_sector >= base) {
        first -= (absolute_sector - base) % g.sectors_per_cluster;
      }
      run_ = {tail.geometry, tail.directory, first, first + g.sectors_per_cluster, absolute_sector,
              true};
    } else {
      run_.active = false;
    }
    std::vector<uint8_t> join = std::move(tail.bytes);
    join.insert(join.end(), sector, sector + sector_size_);
    ParseWithTails(join, tail.geometry, tail.directory, tail.sector, absolute_sector);
    return true;
  }
  return false;
}

bool CProfessionalFatRecovery::ContinueRun(const uint8_t* sector, uint64_t absolute_sector) {
  // A run is continued only at or after its first sector.
  if (!run_.active || absolute_sector < run_.first) return false;
  const FatGeometry& g = geometries_[run_.geometry];
  uint64_t data_area = g.partition_start + g.data_start;
  // A run that began before the data area is the fixed root; it never moves into clusters.
  bool in_root = run_.first < data_area;
  // Within the cluster being followed, or the sector right after the last one parsed: folders
  // are taken to lie in consecutive clusters like files. The fixed root ends at the data area.
  bool follows = absolute_sector <= run_.end || absolute_sector == run_.last + 1;
  if (!follows || (in_root && absolute_sector >= data_area)) return false;
  // Directories grow cluster by cluster among other files' data, so a new cluster right after
  // one folder's may well belong to another: its subfolders' ".." links decide where they can.
  bool new_cluster = false;
  // Example: run 100..104, last 103, sector 104: the window moves to 104..108 and new_cluster is
  // set, so the buffer's own evidence decides its folder.
  while (!in_root && absolute_sector >= run_.end) {
    run_.first = run_.end;
    run_.end += g.sectors_per_cluster;
    new_cluster = true;
  }
  run_.last = absolute_sector;
  ParseWithTails({sector, sector_size_}, run_.geometry, run_.directory, absolute_sector,
                 absolute_sector, new_cluster);
  return true;
}

bool CProfessionalFatRecovery::StartRunAtCluster(const uint8_t* sector, uint64_t absolute_sector) {
  // A sector on a cluster boundary under any geometry starts a run. The first sector of the fixed
  // root area starts one as cluster 0, ending at the data area. The first geometry that fits wins.
  for (std::size_t i = 0; i < geometries_.size(); ++i) {
    const FatGeometry& g = geometries_[i];
    uint64_t base = g.partition_start + g.data_start;
    uint32_t cluster;
    uint64_t end;
    if (absolute_sector >= base) {
      uint64_t offset = absolute_sector - base;
      if (offset % g.sectors_per_cluster != 0) continue;
      // Example: base 1000, 8 sectors per cluster, sector 1024 gives cluster 1024-1000 = 24, 24/8
      // + 2 = 5.
      uint64_t c = offset / g.sectors_per_cluster + 2;
      if (c > kMaxCluster) continue;
      cluster = static_cast<uint32_t>(c);
      end = absolute_sector + g.sectors_per_cluster;
    } else if (g.data_start >= kRootAreaSectors && absolute_sector == base - kRootAreaSectors) {
      cluster = 0;
      end = base;
    } else {
      continue;
    }
    run_ = {static_cast<int32_t>(i), cluster, absolute_sector, end, absolute_sector, true};
    ParseWithTails({sector, sector_size_}, static_cast<int32_t>(i), cluster, absolute_sector,
                   absolute_sector);
    return true;
  }
  return false;
}

void CProfessionalFatRecovery::KeepOrphan(const uint8_t* sector, uint64_t absolute_sector) {
  // Past the cap further orphans are dropped: the first ones of a pass are the likeliest to be
  // placed by a geometry found later.
  if (orphans_.size() >= kMaxOrphanSectors) return;
  // The spill slot doubles as the index into orphans_: both grow by one for each kept sector.
  uint64_t slot = 0;
  if (!orphan_data_.Append(sector, &slot)) return;
  orphans_.push_back({absolute_sector, false});
  if (auto key = OrphanKey(sector)) {
    orphan_buckets_[static_cast<uint8_t>(*key)].push_back(static_cast<uint32_t>(slot));
  }
}

void CProfessionalFatRecovery::OnDirectorySector(const uint8_t* sector, uint64_t absolute_sector) {
  // The order matters. A sector that continues a kept tail is joined first, so it is not parsed
  // apart from the name parts before it. Then the followed run, then a cluster start; only then is
  // it kept as an orphan.
  if (!sector || !open_) return;
  if (JoinPendingTail(sector, absolute_sector)) return;
  if (ContinueRun(sector, absolute_sector)) return;
  if (StartRunAtCluster(sector, absolute_sector)) return;
  run_.active = false;
  KeepOrphan(sector, absolute_sector);
}

void CProfessionalFatRecovery::PlacePendingFiles() {
  ScanRecord record;
  for (std::size_t i = 0; i < pending_files_.size(); ++i) {
    PendingFile& file = pending_files_[i];
    if (file.placed) continue;
    // Example: 10 files already checked against 2 geometries, and a third is added. Those 10 try
    // only index 2, while files from the 11th on try all three.
    std::size_t first = i < pending_checked_files_ ? pending_checked_geometries_ : 0;
    for (std::size_t g = first; g < geometries_.size(); ++g) {
      // A file's folder must map exactly onto the location stored with the file.
      if (ClusterSector(geometries_[g], file.directory) != file.location) continue;
      file.placed = true;
      if (pending_records_.Read(file.slot, &record)) {
        WriteFile(record, static_cast<int32_t>(g), file.directory, file.guess_cluster);
      }
      break;
    }
  }
  pending_checked_files_ = pending_files_.size();
  pending_checked_geometries_ = geometries_.size();
}

uint32_t CProfessionalFatRecovery::ParentOfNeeded(uint32_t cluster, const NeededFolder& needed,
                                                  int32_t* geometry) {
  *geometry = needed.geometry;
  if (*geometry < 0) {
    for (std::size_t i = 0; i < geometries_.size(); ++i) {
      auto first = ClusterSector(geometries_[i], cluster);
      uint64_t span = cluster == 0 ? kRootAreaSectors : geometries_[i].sectors_per_cluster;
      if (first && needed.sector >= *first && needed.sector - *first < span) {
        *geometry = static_cast<int32_t>(i);
        break;
      }
    }
  }
  if (auto it = found_folders_.find(cluster); it != found_folders_.end()) {
    return NormalizeCluster(it->second.parent);
  }
  if (*geometry < 0) return root_cluster_;
  auto first = ClusterSector(geometries_[*geometry], cluster);
  auto pair = first ? DotPairAt(*first) : std::nullopt;
  return pair ? NormalizeCluster(pair->parent) : root_cluster_;
}

int32_t CProfessionalFatRecovery::Finish() {
  if (!open_) return kStatusBadArgument;
  // 1. Orphans, in sector order, get a last chance with every geometry known by now.
  std::vector<uint32_t> order(orphans_.size());
  std::iota(order.begin(), order.end(), 0u);
  // Replayed in sector order, so runs form again as the sectors lie on the disk.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return orphans_[a].sector < orphans_[b].sector; });
  run_ = {};
  std::vector<uint8_t> data(sector_size_);
  for (uint32_t index : order) {
    if (orphans_[index].consumed) continue;
    // Marked before the replay, so tail joining during it cannot pick this same orphan from its
    // bucket.
    orphans_[index].consumed = true;
    if (!orphan_data_.Read(index, data.data())) continue;
    uint64_t sector = orphans_[index].sector;
    // The same order as OnDirectorySector, with no orphan kept this time.
    if (!JoinPendingTail(data.data(), sector) && !ContinueRun(data.data(), sector)) {
      if (!StartRunAtCluster(data.data(), sector)) run_.active = false;
    }
  }
  std::vector<uint32_t>().swap(order);
  orphans_.clear();
  orphans_.shrink_to_fit();
  orphan_data_.Discard();
  for (auto& bucket : orphan_buckets_) std::vector<uint32_t>().swap(bucket);
  run_ = {};

  // 2. The folders above every file, found or made up. A parent read here that was not met
  // during the pass is needed as well, so that no folder hangs below a key nothing lists.
  struct Resolved {
    uint32_t parent;
    int32_t geometry;
  };
  // An ordered map, so folder records are written in cluster order.
  std::map<uint32_t, Resolved> resolved;
  std::vector<uint32_t> work;
  for (const auto& [cluster, needed] : needed_folders_) work.push_back(cluster);
  while (!work.empty()) {
    uint32_t cluster = work.back();
    work.pop_back();
    if (resolved.count(cluster)) continue;
    int32_t geometry = -1;
    uint32_t parent = ParentOfNeeded(cluster, needed_folders_[cluster], &geometry);
    resolved[cluster] = {parent, geometry};
    // A parent found only here joins the work list, so the chain is closed up to the root within
    // the same cap.
    if (parent > root_cluster_ && parent != cluster && !needed_folders_.count(parent) &&
        needed_folders_.size() < kMaxFoundFolders) {
      std::optional<uint64_t> first;
      if (geometry >= 0) first = ClusterSector(geometries_[geometry], parent);
      // Without a geometry the folder's location stays 0.
      needed_folders_[parent] = {geometry, first ? *first : 0};
      work.push_back(parent);
    }
  }
  ScanRecord folder;
  for (const auto& [cluster, how] : resolved) {
    auto found = found_folders_.find(cluster);
    // A folder met during the pass keeps its own record; any other folder gets a made-up one named
    // after its cluster.
    if (found != found_folders_.end() && found_records_.Read(found->second.slot, &folder)) {
      folder.content_check_passed = 1;
    } else {
      folder = EmptyRecord();
      folder.drive_letter = drive_letter_;
      folder.engine_kind = static_cast<uint32_t>(EngineKind::kProfessionalFat);
      folder.is_folder = 1;
      folder.content_check_passed = 1;
      folder.start_unit = cluster;
      folder.location = needed_folders_[cluster].sector;
      if (how.geometry >= 0) {
        const FatGeometry& g = geometries_[how.geometry];
        folder.unit_bytes = sector_size_ * g.sectors_per_cluster;
        folder.data_start = g.data_start;
        folder.partition_start = g.partition_start;
      }
      folder.SetName("LostFolder" + std::to_string(cluster));
    }
    if (!store_) continue;
    // The relation is placed at the parent's level and keyed by the parent, with the folder's
    // cluster as the child key its files were listed under.
    uint32_t parent_level = Level(how.geometry, how.parent);
    ScanRecord* slot = store_->AppendRecord();
    folder.record_id = slot->record_id;
    *slot = folder;
    store_->AddRelation(how.parent, parent_level, folder.record_id, cluster, folder.name);
  }

  // 3. Files whose folder was never placed go with the nearest geometry below them.
  found_folders_.clear();
  found_records_.Discard();
  needed_folders_.clear();
  PlacePendingFiles();
  if (!geometries_.empty()) {
    ScanRecord record;
    for (PendingFile& file : pending_files_) {
      if (file.placed) continue;
      int32_t best = -1;
      uint64_t best_base = 0;
      for (std::size_t i = 0; i < geometries_.size(); ++i) {
        // The boot geometry at index 0 is passed over when derived geometries also exist.
        if (i == 0 && boot_seeded_ && geometries_.size() >= 2) continue;
        uint64_t base = geometries_[i].partition_start + geometries_[i].data_start;
        // Example: data areas starting at 1000 and 50000: a file at 60000 takes the second, a file
        // at 20000 the first. A file below every data area falls back to index 0.
        if (base <= file.location && (best < 0 || base > best_base)) {
          best = static_cast<int32_t>(i);
          best_base = base;
        }
      }
      if (best < 0) best = 0;
      file.placed = true;
      if (pending_records_.Read(file.slot, &record)) {
        WriteFile(record, best, file.directory, file.guess_cluster);
      }
    }
  }
  pending_files_.clear();
  pending_records_.Discard();
  tails_.clear();
  // The flush status becomes Finish's result.
  return store_ ? store_->Flush() : kStatusOk;
}

int32_t CProfessionalFatRecovery::ListChildren(const ScanRecord* record, uint32_t depth,
                                               std::vector<ScanRecord>& out) {
  // A null record is allowed only at depth 0, and then lists key 0.
  if (!record && depth != 0) return kStatusBadArgument;
  if (!store_) return kStatusOk;
  // The root lists the store's first key: the root's own when the root has entries.
  if (!record) return store_->ListChildren(0, 0, out);
  // Children are keyed by the record's first cluster, the key WriteFile and Finish used.
  return store_->ListChildren(record->start_unit, depth, out);
}

int32_t CProfessionalFatRecovery::CountFiles(const ScanRecord* record, uint32_t depth,
                                             uint32_t* out) {
  return CountStoredFiles(record, depth, 0, out);
}

uint64_t CProfessionalFatRecovery::GetRecordCount() { return store_ ? store_->RecordCount() : 0; }

std::unique_ptr<RecordUnitReader> CProfessionalFatRecovery::OpenRecordData(
    const ScanRecord& record) {
  // Only whole sectors per unit are accepted. Example: 4096-byte units with 512-byte sectors read
  // 8 sectors per unit.
  if (!open_ || record.unit_bytes == 0 || record.unit_bytes % sector_size_ != 0) return nullptr;
  uint32_t per_unit = record.unit_bytes / sector_size_;
  uint64_t base = 0;
  if (__builtin_add_overflow(record.partition_start, record.data_start, &base)) return nullptr;
  uint64_t first = 0;
  // Cluster 0 maps to the 32 sectors before the data area, as in ClusterSector, but without the
  // partition-end check.
  if (record.start_unit == 0) {
    if (record.data_start < kRootAreaSectors) return nullptr;
    first = base - kRootAreaSectors;
  } else if (record.start_unit == 1) {
    return nullptr;
  } else {
    uint64_t offset = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(record.start_unit - 2), per_unit, &offset) ||
        __builtin_add_overflow(base, offset, &first)) {
      return nullptr;
    }
  }
  return std::make_unique<ConsecutiveClusterReader>(source_, first, per_unit, sector_size_);
}

}  // namespace keldrin
