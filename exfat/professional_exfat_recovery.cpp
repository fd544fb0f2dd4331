/*
 * Collects exFAT entry sets from raw directory sectors handed in one at a time and turns them into
 * a browsable log, without following any FAT chain. A caller opens a source, sets the volume
 * geometry (SeedFromBootRegion or SetVolume), calls StartLog, feeds sectors to OnDirectorySector,
 * then calls Finish. OnDirectorySector parses File entry sets, keeping sets cut by a cluster end
 * as tails until the cluster holding their rest arrives. AddSet gathers files and folders in
 * memory, deduplicated by the byte where each set starts. Finish gives each entry a parent: the
 * found folder whose consecutive clusters hold its directory cluster, or else a generated lost
 * folder. It then writes files, folders and lost folders to the store.
 */
#include "exfat/professional_exfat_recovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "base/status.h"
#include "core/file_category.h"
#include "platform/platform.h"

namespace keldrin {
namespace {

using exfat::kEntryBytes;

// The longest entry set: a File entry and 255 secondaries.
constexpr std::size_t kMaxSetBytes = 256 * kEntryBytes;
// The level that folders of unknown place take: directly below the root.
constexpr uint32_t kLostLevel = 1;

// Builds the default log name from the partition start and the local time; StartLog uses it when
// no name is given.
std::string MakeLogName(uint64_t partition_start) {
  platform::LocalTime t = platform::NowLocal();
  char name[96];
  std::snprintf(name, sizeof name, "Pro_Exfat_%lld_%d%d%d%d%2d",
                static_cast<long long>(partition_start), t.year, t.month, t.day, t.hour, t.minute);
  return name;
}

}  // namespace

// Reads a record's data one cluster per call, in consecutive cluster numbers from the first
// cluster, never consulting the FAT; it stops once the cluster number leaves the heap.
class CProfessionalExfatRecovery::ContiguousReader final : public RecordUnitReader {
 public:
  ContiguousReader(CProfessionalExfatRecovery& engine, uint32_t first)
      : engine_(engine), cluster_(first) {}
  // Reads one cluster as ClusterBytes / native sectors, for example 64 sectors for 32 KiB clusters
  // on 512-byte media. The cluster number advances even when the read fails, so the next call
  // moves on.
  int32_t ReadNextUnit(uint8_t* buffer, uint64_t* got) override {
    *got = 0;
    if (!engine_.volume_.InHeap(cluster_)) return kStatusBadArgument;
    const uint64_t spc = engine_.volume_.ClusterBytes() / engine_.native_;
    uint64_t sectors = 0;
    int32_t s = engine_.source_.ReadSectors(spc, engine_.ClusterSector(cluster_), engine_.native_,
                                            buffer, &sectors);
    ++cluster_;
    if (s != kStatusOk) return s;
    *got = sectors * engine_.native_;
    return kStatusOk;
  }
  // Reads nothing: it records the cluster's byte position on the medium and its length, then steps
  // to the next cluster.
  bool SkipNextUnit(uint64_t* got, std::vector<DataPlace>& places) override {
    *got = 0;
    if (!engine_.volume_.InHeap(cluster_)) return false;
    const uint64_t bytes = engine_.volume_.ClusterBytes();
    places.push_back({0, engine_.ClusterSector(cluster_) * engine_.native_, bytes});
    *got = bytes;
    ++cluster_;
    return true;
  }

