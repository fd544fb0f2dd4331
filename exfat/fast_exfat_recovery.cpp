#include "exfat/fast_exfat_recovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "base/status.h"
#include "core/file_category.h"
#include "core/report_clock.h"
#include "platform/platform.h"

namespace keldrin {
namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFF;
constexpr uint32_t kBadCluster = 0xFFFFFFF7;
constexpr uint64_t kMaxDeletedDirectoryBytes = 16u << 20;
// How far past a deleted folder's first cluster its later clusters are looked for.
constexpr uint64_t kFolderSearchClusters = 4096;
// The up-case table covers at most 65536 characters, stored in at most 128 KiB (a little more
// with its runs).
constexpr uint64_t kMaxUpcaseBytes = 256u << 10;

using exfat::kEntryBytes;

}  // namespace

// Reads a record's data one cluster at a time from a list made when the copy starts.
class CFastExfatRecovery::ClusterListReader final : public RecordUnitReader {
 public:
  ClusterListReader(CFastExfatRecovery& engine, std::vector<uint32_t> clusters)
      : engine_(engine), clusters_(std::move(clusters)) {}
  int32_t ReadNextUnit(uint8_t* buffer, uint64_t* got) override {
    *got = 0;
    if (next_ >= clusters_.size()) return kStatusReadFailed;
    const uint32_t c = clusters_[next_++];
    const uint64_t bytes = engine_.volume_.ClusterBytes();
    if (int32_t s = engine_.ReadVolumeBytes(engine_.volume_.ClusterOffset(c), bytes, buffer);
        s != kStatusOk) {
      return s;
    }
    *got = bytes;
    return kStatusOk;
  }
  bool SkipNextUnit(uint64_t* got, std::vector<DataPlace>& places) override {
    *got = 0;
    if (next_ >= clusters_.size()) return false;
    const uint32_t c = clusters_[next_++];
    const uint64_t bytes = engine_.volume_.ClusterBytes();
    const uint64_t offset = engine_.volume_.ClusterOffset(c);
    places.push_back({0, engine_.partition_start_ * engine_.native_ + offset, bytes});
    *got = bytes;
    return true;
  }

 private:
  CFastExfatRecovery& engine_;
  std::vector<uint32_t> clusters_;
  std::size_t next_ = 0;
};

CFastExfatRecovery::CFastExfatRecovery(ScanContext context) : StoreBackedEngine(context) {}
CFastExfatRecovery::~CFastExfatRecovery() = default;

std::string CFastExfatRecovery::LogName(uint64_t partition_start, int year, int month, int day,
                                        int hour, int minute) {
  char name[96];
  std::snprintf(name, sizeof name, "Fast_Exfat_%lld_%d%d%d%d%2d",
                static_cast<long long>(partition_start), year, month, day, hour, minute);
  return name;
}

int32_t CFastExfatRecovery::OpenImage(const std::string& path, uint16_t drive_letter) {
  if (opened_) return kStatusOk;
  SectorSource source;
  if (int32_t s = OpenImageSource(path, source); s != 0) return s;
  const uint64_t count = source.TotalSectors();
  return OpenSource(std::move(source), 0, count, drive_letter);
}

int32_t CFastExfatRecovery::OpenMedium(SectorSource source, uint16_t drive_letter) {
  const uint64_t count = source.TotalSectors();
  return OpenSource(std::move(source), 0, count, drive_letter);
}

int32_t CFastExfatRecovery::OpenPartition(int32_t disk_number, uint64_t start_sector,
                                          uint64_t sector_count, uint16_t drive_letter) {
  if (opened_) return kStatusOk;
  SectorSource source;
  if (int32_t s = OpenDiskSource(disk_number, source); s != 0) return s;
  return OpenSource(std::move(source), start_sector, sector_count, drive_letter);
}

