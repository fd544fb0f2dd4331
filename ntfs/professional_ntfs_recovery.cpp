/*
 * Rebuilds an NTFS folder tree in a ScanLogStore from file records found anywhere on the medium,
 * fed one at a time to ProcessFileRecord after OpenSource (sets opened_) and BeginDeepScan
 * (creates store_). Known MFTs, from the boot sector and from any intact record 0 named $MFT, are
 * kept in mft_map_ by sector. Each record's volume is taken from the known MFT that would put its
 * record number exactly there, or else a contiguous MFT ending at the record is assumed. Pass-0
 * records become file items queued in pending_. FinishDeepScan then follows each parent chain,
 * verifying folder records on the medium, makes the folders met (unusable ones as LostFolder
 * entries at the root) and flushes. File data is reached through a CFastNtfsRecovery view aimed at
 * that guessed volume, both for the content check and in OpenRecordData.
 */
#include "ntfs/professional_ntfs_recovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ntfs/ntfs_listing.h"
#include "platform/platform.h"
#include "storage/boot_sector.h"

namespace keldrin {
namespace {

using ntfs::DataRun;
using ntfs::Fixup;

// One 4096-byte read holds the boot sector for any sector size up to 4096.
constexpr uint32_t kBootBytes = 4096;
constexpr uint32_t kMaxRecordBytes = 4096;
constexpr uint64_t kCopyPieceBytes = 65536;
// Caps the parent links followed from one folder, in addition to the loop check.
constexpr std::size_t kMaxAncestors = 4096;
// Clusters above 2 MiB are not made by any formatter.
constexpr uint64_t kMaxClusterBytes = 2u << 20;
// Neighbouring records tried as guides to a folder's place when its MFT's runs are unknown.
constexpr int kGuideRecords = 2;
// Volumes (and their mirrors) that one medium may really hold.
constexpr std::size_t kMaxKnownMfts = 64;

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Compares a UTF-16 name with an ASCII string, folding only a to z to upper case; every other unit
// must match exactly.
bool EqualsIgnoringCase(const std::u16string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'a' && a[i] <= u'z' ? a[i] - 32 : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? b[i] - 32 : b[i];
    if (x != static_cast<char16_t>(y)) return false;
  }
  return true;
}

}  // namespace

CProfessionalNtfsRecovery::CProfessionalNtfsRecovery(ScanContext context)
    : StoreBackedEngine(context), view_(context) {}

CProfessionalNtfsRecovery::~CProfessionalNtfsRecovery() {
  // Pending store writes are written out before the engine goes away.
  if (store_) store_->Flush();
}

int32_t CProfessionalNtfsRecovery::OpenImage(const std::string& path, uint16_t drive_letter) {
  SectorSource source;
  if (int32_t s = OpenImageSource(path, source); s != 0) return s;
  uint64_t total = source.TotalSectors();
  // An image is treated as one partition that starts at sector 0 and spans the whole image.
  return OpenSource(std::move(source), 0, total, drive_letter);
}

int32_t CProfessionalNtfsRecovery::OpenPartition(int32_t disk_number, uint64_t start_sector,
                                                 uint64_t sector_count, uint16_t drive_letter) {
  SectorSource source;
  if (int32_t s = OpenDiskSource(disk_number, source); s != 0) return s;
  return OpenSource(std::move(source), start_sector, sector_count, drive_letter);
}

int32_t CProfessionalNtfsRecovery::OpenSource(SectorSource source, uint64_t partition_start,
                                              uint64_t sector_count, uint16_t drive_letter) {
  if (!source.IsOpen()) return kStatusBadArgument;
  opened_ = false;
  source_ = std::move(source);
  bytes_per_sector_ = source_.NativeSectorSize();
  // A native sector size outside 512 to 4096, or not a power of two, falls back to 512.
  if (bytes_per_sector_ < 512 || bytes_per_sector_ > kMaxRecordBytes ||
      !IsPowerOfTwo(bytes_per_sector_)) {
    bytes_per_sector_ = 512;
  }
  record_size_ = bytes_per_sector_ == 512 ? 1024 : bytes_per_sector_;
  partition_start_ = partition_start;
  // The partition is cut to the sectors the source really has; a start past its end gives 0
  // sectors.
  total_sectors_ = std::min(sector_count, source_.TotalSectors() > partition_start
                                              ? source_.TotalSectors() - partition_start
                                              : 0);
  drive_letter_ = drive_letter;
  // Each open forgets the MFTs of the previous source and estimates the cluster size again from
  // the new length.
  mft_map_.clear();
  SetClusterEstimateFromSize();
  opened_ = true;

  std::vector<uint8_t> boot(kBootBytes);
  uint64_t got = 0;
  int32_t s = source_.ReadSectors(kBootBytes / bytes_per_sector_, partition_start_,
                                  bytes_per_sector_, boot.data(), &got);
  if (s != 0) return s;
  // A short read or a non-NTFS boot sector still leaves the source open with kStatusOk, since the
  // scan can go on from records found on the medium.
  if (got * bytes_per_sector_ < kBootBytes || !IsNtfsBootSector(boot)) return kStatusOk;
  auto values = ntfs::ParseBootSector(boot);
  // The boot sector must use the same sector size as the reads, or its cluster and MFT numbers
  // would be counted in the wrong units.
  if (!values || values->bytes_per_sector != bytes_per_sector_) return kStatusOk;
  uint64_t mft_sector = 0;
  // The MFT lies at mft_cluster * sectors_per_cluster + partition_start, with overflow checked.
  // For example, cluster 786432 with 8 sectors per cluster on a partition at 2048 gives sector
  // 6293504.
  if (__builtin_mul_overflow(values->mft_cluster, uint64_t{values->sectors_per_cluster},
                             &mft_sector) ||
      __builtin_add_overflow(mft_sector, partition_start_, &mft_sector)) {
    return kStatusOk;
  }
  LoadedRecord mft;
  if (ReadRecordAt(mft_sector, values->record_size, mft) == 0) {
    // The boot sector's cluster size is passed as known, so EnterMft does not need to derive it
    // from the record.
    EnterMft(mft_sector, mft.bytes, values->sectors_per_cluster);
  }
  return kStatusOk;
}

