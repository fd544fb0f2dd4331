#include "deep/professional_recovery.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/status.h"
#include "core/file_category.h"
#include "fat/fast_fat_recovery.h"
#include "ntfs/ntfs_record.h"
#include "platform/platform.h"
#include "storage/boot_sector.h"

namespace keldrin {
namespace {

constexpr int32_t kFastScale = 9;
constexpr int32_t kPassScale = 90;
constexpr uint32_t kNtfsDataAttribute = 0x80;
// Hidden, so that the search for logs passes it over.
constexpr const char* kPassOpenMarker = ".pass_open";

// The first main log file in folder whose name holds part, in listing order. Hidden files, the
// logs' companion files and the temporary copies that a process ended in the middle of a flush
// leaves beside them are skipped: reopening one of those as a log would start a new, empty log.
std::string FindLog(const std::string& folder, std::string_view part) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (IsLogCompanionName(name)) continue;
    if (name.find(part) != std::string::npos) return name;
  }
  return {};
}

std::string LowerExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string out(name.substr(dot + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ValidSectorSize(uint32_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

}  // namespace

CProfessionalRecovery::CProfessionalRecovery(ScanContext context,
                                             std::unique_ptr<IFileRecoveryParse> fast)
    : context_(context),
      fat_(context),
      ntfs_(context),
      exfat_(context),
      carver_(context, &detectors_),
      fast_(std::move(fast)) {
  fat_.SetDetectorContext(&detectors_);
  ntfs_.SetDetectorContext(&detectors_);
  exfat_.SetDetectorContext(&detectors_);
}

CProfessionalRecovery::~CProfessionalRecovery() = default;

// Copied out of the packed record, so that they can be used like any other numbers.
void CProfessionalRecovery::KeepResumeValues() {
  saved_ = ResumeValues{history_.resume_extent_offset, history_.resume_extent_length,
                        history_.resume_extent_done, history_.resume_total_done,
                        history_.resume_files_found};
}

void CProfessionalRecovery::ForgetHistory() {
  std::memset(&history_, 0, sizeof history_);
  saved_ = ResumeValues{};
  resumed_ = false;
}

int32_t CProfessionalRecovery::OpenImage(const std::string& path, uint16_t drive_letter) {
  SectorSource source;
  if (int32_t status = OpenImageSource(path, source); status != kStatusOk) return status;
  source_ = std::move(source);
  bytes_per_sector_ = 512;
  disk_number_ = kImageDiskNumber;
  partition_start_ = 0;
  sector_count_ = source_.TotalSectors();
  drive_letter_ = drive_letter;
  image_path_ = path;
  in_memory_ = false;
  opened_ = true;
  ForgetHistory();
  resumed_ = context_.History().FindByImage(path, &history_);
  KeepResumeValues();
  fat_.OpenImage(path, drive_letter);
  exfat_.OpenImage(path, drive_letter);
  int32_t result = ntfs_.OpenImage(path, drive_letter);
  if (fast_) fast_->OpenImage(path, drive_letter);
  return result;
}

int32_t CProfessionalRecovery::OpenMedium(SectorSource source, uint16_t drive_letter) {
  if (!source.IsOpen()) return kStatusBadArgument;
  source_ = source;  // every copy reads the same medium
  bytes_per_sector_ = 512;
  disk_number_ = kImageDiskNumber;
  partition_start_ = 0;
  sector_count_ = source_.TotalSectors();
  drive_letter_ = drive_letter;
  image_path_.clear();
  in_memory_ = true;
  opened_ = true;
  ForgetHistory();  // a medium without a name has no earlier scan to continue
  fat_.OpenSource(source, 0, sector_count_, drive_letter);
  exfat_.OpenSource(source, 0, sector_count_, drive_letter);
  int32_t result = ntfs_.OpenSource(source, 0, sector_count_, drive_letter);
  if (fast_) fast_->OpenMedium(source, drive_letter);
  return result;
}

int32_t CProfessionalRecovery::OpenPartition(int32_t disk_number, uint64_t start_sector,
                                             uint64_t sector_count, uint16_t drive_letter) {
  SectorSource source;
  if (int32_t status = OpenDiskSource(disk_number, source); status != kStatusOk) return status;
  source_ = std::move(source);
  const uint32_t native = source_.NativeSectorSize();
  bytes_per_sector_ = ValidSectorSize(native) ? native : 512;
  disk_number_ = disk_number;
  partition_start_ = start_sector;
  sector_count_ = sector_count;
  drive_letter_ = drive_letter;
  image_path_.clear();
  in_memory_ = false;
  opened_ = true;
  ForgetHistory();
  resumed_ = context_.History().FindByDisk(disk_number, start_sector, sector_count, drive_letter,
                                           &history_);
  KeepResumeValues();
  fat_.OpenPartition(disk_number, start_sector, sector_count, drive_letter);
  exfat_.OpenPartition(disk_number, start_sector, sector_count, drive_letter);
  int32_t result = ntfs_.OpenPartition(disk_number, start_sector, sector_count, drive_letter);
  if (fast_) fast_->OpenPartition(disk_number, start_sector, sector_count, drive_letter);
  return result;
}

int32_t CProfessionalRecovery::SetCallbacks(ScanProgressCallback scan_progress,
                                            CopyProgressCallback copy_progress, void* user_data,
                                            int32_t) {
  scan_progress_ = scan_progress;
  copy_progress_ = copy_progress;
  user_data_ = user_data;
  scale_ = kPassScale;
  if (fast_) fast_->SetCallbacks(scan_progress, copy_progress, user_data, kFastScale);
  fat_.SetCallbacks(scan_progress, copy_progress, user_data, kPassScale);
  ntfs_.SetCallbacks(scan_progress, copy_progress, user_data, kPassScale);
  exfat_.SetCallbacks(scan_progress, copy_progress, user_data, kPassScale);
  carver_.SetCallbacks(scan_progress, copy_progress, user_data, kPassScale);
  return kStatusOk;
}

// Reopens the logs of the folder when resuming, else starts new ones there.
int32_t CProfessionalRecovery::OpenOthers(const std::string& folder) {
  int32_t status = kStatusOk;
  replay_ = false;
  if (resumed_) {
    const std::string carved = FindLog(folder, "File_Type_");
    // After a process that ended without a stop, the rebuilders' logs miss what they held in
    // memory: they are made again from the start of the pass (Replay).
    replay_ = platform::PathExists(folder + kPassOpenMarker);
    if (replay_) RemoveLogs(folder, {"Pro_Fat_", "Pro_Ntfs_", "Pro_Exfat_"});
    const std::string pro_fat = replay_ ? std::string() : FindLog(folder, "Pro_Fat_");
    const std::string pro_ntfs = replay_ ? std::string() : FindLog(folder, "Pro_Ntfs_");
    const std::string pro_exfat = replay_ ? std::string() : FindLog(folder, "Pro_Exfat_");
    status = image_path_.empty()
                 ? carver_.OpenPartitionWithLog(static_cast<int32_t>(bytes_per_sector_),
                                                disk_number_, carved, drive_letter_)
                 : carver_.OpenImageWithLog(512, carved, drive_letter_, image_path_);
    fat_.StartLog(pro_fat.empty() ? nullptr : pro_fat.c_str());
    ntfs_.BeginDeepScanIn(folder, pro_ntfs.empty() ? nullptr : pro_ntfs.c_str());
    exfat_.StartLog(pro_exfat.empty() ? nullptr : pro_exfat.c_str());
  } else {
    status = in_memory_            ? carver_.OpenMedium(source_, drive_letter_)
             : image_path_.empty() ? carver_.OpenPartition(disk_number_, partition_start_,
                                                           sector_count_, drive_letter_)
                                   : carver_.OpenImage(image_path_, drive_letter_);
    fat_.StartLog(nullptr);
    ntfs_.BeginDeepScanIn(folder, nullptr);
    exfat_.StartLog(nullptr);
  }
  fat_.SeedFromBootSector();
  exfat_.SeedFromBootRegion();
  carver_.ClearCarvedStreamRanges();
  return status;
}

// Every file of the named logs (main file and companions) in folder.
void CProfessionalRecovery::RemoveLogs(const std::string& folder,
                                       std::initializer_list<std::string_view> parts) {
  std::vector<std::string> doomed;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    for (std::string_view part : parts) {
      if (name.find(part) != std::string::npos) doomed.push_back(folder + name);
    }
  }
  for (const std::string& path : doomed) platform::RemoveFile(path);
}

// Offers the rebuilders every sector that the pass had offered them before the saved position,
// skipping the carved files already in the log as the pass did; nothing is carved again.
int32_t CProfessionalRecovery::Replay(SectorDispatcher& dispatcher, std::vector<uint8_t>& piece) {
  LoadCarvedAhead(0);
  replaying_ = true;
  const uint64_t per_piece = kPieceBytes / bytes_per_sector_;
  // A saved length of 0 is a finished pass (the process ended after its last save, before it
  // cleared the marker): everything was offered. Its offset then says nothing of how far.
  const uint64_t stop =
      saved_.extent_length == 0
          ? UINT64_MAX
          : saved_.extent_offset + std::min(saved_.extent_done, saved_.extent_length);
  const uint64_t done = std::min(saved_.total_done, total_);
  int32_t result = kStatusOk;
  uint64_t at = 0, length = sector_count_;
  if (bitmap_mode_) {
    length = 0;
    fast_->NextUnallocatedRun(&at, &length);
  }
  while (length != 0 && at < stop && result == kStatusOk) {
    const uint64_t end = std::min(at + length, stop);
    for (uint64_t p = at; p < end && result == kStatusOk;) {
      const uint64_t n = std::min(per_piece, end - p);
      uint64_t got = 0;
      source_.ReadSectors(n, partition_start_ + p, bytes_per_sector_, piece.data(), &got);
      int64_t overshoot = 0;
      if (got > 0) {
        if (got < n) {
          std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got * bytes_per_sector_),
                    piece.begin() + static_cast<std::ptrdiff_t>(n * bytes_per_sector_), 0);
        }
        overshoot =
            dispatcher.Dispatch(*this, piece.data(), n * bytes_per_sector_, partition_start_ + p)
                .overshoot;
      }
      p += static_cast<uint64_t>(std::max<int64_t>(1, static_cast<int64_t>(n) + overshoot));
      if (scan_progress_) {
        result =
            scan_progress_(user_data_, static_cast<int32_t>(total_ ? done * 100 / total_ : 0) + 10,
                           scale_, -1, done, total_, saved_.files_found, 0);
      }
    }
    if (!bitmap_mode_) break;
    at += length;
    length = 0;
    fast_->NextUnallocatedRun(&at, &length);
  }
  replaying_ = false;
  carved_ahead_.clear();
  return result;
}