int32_t CFastExfatRecovery::OpenSource(SectorSource source, uint64_t start_sector,
                                       uint64_t sector_count, uint16_t drive_letter) {
  if (opened_) return kStatusOk;
  if (!source.IsOpen()) return kStatusBadArgument;
  source_ = std::move(source);
  native_ = source_.NativeSectorSize() ? source_.NativeSectorSize() : 512;
  partition_start_ = start_sector;
  sector_count_ =
      std::min(sector_count,
               source_.TotalSectors() > start_sector ? source_.TotalSectors() - start_sector : 0);
  drive_letter_ = drive_letter;
  // Both copies of the boot region, as much of them as the volume holds.
  const uint64_t want = std::min<uint64_t>(exfat::kBootRegionsMaxBytes, sector_count_ * native_);
  std::vector<uint8_t> boot(want);
  int32_t s = ReadVolumeBytes(0, want, boot.data());
  if (s != kStatusOk) {
    source_.Close();
    return s;
  }
  exfat::BootResult parsed = exfat::ParseBootRegion(boot);
  boot_status_ = parsed.status;
  if (!parsed.ok()) {
    source_.Close();
    return kStatusBadArgument;
  }
  volume_ = parsed.volume;
  // Every structure is read in whole sectors of the medium.
  if ((uint64_t{volume_.cluster_heap_offset} * volume_.bytes_per_sector) % native_ != 0 ||
      volume_.ClusterBytes() % native_ != 0) {
    source_.Close();
    return kStatusBadArgument;
  }
  const bool second_fat = (volume_.volume_flags & 1) && volume_.number_of_fats == 2;
  fat_start_bytes_ = (uint64_t{volume_.fat_offset} + (second_fat ? volume_.fat_length : 0)) *
                     volume_.bytes_per_sector;
  fat_window_.clear();
  fat_window_first_ = UINT64_MAX;
  opened_ = true;
  return kStatusOk;
}

int32_t CFastExfatRecovery::SetCallbacks(ScanProgressCallback scan_progress,
                                         CopyProgressCallback copy_progress, void* user_data,
                                         int32_t scale) {
  KeepCallbacks(scan_progress, copy_progress, user_data, scale);
  return kStatusOk;
}

// --- Reading -------------------------------------------------------------------------------

uint64_t CFastExfatRecovery::NativeSectorOf(uint64_t volume_offset) const {
  return partition_start_ + volume_offset / native_;
}

int32_t CFastExfatRecovery::ReadVolumeBytes(uint64_t offset, uint64_t bytes, uint8_t* out) {
  if (bytes == 0) return kStatusOk;
  if (offset % native_ != 0) return kStatusBadArgument;
  const uint64_t first = offset / native_;
  const uint64_t whole = bytes / native_;
  if (first >= sector_count_ || whole > sector_count_ - first) return kStatusBadArgument;
  uint64_t got = 0;
  if (whole) {
    int32_t s = source_.ReadSectors(whole, partition_start_ + first, native_, out, &got);
    if (s != kStatusOk) return s;
    if (got != whole) return kStatusReadFailed;
  }
  if (const uint64_t tail = bytes % native_; tail != 0) {
    if (first + whole >= sector_count_) return kStatusBadArgument;
    std::vector<uint8_t> sector(native_);
    int32_t s =
        source_.ReadSectors(1, partition_start_ + first + whole, native_, sector.data(), &got);
    if (s != kStatusOk) return s;
    std::memcpy(out + whole * native_, sector.data(), tail);
  }
  return kStatusOk;
}

int32_t CFastExfatRecovery::ReadFatEntry(uint32_t cluster, uint32_t* value) {
  *value = 0;
  const uint64_t offset = uint64_t{cluster} * 4;
  if (offset + 4 > uint64_t{volume_.fat_length} * volume_.bytes_per_sector) {
    return kStatusBadArgument;
  }
  if (fat_window_first_ == UINT64_MAX || offset < fat_window_first_ ||
      offset + 4 > fat_window_first_ + fat_window_valid_) {
    const uint64_t fat_bytes = uint64_t{volume_.fat_length} * volume_.bytes_per_sector;
    const uint64_t first = offset / kFatWindowBytes * kFatWindowBytes;
    const uint64_t n = std::min<uint64_t>(kFatWindowBytes, fat_bytes - first);
    // No bigger than the FAT: a small volume clears a small window.
    if (fat_window_.size() < n) fat_window_.resize(n);
    fat_window_first_ = UINT64_MAX;
    if (int32_t s = ReadVolumeBytes(fat_start_bytes_ + first, n, fat_window_.data());
        s != kStatusOk) {
      return s;
    }
    fat_window_first_ = first;
    fat_window_valid_ = n;
  }
  *value = LoadLe<uint32_t>(std::span<const uint8_t>(fat_window_.data(), fat_window_valid_),
                            offset - fat_window_first_);
  return kStatusOk;
}

