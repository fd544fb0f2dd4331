/*
 * Turns a chosen source into an imaging job and runs it in a progress window. The job runs either
 * as a plain sector copy or, when it has a map path, as a rescue copy that keeps a map of what was
 * read. The copy functions call back with progress; each callback formats its texts first, then
 * hands the control updates to Report, whose false answer becomes CancelCode and stops the copy.
 * After the run, status_ and the rescue result decide which failure text, if any, the window
 * shows.
 */
#include "ui/image_window.h"

#include "app/display_format.h"
#include "app/language_table.h"
#include "base/status.h"
#include "storage/disks.h"
#include "ui/window_texts.h"

namespace keldrin::ui {
namespace {

// Returns the text under key in the Messages section of the shared language table.
const std::string& Msg(const std::string& key) {
  return LanguageTable::Get().Lookup("Messages", key);
}

}  // namespace

CreateImageJob ImageJobFor(const SourceDescriptor& source, const std::string& output, bool skip_bad,
                           bool rescue) {
  // An image source is copied whole, so first_sector and sector_count keep their defaults. The map
  // path set here is what later makes Work take the rescue route.
  CreateImageJob job;
  job.output = output;
  job.skip_bad = skip_bad;
  if (rescue) job.map_path = DefaultMapPath(output);
  if (source.is_image) {
    job.source_path = source.image_path;
    return job;
  }
  // A partition is read through its disk, so that its range is in the disk's own sectors;
  // the numbers of image disks name their image file.
  job.source_path = DiskPath(source.partition.disk_number);
  job.first_sector = source.partition.first_sector;
  job.sector_count = source.partition.length;
  return job;
}

int32_t CopyImageJob(const CreateImageJob& job, const ImageCopyRequest& request,
                     ImageCopyResult* out) {
  return CopyPathToImage(job.source_path, job.output, request, out);
}

int32_t RescueImageJob(const CreateImageJob& job, const RescueRequest& request, RescueResult* out) {
  return RescuePathToImage(job.source_path, job.output, request, out);
}

std::string MapBarMarkup(const RescueMap& map, int cells) {
  if (cells <= 0) return {};
  // Worse states rank higher; a cell shows the worst it covers.
  auto rank = [](BlockStatus s) {
    switch (s) {
      case BlockStatus::kFinished:
        return 0;
      case BlockStatus::kNonTried:
        return 1;
      case BlockStatus::kNonTrimmed:
      case BlockStatus::kNonScraped:
        return 2;
      case BlockStatus::kBad:
        return 3;
    }
    return 1;
  };
  static const char* const kColours[] = {"#2E9E3E", "#BBBBBB", "#E0A000", "#D02020"};
  // Cells start at rank 0 when the map has a size, so cells that no block touches show as
  // finished; an empty map shows every cell at rank 1.
  std::vector<int> worst(static_cast<std::size_t>(cells), map.Size() ? 0 : 1);
  const double per_cell = static_cast<double>(map.Size()) / cells;
  // Each block marks every cell it overlaps. For example, a 1000-byte map with 4 cells gives 250
  // bytes per cell; a block at 300 of size 100 covers bytes 300 to 399, which is cell 1 only.
  for (const MapBlock& b : map.Blocks()) {
    int first = static_cast<int>(static_cast<double>(b.pos) / per_cell);
    int last = static_cast<int>(static_cast<double>(b.pos + b.size - 1) / per_cell);
    for (int c = std::max(0, first); c <= std::min(cells - 1, last); ++c) {
      worst[static_cast<std::size_t>(c)] =
          std::max(worst[static_cast<std::size_t>(c)], rank(b.status));
    }
  }
  std::string text;
  // Neighbouring cells of equal rank share one colour tag: ranks 0, 0, 3 give two blocks under the
  // first colour, then one block under the last.
  for (int c = 0; c < cells;) {
    int run = c;
    while (run < cells &&
           worst[static_cast<std::size_t>(run)] == worst[static_cast<std::size_t>(c)])
      ++run;
    text += std::string("{c ") + kColours[worst[static_cast<std::size_t>(c)]] + "}";
    for (int i = c; i < run; ++i) text += "\xE2\x96\x88";  // a full block
    text += "{/c}";
    c = run;
  }
  return text;
}

CCreateImageProcessWnd::CCreateImageProcessWnd(IWindowHost& host, CreateImageJob job,
                                               ImageCopier copier, RescueCopier rescuer)
    : ProcessWindow(host, "CreateImageWnd", "MSG0306"),
      job_(std::move(job)),
      copier_(std::move(copier)),
      rescuer_(std::move(rescuer)) {}

void CCreateImageProcessWnd::Prepare() {
  if (IControl* bar = window_->Find("progress")) {
    bar->SetRange(0, 100);
    bar->SetValue(0);
  }
  if (IControl* unreadable = window_->Find("unreadable")) unreadable->SetVisible(false);
  if (IControl* bar = window_->Find("mapbar")) {
    bar->SetShowMarkup(true);
    bar->SetVisible(!job_.map_path.empty());
  }
}

int CCreateImageProcessWnd::Work() {
  std::string stage = FillText("%s %s", {Msg("MSG0302"), job_.output});
  // A cancel before the copy even starts ends the window as cancelled, with status CancelCode.
  if (!Report([&] {
        SetText("stage", stage);
        SetText("time", Msg("MSG0304"));
      })) {
    status_ = CancelCode;
    return kEndCancelled;
  }
  if (!job_.map_path.empty()) {
    RescueRequest rescue;
    rescue.first_sector = job_.first_sector;
    rescue.sector_count = job_.sector_count;
    rescue.map_path = job_.map_path;
    rescue.command_line = "keldrin-gui image " + job_.source_path + " " + job_.output;
    rescue.progress = [this](const RescueProgress& p) { return OnRescueProgress(p); };
    status_ = rescuer_(job_, rescue, &rescue_);
    if (status_ == CancelCode) return kEndCancelled;
    return status_ == kStatusOk ? kEndFinished : kEndFailed;
  }
  ImageCopyRequest request;
  request.first_sector = job_.first_sector;
  request.sector_count = job_.sector_count;
  // Without skip_bad, the copier is told to stop at the first bad sector.
  request.bad_sectors = job_.skip_bad ? BadSectorPolicy::kSkip : BadSectorPolicy::kStop;
  request.progress = &CCreateImageProcessWnd::Progress;
  request.user_data = this;
  status_ = copier_(job_, request, &result_);
  if (status_ == CancelCode) return kEndCancelled;
  return status_ == kStatusOk ? kEndFinished : kEndFailed;
}

int32_t CCreateImageProcessWnd::Progress(void* user, int32_t step, int32_t scale,
                                         int32_t seconds_left, uint64_t current, uint64_t total,
                                         uint64_t found, int32_t) {
  auto* self = static_cast<CCreateImageProcessWnd*>(user);
  // Computed in 64 bits so step times scale cannot overflow; step 50 at scale 100 gives 50 %.
  int percent = static_cast<int>(static_cast<int64_t>(step) * scale / 100);
  std::string time =
      seconds_left < 0 ? Msg("MSG0304") : FillText(Msg("MSG0305"), {FormatDuration(seconds_left)});
  bool go_on = self->Report([&] {
    self->SetProgress(percent);
    self->SetText("percent", FillText(Msg("MSG0301"), {std::to_string(percent)}));
    self->SetText("time", time);
    self->SetText("sectors",
                  FillText(Msg("MSG0303"), {GroupedNumber(current), GroupedNumber(total)}));
    // The unreadable line appears only once a bad sector has been found, and nothing here hides it
    // again.
    if (found != 0) {
      self->SetText("unreadable", FillText(Msg("MSG0307"), {std::to_string(found)}));
      self->SetShown("unreadable", true);
    }
  });
  // 0 lets the copy go on; CancelCode asks it to stop.
  return go_on ? 0 : CancelCode;
}

int32_t CCreateImageProcessWnd::OnRescueProgress(const RescueProgress& p) {
  auto size = [](uint64_t bytes) {
    // FormatByteSize takes a signed 64-bit count, so sizes are clamped to INT64_MAX.
    return FormatByteSize(static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX)));
  };
  std::string phase;
  switch (p.phase) {
    case RescuePhase::kCopying:
      // Copying pass 2 has a message of its own; other passes get a message that includes their
      // number.
      phase = p.pass == 2 ? Msg("MSG0311") : FillText(Msg("MSG0310"), {std::to_string(p.pass)});
      break;
    case RescuePhase::kTrimming:
      phase = Msg("MSG0312");
      break;
    case RescuePhase::kScraping:
      phase = Msg("MSG0313");
      break;
    case RescuePhase::kRetrying:
      phase = FillText(Msg("MSG0314"), {std::to_string(p.pass)});
      break;
    case RescuePhase::kFinished:
      phase = Msg("MSG0315");
      break;
  }
  // 750 of 1000 bytes rescued gives 75; a total of 0 shows as 100.
  int percent = p.total_bytes ? static_cast<int>(p.rescued_bytes * 100 / p.total_bytes) : 100;
  std::string time = p.seconds_left < 0
                         ? Msg("MSG0304")
                         : FillText(Msg("MSG0305"), {FormatDuration(p.seconds_left)});
  // The bar markup is built before Report, so the reported closure only sets text; without a map,
  // the old bar stays as it is.
  std::string bar = p.map ? MapBarMarkup(*p.map, 48) : std::string();
  bool go_on = Report([&] {
    SetProgress(percent);
    SetText("percent", FillText(Msg("MSG0301"), {std::to_string(percent)}));
    SetText("time", time);
    SetText("sectors",
            FillText(Msg("MSG0308"), {size(p.rescued_bytes), size(p.total_bytes), phase}));
    SetText("unreadable",
            FillText(Msg("MSG0309"),
                     {std::to_string(p.bad_areas), size(p.bad_bytes), size(p.bytes_per_second),
                      FormatDuration(static_cast<int32_t>(
                          std::min<uint64_t>(p.ms_since_good_read / 1000, INT32_MAX)))}));
    SetShown("unreadable", true);
    if (!bar.empty()) SetText("mapbar", bar);
  });
  return go_on ? 0 : CancelCode;
}

std::string CCreateImageProcessWnd::FailureText() const {
  // A finished or cancelled run has no failure text.
  if (status_ == kStatusOk || status_ == CancelCode) return {};
  if (!job_.map_path.empty()) {
    // In a rescue, a vanished source gets a text naming the map file; otherwise the rescue's own
    // message is shown when it has one.
    if (status_ == kStatusSourceGone) return FillText(Msg("MSG0225"), {job_.map_path});
    if (!rescue_.message.empty()) return FillText(Msg("MSG0224"), {rescue_.message});
  }
  // The one failure the user can do something about here: a damaged medium.
  if (status_ == kStatusReadFailed && !job_.skip_bad) return Msg("MSG0223");
  return FillText(Msg("MSG0224"), {StatusText(status_)});
}

}  // namespace keldrin::ui