void CProfessionalNtfsRecovery::SetClusterEstimateFromSize() {
  // The cluster size a formatter picks by default for a volume of this size.
  double mib = static_cast<double>(total_sectors_) * bytes_per_sector_ / 1048576.0;
  double k = bytes_per_sector_ / 512.0;
  if (mib <= 7 * k) {
    cluster_estimate_ = 8;
  } else if (mib <= 512 * k) {
    cluster_estimate_ = 1;
  } else if (mib <= 1024 * k) {
    cluster_estimate_ = 2;
  } else if (mib <= 2048 * k) {
    cluster_estimate_ = 4;
  } else {
    cluster_estimate_ = 8;
  }
}

void CProfessionalNtfsRecovery::SetDetectorContext(DetectorContext* shared) {
  // The scan-time view shares the detectors directly; views made in OpenRecordData take them from
  // shared_detectors_.
  shared_detectors_ = shared;
  view_.UseDetectorContext(shared);
}

int32_t CProfessionalNtfsRecovery::SetCallbacks(ScanProgressCallback scan_progress,
                                                CopyProgressCallback copy_progress, void* user_data,
                                                int32_t scale) {
  KeepCallbacks(scan_progress, copy_progress, user_data, scale);
  return kStatusOk;
}

// These calls do nothing in this engine and report success or 0; records arrive through
// ProcessFileRecord instead.
int32_t CProfessionalNtfsRecovery::Scan(const char*) { return kStatusOk; }
int32_t CProfessionalNtfsRecovery::NextUnallocatedRun(uint64_t*, uint64_t*) { return 0; }
int32_t CProfessionalNtfsRecovery::BuildAllocationMap() { return 0; }

int32_t CProfessionalNtfsRecovery::BeginDeepScan(const char* log_name_or_null) {
  return BeginDeepScanIn(scan_context_.ScanFolder(), log_name_or_null);
}

int32_t CProfessionalNtfsRecovery::BeginDeepScanIn(const std::string& folder,
                                                   const char* log_name_or_null) {
  // Each scan forgets the queued files, folders, depths and MFT guides of the previous one and
  // gets a fresh store.
  pending_.clear();
  folder_list_.clear();
  folders_made_ = 0;
  folder_set_.clear();
  depth_cache_.clear();
  seen_bases_.clear();
  store_ = std::make_unique<ScanLogStore>();
  store_->SetSearchCallback(search_callback_, search_user_data_);
  // A given log name is opened as it is; only a generated name removes earlier files of the same
  // name first.
  if (log_name_or_null && *log_name_or_null) return store_->OpenIn(folder, log_name_or_null);
  platform::LocalTime now = platform::NowLocal();
  char name[96];
  std::snprintf(name, sizeof name, "Pro_Ntfs_%lld_%d%d%d%d%2d",
                static_cast<long long>(partition_start_), now.year, now.month, now.day, now.hour,
                now.minute);
  // A new scan within the same minute starts a new log rather than adding to the earlier one.
  RemoveLogFiles(folder, name);
  return store_->OpenIn(folder, name);
}

// Uses the record's allocated-size field when it is a power of two from 1024 (and at least a
// sector) up to 4096. Otherwise, or for fewer than 0x20 bytes, the size set at open is used; for
// example, 0 or 3000 falls back.
uint32_t CProfessionalNtfsRecovery::RecordSizeOf(const uint8_t* record, std::size_t length) const {
  if (length < 0x20) return record_size_;
  uint32_t allocated = ntfs::RecordAllocatedBytes({record, length});
  if (allocated >= bytes_per_sector_ && allocated <= kMaxRecordBytes && allocated >= 1024 &&
      IsPowerOfTwo(allocated)) {
    return allocated;
  }
  return record_size_;
}