std::vector<uint32_t> CFastExfatRecovery::DataClusters(uint32_t first, uint64_t length,
                                                       bool no_fat_chain, bool* chained) {
  if (chained) *chained = false;
  std::vector<uint32_t> out;
  const uint64_t cluster_bytes = volume_.ClusterBytes();
  if (length == 0 || !volume_.InHeap(first)) return out;
  uint64_t needed = (length + cluster_bytes - 1) / cluster_bytes;
  // No file holds more clusters than the heap: a longer length comes from a damaged entry.
  const uint64_t heap_left = uint64_t{volume_.cluster_count} - (first - exfat::kFirstCluster);
  // A length the heap cannot hold has no chain to find.
  if (!no_fat_chain && needed > heap_left) ++skips_.broken_chains;
  if (!no_fat_chain && needed <= heap_left) {
    std::vector<uint32_t> chain;
    chain.reserve(static_cast<std::size_t>(std::min<uint64_t>(needed, 1u << 20)));
    uint32_t c = first;
    bool intact = true;
    // At most `needed` steps, so a looping chain ends with the length.
    while (chain.size() < needed) {
      if (!volume_.InHeap(c)) {
        intact = false;
        break;
      }
      chain.push_back(c);
      uint32_t next = 0;
      if (ReadFatEntry(c, &next) != kStatusOk) {
        intact = false;
        break;
      }
      if (chain.size() == needed) {
        intact = next == kEndOfChain;
        break;
      }
      if (next == kEndOfChain || next == kBadCluster || next == 0) {
        intact = false;
        break;
      }
      c = next;
    }
    if (intact) {
      if (chained) *chained = true;
      return chain;
    }
    ++skips_.broken_chains;
  }
  needed = std::min(needed, heap_left);
  out.reserve(static_cast<std::size_t>(std::min<uint64_t>(needed, 1u << 20)));
  if (no_fat_chain || !bitmap_loaded_ || ClusterInUse(first)) {
    for (uint64_t i = 0; i < needed; ++i) out.push_back(static_cast<uint32_t>(first + i));
    return out;
  }
  // The chain was cleared when the file was deleted. Its clusters were free when it was
  // written, and a file that had to go around clusters in use still lies around the ones that
  // are in use now: those are stepped over.
  for (uint64_t c = first; out.size() < needed && c < uint64_t{volume_.cluster_count} + 2; ++c) {
    if (!ClusterInUse(static_cast<uint32_t>(c))) out.push_back(static_cast<uint32_t>(c));
  }
  return out;
}

std::vector<uint32_t> CFastExfatRecovery::RootClusters() {
  std::vector<uint32_t> out;
  std::unordered_set<uint32_t> seen;
  const uint64_t limit = std::max<uint64_t>(1, exfat::kMaxDirectoryBytes / volume_.ClusterBytes());
  uint32_t c = volume_.root_cluster;
  while (volume_.InHeap(c) && out.size() < limit && seen.insert(c).second) {
    out.push_back(c);
    uint32_t next = 0;
    if (ReadFatEntry(c, &next) != kStatusOk) break;
    c = next;
  }
  return out;
}

bool CFastExfatRecovery::ReadClusters(const std::vector<uint32_t>& clusters,
                                      std::vector<uint8_t>& out) {
  const uint64_t cb = volume_.ClusterBytes();
  out.resize(clusters.size() * cb);
  // Neighbouring clusters are read in one go.
  std::size_t i = 0;
  while (i < clusters.size()) {
    std::size_t j = i + 1;
    while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1 && (j - i) * cb < (4u << 20)) {
      ++j;
    }
    if (ReadVolumeBytes(volume_.ClusterOffset(clusters[i]), (j - i) * cb, out.data() + i * cb) !=
        kStatusOk) {
      out.resize(i * cb);
      return i > 0;
    }
    i = j;
  }
  return true;
}

