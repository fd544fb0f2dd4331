/*
 * Record keeping for carved files. CarveAt fills the shared detector context for one sector and
 * asks the detectors for a format and a size finder. It clips the found size to the medium, names
 * the file from its own metadata or else from its start sector, makes that name unique and appends
 * a record to the scan log store. The open methods set the source and restart the store, which
 * also clears the name set that LoadUsedNames refills from the log on the next carve. Extraction
 * reads a record through its reassembled runs or as one run of sectors through CarvedDataReader.
 */
#include "carving/file_type_recovery.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "base/status.h"
#include "carving/file_metadata.h"
#include "carving/pieces_reader.h"
#include "platform/local_clock.h"

namespace keldrin {
namespace {

// Read unit for extraction; the sectors per unit are this divided by the sector size, at least
// one.
constexpr uint64_t kPieceBytes = 65536;

// Formats whose length comes from header fields: such a length is not trusted for skipping, so
// the sector after the header is examined as usual and files inside them can still be found.
bool SizedByHeader(TypeCode code) {
  // Any code not listed lets CarveAt step over the whole carved length.
  switch (code) {
    case 0:   // doc
    case 2:   // ole
    case 3:   // xls
    case 5:   // ppt
    case 21:  // wav
    case 22:  // avi
    case 24:  // wmv
    case 26:  // swf
    case 29:  // bmp
    case 33:  // cab
    case 45:  // ttf
    case 46:  // ico
      return true;
    default:
      return false;
  }
}

// Reads a carved file's sectors from its location, at most 64 KiB per unit.
class CarvedDataReader : public RecordUnitReader {
 public:
  // first is an absolute sector; left_ counts the sectors still to deliver.
  CarvedDataReader(SectorSource& source, uint32_t unit, uint64_t first, uint64_t sectors)
      : source_(source), unit_(unit), next_(first), left_(sectors) {}

  // Reads up to 64 KiB of sectors, fewer for the last unit, and returns kStatusReadFailed once
  // nothing is left. Example: unit 512 reads 128 sectors, so a 200-sector file comes as 128 then
  // 72; a unit above 64 KiB reads one sector at a time.
  int32_t ReadNextUnit(uint8_t* buffer, uint64_t* got) override {
    *got = 0;
    const uint64_t count = std::min<uint64_t>(std::max<uint64_t>(kPieceBytes / unit_, 1), left_);
    if (count == 0) return kStatusReadFailed;
    uint64_t sectors = 0;
    int32_t status = source_.ReadSectors(count, next_, unit_, buffer, &sectors);
    // A failed read leaves next_ and left_ unchanged.
    if (status != kStatusOk) return status;
    next_ += sectors;
    // The min keeps left_ from wrapping if the source reports more sectors than were asked for.
    left_ -= std::min(sectors, left_);
    *got = sectors * unit_;
    return kStatusOk;
  }
  // Records where the unit lies without reading it: byte offset next_ × unit_ and its length,
  // clipped to the medium's end. It returns false once next_ reaches that end or nothing is left.
  bool SkipNextUnit(uint64_t* got, std::vector<DataPlace>& places) override {
    *got = 0;
    const uint64_t count = std::min<uint64_t>(std::max<uint64_t>(kPieceBytes / unit_, 1), left_);
    if (count == 0 || next_ >= source_.TotalSectors()) return false;
    const uint64_t sectors = std::min(count, source_.TotalSectors() - next_);
    places.push_back({0, next_ * unit_, sectors * unit_});
    next_ += sectors;
    left_ -= sectors;
    *got = sectors * unit_;
    return true;
  }