int32_t CProfessionalNtfsRecovery::ReadRecordAt(uint64_t sector, uint32_t record_size,
                                                LoadedRecord& out) {
  // Zero-filled and marked kInvalid first, so a failed read never leaves an earlier record's bytes
  // or state behind.
  out.bytes.assign(record_size, 0);
  out.fixup = Fixup::kInvalid;
  uint64_t got = 0;
  int32_t s = source_.ReadSectors(record_size / bytes_per_sector_, sector, bytes_per_sector_,
                                  out.bytes.data(), &got);
  if (s != 0) return s;
  // A short read counts as a failure, not as a partial record.
  if (got * bytes_per_sector_ < record_size) return kStatusReadFailed;
  if (!ntfs::HasFileSignature(out.bytes)) return kStatusNotFileRecord;
  out.fixup = ntfs::ApplyFixup(out.bytes);
  // A torn record still returns kStatusOk; callers check out.fixup themselves.
  return out.fixup == Fixup::kInvalid ? kStatusNotFileRecord : kStatusOk;
}

// Derives sectors per cluster from a record's unnamed non-resident data attribute as the allocated
// size divided by the run list's clusters. For example, runs of 10 and 6 clusters with highest_vcn
// 15 and an allocated size of 65536 give 4096-byte clusters, which is 8 sectors of 512 bytes.
// Returns 0 when anything does not add up.
uint32_t CProfessionalNtfsRecovery::ClustersFromRecord(std::span<const uint8_t> record) const {
  auto data = ntfs::FindAttribute(record, ntfs::kAttrData, true);
  if (!data || !data->non_resident) return 0;
  auto header = ntfs::ReadNonResidentHeader(*data);
  // Only a whole run list adds up to the allocated size: a later extent would not.
  if (!header || header->lowest_vcn != 0) return 0;
  std::vector<DataRun> runs;
  // A cut list would count too few clusters and so give a wrong cluster size.
  if (ntfs::DecodeRunList(*data, 0, runs) != ntfs::RunListEnd::kComplete) return 0;
  uint64_t clusters = ntfs::TotalClusters(runs);
  // The decoded clusters must equal highest_vcn + 1, and the allocated size must divide evenly by
  // them.
  if (clusters == 0 || header->highest_vcn + 1 != clusters ||
      header->allocated_size % clusters != 0) {
    return 0;
  }
  uint64_t cluster_bytes = header->allocated_size / clusters;
  if (!IsPowerOfTwo(cluster_bytes) || cluster_bytes < bytes_per_sector_ ||
      cluster_bytes > kMaxClusterBytes) {
    return 0;
  }
  return static_cast<uint32_t>(cluster_bytes / bytes_per_sector_);
}

// Registers an MFT from its record 0 found at sector. It settles the cluster size, keeps the runs
// that are real and stay on the medium, extends them from extension records when there is an
// attribute list, and stores them in mft_map_ under the sector.
void CProfessionalNtfsRecovery::EnterMft(uint64_t sector, std::span<const uint8_t> record,
                                         uint32_t known_spc) {
  // The cluster size is tried in this order: the caller's, then one proven by the record, then the
  // size estimate.
  uint32_t spc = known_spc ? known_spc : ClustersFromRecord(record);
  if (spc == 0) spc = cluster_estimate_;
  auto data = ntfs::FindAttribute(record, ntfs::kAttrData, true);
  if (!data || !data->non_resident) return;
  auto header = ntfs::ReadNonResidentHeader(*data);
  if (!header || header->lowest_vcn != 0) return;
  std::vector<DataRun> runs;
  // The result is ignored on purpose in effect: after a cut, the runs decoded before it are still
  // used.
  ntfs::DecodeRunList(*data, 0, runs);
  // A sparse run has no place on disk, so it and every run after it are dropped, leaving runs that
  // map record numbers in order.
  auto sparse = std::find_if(runs.begin(), runs.end(), [](const DataRun& r) { return r.sparse; });
  runs.erase(sparse, runs.end());
  if (runs.empty()) return;
  // Record 0 lies at the MFT's first cluster: that fixes the volume's start, and no run may
  // leave the medium.
  uint64_t first = 0;
  // Record 0 lies at the first run's cluster, which fixes the volume start. For example, sector
  // 6293504 with the first run at cluster 786432 and 8 sectors per cluster gives first 6291456 and
  // a volume start of 2048. A start that would fall before sector 0 rejects the MFT.
  if (__builtin_mul_overflow(runs.front().lcn, uint64_t{spc}, &first) || first > sector) return;
  uint64_t volume_start = sector - first;
  // clusters counts from the volume start to the medium's end; the first run reaching past it is
  // dropped with all that follow.
  uint64_t clusters = (MediumEnd() - std::min(MediumEnd(), volume_start)) / spc;
  auto beyond = std::find_if(runs.begin(), runs.end(), [&](const DataRun& r) {
    return r.lcn > clusters || r.length > clusters - r.lcn;
  });
  runs.erase(beyond, runs.end());
  if (runs.empty()) return;
  // A very fragmented MFT continues in extension records that lie in its first pieces.
  if (ntfs::FindAttribute(record, ntfs::kAttrAttributeList, false)) {
    MftLayout layout;
    layout.volume_start = volume_start;
    layout.sectors_per_cluster = spc;
    layout.record_size = static_cast<uint32_t>(record.size());
    layout.runs = runs;
    CFastNtfsRecovery::FileData whole;
    // The view, aimed at this MFT, reads record 0's whole data attribute through its attribute
    // list. Its runs, sparse tail removed, replace the record's own only when they cover more
    // clusters.
    if (AimView(view_, layout, spc) == 0 && view_.LoadFileData(record, 0, whole) == 0 &&
        !whole.resident && ntfs::TotalClusters(whole.runs) > ntfs::TotalClusters(runs)) {
      auto hole = std::find_if(whole.runs.begin(), whole.runs.end(),
                               [](const DataRun& r) { return r.sparse; });
      whole.runs.erase(hole, whole.runs.end());
      if (ntfs::TotalClusters(whole.runs) > ntfs::TotalClusters(runs)) runs = std::move(whole.runs);
    }
  }
  // Every record is matched against every known MFT: a medium full of forged "$MFT" records
  // must not make that endless.
  if (mft_map_.size() >= kMaxKnownMfts && !mft_map_.count(sector)) return;
  mft_map_[sector] = KnownMft{spc, std::move(runs)};
}