// Carved files that a reopened log already holds at or past from_sector.
void CProfessionalRecovery::LoadCarvedAhead(uint64_t from_sector) {
  carved_ahead_.clear();
  std::vector<ScanRecord> carved;
  carver_.ListChildren(nullptr, 0, carved);
  for (const ScanRecord& r : carved) {
    if (r.IsFolder() || r.location < from_sector) continue;
    const uint64_t sectors = r.size / bytes_per_sector_ + (r.size % bytes_per_sector_ != 0);
    const uint64_t location = r.location;  // the record is packed: no reference into it
    carved_ahead_[location] = std::max<uint64_t>(sectors, 1);
  }
}

int32_t CProfessionalRecovery::SaveProgress(const std::string& folder) {
  return context_.History().Update(drive_letter_, disk_number_, partition_start_, sector_count_,
                                   position_, folder, image_path_);
}

int32_t CProfessionalRecovery::Scan(const char*) {
  if (!opened_) return kStatusBadArgument;
  ScanHistoryIndex& index = context_.History();
  std::string folder = ResumeFolder();
  const bool was_resumed = resumed_;
  if (!resumed_) {
    index.NextFolder();
    folder = index.CurrentFolder();
  }
  sectors_read_ = 0;
  total_ = 0;
  done_ = 0;
  notes_.clear();
  unread_.clear();
  fast_stage_status_ = kStatusOk;
  medium_names_.clear();

  int32_t result = RunFastStage(folder);
  // The file system's own structures failing to read is exactly the case the pass is for: it
  // reads the whole medium instead, and the failure is reported when it is done.
  fast_stage_status_ = result == CancelCode ? kStatusOk : result;
  if (fast_stage_status_ != kStatusOk) {
    notes_.push_back("the file system could not be read (" + StatusText(fast_stage_status_) +
                     "); the whole medium was read instead");
    bitmap_mode_ = false;
    result = kStatusOk;
  }
  const bool pass_ran = result == kStatusOk;
  bool replay_stopped = false;
  if (pass_ran) {
    OpenOthers(folder);
    // Present while the pass runs: a later scan that finds it knows this one never stopped.
    std::ofstream(folder + kPassOpenMarker).put('\n');
    std::vector<uint8_t> piece(kPieceBytes);
    SectorDispatcher dispatcher(bytes_per_sector_);
    dispatcher.SetExfat(exfat_.HasVolume());
    // FAT and exFAT folders lie among file data, so a carved file measured too long can cover
    // one; NTFS keeps its records together in the MFT.
    dispatcher.SetSearchInsideCarved(!fast_ || !fat_.Geometries().empty() || exfat_.HasVolume());
    CountExtents();
    if (resumed_ && replay_) {
      result = Replay(dispatcher, piece);
      replay_stopped = result != kStatusOk;
    }
    PassClock clock = StartPass();
    if (result == kStatusOk) result = ReadPass(folder, dispatcher, piece, clock);
    if (result == kStatusOk) result = ReassembleCarved();
    FinishPass(clock, result);
  }

  // A failed or stopped fast stage leaves the saved position as it was: saving the untouched
  // pass state would mark a resumed scan finished.
  if (pass_ran && !replay_stopped) {
    // The rebuilders have written all they hold: the next scan continues from here.
    if (SaveProgress(folder) == kStatusOk) platform::RemoveFile(folder + kPassOpenMarker);
  } else if (!was_resumed) {
    index.GiveBackFolder();
  }
  if (!unread_.empty()) notes_.push_back(UnreadNote());
  if (result == kStatusOk && fast_stage_status_ == kStatusOk && !unread_.empty()) {
    return kStatusReadFailed;
  }
  return result == kStatusOk ? fast_stage_status_ : result;
}

