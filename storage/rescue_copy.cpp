#include "storage/rescue_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/status.h"
#include "platform/file_system.h"
#include "platform/platform.h"
#include "platform/write_hooks.h"

namespace keldrin {
namespace {

// After this many failed reads in a row the copy checks, with one read of a sector it already
// holds, whether the source is still there: a pulled card fails every read, which must not be
// taken for a bad area.
constexpr int kProbeAfterFailures = 8;
constexpr uint64_t kMaxSkipBytes = uint64_t{1} << 30;

bool MeansGone(int32_t error) { return error == ENODEV || error == ENXIO || error == ENOMEDIUM; }

std::string TimeText() {
  platform::LocalTime t = platform::NowLocal();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

struct ReadOutcome {
  int32_t error = 0;  // errno of the failure; 0 when every byte arrived
  uint64_t good = 0;  // whole sectors that arrived before the failure, in bytes
};

// Thrown through the passes to stop the copy; caught in Run.
struct Stop {
  int32_t status;
};

class Rescuer {
 public:
  Rescuer(SectorSource& source, SectorSource& sector_reads, platform::UniqueFd& out,
          const RescueRequest& request, RescueResult& r, uint32_t bps, uint64_t base)
      : source_(source),
        sector_reads_(sector_reads),
        out_(out),
        request_(request),
        r_(r),
        map_(r.map),
        bps_(bps),
        base_(base) {
    block_ = std::max<uint64_t>(bps_, request_.block_bytes / bps_ * bps_);
    min_skip_ = block_;
    max_skip_ = std::max(min_skip_, std::min(kMaxSkipBytes, map_.Size() / 100 / bps_ * bps_));
    skip_ = min_skip_;
    start_ms_ = Now();
    last_save_ms_ = last_report_ms_ = last_good_ms_ = start_ms_;
    start_time_ = TimeText();
  }

  int32_t Run() {
    try {
      buffer_.resize(static_cast<std::size_t>(block_));
    } catch (const std::bad_alloc&) {
      return kStatusNoMemory;
    }
    int32_t status = kStatusOk;
    try {
      const RescuePhase saved_phase = map_.phase;
      const int32_t saved_pass = map_.current_pass;
      const uint64_t saved_pos = map_.current_pos;
      const bool copying = saved_phase == RescuePhase::kCopying;
      if (!copying || saved_pass <= 1) ForwardPass(1, copying ? saved_pos : 0, true);
      if (!copying || saved_pass <= 2) {
        ReversePass(copying && saved_pass == 2 ? saved_pos : map_.Size());
      }
      ForwardPass(3, copying && saved_pass == 3 ? saved_pos : 0, false);
      Trim();
      Scrape();
      for (int32_t i = 1; i <= request_.retries; ++i) Retry(i);
      Enter(RescuePhase::kFinished, 1, 0);
    } catch (const Stop& stop) {
      status = stop.status;
    }
    if (status == kStatusSourceGone) UndoSinceGoodRead();
    int32_t saved = Save();
    if (status == kStatusOk) status = saved;
    Report(true);
    return status;
  }

 private:
  uint64_t Now() const { return request_.clock ? request_.clock() : platform::MonotonicMs(); }

  void Enter(RescuePhase phase, int32_t pass, uint64_t pos) {
    map_.phase = phase;
    map_.current_pass = pass;
    map_.current_pos = pos;
  }

  // One read of size bytes at image offset pos into the buffer, through src.
  ReadOutcome Read(SectorSource& src, uint64_t pos, uint64_t size, bool* slow = nullptr) {
    platform::KillPointReached(platform::KillPoint::kRescueRead);
    ++r_.reads;
    std::size_t got = 0;
    uint64_t before = Now();
    int32_t e = src.backend()->ReadOnceAt(buffer_.data(), static_cast<std::size_t>(size),
                                          base_ + pos, &got);
    uint64_t after = Now();
    if (slow) *slow = request_.slow_read_ms != 0 && after - before > request_.slow_read_ms;
    // A short answer is where the medium stopped: a bad sector, or its end if it shrank.
    if (e == 0 && got < size) e = EIO;
    ReadOutcome o{e, got / bps_ * bps_};
    if (o.good > 0) {
      Write(pos, o.good);
      last_good_ms_ = after;
      last_good_pos_ = pos;
      have_good_pos_ = true;
      undo_.clear();
      failures_in_row_ = 0;
    }
    if (e != 0) {
      if (MeansGone(e)) throw Stop{kStatusSourceGone};
      ++failures_in_row_;
    }
    return o;
  }

  void Write(uint64_t pos, uint64_t size) {
    std::size_t written = 0;
    int32_t w = platform::WriteAt(out_.get(), buffer_.data(), static_cast<std::size_t>(size), pos,
                                  &written);
    if (w != 0) {
      r_.message = "cannot write the image: " + platform::ErrorText(w);
      throw Stop{w};
    }
    map_.Set(pos, size, BlockStatus::kFinished);
  }

  // Records a failed range; undone if it turns out that the source went away instead.
  void MarkFailed(uint64_t pos, uint64_t size, BlockStatus status) {
    if (size == 0) return;
    MarkUndoably(pos, size, status);
    if (failures_in_row_ >= kProbeAfterFailures && have_good_pos_) {
      failures_in_row_ = 0;
      // A sector read fine before: if it fails now, the source is gone, not damaged here.
      ++r_.reads;
      std::size_t got = 0;
      std::vector<uint8_t> probe(bps_);
      int32_t e = sector_reads_.backend()->ReadAt(probe.data(), bps_, base_ + last_good_pos_, &got);
      if (e != 0 || got < bps_) {
        r_.message = "the source stopped answering";
        throw Stop{kStatusSourceGone};
      }
    }
    Tick();
  }

  // pos..size lies in one block: one status to go back to.
  void MarkUndoably(uint64_t pos, uint64_t size, BlockStatus status) {
    undo_.push_back({pos, size, map_.StatusAt(pos)});
    map_.Set(pos, size, status);
  }

  void UndoSinceGoodRead() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
      map_.Set(it->pos, it->size, it->status);
    undo_.clear();
  }

  void Grow() { skip_ = std::min(max_skip_, skip_ * 2); }
  void Shrink() { skip_ = std::max(min_skip_, skip_ / 2); }

  // Passes 1 and 3: forwards over the untried blocks.
  void ForwardPass(int32_t pass, uint64_t pos, bool skipping) {
    Enter(RescuePhase::kCopying, pass, pos);
    skip_ = min_skip_;
    for (;;) {
      MapBlock b = map_.NextBlock(pos, BlockStatus::kNonTried);
      if (b.size == 0) break;
      pos = std::max(pos, b.pos);
      uint64_t size = std::min(block_, b.pos + b.size - pos);
      map_.current_pos = pos;
      bool slow = false;
      ReadOutcome o = Read(source_, pos, size, &slow);
      if (o.error != 0) MarkFailed(pos + o.good, size - o.good, BlockStatus::kNonTrimmed);
      pos += size;
      if (skipping && (o.error != 0 || slow)) {
        pos += skip_;
        Grow();
      } else {
        Shrink();
      }
      Tick();
    }
  }

  // Pass 2: backwards over what the first pass jumped.
  void ReversePass(uint64_t end) {
    Enter(RescuePhase::kCopying, 2, end);
    skip_ = min_skip_;
    for (;;) {
      MapBlock b = map_.PreviousBlock(end, BlockStatus::kNonTried);
      if (b.size == 0) break;
      end = std::min(end, b.pos + b.size);
      uint64_t size = std::min(block_, end - b.pos);
      uint64_t pos = end - size;
      map_.current_pos = end;
      ReadOutcome o = Read(source_, pos, size);
      if (o.error != 0) {
        MarkFailed(pos + o.good, size - o.good, BlockStatus::kNonTrimmed);
        end = pos > skip_ ? pos - skip_ : 0;
        Grow();
        if (end == 0) break;
      } else {
        end = pos;
        Shrink();
      }
      Tick();
    }
  }

  // Reads one sector at pos through the uncached source; true when it arrived.
  bool ReadSector(uint64_t pos) {
    ReadOutcome o = Read(sector_reads_, pos, bps_);
    return o.error == 0;
  }

  void Trim() {
    Enter(RescuePhase::kTrimming, 1, 0);
    uint64_t pos = 0;
    for (;;) {
      MapBlock b = map_.NextBlock(pos, BlockStatus::kNonTrimmed);
      if (b.size == 0) break;
      uint64_t lo = b.pos, hi = b.pos + b.size;
      // Leading edge up to the first bad sector.
      for (; lo < hi; lo += bps_) {
        map_.current_pos = lo;
        if (!ReadSector(lo)) {
          MarkFailed(lo, bps_, BlockStatus::kBad);
          lo += bps_;
          break;
        }
        Tick();
      }
      // Trailing edge back to the first bad sector.
      while (hi > lo) {
        map_.current_pos = hi - bps_;
        if (!ReadSector(hi - bps_)) {
          MarkFailed(hi - bps_, bps_, BlockStatus::kBad);
          hi -= bps_;
          break;
        }
        hi -= bps_;
        Tick();
      }
      // What the trailing edge's failure implies is undone with it if the source went away.
      if (hi > lo) MarkUndoably(lo, hi - lo, BlockStatus::kNonScraped);
      pos = b.pos + b.size;
    }
  }

  void Scrape() {
    Enter(RescuePhase::kScraping, 1, 0);
    SectorByStatus(BlockStatus::kNonScraped);
  }

  void Retry(int32_t pass) {
    Enter(RescuePhase::kRetrying, pass, 0);
    SectorByStatus(BlockStatus::kBad);
  }

  // Every sector of every block with status, once; a failure marks it bad.
  void SectorByStatus(BlockStatus status) {
    uint64_t pos = 0;
    for (;;) {
      MapBlock b = map_.NextBlock(pos, status);
      if (b.size == 0) break;
      for (uint64_t at = std::max(pos, b.pos); at < b.pos + b.size; at += bps_) {
        map_.current_pos = at;
        if (!ReadSector(at)) MarkFailed(at, bps_, BlockStatus::kBad);
        Tick();
      }
      pos = b.pos + b.size;
    }
  }

  // Saves the map and reports progress when they are due.
  void Tick() {
    uint64_t now = Now();
    if (now - last_save_ms_ >= request_.map_save_ms) {
      if (int32_t s = Save(); s != 0) throw Stop{s};
    }
    if (now - last_report_ms_ >= request_.report_ms || ++reads_since_report_ >= 1024) {
      if (int32_t c = Report(false); c != 0) throw Stop{c};
    }
  }

  // The image's data first, then the map that claims it.
  int32_t Save() {
    last_save_ms_ = Now();
    int32_t s = platform::SyncData(out_.get());
    if (s == 0) {
      s = platform::ReplaceFileContents(
          request_.map_path, FormatMapFile(map_, request_.command_line, start_time_, TimeText()));
    }
    if (s != 0 && r_.message.empty()) {
      r_.message = "cannot save the map " + request_.map_path + ": " + platform::ErrorText(s);
    }
    return s;
  }

  int32_t Report(bool final) {
    uint64_t now = Now();
    last_report_ms_ = now;
    reads_since_report_ = 0;
    RescueProgress p;
    p.phase = map_.phase;
    p.pass = map_.current_pass;
    p.position = map_.current_pos;
    p.total_bytes = map_.Size();
    for (const auto& b : map_.Blocks()) {
      if (b.status == BlockStatus::kFinished) {
        p.rescued_bytes += b.size;
      } else if (b.status == BlockStatus::kNonTried) {
        p.non_tried_bytes += b.size;
      } else {
        p.bad_bytes += b.size;
      }
    }
    p.bad_areas = map_.FailedAreas();
    uint64_t elapsed = now - start_ms_;
    uint64_t gained = p.rescued_bytes - std::min(p.rescued_bytes, r_.resumed_bytes);
    p.bytes_per_second = elapsed ? gained * 1000 / elapsed : 0;
    p.ms_since_good_read = now - last_good_ms_;
    if (p.bytes_per_second > 0 && elapsed >= 1000 && p.phase == RescuePhase::kCopying) {
      p.seconds_left = static_cast<int32_t>(
          std::min<uint64_t>(p.non_tried_bytes / p.bytes_per_second, INT32_MAX));
    }
    p.reads = r_.reads;
    p.map = &map_;
    r_.rescued_bytes = p.rescued_bytes;
    r_.bad_bytes = p.bad_bytes + p.non_tried_bytes;
    r_.bad_areas = p.bad_areas;
    if (!request_.progress) return 0;
    int32_t c = request_.progress(p);
    return final ? 0 : c;
  }

  struct Undo {
    uint64_t pos, size;
    BlockStatus status;
  };

  SectorSource& source_;
  SectorSource& sector_reads_;
  platform::UniqueFd& out_;
  const RescueRequest& request_;
  RescueResult& r_;
  RescueMap& map_;
  const uint32_t bps_;
  const uint64_t base_;  // byte offset of image byte 0 in the source
  uint64_t block_ = 0, min_skip_ = 0, max_skip_ = 0, skip_ = 0;
  std::vector<uint8_t> buffer_;
  uint64_t start_ms_ = 0, last_save_ms_ = 0, last_report_ms_ = 0, last_good_ms_ = 0;
  uint64_t reads_since_report_ = 0;
  uint64_t last_good_pos_ = 0;
  bool have_good_pos_ = false;
  int failures_in_row_ = 0;
  std::vector<Undo> undo_;
  std::string start_time_;
};

// The map at path for a copy of total bytes into output, or a fresh one. 0, or 87 with the
// reason in *message.
int32_t LoadMap(const std::string& path, uint64_t total, RescueResult& r) {
  r.map = RescueMap(total);
  if (!platform::PathExists(path)) return kStatusOk;
  std::string error;
  if (int32_t s = ReadMapFile(path, total, &r.map, &error); s != kStatusOk) {
    r.message = s == kStatusBadArgument ? error + "; move it away to start a new copy" : error;
    return s;
  }
  r.resumed = true;
  r.resumed_bytes = r.map.BytesWith(BlockStatus::kFinished);
  return kStatusOk;
}

}  // namespace

std::string DefaultMapPath(const std::string& image_path) { return image_path + ".map"; }

int32_t RescueCopyToImage(SectorSource& source, const std::string& output,
                          const RescueRequest& request, RescueResult* result) {
  RescueResult local;
  RescueResult& r = result ? *result : local;
  r = RescueResult{};
  if (!source.IsOpen() || request.map_path.empty()) return kStatusBadArgument;
  const uint32_t bps = source.NativeSectorSize() ? source.NativeSectorSize() : 512;
  const uint64_t first = request.first_sector;
  if (first >= source.TotalSectors()) return kStatusBadArgument;
  uint64_t count = request.sector_count ? request.sector_count : source.TotalSectors() - first;
  if (count > source.TotalSectors() - first) return kStatusBadArgument;
  r.bytes_per_sector = bps;
  r.total_bytes = count * bps;

  if (int32_t s = LoadMap(request.map_path, r.total_bytes, r); s != 0) return s;
  platform::UniqueFd out;
  if (int32_t s = platform::OpenForWriting(output, platform::CreateMode::kOpenOrCreate, out);
      s != 0) {
    r.message = "cannot open " + output + ": " + platform::ErrorText(s);
    return s;
  }
  if (!platform::IsRegularFile(out.get())) {
    r.message = output + " is not a regular file";
    return kStatusBadArgument;
  }
  uint64_t size = 0;
  platform::SizeOf(out.get(), &size);
  if (r.resumed) {
    // The image must hold what the map claims; a map beside another or a cut image would make
    // the continued copy a mix of two.
    uint64_t claimed_end = 0;
    for (const auto& b : r.map.Blocks()) {
      if (b.status == BlockStatus::kFinished) claimed_end = b.pos + b.size;
    }
    if (size < claimed_end) {
      r.message = "the map " + request.map_path + " says " + std::to_string(claimed_end) +
                  " bytes were copied, but " + output + " holds " + std::to_string(size) +
                  "; name the image that belongs to the map, or move the map away";
      return kStatusBadArgument;
    }
  } else {
    if (int32_t s = platform::Truncate(out.get(), 0); s != 0) return s;
    size = 0;
  }
  // The image has its full size from the start (untried parts read as zeros), so a scan of an
  // unfinished copy sees the medium's real layout.
  if (size < r.total_bytes) {
    if (int32_t s = platform::Truncate(out.get(), r.total_bytes); s != 0) {
      r.message = "cannot size " + output + ": " + platform::ErrorText(s);
      return s;
    }
  }

  SectorSource& sector_reads = request.sector_reads ? *request.sector_reads : source;
  Rescuer rescuer(source, sector_reads, out, request, r, bps, first * bps);
  const uint64_t start = request.clock ? request.clock() : platform::MonotonicMs();
  int32_t status = rescuer.Run();
  if (int32_t c = platform::CloseFile(out); status == kStatusOk) status = c;
  r.elapsed_ms = (request.clock ? request.clock() : platform::MonotonicMs()) - start;
  if (status == kStatusSourceGone && r.message.empty()) r.message = "the source went away";
  return status;
}

int32_t RescuePathToImage(const std::string& source_path, const std::string& output,
                          const RescueRequest& request, RescueResult* result) {
  if (result) *result = RescueResult{};
  if (GatherDestinationFacts(source_path, output).on_source ||
      GatherDestinationFacts(source_path, request.map_path).on_source) {
    return kStatusBadArgument;
  }
  SectorSource source, uncached;
  if (int32_t s = OpenPathSource(source_path, source); s != 0) return s;
  RescueRequest with_uncached = request;
  if (!with_uncached.sector_reads && OpenUncachedPathSource(source_path, uncached) == 0) {
    with_uncached.sector_reads = &uncached;
  }
  return RescueCopyToImage(source, output, with_uncached, result);
}

}  // namespace keldrin