// Maps a record number to its sector. With runs, it finds the run holding the offset v = number *
// sectors per record. For example, with 2 sectors per record, 8 per cluster and runs of 100
// clusters at 5000 and 50 at 9000, record 500 gives v 1000, 200 sectors into the second run:
// volume_start + 72000 + 200. Without runs, the MFT is contiguous from first_sector. nullopt when
// the record lies past every run.
std::optional<uint64_t> CProfessionalNtfsRecovery::SectorIn(const MftLayout& layout,
                                                            uint64_t record_number) const {
  const uint64_t spr = layout.record_size / bytes_per_sector_;
  uint64_t v = 0;
  if (__builtin_mul_overflow(record_number, spr, &v)) return std::nullopt;
  if (layout.runs.empty()) {
    uint64_t sector = 0;
    if (__builtin_add_overflow(layout.first_sector, v, &sector)) return std::nullopt;
    return sector;
  }
  uint64_t start = 0;
  for (const auto& run : layout.runs) {
    uint64_t sectors = run.length * layout.sectors_per_cluster;
    if (v - start < sectors) {
      return layout.volume_start + run.lcn * layout.sectors_per_cluster + (v - start);
    }
    start += sectors;
  }
  return std::nullopt;
}

// Returns a shared layout for a record found at sector. It takes the first known MFT whose runs
// put this record number exactly there; otherwise it builds a run-less layout at the partition
// start with cluster size spc and a contiguous MFT ending at this record.
std::shared_ptr<const CProfessionalNtfsRecovery::MftLayout> CProfessionalNtfsRecovery::LayoutOf(
    uint32_t record_number, uint64_t sector, uint32_t record_size, uint32_t spc) const {
  auto layout = std::make_shared<MftLayout>();
  layout->record_size = record_size;
  // The first known MFT that would put this record exactly here is its MFT.
  for (const auto& [key, mft] : mft_map_) {
    MftLayout candidate;
    candidate.sectors_per_cluster = mft.sectors_per_cluster;
    candidate.record_size = record_size;
    candidate.runs = mft.runs;
    uint64_t first = mft.runs.front().lcn * mft.sectors_per_cluster;  // checked in EnterMft
    // The volume start follows from where record 0 was seen, as in EnterMft.
    candidate.volume_start = key - first;
    if (SectorIn(candidate, record_number) == sector) {
      *layout = std::move(candidate);
      return layout;
    }
  }
  // Otherwise the MFT is taken to run on contiguously before the record.
  const uint64_t spr = record_size / bytes_per_sector_;
  layout->volume_start = partition_start_;
  layout->sectors_per_cluster = spc;
  uint64_t before = uint64_t{record_number} * spr;
  // For example, record 100 with 2 sectors per record found at sector 50200 gives first_sector
  // 50000. A number too large for the sector leaves first_sector at the sector itself.
  layout->first_sector = sector >= before ? sector - before : sector;
  return layout;
}

// Opens view on the volume that layout describes, with cluster size spc, handing it the MFT runs
// it should use to find other records.
int32_t CProfessionalNtfsRecovery::AimView(CFastNtfsRecovery& view, const MftLayout& layout,
                                           uint32_t spc) const {
  if (spc == 0 || layout.volume_start >= MediumEnd()) return kStatusBadArgument;
  ntfs::BootValues geometry;
  geometry.bytes_per_sector = bytes_per_sector_;
  geometry.sectors_per_cluster = spc;
  geometry.cluster_bytes = uint64_t{spc} * bytes_per_sector_;
  geometry.record_size = layout.record_size;
  geometry.sectors_per_record = layout.record_size / bytes_per_sector_;
  std::vector<DataRun> runs = layout.runs;
  // A run-less layout whose MFT start falls on a cluster boundary gets one run from there to the
  // medium's end. For example, first_sector 50000, volume_start 2048 and spc 8 leave 47952
  // sectors, so the run starts at lcn 5994.
  if (runs.empty() && layout.first_sector >= layout.volume_start &&
      (layout.first_sector - layout.volume_start) % spc == 0) {
    // A contiguous MFT up to the end of the medium, so that extension records can be found.
    uint64_t lcn = (layout.first_sector - layout.volume_start) / spc;
    uint64_t clusters = (MediumEnd() - layout.volume_start) / spc;
    if (lcn < clusters) runs.push_back({clusters - lcn, lcn, false});
  } else if (spc != layout.sectors_per_cluster) {
    runs.clear();  // runs counted in another cluster size say nothing on this one
  }
  return view.OpenKnownVolume(source_, layout.volume_start, MediumEnd() - layout.volume_start,
                              geometry, std::move(runs), drive_letter_);
}