void CProfessionalRecovery::NoteUnread(uint64_t first, uint64_t count) {
  if (count == 0) return;
  if (!unread_.empty() && unread_.back().first + unread_.back().second == first) {
    unread_.back().second += count;
  } else {
    unread_.emplace_back(first, count);
  }
}

std::string CProfessionalRecovery::UnreadNote() const {
  uint64_t sectors = 0;
  for (const auto& [first, count] : unread_) sectors += count;
  std::string text = std::to_string(sectors) + (sectors == 1 ? " sector" : " sectors") + " in " +
                     std::to_string(unread_.size()) + (unread_.size() == 1 ? " area" : " areas") +
                     " could not be read or were passed over after read errors (";
  const std::size_t shown = std::min<std::size_t>(unread_.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& [first, count] = unread_[i];
    text += (i ? ", " : "") + std::string("sectors ") + std::to_string(first) + "-" +
            std::to_string(first + count - 1);
  }
  if (shown < unread_.size()) text += ", ...";
  return text +
         "); files there were not found or are incomplete. A rescue copy with a map reads "
         "such a medium more gently";
}

// The folder of the scan being continued (empty when none is). A scan whose carved log was
// removed by hand since has nothing to continue: its history is forgotten.
std::string CProfessionalRecovery::ResumeFolder() {
  if (!resumed_) return std::string();
  // Copied out: the packed record gives its text no alignment.
  char16_t path[std::size(ScanHistoryRecord{}.folder_path)];
  std::memcpy(path, history_.folder_path, sizeof path);
  std::string folder = platform::Utf16ToUtf8(
      std::u16string_view(path, std::find(path, std::end(path), u'\0') - path));
  if (FindLog(folder, "File_Type_").empty()) ForgetHistory();
  return folder;
}