int32_t CFastExfatRecovery::LoadRootMetadata() {
  if (root_loaded_) return kStatusOk;
  root_loaded_ = true;
  std::vector<uint8_t> root;
  if (!ReadClusters(RootClusters(), root)) return kStatusReadFailed;
  exfat::ClusterExtent bitmap;
  bool have_bitmap = false;
  for (std::size_t off = 0; off + kEntryBytes <= root.size(); off += kEntryBytes) {
    const uint8_t type = root[off];
    if (type == 0) break;
    std::span<const uint8_t> entry(root.data() + off, kEntryBytes);
    exfat::ClusterExtent upcase;
    if (type == exfat::kTypeBitmap && !have_bitmap) {
      // The first bitmap belongs to the first FAT; the second one only to TexFAT volumes.
      have_bitmap = exfat::ParseExtentEntry(entry, &bitmap);
    } else if (type == exfat::kTypeUpcase && !upcase_.Loaded() &&
               exfat::ParseExtentEntry(entry, &upcase) && upcase.data_length != 0 &&
               upcase.data_length <= kMaxUpcaseBytes && volume_.InHeap(upcase.first_cluster)) {
      // Name hashes are made over names up-cased by this table; one that cannot be read
      // leaves only the ASCII names checked.
      std::vector<uint8_t> table;
      if (ReadClusters(DataClusters(upcase.first_cluster, upcase.data_length, false), table) &&
          table.size() >= upcase.data_length) {
        table.resize(upcase.data_length);
        upcase_.Load(table);
      }
    } else if (type == exfat::kTypeLabel && label_.empty()) {
      exfat::ParseLabelEntry(entry, &label_);
    }
  }
  if (!have_bitmap) return kStatusOk;
  const uint64_t bytes = (uint64_t{volume_.cluster_count} + 7) / 8;
  if (bitmap.data_length < bytes || !volume_.InHeap(bitmap.first_cluster)) return kStatusOk;
  std::vector<uint32_t> clusters = DataClusters(bitmap.first_cluster, bytes, false);
  std::vector<uint8_t> data;
  if (!ReadClusters(clusters, data) || data.size() < bytes) return kStatusReadFailed;
  data.resize(bytes);
  bitmap_ = std::move(data);
  bitmap_loaded_ = true;
  return kStatusOk;
}

// A folder grows one cluster at a time while files are written into it, so its later clusters
// lie between those files' data; deleting it clears its chain and may shrink its length. Its
// later clusters are found again as the free clusters after the first one that hold entry sets
// (or the rest of a set begun in the cluster before), until a cluster holds the end mark; other
// folders' first clusters are passed over.
std::vector<uint32_t> CFastExfatRecovery::DeletedFolderClusters(uint32_t first,
                                                                std::size_t needed) {
  std::vector<uint32_t> out{first};
  const uint64_t cb = volume_.ClusterBytes();
  const std::size_t most = std::max<std::size_t>(needed, kMaxDeletedDirectoryBytes / cb);
  const uint64_t end = std::min<uint64_t>(uint64_t{first} + kFolderSearchClusters,
                                          uint64_t{volume_.cluster_count} + exfat::kFirstCluster);
  std::vector<uint8_t> data(cb);
  auto holds_end_mark = [&]() {
    for (std::size_t off = 0; off < data.size(); off += kEntryBytes) {
      if (data[off] == 0) return true;
    }
    return false;
  };
  if (ReadVolumeBytes(volume_.ClusterOffset(first), cb, data.data()) != kStatusOk) return out;
  for (uint64_t c = uint64_t{first} + 1; out.size() < most && c < end; ++c) {
    if (out.size() >= needed && holds_end_mark()) break;
    const uint32_t cluster = static_cast<uint32_t>(c);
    if (ClusterInUse(cluster) || known_.count(cluster) || claimed_.count(cluster)) continue;
    std::vector<uint8_t> next(cb);
    if (ReadVolumeBytes(volume_.ClusterOffset(cluster), cb, next.data()) != kStatusOk) break;
    const auto type = [&](std::size_t slot) {
      return next[slot * kEntryBytes] | exfat::kTypeInUse;
    };
    const bool continues_set =
        type(0) == exfat::kTypeName &&
        (type(1) == exfat::kTypeName || type(1) == exfat::kTypeFile || next[kEntryBytes] == 0);
    if (continues_set || exfat::LooksLikeDirectorySector(
                             std::span<const uint8_t>(next).first(volume_.bytes_per_sector))) {
      out.push_back(cluster);
      claimed_.insert(cluster);
      data.swap(next);
    }
  }
  return out;
}

bool CFastExfatRecovery::ClusterInUse(uint32_t cluster) const {
  if (!bitmap_loaded_ || !volume_.InHeap(cluster)) return false;
  const uint64_t i = cluster - exfat::kFirstCluster;
  return (bitmap_[i / 8] >> (i % 8)) & 1;
}

