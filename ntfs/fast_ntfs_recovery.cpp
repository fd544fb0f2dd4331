/*
 * Lists deleted files of an NTFS volume by reading its master file table directly. Opening reads
 * the boot sector and the table's own record to learn the table's run list and geometry. RunScan
 * then reads the table in pieces of 1024 records and turns each record with no flags set into a
 * stored item related to its parent folder. The parent folders met on the way join a list that a
 * second pass turns into folder items, or into lost folders at the root when their records are
 * gone. An Open call must succeed before a scan, and a scan or an opened log must come before
 * files are listed or read back through DataReader. BuildAllocationMap and NextUnallocatedRun hand
 * out the volume's free clusters for the deep scan.
 */
#include "ntfs/fast_ntfs_recovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "base/byte_order.h"
#include "core/file_category.h"
#include "ntfs/ntfs_listing.h"
#include "platform/platform.h"

namespace keldrin {
namespace {

using ntfs::DataRun;
using ntfs::Fixup;

// Read at the partition start as kBootBytes divided by the native sector size, for example 8
// sectors of 512 bytes or 1 of 4096.
constexpr uint32_t kBootBytes = 4096;
// RunScan reads this many records per piece; record_buffer_ is sized for one piece, for example 1
// MiB with 1024-byte records.
constexpr uint32_t kRecordsPerPiece = 1024;
// The largest piece DataReader hands out and the piece size of the bitmap reads: 128 sectors of
// 512 bytes.
constexpr uint64_t kCopyPieceBytes = 65536;
// The remaining-time estimate is renewed at most this often.
constexpr uint64_t kEstimateIntervalMs = 5000;
// A folder chain deeper than this is a loop the visited set did not see (or garbage).
constexpr std::size_t kMaxAncestors = 4096;
// Attribute lists of real files stay far below this; a larger one is corrupt.
constexpr uint64_t kMaxAttributeListBytes = 1u << 20;
// Caps how many data entries of one attribute list are followed, so a corrupt list cannot drive
// endless extension reads.
constexpr std::size_t kMaxListExtents = 65536;

// The MFT is never sparse: a hole in its run list is damage, and the records end there.
void CutAtSparseRun(std::vector<DataRun>& runs) {
  // Everything from the first sparse run on is dropped, not only the sparse run itself, because
  // the MFT's later runs would be placed at the wrong record numbers.
  auto sparse = std::find_if(runs.begin(), runs.end(), [](const DataRun& r) { return r.sparse; });
  runs.erase(sparse, runs.end());
}

}  // namespace

CFastNtfsRecovery::CFastNtfsRecovery(ScanContext context) : StoreBackedEngine(context) {}

// Flushes the store so that records appended by a scan reach the log before the engine goes away.
CFastNtfsRecovery::~CFastNtfsRecovery() {
  if (store_) store_->Flush();
}

// An image is opened as one whole volume, so the partition starts at sector 0.
int32_t CFastNtfsRecovery::OpenImage(const std::string& path, uint16_t drive_letter) {
  SectorSource source;
  if (int32_t s = OpenImageSource(path, source); s != 0) return s;
  return OpenSource(std::move(source), 0, drive_letter);
}

int32_t CFastNtfsRecovery::OpenMedium(SectorSource source, uint16_t drive_letter) {
  return OpenSource(std::move(source), 0, drive_letter);
}

// The caller's sector count is used as given; only OpenSource asks for it to be derived.
int32_t CFastNtfsRecovery::OpenPartition(int32_t disk_number, uint64_t start_sector,
                                         uint64_t sector_count, uint16_t drive_letter) {
  SectorSource source;
  if (int32_t s = OpenDiskSource(disk_number, source); s != 0) return s;
  return OpenBootArea(std::move(source), start_sector, sector_count, drive_letter);
}

int32_t CFastNtfsRecovery::OpenSource(SectorSource source, uint64_t partition_start,
                                      uint16_t drive_letter) {
  // UINT64_MAX tells OpenBootArea to work out the count from the backend's size once the boot
  // sector's sector size is known; with no backend, OpenBootArea rejects the source anyway.
  uint64_t total = 0;
  if (source.backend()) {
    // The volume's sector count follows from its own sector size, read below.
    total = UINT64_MAX;
  }
  return OpenBootArea(std::move(source), partition_start, total, drive_letter);
}

int32_t CFastNtfsRecovery::OpenBootArea(SectorSource source, uint64_t partition_start,
                                        uint64_t total_sectors, uint16_t drive_letter) {
  if (!source.IsOpen()) return kStatusBadArgument;
  uint32_t device_sector = source.NativeSectorSize();
  std::vector<uint8_t> boot(kBootBytes);
  uint64_t got = 0;
  int32_t s = source.ReadSectors(kBootBytes / device_sector, partition_start, device_sector,
                                 boot.data(), &got);
  if (s != 0) return s;
  // A short read fails even when ReadSectors itself reports success.
  if (got * device_sector < kBootBytes) return kStatusReadFailed;
  auto values = ntfs::ParseBootSector(boot);
  if (!values) return kStatusBadArgument;

  // All state of any earlier volume is replaced below; opened_ is set only after the geometry and
  // source are in place.
  opened_ = false;
  boot_ = *values;
  drive_letter_ = drive_letter;
  partition_start_ = partition_start;
  // For example, a 1 GiB backend with 512-byte sectors has 2,097,152 sectors; the partition start
  // is subtracted from that and the result is clamped to 0.
  if (total_sectors == UINT64_MAX) {
    total_sectors = source.backend()->SizeBytes() / boot_.bytes_per_sector;
    total_sectors = total_sectors > partition_start ? total_sectors - partition_start : 0;
  }
  total_sectors_ = total_sectors;
  source_ = std::move(source);
  mft_runs_.clear();
  bitmap_.clear();
  record_buffer_.clear();
  opened_ = true;

  // The MFT's own record tells where the rest of the MFT lies. Without it the run list stays
  // empty and a scan simply finds nothing.
  uint64_t mft_sector = 0;
  // A boot sector whose MFT cluster would overflow still counts as opened, but the run list stays
  // empty and a scan finds nothing, rather than reading a wrapped sector.
  if (__builtin_mul_overflow(boot_.mft_cluster, uint64_t{boot_.sectors_per_cluster}, &mft_sector) ||
      __builtin_add_overflow(mft_sector, partition_start_, &mft_sector)) {
    return kStatusOk;
  }
  std::vector<uint8_t> record(boot_.record_size);
  // One record is read at the MFT's first sector; a record that fails to read or has an invalid
  // fixup also leaves the run list empty.
  if (source_.ReadSectors(boot_.sectors_per_record, mft_sector, boot_.bytes_per_sector,
                          record.data()) != 0 ||
      ntfs::ApplyFixup(record) == Fixup::kInvalid) {
    return kStatusOk;
  }
  if (auto data = ntfs::FindAttribute(record, ntfs::kAttrData, true)) {
    // The runs are decoded against VolumeClusters, so runs lying past the volume's end are checked
    // by DecodeRunList.
    ntfs::DecodeRunList(*data, VolumeClusters(), mft_runs_);
  }
  CutAtSparseRun(mft_runs_);
  // A very fragmented MFT continues in extension records named by its attribute list; those
  // lie in the part already known.
  if (ntfs::FindAttribute(record, ntfs::kAttrAttributeList, false) && !mft_runs_.empty()) {
    FileData data;
    if (LoadFileData(record, 0, data) == 0 && !data.resident &&
        ntfs::TotalClusters(data.runs) > ntfs::TotalClusters(mft_runs_)) {
      mft_runs_ = std::move(data.runs);
      CutAtSparseRun(mft_runs_);
    }
  }
  return kStatusOk;
}

// Takes the geometry and runs from the caller and reads nothing from the medium.
int32_t CFastNtfsRecovery::OpenKnownVolume(SectorSource source, uint64_t partition_start,
                                           uint64_t total_sectors, const ntfs::BootValues& geometry,
                                           std::vector<DataRun> mft_runs, uint16_t drive_letter) {
  // record_size must equal bytes_per_sector times sectors_per_record, for example 512 × 2 = 1024,
  // because record reads size their buffer by the one and read sectors by the other.
  if (!source.IsOpen() || geometry.bytes_per_sector == 0 || geometry.sectors_per_cluster == 0 ||
      geometry.sectors_per_record == 0 ||
      geometry.record_size != geometry.bytes_per_sector * geometry.sectors_per_record) {
    return kStatusBadArgument;
  }
  boot_ = geometry;
  partition_start_ = partition_start;
  total_sectors_ = total_sectors;
  drive_letter_ = drive_letter;
  source_ = std::move(source);
  mft_runs_ = std::move(mft_runs);
  CutAtSparseRun(mft_runs_);
  bitmap_.clear();
  opened_ = true;
  return kStatusOk;
}

int32_t CFastNtfsRecovery::SetCallbacks(ScanProgressCallback scan_progress,
                                        CopyProgressCallback copy_progress, void* user_data,
                                        int32_t scale) {
  KeepCallbacks(scan_progress, copy_progress, user_data, scale);
  return kStatusOk;
}

// For example, 2,097,152 sectors at 8 sectors per cluster give 262,144 clusters; an unset cluster
// size counts as 1.
uint64_t CFastNtfsRecovery::VolumeClusters() const {
  // At least 1, so that run lists are always checked against the volume.
  return std::max<uint64_t>(1, total_sectors_ / std::max(1u, boot_.sectors_per_cluster));
}

uint64_t CFastNtfsRecovery::ClusterToSector(uint64_t lcn) const {
  return partition_start_ + lcn * boot_.sectors_per_cluster;  // lcn is below VolumeClusters()
}

// Maps a record number to its sector on the medium through the MFT runs. With 8 sectors per
// cluster and 2 per record, record 450 is virtual sector 900; if the first run has 100 clusters
// (800 sectors), it lies 100 sectors into the second run. Overflow, a sparse run or a number past
// the runs gives partition_start_.
uint64_t CFastNtfsRecovery::RecordSector(uint64_t record_number) const {
  uint64_t v = 0;
  if (__builtin_mul_overflow(record_number, uint64_t{boot_.sectors_per_record}, &v)) {
    return partition_start_;
  }
  uint64_t start = 0;
  for (const auto& run : mft_runs_) {
    uint64_t sectors = run.length * boot_.sectors_per_cluster;
    // start never exceeds v while the loop runs, because it only passes runs that ended at or
    // before v, so the unsigned subtraction cannot wrap.
    if (v - start < sectors) {
      return run.sparse ? partition_start_ : ClusterToSector(run.lcn) + (v - start);
    }
    start += sectors;
  }
  return partition_start_;
}

// Reads count sectors starting at virtual sector first of the stream described by runs. The read
// may span several runs; sparse runs come back as zeros. If the runs end before count sectors are
// read, the result is kStatusBadArgument.
int32_t CFastNtfsRecovery::ReadVirtual(const std::vector<DataRun>& runs, uint64_t first,
                                       uint64_t count, uint8_t* out) {
  const uint32_t bps = boot_.bytes_per_sector;
  uint64_t start = 0;
  for (const auto& run : runs) {
    if (count == 0) break;
    uint64_t sectors = run.length * boot_.sectors_per_cluster;
    // After the first piece is taken, first equals the next run's start, so each following run is
    // read from its beginning.
    if (first >= start && first - start < sectors) {
      uint64_t within = first - start;
      uint64_t take = std::min(count, sectors - within);
      if (run.sparse) {
        std::memset(out, 0, take * bps);
      } else {
        uint64_t got = 0;
        int32_t s = source_.ReadSectors(take, ClusterToSector(run.lcn) + within, bps, out, &got);
        if (s != 0) return s;
        // A short read fails the whole request; the caller cannot tell how much of out is valid.
        if (got < take) return kStatusReadFailed;
      }
      out += take * bps;
      first += take;
      count -= take;
    }
    start += sectors;
  }
  return count == 0 ? kStatusOk : kStatusBadArgument;
}

// The buffer is always resized to record_size and zeroed first, so callers get a full-size buffer
// even on failure. A torn fixup still counts as success here and is only reported through fixup;
// callers decide what to do with it.
int32_t CFastNtfsRecovery::ReadRecord(uint64_t record_number, std::vector<uint8_t>& out,
                                      Fixup* fixup) {
  out.assign(boot_.record_size, 0);
  uint64_t v = 0;
  if (__builtin_mul_overflow(record_number, uint64_t{boot_.sectors_per_record}, &v)) {
    return kStatusBadArgument;
  }
  if (int32_t s = ReadVirtual(mft_runs_, v, boot_.sectors_per_record, out.data()); s != 0) {
    return s;
  }
  if (!ntfs::HasFileSignature(out)) return kStatusNotFileRecord;
  Fixup f = ntfs::ApplyFixup(out);
  if (fixup) *fixup = f;
  return f == Fixup::kInvalid ? kStatusNotFileRecord : kStatusOk;
}

// Collects a file's unnamed data stream. Resident bytes are copied out. A non-resident attribute
// that starts at VCN 0 and covers past its highest VCN is complete by itself. Otherwise the
// attribute list's extents are joined in VCN order, and the base record's own result remains when
// none of them matches.
int32_t CFastNtfsRecovery::LoadFileData(std::span<const uint8_t> record, uint32_t record_number,
                                        FileData& out) {
  out = FileData{};
  if (auto a = ntfs::FindAttribute(record, ntfs::kAttrData, true)) {
    if (!a->non_resident) {
      auto value = ntfs::ResidentValue(*a);
      if (!value) return kStatusBadArgument;
      out.resident = true;
      out.bytes.assign(value->begin(), value->end());
      // Resident data has no separate initialised size: both sizes are the value's length.
      out.real_size = out.initialized_size = out.bytes.size();
      return kStatusOk;
    }
    auto header = ntfs::ReadNonResidentHeader(*a);
    if (!header) return kStatusBadArgument;
    out.transformed = (a->flags & (ntfs::kAttributeCompressed | ntfs::kAttributeEncrypted)) != 0;
    out.real_size = header->real_size;
    // The initialised size is clamped to the real size, so DataReader's zeroing never starts past
    // the end of the file.
    out.initialized_size = std::min(header->initialized_size, header->real_size);
    out.runs_complete =
        ntfs::DecodeRunList(*a, VolumeClusters(), out.runs) == ntfs::RunListEnd::kComplete;
    // A stream split over extension records is in the attribute list too.
    if (header->lowest_vcn == 0 && ntfs::TotalClusters(out.runs) > header->highest_vcn) {
      return kStatusOk;
    }
  }
  auto list_attr = ntfs::FindAttribute(record, ntfs::kAttrAttributeList, false);
  if (!list_attr) {
    // Without a list, a base record with some runs still succeeds, even if those runs are partial.
    return out.runs.empty() ? kStatusAttributeNotFound : kStatusOk;
  }

  std::vector<ntfs::AttributeListEntry> entries;
  if (int32_t st = ReadAttributeList(*list_attr, entries); st != 0) return st;

  // Every extent of the unnamed data stream, in the order of its first cluster within the file.
  FileData joined;
  joined.real_size = out.real_size;
  joined.initialized_size = out.initialized_size;
  bool found = false;
  std::vector<uint8_t> extension;
  std::size_t extents = 0;
  for (const auto& e : entries) {
    if (e.type != ntfs::kAttrData || e.name_length != 0) continue;
    if (++extents > kMaxListExtents) break;
    std::span<const uint8_t> holder = record;
    // An entry in the base record itself uses the record passed in. Any other record must be an
    // extension whose base is this record; otherwise the join stops with what is contiguous so
    // far.
    if (e.record_number != record_number) {
      if (ReadRecord(e.record_number, extension, nullptr) != 0 ||
          ntfs::BaseRecordOf(extension) != record_number) {
        joined.runs_complete = false;
        break;
      }
      holder = extension;
    }
    ntfs::AttributeWalker walker(holder);
    bool matched = false;
    while (auto a = walker.Next()) {
      if (a->type != ntfs::kAttrData || a->name_length != 0) continue;
      if (!a->non_resident) continue;
      auto header = ntfs::ReadNonResidentHeader(*a);
      // The entry's start VCN picks out which data attribute of the holder it names.
      if (!header || header->lowest_vcn != e.start_vcn) continue;
      // With extents at VCN 0–99 and 100–249, the second starts at 100, which equals the 100
      // clusters joined so far, so it is appended.
      if (header->lowest_vcn != ntfs::TotalClusters(joined.runs)) {
        joined.runs_complete = false;  // a hole between extents: keep what is contiguous
        break;
      }
      // Only the extent starting at VCN 0 supplies the sizes and the compressed or encrypted flag.
      if (header->lowest_vcn == 0) {
        joined.transformed =
            (a->flags & (ntfs::kAttributeCompressed | ntfs::kAttributeEncrypted)) != 0;
        joined.real_size = header->real_size;
        joined.initialized_size = std::min(header->initialized_size, header->real_size);
      }
      if (ntfs::DecodeRunList(*a, VolumeClusters(), joined.runs) != ntfs::RunListEnd::kComplete) {
        joined.runs_complete = false;
      }
      matched = true;
      found = true;
      break;
    }
    // An entry whose attribute is not found in its record ends the join as well.
    if (!matched || !joined.runs_complete) break;
  }
  if (!found) return out.runs.empty() ? kStatusAttributeNotFound : kStatusOk;
  out = std::move(joined);
  return kStatusOk;
}

// A resident list is copied out. A non-resident one is read through its own runs, capped at
// kMaxAttributeListBytes, rounded up to whole sectors and trimmed back. For example, 1300 bytes
// with 512-byte sectors reads 3 sectors (1536 bytes) and keeps 1300.
int32_t CFastNtfsRecovery::ReadAttributeList(const ntfs::Attribute& list,
                                             std::vector<ntfs::AttributeListEntry>& out) {
  out.clear();
  std::vector<uint8_t> bytes;
  if (!list.non_resident) {
    auto value = ntfs::ResidentValue(list);
    if (!value) return kStatusBadArgument;
    bytes.assign(value->begin(), value->end());
  } else {
    auto header = ntfs::ReadNonResidentHeader(list);
    std::vector<DataRun> runs;
    // The decode result is not checked here; the sector count below rejects runs that are too
    // short for the list.
    ntfs::DecodeRunList(list, VolumeClusters(), runs);
    if (!header || header->real_size > kMaxAttributeListBytes) return kStatusBadArgument;
    uint64_t sectors = ntfs::TotalClusters(runs) * boot_.sectors_per_cluster;
    uint64_t want = (header->real_size + boot_.bytes_per_sector - 1) / boot_.bytes_per_sector;
    if (want > sectors) return kStatusBadArgument;
    bytes.resize(want * boot_.bytes_per_sector);
    if (int32_t s = ReadVirtual(runs, 0, want, bytes.data()); s != 0) return s;
    bytes.resize(header->real_size);
  }
  out = ntfs::ParseAttributeList(bytes);
  return kStatusOk;
}

// Gathers file name attributes held in extension records of this record.
std::vector<ntfs::FileName> CFastNtfsRecovery::ListedFileNames(std::span<const uint8_t> record,
                                                               uint32_t record_number) {
  std::vector<ntfs::FileName> names;
  auto list = ntfs::FindAttribute(record, ntfs::kAttrAttributeList, false);
  std::vector<ntfs::AttributeListEntry> entries;
  if (!list || ReadAttributeList(*list, entries) != 0) return names;
  std::unordered_set<uint32_t> read;
  std::vector<uint8_t> extension;
  for (const auto& e : entries) {
    if (e.type != ntfs::kAttrFileName || e.record_number == record_number ||
        !read.insert(e.record_number).second || read.size() > 64) {
      continue;
    }
    // Only an extension of this very record may lend it names.
    if (ReadRecord(e.record_number, extension, nullptr) != 0 ||
        ntfs::BaseRecordOf(extension) != record_number) {
      continue;
    }
    ntfs::AttributeWalker walker(extension);
    while (auto a = walker.Next()) {
      if (a->type != ntfs::kAttrFileName) continue;
      if (auto fn = ntfs::ReadFileName(*a)) names.push_back(*fn);
    }
  }
  return names;
}

// A torn record is refused here, since its data attribute may mix two versions of the record.
int32_t CFastNtfsRecovery::LoadFileDataAt(uint32_t record_number, FileData& out) {
  std::vector<uint8_t> record;
  Fixup fixup = Fixup::kApplied;
  if (int32_t s = ReadRecord(record_number, record, &fixup); s != 0) return s;
  if (fixup == Fixup::kTorn) return kStatusNotFileRecord;
  return LoadFileData(record, record_number, out);
}

// The set keeps each folder once, while the list keeps the first-seen order that the second pass
// walks.
void CFastNtfsRecovery::AddToFolderList(uint32_t record_number) {
  if (folder_set_.insert(record_number).second) folder_list_.push_back(record_number);
}

// Returns the depth of parent below the root by climbing parent references. The climb stops at the
// root, at a folder already in depth_cache_, at a loop, at an unreadable or non-directory record,
// or after kMaxAncestors. For C→B→A→root the depths are C=3, B=2, A=1. If B were cached at 5, only
// C is walked and gets 6.
uint32_t CFastNtfsRecovery::CollectAncestors(uint32_t parent) {
  std::vector<uint32_t> chain;
  std::unordered_set<uint32_t> visited;
  uint32_t base = 0;
  uint32_t current = parent;
  std::vector<uint8_t> record;
  // A file directly in the root leaves the chain empty, so its depth is 0.
  while (current != ntfs::kRootRecord && chain.size() < kMaxAncestors) {
    if (auto hit = depth_cache_.find(current); hit != depth_cache_.end()) {
      base = hit->second;
      break;
    }
    if (!visited.insert(current).second) break;  // a loop of parent references
    chain.push_back(current);
    AddToFolderList(current);
    // The failing record is already in the chain and in the folder list, so the second pass will
    // show it as a lost folder.
    if (ReadRecord(current, record, nullptr) != 0) break;
    if ((ntfs::RecordFlags(record) & ntfs::kRecordDirectory) == 0) break;
    auto names = ntfs::ReadRecordNames(record);
    if (!names.first) break;
    current = names.first->parent;
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // Every folder on the chain is cached, so later files under the same folders read their depth
    // without further record reads.
    depth_cache_[chain[i]] = static_cast<uint32_t>(chain.size() - i) + base;
  }
  return chain.empty() ? base : depth_cache_[chain.front()];
}

// Returns 0 when the content is known not to be usable or fails its extension's signature check,
// and 1 when it passes or cannot be checked (no extension, no or sparse first run, unreadable
// first sector).
uint32_t CFastNtfsRecovery::CheckContent(const FileData& data, Fixup fixup, std::string_view name) {
  // A torn record may mix two versions of the file's metadata: its data cannot be trusted. The
  // clusters of a compressed or encrypted file are copied as they are, which is not its content.
  if (fixup == Fixup::kTorn || data.transformed) return 0;
  std::string extension(ExtensionOf(name));
  if (data.resident) {
    if (data.bytes.empty()) return 0;
    if (extension.empty()) return 1;
    return CheckExtensionSignature(*detectors_in_use_, data.bytes.data(), data.bytes.size(),
                                   extension, &source_, boot_.bytes_per_sector, 0) != 0;
  }
  if (data.runs.empty() || data.runs.front().sparse || extension.empty()) return 1;
  uint64_t sector = ClusterToSector(data.runs.front().lcn);
  // Sector 0 comes only from cluster 0 of a volume at sector 0, which is treated as uncheckable.
  if (sector == 0) return 1;
  std::vector<uint8_t> first(boot_.bytes_per_sector);
  uint64_t got = 0;
  if (source_.ReadSectors(1, sector, boot_.bytes_per_sector, first.data(), &got) != 0 || got != 1) {
    return 1;
  }
  return CheckExtensionSignature(*detectors_in_use_, first.data(), first.size(), extension,
                                 &source_, boot_.bytes_per_sector, sector) != 0;
}

// Fills the fields that files and folders share. The size starts as the file name attribute's size
// and callers may replace it. location is the record's sector, so the record can be found on the
// medium again.
ScanRecord* CFastNtfsRecovery::AppendItem(uint32_t record_number, const ntfs::FileName& first,
                                          const std::string& name, bool is_folder) {
  ScanRecord* item = store_->AppendRecord();
  if (!item) return nullptr;
  item->drive_letter = drive_letter_;
  item->engine_kind = static_cast<uint32_t>(EngineKind::kFastNtfs);
  item->is_folder = is_folder ? 1 : 0;
  item->start_unit = record_number;
  item->unit_bytes = static_cast<uint32_t>(boot_.cluster_bytes);
  item->created = first.created;
  item->accessed = first.accessed;
  item->modified = first.modified;
  item->size = first.real_size;
  item->data_start = 0;
  item->location = RecordSector(record_number);
  item->partition_start = partition_start_;
  item->SetName(name);
  return item;
}

// Records below the first user record are skipped. Only records with no flags set are taken, that
// is neither in use nor a directory, so deleted files become items. A torn record is still listed,
// but its content check fails.
void CFastNtfsRecovery::ParseFirstPass(std::span<uint8_t> record, uint32_t record_number) {
  if (record_number < ntfs::kFirstUserRecord) return;
  // The signature and flags are checked before ApplyFixup, which changes the record's bytes in
  // place in the shared piece buffer.
  if (!ntfs::HasFileSignature(record) || ntfs::RecordFlags(record) != 0) return;
  // An extension record only carries attributes of its base record, which is listed itself.
  if (ntfs::BaseRecordOf(record) != 0) return;
  Fixup fixup = ntfs::ApplyFixup(record);
  if (fixup == Fixup::kInvalid) return;
  ntfs::RecordNames names = ntfs::ReadRecordNames(record);
  // A record full of attributes keeps its names in extension records named by its list.
  if (!names.first) {
    for (const auto& fn : ListedFileNames(record, record_number)) names.Offer(fn);
  }
  if (!names.first) return;

  FileData data;
  int32_t data_status = LoadFileData(record, record_number, data);
  std::string name = ntfs::ItemName(names.name);
  // Walking the ancestors here also queues the parent folders for the second pass.
  uint32_t depth = CollectAncestors(names.first->parent);

  ScanRecord* item = AppendItem(record_number, *names.first, name, false);
  if (!item) return;
  uint32_t id = item->record_id;
  // The data attribute's size replaces the file name attribute's copy, which NTFS does not keep
  // current.
  if (data_status == 0) item->size = data.real_size;
  // Data that cannot be located (no data attribute, a run list that leaves the volume) cannot
  // pass the check either: the file would come back empty or short.
  item->content_check_passed = data_status == 0 ? CheckContent(data, fixup, name) : 0;
  store_->AddRelation(names.first->parent, depth, id, record_number, nullptr);
}

// Stands in for a folder whose record is gone. Record 1234, for example, becomes LostFolder1234
// directly under the root at depth 0, so its files keep a reachable parent.
void CFastNtfsRecovery::AddLostFolder(uint32_t record_number) {
  ScanRecord* item = store_->AppendRecord();
  if (!item) return;
  uint32_t id = item->record_id;
  char name[32];
  std::snprintf(name, sizeof name, "LostFolder%u", record_number);
  item->drive_letter = drive_letter_;
  item->engine_kind = static_cast<uint32_t>(EngineKind::kFastNtfs);
  item->is_folder = 1;
  item->content_check_passed = 1;
  item->start_unit = record_number;
  item->unit_bytes = 0xFFFFFFFF;
  item->SetName(name);
  store_->AddRelation(ntfs::kRootRecord, 0, id, record_number, name);
}

void CFastNtfsRecovery::ParseSecondPass(uint32_t folder) {
  std::vector<uint8_t> record;
  // A folder whose record is unreadable, no longer a record, or no longer a directory still
  // holds found files: it is shown at the root under a made-up name so they stay reachable.
  if (ReadRecord(folder, record, nullptr) != 0 ||
      (ntfs::RecordFlags(record) & ntfs::kRecordDirectory) == 0) {
    AddLostFolder(folder);
    return;
  }
  ntfs::RecordNames names = ntfs::ReadRecordNames(record);
  if (!names.first) {
    AddLostFolder(folder);
    return;
  }
  // A system folder with a readable directory record gets no item; its files keep their relation
  // to its record number.
  if (folder < ntfs::kFirstUserRecord) return;
  std::string name = ntfs::ItemName(names.name);
  uint32_t parent = names.first->parent;
  uint32_t depth = CollectAncestors(parent);
  ScanRecord* item = AppendItem(folder, *names.first, name, true);
  if (!item) return;
  uint32_t id = item->record_id;
  store_->AddRelation(parent, depth, id, folder, item->name);
}

// With a log name, opens that log in a fresh store instead of scanning the volume; without one,
// scans into the context's scan folder.
int32_t CFastNtfsRecovery::Scan(const char* log_name) {
  if (log_name) {
    folder_list_.clear();
    folder_set_.clear();
    depth_cache_.clear();
    store_ = std::make_unique<ScanLogStore>();
    store_->SetSearchCallback(search_callback_, search_user_data_);
    return OpenStore(log_name);
  }
  return ScanInto(scan_context_.ScanFolder());
}

int32_t CFastNtfsRecovery::ScanInto(const std::string& folder) {
  folder_list_.clear();
  folder_set_.clear();
  depth_cache_.clear();
  store_ = std::make_unique<ScanLogStore>();
  store_->SetSearchCallback(search_callback_, search_user_data_);
  platform::LocalTime now = platform::NowLocal();
  char name[96];
  // The name holds the partition start, then the fields of the local time written one after
  // another, with only the minute padded to two places.
  std::snprintf(name, sizeof name, "Fast_%lld_%d%d%d%d%2d",
                static_cast<long long>(partition_start_), now.year, now.month, now.day, now.hour,
                now.minute);
  // A second scan within the same minute gets the same name: it starts a new log instead of
  // adding its records to the earlier one's.
  RemoveLogFiles(folder, name);
  if (int32_t s = store_->OpenIn(folder, name); s != 0) return s;
  return RunScan();
}

// Reads the MFT piece by piece, running the first pass on every record and reporting progress
// after each piece. Then it walks the folder list. A nonzero callback answer stops the scan with
// that value, before the second pass.
int32_t CFastNtfsRecovery::RunScan() {
  if (!opened_) return kStatusBadArgument;
  const uint32_t bps = boot_.bytes_per_sector;
  const uint32_t spr = boot_.sectors_per_record;
  uint64_t start_ms = platform::MonotonicMs();
  uint64_t estimate_ms = start_ms;
  int32_t seconds_left = -1;
  // For example, an MFT of 25,600 clusters at 8 sectors per cluster is 204,800 sectors; at 2
  // sectors per record that is 102,400 records, read as 100 pieces.
  uint64_t total = ntfs::TotalClusters(mft_runs_) * boot_.sectors_per_cluster;
  uint64_t records = total / spr;
  record_buffer_.resize(static_cast<std::size_t>(boot_.record_size) * kRecordsPerPiece);

  int32_t status = kStatusOk;
  uint64_t done = 0;
  for (uint64_t first = 0; first < records; first += kRecordsPerPiece) {
    uint64_t count = std::min<uint64_t>(kRecordsPerPiece, records - first);
    status = ReadVirtual(mft_runs_, first * spr, count * spr, record_buffer_.data());
    if (status != 0) break;
    for (uint64_t i = 0; i < count; ++i) {
      std::span<uint8_t> record(record_buffer_.data() + i * boot_.record_size, boot_.record_size);
      // Record numbers are stored in 32 bits; any record past that limit is not listed.
      if (first + i > UINT32_MAX) break;
      ParseFirstPass(record, static_cast<uint32_t>(first + i));
    }
    done += count * spr;
    uint64_t now = platform::MonotonicMs();
    if (now - estimate_ms >= kEstimateIntervalMs && scale_ == 100) {
      uint64_t elapsed = (now - start_ms) / 1000;
      // The rate is in bytes per second. For example, 50 MB read in 10 s is 5 MB/s, so 450 MB left
      // gives 90 seconds; a zero rate becomes 1 to avoid dividing by zero.
      uint64_t rate = elapsed ? uint64_t{bps} * done / elapsed : 0;
      if (rate == 0) rate = 1;
      seconds_left =
          static_cast<int32_t>(std::min<uint64_t>((total - done) * bps / rate, INT32_MAX));
      estimate_ms = now;
    }
    if (scan_progress_) {
      // total is nonzero here, because an empty MFT never enters the loop.
      int32_t r = scan_progress_(user_data_, static_cast<int32_t>(done * 100 / total), scale_,
                                 seconds_left, 0, 0, 0, 0);
      if (r != 0) return r;
    }
  }
  if (status != 0) return status;

  // The list grows while it is walked: a folder's own ancestors join it.
  for (std::size_t i = 0; i < folder_list_.size(); ++i) ParseSecondPass(folder_list_[i]);

  if (scan_progress_) return scan_progress_(user_data_, 100, scale_, seconds_left, 0, 0, 0, 0);
  return kStatusOk;
}

int32_t CFastNtfsRecovery::ListChildren(const ScanRecord* record, uint32_t depth,
                                        std::vector<ScanRecord>& out) {
  return ntfs::ListStoredChildren(store_.get(), record, depth, out);
}

int32_t CFastNtfsRecovery::CountFiles(const ScanRecord* record, uint32_t depth, uint32_t* out) {
  return ntfs::CountStoredFiles(store_.get(), record, depth, out);
}

uint64_t CFastNtfsRecovery::GetRecordCount() { return store_ ? store_->TotalRecords() : 0; }

int32_t CFastNtfsRecovery::GetFullPath(const ScanRecord* record, std::string& out) {
  return ntfs::StoredFullPath(store_.get(), record, out);
}

// Hands out a file's data in pieces of at most 64 KiB: resident bytes, then run by run. Sparse
// runs and everything past the initialised size read as zeros, as the file system reads them.
class CFastNtfsRecovery::DataReader final : public RecordUnitReader {
 public:
  // A non-OK status from loading makes every read return that status and every skip return false.
  DataReader(CFastNtfsRecovery& engine, FileData data, int32_t status)
      : engine_(engine), data_(std::move(data)), status_(status) {}