// Runs the fast engine whole (progress scale 9) and learns whether it can tell the free clusters.
int32_t CProfessionalRecovery::RunFastStage(const std::string& folder) {
  bitmap_mode_ = false;
  if (!fast_) return kStatusOk;
  fast_->SetCallbacks(scan_progress_, nullptr, user_data_, kFastScale);
  // An engine that answers without describing any run (the ext engine) has no map: its "0"
  // would otherwise mean a volume with nothing free, and nothing would be read.
  uint64_t probe_at = 0, probe_length = 0;
  const int32_t map = fast_->BuildAllocationMap();
  bitmap_mode_ = map == kStatusOk && fast_->NextUnallocatedRun(&probe_at, &probe_length) != 0;
  // A map built from damaged values is no guide: the whole medium is read, and the user is told.
  std::string problem;
  if (auto* fat = dynamic_cast<CFastFatRecovery*>(fast_.get())) {
    problem = fat->MapProblem();
  } else {
    std::vector<uint8_t> boot(std::max<uint32_t>(512, bytes_per_sector_));
    uint64_t got = 0;
    source_.ReadSectors(1, partition_start_, bytes_per_sector_, boot.data(), &got);
    if (got == 1) problem = NtfsBootProblem(boot, sector_count_ * bytes_per_sector_);
  }
  if (!problem.empty()) {
    bitmap_mode_ = false;
    notes_.push_back("the volume's boot sector or allocation table is damaged (" + problem +
                     "); its free-space map was set aside and the whole medium read");
  }
  std::string fast_log = resumed_ ? FindLog(folder, "Fast_") : std::string();
  return fast_->Scan(fast_log.empty() ? nullptr : fast_log.c_str());
}

// The sectors the pass will read in total, and its first extent.
void CProfessionalRecovery::CountExtents() {
  position_ = ResumeValues{};
  if (!bitmap_mode_) {
    total_ = sector_count_;
    position_.extent_length = sector_count_;
    return;
  }
  uint64_t at = 0, length = 1;
  while (true) {
    length = 0;
    fast_->NextUnallocatedRun(&at, &length);
    if (length == 0) break;
    at += length;
    total_ += length;
  }
  uint64_t first = 0, first_length = 0;
  fast_->NextUnallocatedRun(&first, &first_length);
  position_.extent_offset = first;
  position_.extent_length = first_length;
}

// The pass's clocks and counters; a continued scan starts at its saved position.
CProfessionalRecovery::PassClock CProfessionalRecovery::StartPass() {
  PassClock clock;
  clock.start_ms = platform::MonotonicMs();
  clock.last_estimate_ms = clock.start_ms;
  clock.last_save_ms = clock.start_ms;
  skip_sectors_ = std::max<uint64_t>(1, kPieceBytes / bytes_per_sector_);
  seconds_left_ = -1;
  found_ = 0;
  if (resumed_) {
    // The index is a file on disk: a position outside the medium is taken as finished.
    position_.extent_offset = std::min(saved_.extent_offset, sector_count_);
    position_.extent_length =
        std::min(saved_.extent_length, sector_count_ - position_.extent_offset);
    clock.found_base = saved_.files_found;
    found_ = clock.found_base;
    clock.count_at_start = GetRecordCount();
  }
  return clock;
}

