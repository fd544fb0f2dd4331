// The window that copies a card, a partition or a whole disk into an image file on a worker
// thread: stage, percent, progress bar, sectors, time left, and the unreadable sectors when the
// copy goes around them. It ends with 1 when the image is complete, 2 when the user stopped it
// and 3 when it failed; a stopped or failed copy leaves what it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "storage/image_copy.h"
#include "storage/rescue_copy.h"
#include "ui/main_wnd.h"
#include "ui/process_windows.h"

namespace keldrin::ui {

inline constexpr int kImageWindowWidth = 450;
inline constexpr int kImageWindowHeight = 250;

struct CreateImageJob {
  std::string source_path;    // block device or image file, opened read-only
  uint64_t first_sector = 0;  // in the source's own sectors
  uint64_t sector_count = 0;  // 0: to the end of the source
  std::string output;
  bool skip_bad = false;  // unreadable sectors become zeros instead of ending the copy
  // A rescue copy kept with this map (continued when the map exists); empty: a plain copy.
  std::string map_path;
};

// What a source of the media list copies: a partition its range of its disk, a group row (a
// descriptor with length 0) the whole disk, a loaded image file the file.
CreateImageJob ImageJobFor(const SourceDescriptor& source, const std::string& output, bool skip_bad,
                           bool rescue = false);

// Performs the copy; the window's default opens the job's source path (tests copy from memory).
using ImageCopier = std::function<int32_t(const CreateImageJob& job,
                                          const ImageCopyRequest& request, ImageCopyResult* out)>;
int32_t CopyImageJob(const CreateImageJob& job, const ImageCopyRequest& request,
                     ImageCopyResult* out);

// Performs a rescue copy; the default opens the job's source path.
using RescueCopier = std::function<int32_t(const CreateImageJob& job, const RescueRequest& request,
                                           RescueResult* out)>;
int32_t RescueImageJob(const CreateImageJob& job, const RescueRequest& request, RescueResult* out);

// The map as a bar of cells in the controls' markup, each coloured by the worst state of the
// bytes it covers: bad red, failed and not yet trimmed or scraped amber, untried grey, rescued
// green.
std::string MapBarMarkup(const RescueMap& map, int cells);

class CCreateImageProcessWnd : public ProcessWindow {
 public:
  CCreateImageProcessWnd(IWindowHost& host, CreateImageJob job, ImageCopier copier = CopyImageJob,
                         RescueCopier rescuer = RescueImageJob);

  static int32_t Progress(void* self, int32_t step, int32_t scale, int32_t seconds_left,
                          uint64_t current, uint64_t total, uint64_t found, int32_t reserved);

  // After the window ended.
  int32_t Status() const { return status_; }
  const ImageCopyResult& Result() const { return result_; }
  const RescueResult& Rescue() const { return rescue_; }
  // Why the copy failed, in the user's language; empty when it did not.
  std::string FailureText() const;

 protected:
  int Work() override;
  void Prepare() override;

 private:
  CreateImageJob job_;
  int32_t OnRescueProgress(const RescueProgress& p);

  ImageCopier copier_;
  RescueCopier rescuer_;
  int32_t status_ = 0;
  ImageCopyResult result_;
  RescueResult rescue_;
};

}  // namespace keldrin::ui