  // Resident data is handed out whole on the first call and as 0 bytes afterwards. Otherwise up to
  // 64 KiB is read from the current run; a short read advances only by what arrived. Bytes past
  // the initialised size are zeroed: with 100,000 initialised, 98,304 produced and a 65,536-byte
  // piece, 1,696 bytes are kept.
  int32_t ReadNextUnit(uint8_t* buffer, uint64_t* got) override {
    *got = 0;
    if (status_ != kStatusOk) return status_;
    if (data_.resident) {
      if (produced_ == 0 && !data_.bytes.empty()) {
        std::memcpy(buffer, data_.bytes.data(), data_.bytes.size());
        *got = produced_ = data_.bytes.size();
      }
      return kStatusOk;
    }
    const uint32_t bps = engine_.boot_.bytes_per_sector;
    const uint64_t spc = engine_.boot_.sectors_per_cluster;
    // Runs that are used up are passed over here, so a zero-length run is never read.
    while (run_ < data_.runs.size() && sector_in_run_ >= data_.runs[run_].length * spc) {
      ++run_;
      sector_in_run_ = 0;
    }
    if (run_ >= data_.runs.size()) return kStatusOk;  // the runs end before the size: 30
    const DataRun& run = data_.runs[run_];
    uint64_t sectors = std::min<uint64_t>(kCopyPieceBytes / bps, run.length * spc - sector_in_run_);
    uint64_t bytes = sectors * bps;
    if (run.sparse) {
      std::memset(buffer, 0, bytes);
    } else {
      uint64_t read = 0;
      int32_t s = engine_.source_.ReadSectors(
          sectors, engine_.ClusterToSector(run.lcn) + sector_in_run_, bps, buffer, &read);
      // A partial read is accepted; only a read of nothing fails.
      if (read == 0) return s != kStatusOk ? s : kStatusReadFailed;
      sectors = read;
      bytes = read * bps;
    }
    if (produced_ + bytes > data_.initialized_size) {
      uint64_t keep = data_.initialized_size > produced_ ? data_.initialized_size - produced_ : 0;
      std::memset(buffer + keep, 0, bytes - keep);
    }
    sector_in_run_ += sectors;
    produced_ += bytes;
    *got = bytes;
    return kStatusOk;
  }
  // Advances exactly as ReadNextUnit would, without reading. It records where the kept bytes of
  // each piece lie on the medium, as byte offsets. Sparse pieces and pieces wholly past the
  // initialised size add no place. Returns false at the end or when loading failed.
  bool SkipNextUnit(uint64_t* got, std::vector<DataPlace>& places) override {
    *got = 0;
    if (status_ != kStatusOk) return false;
    if (data_.resident) {
      // Resident bytes live in the file record, which the scan has already read.
      if (produced_ != 0 || data_.bytes.empty()) return false;
      *got = produced_ = data_.bytes.size();
      return true;
    }
    const uint32_t bps = engine_.boot_.bytes_per_sector;
    const uint64_t spc = engine_.boot_.sectors_per_cluster;
    while (run_ < data_.runs.size() && sector_in_run_ >= data_.runs[run_].length * spc) {
      ++run_;
      sector_in_run_ = 0;
    }
    if (run_ >= data_.runs.size()) return false;
    const DataRun& run = data_.runs[run_];
    const uint64_t sectors =
        std::min<uint64_t>(kCopyPieceBytes / bps, run.length * spc - sector_in_run_);
    const uint64_t bytes = sectors * bps;
    // Past the initialised size the copy writes zeros whatever the medium holds.
    const uint64_t kept = data_.initialized_size > produced_
                              ? std::min(bytes, data_.initialized_size - produced_)
                              : 0;
    if (!run.sparse && kept != 0) {
      places.push_back(
          {0, (engine_.ClusterToSector(run.lcn) + sector_in_run_) * uint64_t{bps}, kept});
    }
    sector_in_run_ += sectors;
    produced_ += bytes;
    *got = bytes;
    return true;
  }