// Reads the medium extent by extent in pieces of kPieceBytes and dispatches every piece.
int32_t CProfessionalRecovery::ReadPass(const std::string& folder, SectorDispatcher& dispatcher,
                                        std::vector<uint8_t>& piece, PassClock& clock) {
  int32_t result = kStatusOk;
  bool first_extent = true;
  while (position_.extent_length != 0 && result == kStatusOk) {
    uint64_t remaining = position_.extent_length;
    position_.extent_done = 0;
    if (first_extent && resumed_) {
      position_.extent_done = std::min(saved_.extent_done, position_.extent_length);
      done_ = std::min(saved_.total_done, total_);
      remaining = position_.extent_length - position_.extent_done;
      resumed_ = false;
      LoadCarvedAhead(partition_start_ + position_.extent_offset + position_.extent_done);
    }
    first_extent = false;
    while (remaining > 0 && result == kStatusOk) {
      result = ReadPiece(dispatcher, piece, remaining);
      const uint64_t now = platform::MonotonicMs();
      UpdateEstimate(clock, now);
      found_ =
          GetRecordCount() - std::min(GetRecordCount(), clock.count_at_start) + clock.found_base;
      position_.files_found = found_;
      if (result == kStatusOk && scan_progress_) {
        const uint64_t percent = total_ ? done_ * 100 / total_ : 100;
        result = scan_progress_(user_data_, static_cast<int32_t>(percent + 10), scale_,
                                seconds_left_, done_, total_, found_, 0);
      }
      if (result == kStatusOk) Checkpoint(folder, clock, now);
    }
    if (result != kStatusOk) break;
    NextExtent();
  }
  return result;
}

// Reads and dispatches the next piece of the current extent and advances the position past it
// (and past whatever the carver stepped over beyond it).
int32_t CProfessionalRecovery::ReadPiece(SectorDispatcher& dispatcher, std::vector<uint8_t>& piece,
                                         uint64_t& remaining) {
  int32_t result = kStatusOk;
  const uint64_t n = std::min(kPieceBytes / bytes_per_sector_, remaining);
  const uint64_t first = partition_start_ + position_.extent_offset + position_.extent_done;
  uint64_t got = 0;
  const bool failed =
      source_.ReadSectors(n, first, bytes_per_sector_, piece.data(), &got) != kStatusOk && got < n;
  int64_t overshoot = 0;
  if (got > 0) {
    sectors_read_ += got;
    // A piece read only in part is dispatched whole; its unread tail holds zeros.
    if (got < n) {
      std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got * bytes_per_sector_),
                piece.begin() + static_cast<std::ptrdiff_t>(n * bytes_per_sector_), 0);
    }
    position_.total_done = done_;
    DispatchResult d = dispatcher.Dispatch(*this, piece.data(), n * bytes_per_sector_, first);
    overshoot = d.overshoot;
    if (d.status != kStatusOk) result = d.status;
  }
  uint64_t step = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(n) + overshoot));
  // A failing medium is read as gently as a rescue copy's first pass reads it: past a read
  // error the pass jumps ahead instead of asking again at every piece of a bad area.
  const uint64_t min_skip = std::max<uint64_t>(1, kPieceBytes / bytes_per_sector_);
  if (failed) {
    NoteUnread(first + got, n - got);
    const uint64_t left = remaining - std::min(step, remaining);
    const uint64_t skip = std::min(skip_sectors_, left);
    NoteUnread(first + std::max(step, n), skip);
    step = std::max(step, n) + skip;
    const uint64_t max_skip = std::max(
        min_skip, std::min<uint64_t>((uint64_t{1} << 30) / bytes_per_sector_, sector_count_ / 100));
    skip_sectors_ = std::min(max_skip, std::max(min_skip, skip_sectors_) * 2);
  } else {
    skip_sectors_ = std::max(min_skip, skip_sectors_ / 2);
  }
  position_.extent_done += step;
  done_ += std::min(step, remaining);
  remaining -= std::min(step, remaining);
  position_.total_done = done_;
  return result;
}

// The time left, recomputed at most every kEstimateIntervalMs and only when the pass reports
// on its own scale.
void CProfessionalRecovery::UpdateEstimate(PassClock& clock, uint64_t now) {
  if (now - clock.last_estimate_ms < kEstimateIntervalMs || scale_ != kPassScale) return;
  uint64_t seconds = (now - clock.start_ms) / 1000;
  uint64_t rate = seconds ? uint64_t{bytes_per_sector_} * done_ / seconds : 1;
  if (rate == 0) rate = 1;
  seconds_left_ = static_cast<int32_t>(
      std::min<uint64_t>((total_ - std::min(done_, total_)) * bytes_per_sector_ / rate, INT32_MAX));
  clock.last_estimate_ms = now;
}

// Saved now and then, so that a process that ends without a stop resumes near here: the carved
// files before this point are on disk first.
void CProfessionalRecovery::Checkpoint(const std::string& folder, PassClock& clock, uint64_t now) {
  ++clock.pieces_since_save;
  const CheckpointPolicy& policy = context_.Checkpoint();
  const bool due = policy.pieces
                       ? clock.pieces_since_save >= policy.pieces
                       : policy.interval_ms && now - clock.last_save_ms >= policy.interval_ms;
  if (!due) return;
  clock.pieces_since_save = 0;
  uint32_t ignored = 0;
  carver_.CountFiles(nullptr, 0, &ignored);
  SaveProgress(folder);
  clock.last_save_ms = now;
}

// Moves the position to the next free extent (bitmap mode), or ends the pass.
void CProfessionalRecovery::NextExtent() {
  position_.extent_done = 0;
  if (bitmap_mode_) {
    position_.extent_offset += position_.extent_length;
    position_.extent_length = 0;
    fast_->NextUnallocatedRun(&position_.extent_offset, &position_.extent_length);
  } else {
    position_.extent_length = 0;
  }
}