uint32_t CFastExfatRecovery::ContentCheck(const ScanRecord& record,
                                          const std::vector<uint32_t>& clusters) {
  // Data now held by a live file is no longer this file's.
  for (uint32_t c : clusters) {
    if (ClusterInUse(c)) return 0;
  }
  std::string_view extension = ExtensionOf(record.Name());
  if (extension.empty() || clusters.empty()) return 1;
  const uint32_t bps = volume_.bytes_per_sector;
  std::vector<uint8_t> sector(bps);
  if (ReadVolumeBytes(volume_.ClusterOffset(clusters.front()), bps, sector.data()) != kStatusOk) {
    return 1;
  }
  const uint64_t at = NativeSectorOf(volume_.ClusterOffset(clusters.front()));
  return CheckExtensionSignature(detectors_, sector.data(), sector.size(), extension, &source_,
                                 native_, at) != 0
             ? 1
             : 0;
}

// --- Scan ----------------------------------------------------------------------------------

void CFastExfatRecovery::Report(int32_t step, int32_t seconds_left, bool* stopped,
                                int32_t* result) {
  if (*stopped || !scan_progress_) return;
  int32_t r = scan_progress_(user_data_, step, scale_, seconds_left, 0, 0, 0, 0);
  if (r != 0) {
    *stopped = true;
    *result = r;
  }
}

int32_t CFastExfatRecovery::Scan(const char* log_name) {
  queue_.clear();
  walked_.clear();
  known_.clear();
  to_write_.clear();
  to_write_set_.clear();
  claimed_.clear();
  skips_ = ExfatSkips{};
  store_ = std::make_unique<ScanLogStore>();
  store_->SetSearchCallback(search_callback_, search_user_data_);
  if (log_name) {
    OpenStore(log_name);
    return kStatusOk;
  }
  if (!opened_) return kStatusBadArgument;
  platform::LocalTime now = platform::NowLocal();
  const std::string name =
      LogName(partition_start_, now.year, now.month, now.day, now.hour, now.minute);
  // A second scan within the same minute starts a new log instead of appending to the first.
  const std::string folder = scan_context_.ScanFolder();
  RemoveLogFiles(folder, name);
  OpenStore(name);

  LoadRootMetadata();
  bool stopped = false;
  int32_t result = kStatusOk;
  Report(1, -1, &stopped, &result);
  int32_t step = scale_ == 9 ? 20 : 1;
  int32_t seconds_left = 100;
  ReportClock clock;
  queue_.push_back(Folder{volume_.root_cluster, 0, false, false, 0});
  while (!queue_.empty() && !stopped) {
    Folder folder = queue_.front();
    queue_.pop_front();
    if (!walked_.insert(folder.first_cluster).second) continue;
    WalkFolder(folder);
    if (clock.Due() && (scale_ == 100 || scale_ == 9)) {
      if (step < 79) ++step;
      if (seconds_left > 1) --seconds_left;
      Report(step, scale_ == 100 ? seconds_left : -1, &stopped, &result);
    }
  }
  Report(80, 10, &stopped, &result);
  // Written even after a stop, so that the files found so far stay reachable.
  WriteFolders();
  Report(100, 0, &stopped, &result);
  store_->Flush();
  return result;
}