 private:
  CFastNtfsRecovery& engine_;
  FileData data_;
  int32_t status_;
  std::size_t run_ = 0;
  uint64_t sector_in_run_ = 0;
  uint64_t produced_ = 0;
};

// Callers size their piece buffers by this value, which matches the largest piece DataReader
// produces.
uint64_t CFastNtfsRecovery::ReadUnitBytes(const ScanRecord&) { return kCopyPieceBytes; }

std::unique_ptr<RecordUnitReader> CFastNtfsRecovery::OpenFileData(FileData data, int32_t status) {
  return std::make_unique<DataReader>(*this, std::move(data), status);
}

// start_unit holds the MFT record number set by AppendItem; a failure to load the data travels
// into the reader as its status.
std::unique_ptr<RecordUnitReader> CFastNtfsRecovery::OpenRecordData(const ScanRecord& record) {
  FileData data;
  int32_t status = opened_ ? LoadFileDataAt(record.start_unit, data) : kStatusBadArgument;
  return std::make_unique<DataReader>(*this, std::move(data), status);
}

// Reads the volume bitmap's data, with one bit per volume cluster rounded up to whole bytes. For
// example, 262,144 clusters need 32,768 bytes; the length never exceeds the attribute's real size.
int32_t CFastNtfsRecovery::BuildAllocationMap() {
  if (!opened_) return kStatusBadArgument;
  std::vector<uint8_t> record;
  if (int32_t s = ReadRecord(ntfs::kBitmapRecord, record, nullptr); s != 0) return s;
  FileData data;
  if (int32_t s = LoadFileData(record, ntfs::kBitmapRecord, data); s != 0) return s;
  uint64_t wanted = (VolumeClusters() + 7) / 8;
  uint64_t length = std::min(data.real_size, wanted);
  std::vector<uint8_t> bitmap;
  if (data.resident) {
    bitmap.assign(data.bytes.begin(),
                  data.bytes.begin() + std::min<uint64_t>(length, data.bytes.size()));
  } else {
    const uint32_t bps = boot_.bytes_per_sector;
    uint64_t sectors = std::min(ntfs::TotalClusters(data.runs) * boot_.sectors_per_cluster,
                                (length + bps - 1) / bps);
    bitmap.assign(sectors * bps, 0);
    // A run that cannot be read leaves its clusters looking free, so the deep scan still
    // visits them.
    for (uint64_t at = 0; at < sectors;) {
      uint64_t take = std::min<uint64_t>(sectors - at, kCopyPieceBytes / bps);
      // The status is ignored on purpose: the buffer was zero-filled, so a piece that fails to
      // read stays all free.
      ReadVirtual(data.runs, at, take, bitmap.data() + at * bps);
      at += take;
    }
    bitmap.resize(std::min<uint64_t>(bitmap.size(), length));
  }
  bitmap_ = std::move(bitmap);
  return kStatusOk;
}

// Finds the next free run at or after *position, in sectors, and always returns 1. A length of 0
// means no free cluster was found before the bitmap or the volume ends. With 8 sectors per cluster
// and position 80 (cluster 10), if clusters 10–11 are used and 12–15 free, position becomes 96 and
// length 32.
int32_t CFastNtfsRecovery::NextUnallocatedRun(uint64_t* position, uint64_t* length) {
  if (!position || !length) return kStatusBadArgument;
  *length = 0;
  // A position past the volume's end is pulled back to the end, with nothing found.
  if (*position > total_sectors_) {
    *position = total_sectors_;
    return 1;
  }
  const uint64_t spc = boot_.sectors_per_cluster ? boot_.sectors_per_cluster : 1;
  const uint64_t bits = uint64_t{bitmap_.size()} * 8;
  // One bit per cluster, lowest bit first within each byte; a set bit means allocated.
  auto allocated = [&](uint64_t cluster) { return (bitmap_[cluster / 8] >> (cluster % 8)) & 1; };
  uint64_t cluster = *position / spc;
  if (cluster < bits) {
    // First free cluster at or after the position; whole 0xFF bytes are skipped at once.
    uint64_t c = cluster;
    while (c < bits && allocated(c)) {
      // Whole bytes are skipped only at byte boundaries; in between, clusters are stepped one at a
      // time.
      if (c % 8 == 0 && bitmap_[c / 8] == 0xFF) {
        c += 8;
      } else {
        ++c;
      }
    }
    if (c < bits) {
      *position += (c - cluster) * spc;
      uint64_t end = c;
      while (end < bits && !allocated(end)) {
        if (end % 8 == 0 && bitmap_[end / 8] == 0) {
          end += 8;
        } else {
          ++end;
        }
      }
      *length = (end - c) * spc;
    }
  }
  // The run is clipped so it never reaches past the volume's last sector.
  if (*position >= total_sectors_) {
    *length = 0;
  } else if (*length > total_sectors_ - *position) {
    *length = total_sectors_ - *position;
  }
  return 1;
}

}  // namespace keldrin