// The rebuilders write what they hold; the carver's log and the found count are brought up to
// date.
void CProfessionalRecovery::FinishPass(const PassClock& clock, int32_t result) {
  resumed_ = false;
  fat_.Finish();
  ntfs_.FinishDeepScan();
  exfat_.Finish();
  found_ = GetRecordCount() - std::min(GetRecordCount(), clock.count_at_start) + clock.found_base;
  position_.files_found = found_;
  uint32_t ignored = 0;
  carver_.CountFiles(nullptr, 0, &ignored);
  if (result == kStatusOk && scan_progress_) scan_progress_(user_data_, 100, 100, 0, 0, 0, 0, 0);
}

void CProfessionalRecovery::FileRecord(const uint8_t* record, std::size_t length, uint64_t sector) {
  ntfs_.ProcessFileRecord(record, length, sector, 0, 0);
}

void CProfessionalRecovery::FolderStart(const uint8_t* data, uint64_t sector) {
  fat_.OnDotPairSector(data, sector);
}

void CProfessionalRecovery::DirectorySector(const uint8_t* data, uint64_t sector) {
  fat_.OnDirectorySector(data, sector);
}

void CProfessionalRecovery::ExfatDirectorySector(const uint8_t* data, uint64_t sector) {
  exfat_.OnDirectorySector(data, sector);
}

int32_t CProfessionalRecovery::Carve(const uint8_t* data, uint64_t sector, uint64_t* advance) {
  if (!carved_ahead_.empty()) {
    if (auto it = carved_ahead_.find(sector); it != carved_ahead_.end()) {
      *advance = it->second;
      if (!replaying_) carved_ahead_.erase(it);
      return kStatusOk;
    }
  }
  if (replaying_) return kStatusBadArgument;
  return carver_.CarveAt(static_cast<int32_t>(bytes_per_sector_), data, bytes_per_sector_, sector,
                         done_, total_, seconds_left_, &source_, advance, &found_);
}

bool CProfessionalRecovery::ReadAhead(uint64_t sector, std::size_t bytes, uint8_t* out) {
  const uint64_t count = bytes / bytes_per_sector_;
  uint64_t got = 0;
  source_.ReadSectors(count, sector, bytes_per_sector_, out, &got);
  // The record itself must have arrived; what lies after it only matters to larger records.
  if (got * bytes_per_sector_ < FileRecordBytesFor(bytes_per_sector_)) return false;
  if (got < count) {
    std::fill(out + got * bytes_per_sector_, out + count * bytes_per_sector_, 0);
  }
  return true;
}

IFileRecoveryParse* CProfessionalRecovery::EngineFor(const ScanRecord& record) {
  switch (record.Kind()) {
    case EngineKind::kFastNtfs:
    case EngineKind::kFastFat:
    case EngineKind::kFastExfat:
      return fast_.get();
    case EngineKind::kProfessionalExfat:
      return &exfat_;
    case EngineKind::kProfessionalNtfs:
      return &ntfs_;
    case EngineKind::kProfessionalFat:
      return &fat_;
    case EngineKind::kFileType:
      return &carver_;
  }
  return nullptr;
}

int32_t CProfessionalRecovery::ListChildren(const ScanRecord* record, uint32_t depth,
                                            std::vector<ScanRecord>& out) {
  if (record) {
    IFileRecoveryParse* engine = EngineFor(*record);
    return engine ? engine->ListChildren(record, depth, out) : kStatusOk;
  }
  if (depth != 0) return kStatusBadArgument;
  std::vector<ScanRecord> all;
  if (fast_) fast_->ListChildren(nullptr, 0, all);
  fat_.ListChildren(nullptr, 0, all);
  ntfs_.ListChildren(nullptr, 0, all);
  exfat_.ListChildren(nullptr, 0, all);
  carver_.ListChildren(nullptr, 0, all);
  SortRecords(all);
  out.insert(out.end(), all.begin(), all.end());
  return kStatusOk;
}

int32_t CProfessionalRecovery::CountFiles(const ScanRecord* record, uint32_t depth, uint32_t* out) {
  if (!out) return kStatusBadArgument;
  if (record) {
    IFileRecoveryParse* engine = EngineFor(*record);
    return engine ? engine->CountFiles(record, depth, out) : kStatusOk;
  }
  if (depth != 0) return kStatusBadArgument;
  uint32_t sum = 0;
  for (IFileRecoveryParse* engine :
       {fast_.get(), static_cast<IFileRecoveryParse*>(&fat_),
        static_cast<IFileRecoveryParse*>(&ntfs_), static_cast<IFileRecoveryParse*>(&exfat_),
        static_cast<IFileRecoveryParse*>(&carver_)}) {
    uint32_t n = 0;
    if (engine && engine->CountFiles(nullptr, 0, &n) == kStatusOk) sum += n;
  }
  *out = sum;
  return kStatusOk;
}

uint64_t CProfessionalRecovery::GetRecordCount() {
  return (fast_ ? fast_->GetRecordCount() : 0) + fat_.GetRecordCount() + ntfs_.GetRecordCount() +
         exfat_.GetRecordCount() + carver_.GetRecordCount();
}