void CFastExfatRecovery::WalkFolder(const Folder& folder) {
  const bool is_root = folder.first_cluster == volume_.root_cluster && folder.level == 0;
  std::vector<uint32_t> clusters;
  if (is_root) {
    clusters = RootClusters();
  } else {
    // A deleted folder's length may come from a set that was partly overwritten: it is read
    // only as far as a folder of a few thousand entries reaches.
    const uint64_t length = std::min(
        folder.length, folder.deleted ? kMaxDeletedDirectoryBytes : exfat::kMaxDirectoryBytes);
    bool chained = false;
    clusters = DataClusters(folder.first_cluster, length, folder.no_fat_chain, &chained);
    if (folder.deleted && !folder.no_fat_chain && !chained && !clusters.empty()) {
      clusters = DeletedFolderClusters(folder.first_cluster, clusters.size());
    }
  }
  std::vector<uint8_t> data;
  if (clusters.empty() || !ReadClusters(clusters, data)) {
    ++skips_.unreadable;
    return;
  }
  const uint64_t cb = volume_.ClusterBytes();
  bool marked = false;
  for (std::size_t off = 0; off + kEntryBytes <= data.size();) {
    const uint8_t type = data[off];
    if (type == 0) break;  // end of directory
    if ((type & 0x7F) != (exfat::kTypeFile & 0x7F)) {
      off += kEntryBytes;
      continue;
    }
    exfat::FileSet set;
    const exfat::SetStatus status = exfat::ParseFileSet(std::span<const uint8_t>(data).subspan(off),
                                                        &set, kRecordNameBytes - 1);
    if (status != exfat::SetStatus::kOk) {
      ++skips_.bad_sets;
      skips_.last_reason = status;
      off += kEntryBytes;
      continue;
    }
    const std::size_t stream_off = off + set.stream_at;
    off += std::size_t{set.entry_count} * kEntryBytes;
    const bool deleted = !set.in_use || folder.deleted;
    const uint64_t stream_sector =
        NativeSectorOf(volume_.ClusterOffset(clusters[stream_off / cb]) + stream_off % cb);

    ScanRecord record = EmptyRecord();
    record.drive_letter = drive_letter_;
    record.engine_kind = static_cast<uint32_t>(EngineKind::kFastExfat);
    record.deleted = deleted ? 1 : 0;
    record.content_check_passed = 1;
    record.start_unit = set.first_cluster;
    record.unit_bytes = volume_.ClusterBytes();
    record.created = set.created;
    record.accessed = set.accessed;
    record.modified = set.modified;
    record.data_start = uint64_t{volume_.cluster_heap_offset} * volume_.bytes_per_sector / native_;
    record.location = stream_sector;
    record.partition_start = partition_start_;
    record.SetName(set.name);

    if (set.IsDirectory()) {
      record.is_folder = 1;
      if (!volume_.InHeap(set.first_cluster)) {
        ++skips_.clusters_outside;
        continue;
      }
      if (set.first_cluster == folder.first_cluster || walked_.count(set.first_cluster) ||
          known_.count(set.first_cluster)) {
        continue;
      }
      known_[set.first_cluster] = KnownFolder{record, folder.first_cluster, folder.level};
      queue_.push_back(
          Folder{set.first_cluster, set.data_length, set.NoFatChain(), deleted, folder.level + 1});
      continue;
    }
    if (!deleted) continue;
    if (set.data_length != 0 && !volume_.InHeap(set.first_cluster)) {
      ++skips_.clusters_outside;
      continue;
    }
    record.size = set.data_length;
    record.content_check_passed =
        ContentCheck(record, DataClusters(set.first_cluster, set.data_length, set.NoFatChain()));
    // A name hash that disagrees with a set whose checksum holds: written by a driver with
    // another up-case table, or renamed by a tool that left the hash. The checksum still vouches
    // for the entries, so the file stays as it is; the set is only counted as suspect (a failed
    // content check would hide a sound picture).
    if (!exfat::NameHashMatches(set, upcase_)) ++skips_.name_hash;
    ScanRecord* slot = store_->AppendRecord();
    record.record_id = slot->record_id;
    *slot = record;
    store_->AddRelation(folder.first_cluster, folder.level, record.record_id, record.start_unit,
                        nullptr);
    if (!marked && !is_root) {
      MarkFolderForWriting(folder.first_cluster);
      marked = true;
    }
  }
  // A deleted folder is listed even when nothing inside it came back.
  if (folder.deleted && !is_root) MarkFolderForWriting(folder.first_cluster);
}

void CFastExfatRecovery::MarkFolderForWriting(uint32_t cluster) {
  std::unordered_set<uint32_t> visited;
  while (visited.insert(cluster).second) {
    auto it = known_.find(cluster);
    if (it == known_.end()) break;
    if (!to_write_set_.insert(cluster).second) break;  // its ancestors are marked already
    to_write_.push_back(cluster);
    cluster = it->second.parent;
  }
}

void CFastExfatRecovery::WriteFolders() {
  for (uint32_t cluster : to_write_) {
    auto it = known_.find(cluster);
    if (it == known_.end()) continue;
    ScanRecord record = it->second.record;
    ScanRecord* slot = store_->AppendRecord();
    record.record_id = slot->record_id;
    *slot = record;
    store_->AddRelation(it->second.parent, it->second.parent_level, record.record_id, cluster,
                        record.name);
  }
}