 private:
  CProfessionalExfatRecovery& engine_;
  uint32_t cluster_;
};

CProfessionalExfatRecovery::CProfessionalExfatRecovery(ScanContext context)
    : StoreBackedEngine(context) {}
CProfessionalExfatRecovery::~CProfessionalExfatRecovery() = default;

// A second open call on an open engine returns success and keeps the first source; an image is
// treated as one partition starting at sector 0.
int32_t CProfessionalExfatRecovery::OpenImage(const std::string& path, uint16_t drive_letter) {
  if (open_) return kStatusOk;
  SectorSource source;
  if (int32_t s = OpenImageSource(path, source); s != kStatusOk) return s;
  const uint64_t total = source.TotalSectors();
  return OpenSource(std::move(source), 0, total, drive_letter);
}

int32_t CProfessionalExfatRecovery::OpenPartition(int32_t disk_number, uint64_t start_sector,
                                                  uint64_t sector_count, uint16_t drive_letter) {
  if (open_) return kStatusOk;
  SectorSource source;
  if (int32_t s = OpenDiskSource(disk_number, source); s != kStatusOk) return s;
  return OpenSource(std::move(source), start_sector, sector_count, drive_letter);
}

// Only stores the source; no boot region is read here, so geometry must be set afterwards. A
// source reporting a native size of 0 is taken as 512.
int32_t CProfessionalExfatRecovery::OpenSource(SectorSource source, uint64_t partition_start,
                                               uint64_t sector_count, uint16_t drive_letter) {
  if (!source.IsOpen()) return kStatusBadArgument;
  source_ = std::move(source);
  native_ = source_.NativeSectorSize() ? source_.NativeSectorSize() : 512;
  partition_start_ = partition_start;
  sector_count_ = sector_count;
  drive_letter_ = drive_letter;
  open_ = true;
  return kStatusOk;
}

int32_t CProfessionalExfatRecovery::SetCallbacks(ScanProgressCallback scan_progress,
                                                 CopyProgressCallback copy_progress,
                                                 void* user_data, int32_t scale) {
  KeepCallbacks(scan_progress, copy_progress, user_data, scale);
  return kStatusOk;
}

// These three return success without doing anything; records come only from OnDirectorySector and
// Finish.
int32_t CProfessionalExfatRecovery::Scan(const char*) { return kStatusOk; }
int32_t CProfessionalExfatRecovery::NextUnallocatedRun(uint64_t*, uint64_t*) { return kStatusOk; }
int32_t CProfessionalExfatRecovery::BuildAllocationMap() { return kStatusOk; }

// After this call detectors_ is never null: a null context falls back to the engine's own.
void CProfessionalExfatRecovery::SetDetectorContext(DetectorContext* context) {
  detectors_ = context ? context : &own_detectors_;
}

// Empties everything gathered for a log, so a new StartLog begins from nothing.
void CProfessionalExfatRecovery::Clear() {
  tails_.clear();
  files_.clear();
  folders_.clear();
  seen_sets_.clear();
  sets_found_ = 0;
  sets_skipped_ = 0;
}

// The callback is passed on and the store kept even when OpenStore fails; the caller gets that
// status.
int32_t CProfessionalExfatRecovery::StartLog(const char* log_name) {
  Clear();
  store_ = std::make_unique<ScanLogStore>();
  int32_t status = OpenStore(log_name ? std::string(log_name) : MakeLogName(partition_start_));
  PassSearchCallbackTo(*store_);
  return status;
}

// The geometry is usable only if clusters and the heap start are whole native sectors; for
// example, 512-byte clusters on 4096-byte media give 512 % 4096 != 0, so have_volume_ is false.
void CProfessionalExfatRecovery::SetVolume(const exfat::Volume& volume) {
  volume_ = volume;
  // Clusters must be whole sectors of the medium, or nothing can be read by them.
  have_volume_ = volume_.ClusterBytes() % native_ == 0 &&
                 (uint64_t{volume_.cluster_heap_offset} * volume_.bytes_per_sector) % native_ == 0;
}

// Reads up to kBootRegionsMaxBytes from the partition start, clipped to the partition length. The
// buffer is cut to the sectors actually read, so the parser sees only real bytes. The read status
// itself is not checked.
bool CProfessionalExfatRecovery::SeedFromBootRegion() {
  have_volume_ = false;
  if (!open_) return false;
  const uint64_t sectors = std::min<uint64_t>(exfat::kBootRegionsMaxBytes / native_, sector_count_);
  std::vector<uint8_t> boot(sectors * native_);
  uint64_t got = 0;
  source_.ReadSectors(sectors, partition_start_, native_, boot.data(), &got);
  boot.resize(got * native_);
  exfat::BootResult parsed = exfat::ParseBootRegion(boot);
  if (!parsed.ok()) return false;
  SetVolume(parsed.volume);
  return have_volume_;
}

// Maps an absolute sector to its cluster. Example: partition at 2048, 512-byte sectors, heap at 16
// volume sectors (8192 bytes), 4096-byte clusters: sector 2072 gives offset 12288, index (12288 -
// 8192) / 4096 = 1, cluster 3.
std::optional<uint32_t> CProfessionalExfatRecovery::ClusterOfSector(uint64_t absolute) const {
  if (absolute < partition_start_) return std::nullopt;
  const uint64_t offset = (absolute - partition_start_) * native_;
  const uint64_t heap = uint64_t{volume_.cluster_heap_offset} * volume_.bytes_per_sector;
  if (offset < heap) return std::nullopt;
  const uint64_t index = (offset - heap) / volume_.ClusterBytes();
  if (index >= volume_.cluster_count) return std::nullopt;
  return static_cast<uint32_t>(index + exfat::kFirstCluster);
}

// ClusterOffset counts from the volume start, so the partition start is added back to get an
// absolute sector.
uint64_t CProfessionalExfatRecovery::ClusterSector(uint32_t cluster) const {
  return partition_start_ + volume_.ClusterOffset(cluster) / native_;
}

// set_byte is the absolute byte of the File entry and is the dedup key, so a set reached twice,
// for example once through a joined tail, is recorded once.
void CProfessionalExfatRecovery::AddSet(const exfat::FileSet& set, uint64_t set_byte,
                                        uint64_t stream_byte, uint32_t dir_cluster) {
  if (!seen_sets_.insert(set_byte).second) return;
  // Past kMaxSets, further sets are dropped without being counted.
  if (files_.size() + folders_.size() >= kMaxSets) return;
  ++sets_found_;
  if (!exfat::NameHashMatches(set, exfat::UpcaseTable())) ++suspect_names_;
  ScanRecord record = EmptyRecord();
  record.drive_letter = drive_letter_;
  record.engine_kind = static_cast<uint32_t>(EngineKind::kProfessionalExfat);
  record.is_folder = set.IsDirectory() ? 1 : 0;
  record.deleted = set.in_use ? 0 : 1;
  // Marked as passed for now; files get their real check in Finish.
  record.content_check_passed = 1;
  record.start_unit = set.first_cluster;
  record.unit_bytes = volume_.ClusterBytes();
  record.created = set.created;
  record.accessed = set.accessed;
  record.modified = set.modified;
  // Folders get size 0, but their data length is kept in FoundSet, where Finish uses it to work
  // out which clusters they span.
  record.size = set.IsDirectory() ? 0 : set.data_length;
  record.data_start = uint64_t{volume_.cluster_heap_offset} * volume_.bytes_per_sector / native_;
  record.location = stream_byte / native_;
  record.partition_start = partition_start_;
  record.SetName(set.name);
  if (set.IsDirectory()) {
    // A folder's entries lie in its first cluster: without one it can hold nothing.
    if (!volume_.InHeap(set.first_cluster) || set.first_cluster == dir_cluster) return;
    // The same folder seen twice (an older copy of its parent): the first one found stays.
    folders_.emplace(set.first_cluster, FoundSet{record, dir_cluster, set.data_length});
  } else {
    files_.push_back(FoundSet{record, dir_cluster, set.data_length});
  }
}

// Works in native sectors, with slots File-entry positions per sector. cluster_end is the absolute
// byte where this sector's cluster ends. read_ahead lazily rereads from this sector enough to
// cover the longest set plus one sector, clipped to the partition end. With 512-byte sectors and
// 8192-byte sets that is 17 sectors.
void CProfessionalExfatRecovery::OnDirectorySector(const uint8_t* sector, uint64_t absolute) {
  if (!have_volume_ || !store_) return;
  std::optional<uint32_t> cluster = ClusterOfSector(absolute);
  if (!cluster) return;
  const std::size_t slots = native_ / kEntryBytes;
  const uint64_t cluster_end =
      partition_start_ * native_ + volume_.ClusterOffset(*cluster) + volume_.ClusterBytes();
  const uint64_t here = absolute * native_;
  bool have_ahead = false;
  auto read_ahead = [&]() {
    if (have_ahead) return;
    const uint64_t end = partition_start_ + sector_count_;
    const uint64_t count = std::min<uint64_t>((kMaxSetBytes + native_ - 1) / native_ + 1,
                                              end > absolute ? end - absolute : 0);
    ahead_.assign(count * native_, 0);
    uint64_t got = 0;
    source_.ReadSectors(count, absolute, native_, ahead_.data(), &got);
    ahead_.resize(got * native_);
    have_ahead = true;
  };
  std::size_t k = 0;
  // A cluster that begins inside a set: the set began at the end of an earlier directory
  // cluster that was not followed by this one on the medium.
  const uint8_t first_type = sector[0] | exfat::kTypeInUse;
  // This is true only for the first sector of a cluster whose first entry is a Name or Stream
  // entry, deleted ones included since the in-use bit is forced on. Tails are then tried newest
  // first.
  if (here + volume_.ClusterBytes() == cluster_end && !tails_.empty() &&
      (first_type == exfat::kTypeName || first_type == exfat::kTypeStream)) {
    read_ahead();
    for (auto it = tails_.rbegin(); it != tails_.rend(); ++it) {
      std::vector<uint8_t> joined = it->bytes;
      joined.insert(joined.end(), ahead_.begin(), ahead_.end());
      exfat::FileSet set;
      if (exfat::ParseFileSet(joined, &set, kRecordNameBytes - 1) != exfat::SetStatus::kOk ||
          set.entry_count * kEntryBytes <= it->bytes.size()) {
        continue;
      }
      // The Stream entry lies either in the tail, in the earlier cluster, or in this sector after
      // it.
      const uint64_t stream_byte = set.stream_at < it->bytes.size()
                                       ? it->set_byte + set.stream_at
                                       : here + (set.stream_at - it->bytes.size());
      AddSet(set, it->set_byte, stream_byte, it->dir_cluster);
      // Skips the joined set's entries in this cluster. Example: a 64-byte tail and entry_count 5
      // (160 bytes) gives k = 3.
      k = (set.entry_count * kEntryBytes - it->bytes.size()) / kEntryBytes;
      // Converts the reverse iterator into a forward one pointing at the same tail.
      tails_.erase(std::next(it).base());
      break;
    }
  }
  while (k < slots) {
    const uint8_t* e = sector + k * kEntryBytes;
    // Masking off the in-use bit lets deleted File entries match as well as live ones.
    if ((e[0] & 0x7F) != (exfat::kTypeFile & 0x7F)) {
      ++k;
      continue;
    }
    const uint64_t set_byte = here + k * kEntryBytes;
    std::span<const uint8_t> entries(e, (slots - k) * kEntryBytes);
    // e[1] is the secondary count, so the set spans that many entries plus the File entry.
    const std::size_t claimed = (std::size_t{e[1]} + 1) * kEntryBytes;
    if (claimed > entries.size()) {
      // The set goes on past this sector: the following sectors are read from the medium.
      read_ahead();
      // The read-ahead is short, through a read failure or the partition end, so nothing more of
      // this sector can be parsed.
      if (k * kEntryBytes >= ahead_.size()) break;
      // ahead_ begins at this sector, so offset k * 32 in it is the same entry.
      entries = std::span<const uint8_t>(ahead_).subspan(k * kEntryBytes);
    }
    exfat::FileSet set;
    if (exfat::ParseFileSet(entries, &set, kRecordNameBytes - 1) != exfat::SetStatus::kOk) {
      // A set cut by the end of its cluster waits for the cluster that holds its rest.
      if (set_byte + claimed > cluster_end && cluster_end - here <= ahead_.size() && e[1] >= 2) {
        if (tails_.size() >= kMaxTails) tails_.erase(tails_.begin());
        tails_.push_back(Tail{std::vector<uint8_t>(ahead_.begin() + k * kEntryBytes,
                                                   ahead_.begin() + (cluster_end - here)),
                              set_byte, *cluster});
      } else {
        ++sets_skipped_;
      }
      // A failed set advances by one entry only, so a File entry inside its claimed span is still
      // tried.
      ++k;
      continue;
    }
    k += set.entry_count;
    AddSet(set, set_byte, set_byte + set.stream_at, *cluster);
  }
}

// Returns 1 (passed) whenever nothing can be checked: no extension, size 0, a first cluster
// outside the heap, or a failed read. Otherwise the first sector of the first cluster is matched
// against the extension's signature.
uint32_t CProfessionalExfatRecovery::ContentCheck(const ScanRecord& record) {
  std::string_view extension = ExtensionOf(record.Name());
  if (extension.empty() || record.size == 0 || !volume_.InHeap(record.start_unit)) return 1;
  std::vector<uint8_t> sector(native_);
  uint64_t got = 0;
  const uint64_t at = ClusterSector(record.start_unit);
  if (source_.ReadSectors(1, at, native_, sector.data(), &got) != kStatusOk || got == 0) return 1;
  return CheckExtensionSignature(*detectors_, sector.data(), sector.size(), extension, &source_,
                                 native_, at) != 0
             ? 1
             : 0;
}

int32_t CProfessionalExfatRecovery::Finish() {
  if (!store_) return kStatusOk;
  const uint64_t cb = volume_.ClusterBytes();
  // The folder whose data holds cluster x: the nearest first cluster at or below x whose
  // length (taken as consecutive clusters) reaches x.
  auto owner = [&](uint32_t x) -> std::optional<uint32_t> {
    // folders_ is ordered by first cluster: upper_bound then a step back gives the nearest one at
    // or below x. Example: a folder at 100 with length 10000 and 4096-byte clusters spans 3
    // clusters, so it owns 102 but not 103. A length of 0 still counts one cluster.
    auto it = folders_.upper_bound(x);
    if (it == folders_.begin()) return std::nullopt;
    --it;
    const uint64_t clusters = std::max<uint64_t>(1, (it->second.length + cb - 1) / cb);
    if (x - it->first < clusters) return it->first;
    return std::nullopt;
  };

  // Where each folder hangs: a found folder, or a lost folder named after the cluster its set
  // was found in. Levels follow; a loop of folders is cut where it closes.
  struct Place {
    uint32_t parent_unit;
    uint32_t parent_level;
    uint32_t level;
  };
  std::unordered_map<uint32_t, Place> places;
  std::map<uint32_t, bool> lost;  // lost folders to write
  // Memoised recursion. path holds the folders on the current chain, so a parent already on it
  // closes a loop, and depth is capped at 4096. Either case, or having no owner, hangs the folder
  // under a lost folder named after its directory cluster, at level 2.
  std::function<Place(uint32_t, std::unordered_set<uint32_t>&)> place_of =
      [&](uint32_t folder, std::unordered_set<uint32_t>& path) -> Place {
    if (auto it = places.find(folder); it != places.end()) return it->second;
    const uint32_t dir = folders_.at(folder).dir_cluster;
    std::optional<uint32_t> parent = owner(dir);
    Place p;
    if (parent && *parent != folder && !path.count(*parent) && path.size() < 4096) {
      path.insert(folder);
      Place above = place_of(*parent, path);
      path.erase(folder);
      p = Place{*parent, above.level, above.level + 1};
    } else {
      lost[dir] = true;
      p = Place{dir, kLostLevel, kLostLevel + 1};
    }
    places[folder] = p;
    return p;
  };
  // Every folder is placed before any file, so level_of_dir can rely on places.at.
  for (const auto& [first, set] : folders_) {
    std::unordered_set<uint32_t> path;
    place_of(first, path);
  }
  // Gives a file's parent unit and that parent's level; a directory cluster no found folder owns
  // becomes a lost folder at kLostLevel.
  auto level_of_dir = [&](uint32_t dir, uint32_t* unit) -> uint32_t {
    if (std::optional<uint32_t> f = owner(dir)) {
      *unit = *f;
      return places.at(*f).level;
    }
    lost[dir] = true;
    *unit = dir;
    return kLostLevel;
  };
  // Files first, so that every lost folder they need is known before folders are written.
  for (FoundSet& f : files_) {
    uint32_t unit = 0;
    const uint32_t level = level_of_dir(f.dir_cluster, &unit);
    // One sector is read here for each file with an extension and data.
    f.record.content_check_passed = ContentCheck(f.record);
    ScanRecord* slot = store_->AppendRecord();
    // The id comes from the slot the store appended; it is set on the record before the whole
    // record is copied in, so it survives the copy.
    f.record.record_id = slot->record_id;
    *slot = f.record;
    store_->AddRelation(unit, level, f.record.record_id, f.record.start_unit, nullptr);
  }
  for (auto& [first, set] : folders_) {
    const Place p = places.at(first);
    ScanRecord* slot = store_->AppendRecord();
    set.record.record_id = slot->record_id;
    *slot = set.record;
    store_->AddRelation(p.parent_unit, p.parent_level, set.record.record_id, first,
                        set.record.name);
  }
  // lost is a std::map, so repeated directory clusters collapse into one and are written in
  // ascending order. For example, cluster 5000 becomes "LostFolder5000" under unit 0 at level 0.
  for (const auto& [cluster, unused] : lost) {
    ScanRecord record = EmptyRecord();
    record.drive_letter = drive_letter_;
    record.engine_kind = static_cast<uint32_t>(EngineKind::kProfessionalExfat);
    record.is_folder = 1;
    record.content_check_passed = 1;
    record.start_unit = cluster;
    record.unit_bytes = static_cast<uint32_t>(cb);
    record.data_start = uint64_t{volume_.cluster_heap_offset} * volume_.bytes_per_sector / native_;
    record.partition_start = partition_start_;
    char name[32];
    std::snprintf(name, sizeof name, "LostFolder%u", cluster);
    record.SetName(name);
    ScanRecord* slot = store_->AppendRecord();
    record.record_id = slot->record_id;
    *slot = record;
    store_->AddRelation(0, 0, record.record_id, cluster, record.name);
  }
  // The gathered sets are released before the flush, whose status is returned.
  Clear();
  return store_->Flush();
}

int32_t CProfessionalExfatRecovery::ListChildren(const ScanRecord* record, uint32_t depth,
                                                 std::vector<ScanRecord>& out) {
  // A null record stands for the root (unit 0) and is accepted only at depth 0.
  if (!record && depth != 0) return kStatusBadArgument;
  if (!store_) return kStatusOk;
  return store_->ListChildren(record ? record->start_unit : 0, depth, out);
}

int32_t CProfessionalExfatRecovery::CountFiles(const ScanRecord* record, uint32_t depth,
                                               uint32_t* out) {
  return CountStoredFiles(record, depth, 0, out);
}

// Zero until StartLog has created a store.
uint64_t CProfessionalExfatRecovery::GetRecordCount() { return store_ ? store_->RecordCount() : 0; }

std::unique_ptr<RecordUnitReader> CProfessionalExfatRecovery::OpenRecordData(
    const ScanRecord& record) {
  // Without an open source or usable geometry there is nothing to read, so null is returned.
  if (!open_ || !have_volume_) return nullptr;
  const uint32_t first = record.start_unit;  // packed: copied, not forwarded
  return std::make_unique<ContiguousReader>(*this, first);
}

}  // namespace keldrin