int32_t CProfessionalRecovery::GetFullPath(const ScanRecord* record, std::string& out) {
  out.clear();
  if (!record) return kStatusOk;
  if (const ScanRecord* named = MediumName(*record)) return GetFullPath(named, out);
  IFileRecoveryParse* engine = EngineFor(*record);
  return engine ? engine->GetFullPath(record, out) : kStatusOk;
}

const ScanRecord* CProfessionalRecovery::MediumName(const ScanRecord& record) const {
  if (record.Kind() != EngineKind::kFileType) return nullptr;
  const uint32_t id = record.record_id;  // the record is packed: no reference into it
  auto it = medium_names_.find(id);
  return it == medium_names_.end() ? nullptr : &it->second;
}

int32_t CProfessionalRecovery::Recover(const ScanRecord* record, const std::string& destination,
                                       int32_t base_level) {
  if (!record) return kStatusBadArgument;
  IFileRecoveryParse* engine = EngineFor(*record);
  return engine ? engine->Recover(record, destination, base_level) : kStatusOk;
}

int32_t CProfessionalRecovery::GetRecordExtra(const ScanRecord& record, RecordExtra* out) {
  if (!out) return kStatusBadArgument;
  IFileRecoveryParse* engine = EngineFor(record);
  if (!engine) {
    *out = RecordExtra{};
    return kStatusOk;
  }
  const int32_t status = engine->GetRecordExtra(record, out);
  if (const ScanRecord* named = MediumName(record)) {
    RecordExtra named_extra;
    if (IFileRecoveryParse* other = EngineFor(*named)) other->GetRecordExtra(*named, &named_extra);
    out->name_source = ResolveNameSource(*named, named_extra);
  }
  return status;
}

int32_t CProfessionalRecovery::NextUnallocatedRun(uint64_t*, uint64_t*) { return kStatusOk; }

int32_t CProfessionalRecovery::SetSearchCallback(PercentCallback percent, void* user_data) {
  if (fast_) fast_->SetSearchCallback(percent, user_data);
  fat_.SetSearchCallback(percent, user_data);
  ntfs_.SetSearchCallback(percent, user_data);
  exfat_.SetSearchCallback(percent, user_data);
  carver_.SetSearchCallback(percent, user_data);
  return kStatusOk;
}

int32_t CProfessionalRecovery::BuildAllocationMap() { return kStatusOk; }

int32_t CProfessionalRecovery::ReadForPreview(const ScanRecord* record, std::string& temp_path,
                                              uint8_t* buffer, uint64_t* size,
                                              PercentCallback percent, void* user_data) {
  if (!record) return kStatusBadArgument;
  IFileRecoveryParse* engine = EngineFor(*record);
  return engine ? engine->ReadForPreview(record, temp_path, buffer, size, percent, user_data)
                : kStatusOk;
}

bool CProfessionalRecovery::LocateData(const ScanRecord& record, std::vector<DataPlace>& out) {
  IFileRecoveryParse* engine = EngineFor(record);
  return engine != nullptr && engine->LocateData(record, out);
}

// First sector of the data of a record listed by a file-system engine, when it has one.
std::optional<uint64_t> CProfessionalRecovery::FirstDataSector(const ScanRecord& record) {
  const uint64_t unit = record.unit_bytes;
  if (unit == 0 || unit == 0xFFFFFFFFu) return std::nullopt;
  switch (record.Kind()) {
    case EngineKind::kFastFat:
    case EngineKind::kProfessionalFat:
    case EngineKind::kFastExfat:
    case EngineKind::kProfessionalExfat: {
      if (record.start_unit == 0) {
        if (record.data_start < 32) return std::nullopt;
        return record.partition_start + record.data_start - 32;
      }
      const uint64_t bytes = (uint64_t{record.start_unit} - 2) * unit;
      return record.partition_start + record.data_start + bytes / bytes_per_sector_;
    }
    case EngineKind::kFastNtfs:
    case EngineKind::kProfessionalNtfs: {
      const uint32_t size = FileRecordBytesFor(bytes_per_sector_);
      std::vector<uint8_t> bytes(size);
      uint64_t got = 0;
      if (source_.ReadSectors(size / bytes_per_sector_, record.location, bytes_per_sector_,
                              bytes.data(), &got) != kStatusOk ||
          got * bytes_per_sector_ != size) {
        return std::nullopt;
      }
      if (ntfs::ApplyFixup(bytes) == ntfs::Fixup::kInvalid) return std::nullopt;
      auto data = ntfs::FindAttribute(bytes, kNtfsDataAttribute, true);
      if (!data || !data->non_resident) return std::nullopt;
      std::vector<ntfs::DataRun> runs;
      ntfs::DecodeRunList(*data, 0, runs);
      if (runs.empty() || runs.front().sparse) return std::nullopt;
      const uint64_t lcn = runs.front().lcn;
      if (lcn > UINT64_MAX / unit) return std::nullopt;
      return record.partition_start + lcn * unit / bytes_per_sector_;
    }
    case EngineKind::kFileType:
      break;
  }
  return std::nullopt;
}