// --- Browsing ------------------------------------------------------------------------------

int32_t CFastExfatRecovery::ListChildren(const ScanRecord* record, uint32_t depth,
                                         std::vector<ScanRecord>& out) {
  if (!record && depth != 0) return kStatusBadArgument;
  if (!store_) return kStatusOk;
  return store_->ListChildren(record ? record->start_unit : volume_.root_cluster, depth, out);
}

int32_t CFastExfatRecovery::CountFiles(const ScanRecord* record, uint32_t depth, uint32_t* out) {
  return CountStoredFiles(record, depth, volume_.root_cluster, out);
}

uint64_t CFastExfatRecovery::GetRecordCount() { return store_ ? store_->RecordCount() : 0; }

// --- Extraction ----------------------------------------------------------------------------

std::unique_ptr<RecordUnitReader> CFastExfatRecovery::OpenRecordData(const ScanRecord& record) {
  if (!opened_) return nullptr;
  // The record does not carry the entry's "no FAT chain" flag: it is read back from the
  // Stream Extension entry in the sector the record names.
  bool no_fat_chain = false;
  std::vector<uint8_t> sector(native_);
  uint64_t got = 0;
  const uint64_t location = record.location;
  const uint32_t first = record.start_unit;
  const uint64_t size = record.size;
  if (source_.ReadSectors(1, location, native_, sector.data(), &got) == kStatusOk && got == 1) {
    for (std::size_t off = 0; off + kEntryBytes <= sector.size(); off += kEntryBytes) {
      const auto e = std::span<const uint8_t>(sector).subspan(off, kEntryBytes);
      if ((e[0] | exfat::kTypeInUse) == exfat::kTypeStream && LoadLe<uint32_t>(e, 20) == first &&
          LoadLe<uint32_t>(e, 24) == static_cast<uint32_t>(size) &&
          LoadLe<uint32_t>(e, 28) == static_cast<uint32_t>(size >> 32)) {
        no_fat_chain = (e[1] & exfat::kFlagNoFatChain) != 0;
        break;
      }
    }
  }
  return std::make_unique<ClusterListReader>(*this, DataClusters(first, size, no_fat_chain));
}

// --- Allocation map ------------------------------------------------------------------------

int32_t CFastExfatRecovery::BuildAllocationMap() {
  if (!opened_) return kStatusBadArgument;
  LoadRootMetadata();
  allocation_map_built_ = bitmap_loaded_;
  // Without its bitmap the volume's allocation is unknown: the deep scan then reads it whole.
  return bitmap_loaded_ ? kStatusOk : kStatusReadFailed;
}

int32_t CFastExfatRecovery::NextUnallocatedRun(uint64_t* position, uint64_t* length) {
  if (!position || !length || !allocation_map_built_) return kStatusOk;
  *length = 0;
  uint64_t p = *position;
  if (p > sector_count_) {
    *position = sector_count_;
    return kStatusOk;
  }
  const uint64_t spc = volume_.ClusterBytes() / native_;
  const uint64_t heap = uint64_t{volume_.cluster_heap_offset} * volume_.bytes_per_sector / native_;
  // The boot regions and FATs are never free: a position before the heap starts at cluster 2.
  p = p > heap ? p - heap : 0;
  const uint64_t bits = volume_.cluster_count;
  auto is_set = [&](uint64_t i) { return (bitmap_[i / 8] >> (i % 8)) & 1; };
  uint64_t run = 0;
  uint64_t k = p / spc;
  if (k < bits) {
    uint64_t clear = k;
    while (clear < bits && is_set(clear)) {
      clear += (clear % 8 == 0 && bitmap_[clear / 8] == 0xFF) ? 8 : 1;
    }
    if (clear >= bits) clear = bits;
    if (clear > k) p = clear * spc;
    uint64_t set = clear;
    while (set < bits && !is_set(set)) {
      set += (set % 8 == 0 && bitmap_[set / 8] == 0) ? 8 : 1;
    }
    run = std::min(set, bits) * spc > p ? std::min(set, bits) * spc - p : 0;
  }
  uint64_t absolute = p + heap;
  if (absolute >= sector_count_) {
    absolute = sector_count_;
    run = 0;
  } else if (run > sector_count_ - absolute) {
    run = sector_count_ - absolute;
  }
  *position = absolute;
  *length = run;
  return 1;
}

}  // namespace keldrin