// Fills a new store record. start_unit keeps the MFT record number, unit_bytes the cluster size,
// location the record's sector and partition_start the volume start; OpenRecordData reads these
// back to find the record again. Returns nullptr when the store cannot add a record.
ScanRecord* CProfessionalNtfsRecovery::AppendItem(uint32_t number, const ntfs::FileName& first,
                                                  const std::string& name, bool is_folder,
                                                  uint64_t sector, uint64_t volume_start,
                                                  uint32_t spc) {
  ScanRecord* item = store_->AppendRecord();
  if (!item) return nullptr;
  item->drive_letter = drive_letter_;
  item->engine_kind = static_cast<uint32_t>(EngineKind::kProfessionalNtfs);
  item->is_folder = is_folder ? 1 : 0;
  item->start_unit = number;
  item->unit_bytes = spc * bytes_per_sector_;
  item->created = first.created;
  item->accessed = first.accessed;
  item->modified = first.modified;
  item->size = first.real_size;
  item->data_start = 0;
  item->location = sector;
  item->partition_start = volume_start;
  item->SetName(name);
  return item;
}

// Pass 0 parses signed non-directory records as files and skips directories with kStatusOk. Any
// other pass treats the bytes at absolute_sector as the folder folder_number (or the record's own
// number when 0). That pass goes on to ParseFolderRecord even for bytes that are no valid record,
// so the folder can still be shown as lost.
int32_t CProfessionalNtfsRecovery::ProcessFileRecord(const uint8_t* record, std::size_t length,
                                                     uint64_t absolute_sector, int pass,
                                                     uint32_t folder_number) {
  if (!store_ || !opened_ || !record) return kStatusBadArgument;
  std::span<const uint8_t> given(record, length);
  // 0x30 bytes hold the header fields read later, up to the record number at 0x2C.
  const bool signed_record = ntfs::HasFileSignature(given) && length >= 0x30;
  if (pass == 0) {
    if (!signed_record) return kStatusNotFileRecord;
    if (ntfs::RecordFlags(given) & ntfs::kRecordDirectory) return kStatusOk;
  }
  const uint32_t size = RecordSizeOf(record, length);
  LoadedRecord loaded;
  int32_t status = kStatusNotFileRecord;
  if (!signed_record) {
    // Unsigned bytes are kept unchanged with status kStatusNotFileRecord; only the folder pass
    // goes on with them.
    loaded.bytes.assign(record, record + length);
  } else if (length >= size) {
    loaded.bytes.assign(record, record + size);
    // The update sequence is applied to a copy, so the caller's buffer is left untouched.
    loaded.fixup = ntfs::ApplyFixup(loaded.bytes);
    status = loaded.fixup == Fixup::kInvalid ? kStatusBadArgument : kStatusOk;
  } else {
    // A record larger than the piece it was found in is read whole.
    status = ReadRecordAt(absolute_sector, size, loaded);
  }
  if (pass == 0) {
    if (status != 0) return status;
    return ParseFileRecord(loaded, absolute_sector);
  }
  FolderEntry entry;
  entry.record_number = folder_number;
  // The number comes from the record's own field only when the record loaded; otherwise it stays
  // 0.
  if (folder_number == 0 && status == 0)
    entry.record_number = ntfs::RecordNumberField(loaded.bytes);
  entry.sector = absolute_sector;
  // The folder's layout is guessed with the current cluster estimate.
  entry.layout = LayoutOf(entry.record_number, absolute_sector, size, cluster_estimate_);
  return ParseFolderRecord(loaded, entry, status);
}

