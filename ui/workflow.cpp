#include "ui/workflow.h"

#include <set>

#include "app/language_table.h"
#include "platform/process.h"
#include "ui/message_box.h"

namespace keldrin::ui {

namespace {
constexpr const char* kFolderTitle = "Select location for recovery";
}  // namespace

DesktopWorkflow::DesktopWorkflow(IWindowHost& host, EngineFactory factory)
    : host_(host), factory_(std::move(factory)) {
  results_.SetPreview(&preview_);
  preview_.SetRecover([this](IWindow& owner, uint32_t index) { RecoverRecords(owner, {index}); });
}

int DesktopWorkflow::RunScan(IWindow& owner, std::vector<SourceDescriptor*> sources, bool deep) {
  results_.Clear();
  CScanProcessWnd wnd(host_, std::move(sources), deep, factory_);
  int code =
      host_.RunModal("ScanProcessWnd", &owner, 450, 250, wnd, [&](IWindow& w) { wnd.Attach(w); });
  wnd.Join();
  if (code == kEndFinished) owner.Post(kMsgScanDone, 0);
  return code;
}

void DesktopWorkflow::RunSearchAndFillResults(IWindow& owner,
                                              std::vector<SourceDescriptor*> sources) {
  results_.Clear();
  CSearchProcessWnd wnd(host_, std::move(sources), SearchExpression(results_.Chosen()), results_);
  host_.RunModal("SearchProcessWnd", &owner, 450, 220, wnd, [&](IWindow& w) { wnd.Attach(w); });
  wnd.Join();
  owner.Post(kMsgSearchDone, 0);
}

bool DesktopWorkflow::OnScannedMedium(const std::string& folder) {
  std::set<SourceDescriptor*> seen;
  for (std::size_t i = 0; i < results_.Records().size(); ++i) {
    SourceDescriptor* s = results_.SourceOf(i);
    if (s == nullptr || s->engine == nullptr || !seen.insert(s).second) continue;
    const std::string& device = s->is_image ? s->image_path : s->partition.device_path;
    if (!device.empty() && platform::PathIsOnDevice(folder, device)) return true;
  }
  return false;
}

void DesktopWorkflow::RunRecover(IWindow& owner) {
  if (results_.Checked().empty()) return;
  RecoverRecords(owner, {results_.Checked().begin(), results_.Checked().end()});
}

void DesktopWorkflow::RecoverRecords(IWindow& owner, std::vector<uint32_t> records) {
  preview_.StopCopy();  // the engines serve one worker at a time
  std::string folder = host_.PickFolder(owner, kFolderTitle);
  if (folder.empty()) return;
  if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  if (OnScannedMedium(folder) &&
      ShowMessageBox(host_, &owner, MessageBoxKind::kConfirm,
                     LanguageTable::Get().Lookup("Messages", "MSG0805")) != 1) {
    return;
  }
  destination_ = folder;
  RecoverJob job{folder, std::move(records)};
  CRecoverProcessWnd wnd(host_, results_, std::move(job));
  host_.RunModal("RecoverProcessWnd", &owner, 500, 250, wnd, [&](IWindow& w) { wnd.Attach(w); });
  wnd.Join();
}

}  // namespace keldrin::ui