 private:
  SectorSource& source_;
  uint32_t unit_;
  uint64_t next_;
  uint64_t left_;
};

// Only A to Z are folded, and other bytes, including those of multi-byte UTF-8 characters, pass
// unchanged.
std::string LowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

CFileTypeRecovery::CFileTypeRecovery(ScanContext scan_context, DetectorContext* shared_context)
    : StoreBackedEngine(scan_context), context_(shared_context) {
  // context_ points at either the shared context or this owned one, and never stays null.
  if (context_ == nullptr) {
    own_context_ = std::make_unique<DetectorContext>();
    context_ = own_context_.get();
  }
}

CFileTypeRecovery::~CFileTypeRecovery() {
  store_.reset();  // writes the buffered records
  // A shared context may outlive the engine, so it must not keep pointing at this engine's source.
  if (context_->source == &source_) context_->source = nullptr;
  source_.Close();
}

std::string CFileTypeRecovery::MakeLogName(uint64_t start_sector, const platform::LocalTime& time) {
  char name[260];
  // Only the minute is padded, with a space: 2019-07-14 09:05 at sector 0 gives
  // "File_Type_0_20197149 5". Longer output is cut to 259 characters.
  std::snprintf(name, sizeof name, "File_Type_%lld_%d%d%d%d%2d",
                static_cast<long long>(start_sector), time.year, time.month, time.day, time.hour,
                time.minute);
  return name;
}

void CFileTypeRecovery::StartStore(const std::string& log_name) {
  // The old store goes first, and the name set is cleared so the next carve loads names from the
  // new log.
  store_.reset();
  used_names_.clear();
  used_names_loaded_ = false;
  store_ = std::make_unique<ScanLogStore>();
  OpenStore(log_name);
  PassSearchCallbackTo(*store_);
}

int32_t CFileTypeRecovery::OpenImage(const std::string& path, uint16_t drive_letter) {
  store_.reset();
  drive_letter_ = drive_letter;
  start_sector_ = 0;
  source_.Close();
  // The store starts even when opening the image fails; the open's status is what gets returned.
  int32_t status = OpenImageSource(path, source_);
  sector_count_ = source_.TotalSectors();
  StartStore(MakeLogName(0, platform::NowLocal()));
  return status;
}

int32_t CFileTypeRecovery::OpenMedium(SectorSource source, uint16_t drive_letter) {
  store_.reset();
  drive_letter_ = drive_letter;
  start_sector_ = 0;
  source_ = std::move(source);
  sector_count_ = source_.TotalSectors();
  StartStore(MakeLogName(0, platform::NowLocal()));
  return source_.IsOpen() ? kStatusOk : kStatusBadArgument;
}

int32_t CFileTypeRecovery::OpenPartition(int32_t disk_number, uint64_t start_sector,
                                         uint64_t sector_count, uint16_t drive_letter) {
  store_.reset();
  drive_letter_ = drive_letter;
  start_sector_ = start_sector;
  sector_count_ = sector_count;
  source_.Close();
  int32_t status = OpenDiskSource(disk_number, source_);
  // On a failed open the previous sector size stays.
  if (status == kStatusOk) sector_size_ = static_cast<int32_t>(source_.NativeSectorSize());
  StartStore(MakeLogName(start_sector, platform::NowLocal()));
  return status;
}

int32_t CFileTypeRecovery::OpenPartitionWithLog(int32_t sector_size, int32_t disk_number,
                                                const std::string& log_name,
                                                uint16_t drive_letter) {
  return Reopen(sector_size, log_name, drive_letter,
                [&](SectorSource& source) { return OpenDiskSource(disk_number, source); });
}

int32_t CFileTypeRecovery::OpenImageWithLog(int32_t sector_size, const std::string& log_name,
                                            uint16_t drive_letter, const std::string& image_path) {
  return Reopen(sector_size, log_name, drive_letter,
                [&](SectorSource& source) { return OpenImageSource(image_path, source); });
}

int32_t CFileTypeRecovery::Reopen(int32_t sector_size, const std::string& log_name,
                                  uint16_t drive_letter,
                                  const std::function<int32_t(SectorSource&)>& open_source) {
  // start_sector_ and sector_count_ are left as they were, and the sector size comes from the
  // caller, not from the source.
  drive_letter_ = drive_letter;
  sector_size_ = sector_size;
  source_.Close();
  const int32_t status = open_source(source_);
  StartStore(log_name);
  // Every carved record is listed; any past the last listed one were left by a process that
  // ended before it saved the log's companions, and the continued scan carves them again.
  store_->DropUnlistedRecords();
  return status;
}

void CFileTypeRecovery::ClearCarvedStreamRanges() { context_->CarvedStreamRanges.clear(); }

int32_t CFileTypeRecovery::SetCallbacks(ScanProgressCallback scan_progress,
                                        CopyProgressCallback copy_progress, void* user_data,
                                        int32_t scale) {
  KeepCallbacks(scan_progress, copy_progress, user_data, scale);
  // The size finders report progress while they read ahead.
  context_->scan_progress = scan_progress;
  context_->copy_progress = copy_progress;
  context_->user_data = user_data;
  context_->scale = scale;
  return kStatusOk;
}

// Does nothing; carving runs only through CarveAt.
int32_t CFileTypeRecovery::Scan(const char*) { return kStatusOk; }

int32_t CFileTypeRecovery::CarveAt(int32_t sector_size, const uint8_t* sector_data,
                                   std::size_t length, uint64_t sector, uint64_t done,
                                   uint64_t total, int32_t seconds_left, SectorSource* source,
                                   uint64_t* advance, uint64_t* found) {
  if (sector_size <= 0 || sector_data == nullptr || advance == nullptr || found == nullptr) {
    return kStatusBadArgument;
  }
  sector_size_ = sector_size;
  // The context is overwritten on every call; found is copied in so look-ahead progress shows the
  // running count.
  DetectorContext& context = *context_;
  context.unit = static_cast<uint32_t>(sector_size);
  context.source = source;
  context.candidate_start = sector;
  context.current_sector = sector;
  context.done = done;
  context.total = total;
  context.seconds_left = seconds_left;
  context.found = *found;

  std::optional<Detection> detection = DetectAtSector(context, sector, sector_data, length);
  // Both cases return kStatusBadArgument, which is the "nothing carvable here" result.
  if (!detection || detection->size_finder == nullptr) {
    return kStatusBadArgument;
  }
  // Cleared first so only this file's look-ahead can set them.
  context.last_callback_result = 0;
  context.size_incomplete = false;
  uint64_t size = detection->size_finder(context, sector_data, length);
  // On cancel nothing is recorded, and *advance and *found are left untouched.
  if (context.last_callback_result == CancelCode) return CancelCode;
  // A file cut off by the end of the medium keeps what is there of it; like a file whose own
  // structure did not reach its end, it is listed as failing its content check.
  bool complete = !context.size_incomplete;
  // The start byte uses sector_size while the medium uses the native size. Example: 1000 sectors
  // of 512 bytes and a file at sector 990 (byte 506880) with size 10000 is cut to 5120 and marked
  // incomplete.
  if (source != nullptr) {
    uint64_t medium_bytes = 0;
    const uint64_t start_byte = sector * static_cast<uint64_t>(sector_size);
    if (!__builtin_mul_overflow(source->TotalSectors(), uint64_t{source->NativeSectorSize()},
                                &medium_bytes) &&
        medium_bytes > start_byte && size > medium_bytes - start_byte) {
      size = medium_bytes - start_byte;
      complete = false;
    }
  }
  // Checked only after size finding, so without a store the look-ahead has run but nothing is
  // kept.
  if (!store_) return kStatusBadArgument;

  char numbered[kRecordNameBytes];
  // The fallback name is "<sector>.<extension>", such as "12345.jpg", cut to fit the record's name
  // field.
  std::snprintf(numbered, sizeof numbered, "%lld.%.*s", static_cast<long long>(sector),
                static_cast<int>(detection->extension.size()), detection->extension.data());
  // Runs before UniqueName so that names already in a reopened log count.
  LoadUsedNames();
  std::string own_name;
  uint64_t created = 0, modified = 0;
  const bool named =
      ReadOwnName(detection->extension, source, sector, size, own_name, created, modified);
  const std::string name = UniqueName(named ? own_name : std::string(numbered));
  // EmptyRecord overwrites every field, so the id the store assigned is saved and put back.
  ScanRecord* record = store_->AppendRecord();
  if (record == nullptr) return kStatusNoMemory;
  const uint32_t id = record->record_id;
  *record = EmptyRecord();
  record->record_id = id;
  record->drive_letter = drive_letter_;
  record->engine_kind = static_cast<uint32_t>(EngineKind::kFileType);
  record->content_check_passed = complete ? 1 : 0;
  record->unit_bytes = 0xFFFFFFFFu;
  record->size = size;
  record->location = sector;
  record->SetName(name);
  record->created = created;
  record->modified = modified;
  store_->AddRelation(0, 0, id, 0, nullptr);
  if (named) {
    RecordExtra extra;
    extra.name_source = NameSource::kFileMetadata;
    store_->SetExtra(id, extra);
  }

  // Header-sized formats advance one sector, so the sectors inside them are still offered.
  if (SizedByHeader(detection->code)) {
    *advance = 1;
  } else {
    const uint64_t unit = static_cast<uint64_t>(sector_size);
    // A file never makes the scan stand still, even one of 0 bytes.
    *advance = std::max<uint64_t>(size / unit + (size % unit != 0 ? 1 : 0), 1);
  }
  ++*found;
  return kStatusOk;
}

bool CFileTypeRecovery::ReadOwnName(std::string_view extension, SectorSource* source,
                                    uint64_t sector, uint64_t size, std::string& name,
                                    uint64_t& created, uint64_t& modified) {
  // Uses the sector_size_ that CarveAt has just set.
  if (source == nullptr || size == 0 || !HasMetadataReader(extension)) return false;
  const uint64_t unit = static_cast<uint64_t>(sector_size_);
  // Maps file offsets to whole sectors counted from `sector`, reads those sectors into
  // metadata_buffer_ and copies the requested part. Example: unit 512, offset 1000, 100 bytes:
  // skip 488, count 2 sectors from sector+1, copying bytes 488 to 587.
  const ReadBytesFn read = [&](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    const uint64_t skip = offset % unit;
    const uint64_t count = (skip + out.size() + unit - 1) / unit;
    if (offset / unit > UINT64_MAX - sector || count == 0) return 0;
    metadata_buffer_.resize(static_cast<std::size_t>(count * unit));
    uint64_t got = 0;
    source->ReadSectors(count, sector + offset / unit, static_cast<uint32_t>(unit),
                        metadata_buffer_.data(), &got);
    const uint64_t have = std::min<uint64_t>(got, count) * unit;
    // A short read that ends before the offset yields 0 bytes.
    if (have <= skip) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(out.size(), have - skip));
    std::copy_n(metadata_buffer_.data() + skip, n, out.data());
    return n;
  };
  std::optional<FileMetadata> meta = ReadFileMetadata(extension, size, read);
  if (!meta) return false;
  // Carved files keep the reading of the writer's clock, as FAT entries do; a time stated only
  // in UTC becomes this machine's reading of that instant, the best guess at the writer's.
  const auto reading = [](const CivilTime& time) {
    const uint64_t filetime = CivilToFileTime(time);
    return IsUtc(time) ? platform::UtcToLocalReading(filetime) : filetime;
  };
  // CivilToFileTime gives 0 for an impossible time, so such a time counts as absent, and each
  // missing time is then filled from the other. Example: a PDF with only a creation date gets that
  // date as modified too.
  if (meta->created) created = reading(*meta->created);
  if (meta->modified) modified = reading(*meta->modified);
  if (modified == 0) modified = created;
  if (created == 0) created = modified;
  // Times count even where no name comes with them (a PDF with dates but no title).
  name = CleanMetadataName(meta->name, extension);
  return !name.empty();
}

// Runs once per store, reading every listed record's name in lower case.
void CFileTypeRecovery::LoadUsedNames() {
  if (used_names_loaded_ || !store_) return;
  used_names_loaded_ = true;
  std::vector<ScanRecord> listed;
  store_->ListChildren(0, 0, listed);
  for (const ScanRecord& r : listed) used_names_.insert(LowerName(r.Name()));
}

std::string CFileTypeRecovery::UniqueName(const std::string& name) {
  // Splits at the last dot and counts up from 2 until a lowercased candidate is new. Example: with
  // "Holiday.jpg" taken, "holiday.JPG" becomes "holiday (2).JPG"; "a.b.pdf" becomes "a.b (2).pdf",
  // and a name without a dot gets the suffix at its end.
  if (used_names_.insert(LowerName(name)).second) return name;
  const std::size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  for (uint64_t n = 2;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")" + extension;
    if (used_names_.insert(LowerName(candidate)).second) return candidate;
  }
}

int32_t CFileTypeRecovery::MarkReassembled(uint32_t record_id, uint64_t size,
                                           std::vector<DataPiece> runs) {
  // Sets the size, the first run's sector as location and a passed content check, and then stores
  // the runs.
  if (!store_ || runs.empty()) return kStatusBadArgument;
  ScanRecord record;
  if (int32_t s = store_->ReadRecord(record_id, &record); s != kStatusOk) return s;
  record.size = size;
  record.location = runs.front().sector;
  record.content_check_passed = 1;
  if (int32_t s = store_->RewriteRecord(record_id, record); s != kStatusOk) return s;
  return SetRecordPieces(record_id, std::move(runs));
}

int32_t CFileTypeRecovery::ListChildren(const ScanRecord* record, uint32_t depth,
                                        std::vector<ScanRecord>& out) {
  if (!store_) return kStatusOk;
  // Flushes so buffered records are listed too. Only the root, null at depth 0, has children.
  store_->Flush();
  if (record != nullptr || depth != 0) return kStatusOk;
  return store_->ListChildren(0, 0, out);
}

int32_t CFileTypeRecovery::CountFiles(const ScanRecord* record, uint32_t depth, uint32_t* out) {
  if (!store_) return kStatusOk;
  store_->Flush();
  if (record != nullptr || depth != 0) return kStatusOk;
  return store_->CountFiles(0, 0, out);
}

// Returns 0 before any open.
uint64_t CFileTypeRecovery::GetRecordCount() { return store_ ? store_->TotalRecords() : 0; }

// GetFullPath, NextUnallocatedRun and BuildAllocationMap do nothing and return kStatusOk.
int32_t CFileTypeRecovery::GetFullPath(const ScanRecord*, std::string&) { return kStatusOk; }

int32_t CFileTypeRecovery::NextUnallocatedRun(uint64_t*, uint64_t*) { return kStatusOk; }

int32_t CFileTypeRecovery::SetSearchCallback(PercentCallback percent, void* user_data) {
  StoreBackedEngine::SetSearchCallback(percent, user_data);
  // The callback is kept either way; the result only says whether a log is open.
  return store_ ? kStatusOk : kStatusBadArgument;
}

int32_t CFileTypeRecovery::BuildAllocationMap() { return kStatusOk; }

std::string CFileTypeRecovery::PreviewFolder() const {
  return store_ ? store_->Folder() : scan_context_.ScanFolder();
}

uint64_t CFileTypeRecovery::ReadUnitBytes(const ScanRecord&) {
  // 64 KiB rounded down to whole sectors, at least one sector: unit 4096 gives 65536, 3000 gives
  // 63000 and 100000 gives 100000.
  const uint64_t unit = static_cast<uint64_t>(std::max(sector_size_, 1));
  return std::max<uint64_t>(kPieceBytes / unit, 1) * unit;
}

std::unique_ptr<RecordUnitReader> CFileTypeRecovery::OpenRecordData(const ScanRecord& record) {
  const uint32_t unit = static_cast<uint32_t>(std::max(sector_size_, 1));
  // A reassembled record reads its stored runs, and any other record reads one run from its
  // location with the size rounded up to whole sectors.
  if (const RecordExtra* extra = ExtraOf(record.record_id); extra && extra->Reassembled()) {
    return std::make_unique<PiecesReader>(source_, unit, extra->runs, ReadUnitBytes(record));
  }
  // Copies: the record is packed, and make_unique would bind its fields to references.
  const uint64_t size = record.size;
  const uint64_t location = record.location;
  const uint64_t sectors = size / unit + (size % unit != 0 ? 1 : 0);
  return std::make_unique<CarvedDataReader>(source_, unit, location, sectors);
}

int32_t CFileTypeRecovery::ListFolder(const ScanRecord&, uint32_t, std::vector<ScanRecord>&) {
  // Carved files have no folders.
  return kStatusOk;
}

}  // namespace keldrin