// Turns one file record into a store item. Names come from its file-name attributes or, through
// its attribute list, from extension records. An intact record 0 named $MFT registers a new MFT
// instead, and other metadata records below 12 are skipped. The data is located through the view
// to set the real size and the content check, and the file is queued in pending_ for
// FinishDeepScan to place under its parent.
int32_t CProfessionalNtfsRecovery::ParseFileRecord(LoadedRecord& loaded, uint64_t sector) {
  std::span<uint8_t> record(loaded.bytes);
  auto header = ntfs::ReadRecordHeader(record);
  if (!header || ntfs::RecordBytesInUse(record) > record.size()) return kStatusBadArgument;
  const uint32_t number = header->record_number;
  if (ntfs::BaseRecordOf(record) != 0) return kStatusOk;  // an extension of a record listed itself
  ntfs::RecordNames names = ntfs::ReadRecordNames(record);
  // A record full of attributes keeps its names in extension records named by its list.
  if (!names.first && number >= ntfs::kFirstUserRecord &&
      ntfs::FindAttribute(record, ntfs::kAttrAttributeList, false) &&
      AimView(view_,
              *LayoutOf(number, sector, static_cast<uint32_t>(record.size()), cluster_estimate_),
              cluster_estimate_) == 0) {
    for (const auto& fn : view_.ListedFileNames(record, number)) names.Offer(fn);
  }
  if (!names.first) return kStatusOk;
  if (number == 0) {
    // Only a record 0 whose update sequence was fully restored registers an MFT; a torn one
    // registers nothing.
    if (loaded.fixup == Fixup::kApplied && EqualsIgnoringCase(names.name, "$MFT")) {
      EnterMft(sector, record, 0);
    }
    return kStatusOk;
  }
  if (number < ntfs::kFirstUserRecord) return kStatusOk;

  // A cluster size proven by this file's own run list becomes the estimate for this and every
  // later record.
  if (uint32_t proven = ClustersFromRecord(record); proven != 0) cluster_estimate_ = proven;
  const uint32_t spc = cluster_estimate_;
  auto layout = LayoutOf(number, sector, static_cast<uint32_t>(record.size()), spc);

  CFastNtfsRecovery::FileData data;
  int32_t data_status = AimView(view_, *layout, spc);
  if (data_status == 0) data_status = view_.LoadFileData(record, number, data);
  std::string name = ntfs::ItemName(names.name);
  // Data that cannot be located cannot pass the check; a torn record's data cannot be trusted.
  uint32_t passed = data_status == 0 ? view_.CheckContent(data, loaded.fixup, name) : 0;
  ScanRecord* item =
      AppendItem(number, *names.first, name, false, sector, layout->volume_start, spc);
  if (!item) return kStatusNoMemory;
  // Once the data was located, the data attribute's size replaces the file-name size.
  if (data_status == 0) item->size = data.real_size;
  item->content_check_passed = passed;
  // Placing the file waits for FinishDeepScan; the shared layout travels with it so the parent is
  // looked up on the same volume guess.
  pending_.push_back({item->record_id, number, names.first->parent, layout});
  // Run-less MFT starts are remembered per volume and record number, so LocateFolder can use
  // neighbouring records as guides.
  if (layout->runs.empty()) seen_bases_[layout->volume_start][number] = layout->first_sector;
  return kStatusOk;
}

// Finds the sector of folder record p. With runs, the only candidate is where SectorIn puts it.
// Otherwise the candidates are the contiguous guess, then the MFT starts of up to kGuideRecords
// seen records below p and as many above. The first candidate that is fully restored, a directory
// and numbered p is returned with *verified set; otherwise the first candidate comes back
// unverified, or 0 when there is none.
uint64_t CProfessionalNtfsRecovery::LocateFolder(const MftLayout& layout, uint32_t p,
                                                 LoadedRecord& record, bool* verified) {
  *verified = false;
  const uint64_t spr = layout.record_size / bytes_per_sector_;
  std::vector<uint64_t> candidates;
  auto offer = [&](uint64_t base) {
    uint64_t sector = 0;
    // A candidate whose sector would overflow is dropped, and each sector is offered only once.
    if (__builtin_mul_overflow(uint64_t{p}, spr, &sector) ||
        __builtin_add_overflow(sector, base, &sector)) {
      return;
    }
    if (std::find(candidates.begin(), candidates.end(), sector) == candidates.end()) {
      candidates.push_back(sector);
    }
  };
  if (!layout.runs.empty()) {
    if (auto at = SectorIn(layout, p)) candidates.push_back(*at);
  } else {
    offer(layout.first_sector);
    // An MFT in several pieces puts a folder where the records numbered around it lie.
    if (auto bases = seen_bases_.find(layout.volume_start); bases != seen_bases_.end()) {
      const auto& by_number = bases->second;
      auto above = by_number.lower_bound(p);
      auto below = above;
      for (int i = 0; i < kGuideRecords && below != by_number.begin(); ++i)
        offer((--below)->second);
      for (int i = 0; i < kGuideRecords && above != by_number.end(); ++i, ++above) {
        offer(above->second);
      }
    }
  }
  for (uint64_t sector : candidates) {
    if (ReadRecordAt(sector, layout.record_size, record) != 0) continue;
    // A torn folder record may carry half of another folder's name or parent.
    if (record.fixup != Fixup::kApplied) continue;
    if ((ntfs::RecordFlags(record.bytes) & ntfs::kRecordDirectory) == 0) continue;
    if (ntfs::RecordNumberField(record.bytes) != p) continue;
    *verified = true;
    return sector;
  }
  return candidates.empty() ? 0 : candidates.front();
}

