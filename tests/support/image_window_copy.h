// A copy for tests of the image window that stops where the test wants to look at the window.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "base/status.h"
#include "storage/image_copy.h"
#include "ui/image_window.h"

namespace keldrin::testing {

// Copies from source; its first report at 40 % or more reaches the window, then the copy waits
// there (paused turns true) until the user has stopped *wnd, and ends as a stopped copy does.
inline ui::ImageCopier CopyPausingAtFortyPercent(SectorSource& source,
                                                 ui::CCreateImageProcessWnd*& wnd,
                                                 std::atomic<bool>& paused) {
  return [&source, &wnd, &paused](const ui::CreateImageJob& job, const ImageCopyRequest& request,
                                  ImageCopyResult* out) {
    struct Relay {
      ScanProgressCallback progress;
      void* user;
      ui::CCreateImageProcessWnd* wnd;
      std::atomic<bool>* paused;
    } relay{request.progress, request.user_data, wnd, &paused};
    ImageCopyRequest held = request;
    held.user_data = &relay;
    held.progress = [](void* user, int32_t step, int32_t scale, int32_t left, uint64_t done,
                       uint64_t total, uint64_t found, int32_t r) {
      auto* relay = static_cast<Relay*>(user);
      int32_t go_on = relay->progress(relay->user, step, scale, left, done, total, found, r);
      if (go_on != 0 || step < 40 || relay->paused->exchange(true)) return go_on;
      while (!relay->wnd->Cancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return CancelCode;
    };
    return CopySectorsToImage(source, job.output, held, out);
  };
}

}  // namespace keldrin::testing
