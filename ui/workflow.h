// The program's scan, search and recovery windows behind the main window's workflow seam, and
// the results page they fill.
#pragma once

#include <string>
#include <vector>

#include "ui/main_wnd.h"
#include "ui/preview.h"
#include "ui/process_windows.h"
#include "ui/results_browser.h"

namespace keldrin::ui {

class DesktopWorkflow : public WorkflowWindows {
 public:
  explicit DesktopWorkflow(IWindowHost& host, EngineFactory factory = MakeEngine);

  int RunScan(IWindow& owner, std::vector<SourceDescriptor*> sources, bool deep) override;
  void RunSearchAndFillResults(IWindow& owner, std::vector<SourceDescriptor*> sources) override;
  void RunRecover(IWindow& owner) override;
  ResultsBrowser* Results() override { return &results_; }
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
  ResultsBrowser results_;
  PreviewSession preview_{host_, results_};
  std::string destination_;
};

}  // namespace keldrin::ui
