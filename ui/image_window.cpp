#include "ui/image_window.h"

#include "app/display_format.h"
#include "app/language_table.h"
#include "base/status.h"
#include "storage/disks.h"
#include "ui/window_texts.h"

namespace keldrin::ui {
namespace {

const std::string& Msg(const std::string& key) {
  return LanguageTable::Get().Lookup("Messages", key);
}

}  // namespace

CreateImageJob ImageJobFor(const SourceDescriptor& source, const std::string& output,
                           bool skip_bad) {
  CreateImageJob job;
  job.output = output;
  job.skip_bad = skip_bad;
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

CCreateImageProcessWnd::CCreateImageProcessWnd(IWindowHost& host, CreateImageJob job,
                                               ImageCopier copier)
    : ProcessWindow(host, "CreateImageWnd", "MSG0306"),
      job_(std::move(job)),
      copier_(std::move(copier)) {}

void CCreateImageProcessWnd::Prepare() {
  if (IControl* bar = window_->Find("progress")) {
    bar->SetRange(0, 100);
    bar->SetValue(0);
  }
  if (IControl* unreadable = window_->Find("unreadable")) unreadable->SetVisible(false);
}

int CCreateImageProcessWnd::Work() {
  std::string stage = FillText("%s %s", {Msg("MSG0302"), job_.output});
  if (!Report([&] {
        SetText("stage", stage);
        SetText("time", Msg("MSG0304"));
      })) {
    status_ = CancelCode;
    return kEndCancelled;
  }
  ImageCopyRequest request;
  request.first_sector = job_.first_sector;
  request.sector_count = job_.sector_count;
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
  int percent = static_cast<int>(static_cast<int64_t>(step) * scale / 100);
  std::string time =
      seconds_left < 0 ? Msg("MSG0304") : FillText(Msg("MSG0305"), {FormatDuration(seconds_left)});
  bool go_on = self->Report([&] {
    self->SetProgress(percent);
    self->SetText("percent", FillText(Msg("MSG0301"), {std::to_string(percent)}));
    self->SetText("time", time);
    self->SetText("sectors",
                  FillText(Msg("MSG0303"), {std::to_string(current), std::to_string(total)}));
    if (found != 0) {
      self->SetText("unreadable", FillText(Msg("MSG0307"), {std::to_string(found)}));
      self->SetShown("unreadable", true);
    }
  });
  return go_on ? 0 : CancelCode;
}

std::string CCreateImageProcessWnd::FailureText() const {
  if (status_ == kStatusOk || status_ == CancelCode) return {};
  // The one failure the user can do something about here: a damaged medium.
  if (status_ == kStatusReadFailed && !job_.skip_bad) return Msg("MSG0223");
  return FillText(Msg("MSG0224"), {StatusText(status_)});
}

}  // namespace keldrin::ui
