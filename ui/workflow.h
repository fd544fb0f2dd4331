// The program's scan, search and recovery windows behind the main window's workflow seam, and
// the results page they fill.
#pragma once

#include <string>
#include <vector>

#include "ui/image_window.h"
#include "ui/main_wnd.h"
#include "ui/preview.h"
#include "ui/process_windows.h"
#include "ui/results_browser.h"

namespace keldrin::ui {

// The deep scan's question whether to continue an unfinished scan of the medium: asked when the
// scan history holds an unfinished record; "no" removes the record and its folder.
ResumeHooks DeepScanResumeHooks();

class DesktopWorkflow : public WorkflowWindows {
 public:
  explicit DesktopWorkflow(IWindowHost& host, EngineFactory factory = MakeEngine,
                           ImageCopier copier = CopyImageJob,
                           RescueCopier rescuer = RescueImageJob);

  int RunScan(IWindow& owner, std::vector<SourceDescriptor*> sources, bool deep) override;
  int RunCreateImage(IWindow& owner, const SourceDescriptor& source, const std::string& path,
                     bool skip_bad, bool rescue) override;
  std::string ImageFailureText() override { return image_failure_; }
  void RunSearchAndFillResults(IWindow& owner, std::vector<SourceDescriptor*> sources) override;
  void RunRecover(IWindow& owner) override;
  ResultsBrowser* Results() override { return &results_; }
  std::vector<std::string> ScanNotes() const override { return scan_notes_; }
  bool Busy() const override { return RunningWindow() != nullptr; }
  bool AskStop() override { return RunningWindow() == nullptr || RunningWindow()->AskStop(); }
  // The toolkit's picture and PDF viewers for the preview.
  PreviewSession& Preview() { return preview_; }
  // Recovers these records of the result list into a folder the user picks.
  void RecoverRecords(IWindow& owner, std::vector<uint32_t> records);

  // Whether writing below folder may write onto a medium that was scanned.
  virtual bool OnScannedMedium(const std::string& folder);
  const std::string& LastDestination() const { return destination_; }

 private:
  IWindowHost& host_;
  EngineFactory factory_;
  ImageCopier copier_;
  RescueCopier rescuer_;
  std::string image_failure_;
  ResultsBrowser results_;
  PreviewSession preview_{host_, results_};
  // The work window open now: a scan, search, recovery or image copy, or a preview's copy.
  ProcessWindow* RunningWindow() const {
    return active_ != nullptr ? active_ : preview_.Preparing();
  }

  std::string destination_;
  ProcessWindow* active_ = nullptr;
  std::vector<std::string> scan_notes_;  // the window that runs now
};

}  // namespace keldrin::ui