// Follows parent links towards the root and returns the depth of parent, where the root is 0 and
// its child folders 1. For example, for root\A\B, parent B gives the chain [B, A], depths 2 and 1,
// and returns 2. A cached depth met on the way becomes the base for the folders above it. A chain
// that stops at an unverified folder is counted as if that folder hung at the root, where it is
// shown as a lost folder.
uint32_t CProfessionalNtfsRecovery::CollectAncestors(
    uint32_t parent, const std::shared_ptr<const MftLayout>& layout) {
  const uint64_t volume = layout->volume_start;
  std::vector<uint32_t> chain;
  std::unordered_set<uint32_t> visited;
  uint32_t base = 0;
  uint32_t current = parent;
  LoadedRecord record;
  while (current != ntfs::kRootRecord && chain.size() < kMaxAncestors) {
    if (auto hit = depth_cache_.find({volume, current}); hit != depth_cache_.end()) {
      base = hit->second;
      break;
    }
    if (!visited.insert(current).second) break;  // a loop of parent references
    chain.push_back(current);
    bool verified = false;
    uint64_t at = LocateFolder(*layout, current, record, &verified);
    // Every folder met, verified or not, is queued once for FinishDeepScan to make.
    if (folder_set_.insert(current).second) folder_list_.push_back({current, at, layout});
    if (!verified) break;
    ntfs::RecordNames names = ntfs::ReadRecordNames(record.bytes);
    if (!names.first) break;
    current = names.first->parent;
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    depth_cache_[{volume, chain[i]}] = static_cast<uint32_t>(chain.size() - i) + base;
  }
  // An empty chain means parent was the root or already cached, so base itself is the answer.
  return chain.empty() ? base : depth_cache_[{volume, chain.front()}];
}

// A folder without a usable record goes under the root at depth 0, named LostFolder plus its
// number and marked as passing the content check, so files naming it as parent still have a place.
void CProfessionalNtfsRecovery::AddLostFolder(uint32_t number) {
  ScanRecord* item = store_->AppendRecord();
  if (!item) return;
  char name[32];
  std::snprintf(name, sizeof name, "LostFolder%u", number);
  item->drive_letter = drive_letter_;
  item->engine_kind = static_cast<uint32_t>(EngineKind::kProfessionalNtfs);
  item->is_folder = 1;
  item->content_check_passed = 1;
  item->start_unit = number;
  item->unit_bytes = cluster_estimate_ * bytes_per_sector_;
  item->SetName(name);
  store_->AddRelation(ntfs::kRootRecord, 0, item->record_id, number, name);
}

int32_t CProfessionalNtfsRecovery::ParseFolderRecord(const LoadedRecord& record,
                                                     const FolderEntry& entry,
                                                     int32_t read_status) {
  const uint32_t number = entry.record_number;
  // A folder whose record is unreadable, torn, replaced by another record or no longer a
  // directory still holds found files: it is shown at the root under a made-up name.
  bool usable = read_status == 0 && record.fixup == Fixup::kApplied &&
                (ntfs::RecordFlags(record.bytes) & ntfs::kRecordDirectory) != 0 &&
                ntfs::RecordNumberField(record.bytes) == number &&
                ntfs::RecordBytesInUse(record.bytes) <= record.bytes.size();
  ntfs::RecordNames names;
  if (usable) names = ntfs::ReadRecordNames(record.bytes);
  if (!names.first) {
    if (number != ntfs::kRootRecord) AddLostFolder(number);
    // A place past the medium's end came from a damaged parent reference, not from the medium.
    bool medium_error = read_status != kStatusNotFileRecord && read_status != kStatusBadArgument;
    return medium_error ? read_status : kStatusOk;
  }
  // Metadata folders, the root among them, make no item of their own.
  if (number < ntfs::kFirstUserRecord) return kStatusOk;
  const uint32_t parent = names.first->parent;
  // The relation carries the parent's depth, as the file relations in FinishDeepScan do.
  uint32_t depth = CollectAncestors(parent, entry.layout);
  ScanRecord* item =
      AppendItem(number, *names.first, ntfs::ItemName(names.name), true, entry.sector,
                 entry.layout->volume_start, entry.layout->sectors_per_cluster);
  if (!item) return kStatusNoMemory;
  item->content_check_passed = 1;
  store_->AddRelation(parent, depth, item->record_id, number, item->name);
  return kStatusOk;
}

// Run after the scan's records. It first places every pending file, which queues the folders on
// each parent chain in folder_list_, then makes those folders, then flushes the store. Every
// folder is tried; the first failing status is the one returned.
int32_t CProfessionalNtfsRecovery::FinishDeepScan() {
  if (!store_) return kStatusBadArgument;
  // Files are placed only now, when every piece of their MFT has been met.
  for (const PendingFile& file : pending_) {
    uint32_t depth = CollectAncestors(file.parent, file.layout);
    store_->AddRelation(file.parent, depth, file.id, file.record_number, nullptr);
  }
  pending_.clear();
  int32_t result = kStatusOk;
  // The list grows while it is walked: a folder's own ancestors join it.
  // A second call (the driver stops, then finishes) makes only the folders met since.
  for (std::size_t i = folders_made_; i < folder_list_.size(); ++i) {
    // Copied rather than referenced, since ParseFolderRecord can append to folder_list_ and move
    // its storage.
    FolderEntry entry = folder_list_[i];
    LoadedRecord record;
    int32_t s = ReadRecordAt(entry.sector, entry.layout->record_size, record);
    int32_t r = ParseFolderRecord(record, entry, s);
    if (r != kStatusOk && result == kStatusOk) result = r;
  }
  folders_made_ = folder_list_.size();
  if (int32_t s = store_->Flush(); s != 0 && result == kStatusOk) result = s;
  return result;
}