// A carved file that starts where a listed file's data starts is that file again when the two
// agree on its type or on its size.
bool CProfessionalRecovery::SameFile(const ScanRecord& named, const ScanRecord& carved) {
  const std::string named_extension = LowerExtension(named.Name());
  const std::string carved_extension = LowerExtension(carved.Name());
  if (named_extension == carved_extension ||
      (named_extension == "thm" && carved_extension == "jpg")) {
    return true;
  }
  return SizesAgree(named, carved);
}

// The entry's size and the carved one differ by less than the entry's cluster: the carver's end
// is the file's own structure, the entry's the byte count, and slack lies between the two.
bool CProfessionalRecovery::SizesAgree(const ScanRecord& named, const ScanRecord& carved) {
  const uint64_t a = named.size, b = carved.size;
  const uint64_t unit = std::max<uint64_t>(named.unit_bytes, bytes_per_sector_);
  return a != 0 && b != 0 && (a > b ? a - b : b - a) < unit;
}

// The carved file goes by the entry's name, times and (through GetFullPath) folder.
void CProfessionalRecovery::TakeEntryName(const ScanRecord& named, ScanRecord& carved) {
  RecordExtra extra;
  carver_.GetRecordExtra(carved, &extra);
  carved.SetName(named.Name());
  // The entry counts the file's bytes; the carver's end may take in some slack after them.
  if (!extra.Reassembled()) carved.size = named.size;
  if (named.modified != 0) carved.modified = named.modified;
  if (named.accessed != 0) carved.accessed = named.accessed;
  if (named.created != 0) carved.created = named.created;
  const uint32_t id = carved.record_id;
  medium_names_[id] = named;
}

// FAT and exFAT entries that the type search left out, by the first sector of their data: a
// picture whose first cluster failed its type check is hidden, and a search for some types
// leaves the others out, yet the entry still names a carved file that starts there. (NTFS
// records are left to the listing: finding their data means reading each record again.)
std::unordered_map<uint64_t, ScanRecord> CProfessionalRecovery::UnlistedEntries(
    const std::vector<ScanRecord>& listed) {
  std::unordered_set<uint64_t> shown;
  for (const ScanRecord& r : listed) shown.insert(uint64_t{r.engine_kind} << 32 | r.record_id);
  std::vector<ScanRecord> all;
  if (auto* fast = dynamic_cast<StoreBackedEngine*>(fast_.get())) fast->AllFiles(all);
  fat_.AllFiles(all);
  exfat_.AllFiles(all);
  std::unordered_map<uint64_t, ScanRecord> out;
  for (const ScanRecord& r : all) {
    const EngineKind kind = r.Kind();
    if (kind == EngineKind::kFastNtfs || kind == EngineKind::kProfessionalNtfs) continue;
    if (shown.count(uint64_t{r.engine_kind} << 32 | r.record_id)) continue;
    if (auto sector = FirstDataSector(r)) out.emplace(*sector, r);
  }
  return out;
}

int32_t CProfessionalRecovery::SearchByType(const std::string& pattern,
                                            std::vector<ScanRecord>& out) {
  std::vector<ScanRecord> listed;
  if (fast_) fast_->SearchByType(pattern, listed);
  fat_.SearchByType(pattern, listed);
  ntfs_.SearchByType(pattern, listed);
  exfat_.SearchByType(pattern, listed);
  // First data sector -> index in listed; an old and a new entry may share a start.
  std::unordered_multimap<uint64_t, std::size_t> starts;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].IsFolder()) continue;
    if (auto sector = FirstDataSector(listed[i])) starts.emplace(*sector, i);
  }
  const std::unordered_map<uint64_t, ScanRecord> unlisted = UnlistedEntries(listed);
  std::vector<ScanRecord> carved;
  carver_.SearchByType(pattern, carved);
  std::vector<bool> replaced(listed.size(), false);
  for (ScanRecord& r : carved) {
    const uint64_t location = r.location;  // the record is packed: no reference into it
    auto [it, end] = starts.equal_range(location);
    while (it != end && !SameFile(listed[it->second], r)) ++it;
    if (it == end) {
      auto entry = unlisted.find(location);
      if (entry != unlisted.end() && SizesAgree(entry->second, r)) TakeEntryName(entry->second, r);
      listed.push_back(r);
      continue;
    }
    // One file found twice: the entry's copy is kept unless the carver's is the better one (put
    // back together from its pieces, or whole where the entry's cluster no longer starts it);
    // then the carved copy goes by the entry's name, times and folder.
    const ScanRecord& named = listed[it->second];
    RecordExtra extra;
    carver_.GetRecordExtra(r, &extra);
    const bool better =
        SizesAgree(named, r) &&
        (extra.Reassembled() || (r.content_check_passed != 0 && named.content_check_passed == 0));
    if (!better) continue;
    TakeEntryName(named, r);
    replaced[it->second] = true;
    listed.push_back(r);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i < replaced.size() && replaced[i]) continue;
    listed[kept++] = listed[i];
  }
  listed.resize(kept);
  SortRecords(listed);
  out.insert(out.end(), listed.begin(), listed.end());
  return 1;
}

}  // namespace keldrin