int32_t CProfessionalNtfsRecovery::ListChildren(const ScanRecord* record, uint32_t depth,
                                                std::vector<ScanRecord>& out) {
  return ntfs::ListStoredChildren(store_.get(), record, depth, out);
}

int32_t CProfessionalNtfsRecovery::CountFiles(const ScanRecord* record, uint32_t depth,
                                              uint32_t* out) {
  return ntfs::CountStoredFiles(store_.get(), record, depth, out);
}

// 0 before any scan has started.
uint64_t CProfessionalNtfsRecovery::GetRecordCount() { return store_ ? store_->TotalRecords() : 0; }

int32_t CProfessionalNtfsRecovery::GetFullPath(const ScanRecord* record, std::string& out) {
  return ntfs::StoredFullPath(store_.get(), record, out);
}

// A data reader together with the volume view it reads through.
class CProfessionalNtfsRecovery::OwningReader final : public RecordUnitReader {
 public:
  // view_ is declared before inner_, so it is set before the reader is made from it and outlives
  // that reader on destruction.
  OwningReader(std::unique_ptr<CFastNtfsRecovery> view, CFastNtfsRecovery::FileData data,
               int32_t status)
      : view_(std::move(view)), inner_(view_->OpenFileData(std::move(data), status)) {}
  int32_t ReadNextUnit(uint8_t* buffer, uint64_t* got) override {
    return inner_->ReadNextUnit(buffer, got);
  }
  bool SkipNextUnit(uint64_t* got, std::vector<DataPlace>& places) override {
    return inner_->SkipNextUnit(got, places);
  }

 private:
  std::unique_ptr<CFastNtfsRecovery> view_;
  std::unique_ptr<RecordUnitReader> inner_;
};

// Copies move in 64 KiB pieces whatever the cluster size.
uint64_t CProfessionalNtfsRecovery::ReadUnitBytes(const ScanRecord&) { return kCopyPieceBytes; }

// Builds a reader for a stored item from the medium as it is now. The record is read again at its
// stored location, must still be fully restored and carry the stored number, and its data is
// loaded through a fresh view aimed at the record's volume. A reader is returned even on failure,
// carrying the failing status.
std::unique_ptr<RecordUnitReader> CProfessionalNtfsRecovery::OpenRecordData(
    const ScanRecord& record) {
  auto view = std::make_unique<CFastNtfsRecovery>(scan_context_);
  if (shared_detectors_) view->UseDetectorContext(shared_detectors_);
  CFastNtfsRecovery::FileData data;
  const uint32_t unit = record.unit_bytes;
  const uint32_t number = record.start_unit;
  const uint64_t location = record.location;
  int32_t status = kStatusBadArgument;
  // unit_bytes must be a whole number of sectors to give a cluster size; otherwise status stays
  // kStatusBadArgument.
  if (opened_ && unit != 0 && unit % bytes_per_sector_ == 0) {
    const uint32_t spc = unit / bytes_per_sector_;
    // The record's own header says how long it is.
    std::vector<uint8_t> head(bytes_per_sector_);
    uint64_t got = 0;
    status = source_.ReadSectors(1, location, bytes_per_sector_, head.data(), &got);
    if (status == 0 && got != 1) status = kStatusReadFailed;
    const uint32_t size = RecordSizeOf(head.data(), head.size());
    LoadedRecord loaded;
    if (status == 0) status = ReadRecordAt(location, size, loaded);
    // The record may have been overwritten since the scan, or be torn: its runs would then
    // point at some other file's data.
    if (status == 0 &&
        (loaded.fixup != Fixup::kApplied || ntfs::RecordNumberField(loaded.bytes) != number)) {
      status = kStatusNotFileRecord;
    }
    if (status == 0) {
      MftLayout layout = *LayoutOf(number, location, size, spc);
      // When the known MFTs place the record on a volume other than the one stored at scan time,
      // the stored volume start wins, with a contiguous MFT ending at the record as in LayoutOf's
      // fallback.
      if (layout.volume_start != record.partition_start) {
        layout.runs.clear();
        layout.volume_start = record.partition_start;
        layout.first_sector =
            location - std::min<uint64_t>(location, uint64_t{number} * (size / bytes_per_sector_));
      }
      status = AimView(*view, layout, spc);
      if (status == 0) status = view->LoadFileData(loaded.bytes, number, data);
    }
  }
  return std::make_unique<OwningReader>(std::move(view), std::move(data), status);
}

}  // namespace keldrin
