/*
 * Runs each long job (scan, image copy, search and recovery) as a modal process window, around one
 * results list and preview session owned by DesktopWorkflow. Each Run method builds its window and
 * marks it in active_ with a Running guard, so Busy and AskStop reach it. It then runs the window
 * through the host and joins the worker before reading notes, failure text or copy results.
 * Recovery first stops any preview copy and checks the chosen folder. DeepScanResumeHooks ties the
 * deep scan to the scan history index.
 */
#include "ui/workflow.h"

#include <set>

#include "app/display_format.h"
#include "app/language_table.h"
#include "app/program_scan_context.h"
#include "core/scan_history_index.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "ui/message_box.h"
#include "ui/window_texts.h"

namespace keldrin::ui {

namespace {
// Handed to the folder picker as is, not looked up in the language table.
constexpr const char* kFolderTitle = "Select location for recovery";

// The index's record of the medium; finding it also makes its folder the index's current one.
bool FindHistory(const SourceDescriptor& s, ScanHistoryRecord* record) {
  ScanHistoryIndex& index = ProgramScanContext().History();
  if (s.is_image) return index.FindByImage(s.image_path, record);
  // A disk medium matches only when disk number, first sector, length and drive letter all agree.
  return index.FindByDisk(s.partition.disk_number, s.partition.first_sector, s.partition.length,
                          s.partition.drive_letter, record);
}

// Marks the window as the one running while it is open.
class Running {
 public:
  // The previous slot value is kept so that a window opened while another runs hands the slot back
  // to it on close, instead of clearing it.
  Running(ProcessWindow*& slot, ProcessWindow& window) : slot_(slot), previous_(slot) {
    slot_ = &window;
  }
  ~Running() { slot_ = previous_; }
  // Copying is disabled so that the slot is restored exactly once.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  ProcessWindow*& slot_;
  ProcessWindow* previous_;
};

}  // namespace

ResumeHooks DeepScanResumeHooks() {
  ResumeHooks hooks;
  // A finished deep scan leaves its record too; continuing it only reloads what it found, so
  // only an unfinished one is worth the question.
  hooks.history_found = [](const SourceDescriptor& source, IFileRecoveryParse& engine) {
    ScanHistoryRecord record{};
    // The engine's ability to continue is checked first, so the history is searched only when
    // continuing is possible.
    return engine.ContinuesStoppedScan() && FindHistory(source, &record) &&
           record.resume_extent_length != 0;
  };
  hooks.start_over = [](const SourceDescriptor& source) {
    ScanHistoryRecord record{};
    // Removal relies on FindHistory having just made the record's folder current; without a record
    // nothing is removed.
    if (FindHistory(source, &record)) {
      ScanHistoryIndex& index = ProgramScanContext().History();
      index.Remove(index.CurrentFolder());
    }
  };
  return hooks;
}

DesktopWorkflow::DesktopWorkflow(IWindowHost& host, EngineFactory factory, ImageCopier copier,
                                 RescueCopier rescuer)
    : host_(host),
      factory_(std::move(factory)),
      copier_(std::move(copier)),
      rescuer_(std::move(rescuer)) {
  results_.SetPreview(&preview_);
  // The preview's recover action goes through RecoverRecords with one index, so it gets the same
  // folder checks and damage question as the list.
  preview_.SetRecover([this](IWindow& owner, uint32_t index) { RecoverRecords(owner, {index}); });
}

int DesktopWorkflow::RunScan(IWindow& owner, std::vector<SourceDescriptor*> sources, bool deep) {
  // Results and notes of an earlier run are cleared before the new window starts.
  results_.Clear();
  scan_notes_.clear();
  CScanProcessWnd wnd(host_, std::move(sources), deep, factory_, DeepScanResumeHooks());
  Running running(active_, wnd);
  int code =
      host_.RunModal("ScanProcessWnd", &owner, 450, 250, wnd, [&](IWindow& w) { wnd.Attach(w); });
  // Join waits for the worker before its notes are copied out.
  wnd.Join();
  scan_notes_ = wnd.Notes();
  // Only a finished scan posts kMsgScanDone; any other end code is just returned.
  if (code == kEndFinished) owner.Post(kMsgScanDone, 0);
  return code;
}

int DesktopWorkflow::RunCreateImage(IWindow& owner, const SourceDescriptor& source,
                                    const std::string& path, bool skip_bad, bool rescue) {
  // Cleared first so that a failure from an earlier run never shows through ImageFailureText.
  image_failure_.clear();
  CCreateImageProcessWnd wnd(host_, ImageJobFor(source, path, skip_bad, rescue), copier_, rescuer_);
  Running running(active_, wnd);
  int code = host_.RunModal("CreateImageProcessWnd", &owner, kImageWindowWidth, kImageWindowHeight,
                            wnd, [&](IWindow& w) { wnd.Attach(w); });
  wnd.Join();
  if (code == kEndFailed) image_failure_ = wnd.FailureText();
  // The rescue warning and the unreadable-sector warning are independent, so one finished run can
  // show both.
  if (code == kEndFinished && rescue && wnd.Rescue().bad_bytes > 0) {
    const RescueResult& r = wnd.Rescue();
    ShowMessageBox(host_, &owner, MessageBoxKind::kWarning,
                   FillText(LanguageTable::Get().Lookup("Messages", "MSG0226"),
                            {FormatByteSize(static_cast<int64_t>(r.bad_bytes)),
                             std::to_string(r.bad_areas), DefaultMapPath(path)}));
  }
  const ImageCopyResult& result = wnd.Result();
  if (code == kEndFinished && result.unreadable_sectors > 0) {
    ShowMessageBox(host_, &owner, MessageBoxKind::kWarning,
                   FillText(LanguageTable::Get().Lookup("Messages", "MSG0222"),
                            {std::to_string(result.unreadable_sectors), result.map_path}));
  }
  return code;
}

void DesktopWorkflow::RunSearchAndFillResults(IWindow& owner,
                                              std::vector<SourceDescriptor*> sources) {
  results_.Clear();
  CSearchProcessWnd wnd(host_, std::move(sources), SearchExpression(results_.Chosen()), results_);
  Running running(active_, wnd);
  host_.RunModal("SearchProcessWnd", &owner, 450, 220, wnd, [&](IWindow& w) { wnd.Attach(w); });
  wnd.Join();
  owner.Post(kMsgSearchDone, 0);
}

bool DesktopWorkflow::OnScannedMedium(const std::string& folder) {
  std::set<SourceDescriptor*> seen;
  for (std::size_t i = 0; i < results_.Records().size(); ++i) {
    SourceDescriptor* s = results_.SourceOf(i);
    // Many records share one source, so seen makes each source checked once; sources without an
    // engine are skipped.
    if (s == nullptr || s->engine == nullptr || !seen.insert(s).second) continue;
    const std::string& device = s->is_image ? s->image_path : s->partition.device_path;
    // An empty device path never counts as a match.
    if (!device.empty() && platform::PathIsOnDevice(folder, device)) return true;
  }
  return false;
}

void DesktopWorkflow::RunRecover(IWindow& owner) {
  if (results_.Checked().empty()) {
    ShowMessageBox(host_, &owner, MessageBoxKind::kInformation,
                   LanguageTable::Get().Lookup("Messages", "MSG0813"));
    return;
  }
  RecoverRecords(owner, {results_.Checked().begin(), results_.Checked().end()});
}

void DesktopWorkflow::RecoverRecords(IWindow& owner, std::vector<uint32_t> records) {
  preview_.StopCopy();  // the engines serve one worker at a time
  std::string folder = host_.PickFolder(owner, kFolderTitle);
  if (folder.empty()) return;
  // A trailing separator is dropped unless the folder is one character: "D:\" becomes "D:", while
  // "/" stays.
  if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  // Writing onto a scanned medium needs confirmation; any answer other than 1 cancels the
  // recovery.
  if (OnScannedMedium(folder) &&
      ShowMessageBox(host_, &owner, MessageBoxKind::kConfirm,
                     LanguageTable::Get().Lookup("Messages", "MSG0805")) != 1) {
    return;
  }
  // A folder that cannot take the files is refused before anything is copied.
  if (int32_t why = platform::CheckFolderWritable(folder); why != 0) {
    ShowMessageBox(host_, &owner, MessageBoxKind::kError,
                   FillText(LanguageTable::Get().Lookup("Messages", "MSG0806"),
                            {folder, platform::ErrorText(why)}));
    return;
  }
  // Files the rescue copy of their image never read whole: the user says whether they come
  // with zeros in the gaps or stay behind (listed as failed, with the reason).
  uint64_t damaged = 0, missing = 0;
  // Records missing 0, 512 and 4096 bytes give damaged 2 and missing 4608.
  for (uint32_t index : records) {
    const uint64_t bytes = results_.MissingBytes(index);
    damaged += bytes != 0;
    missing += bytes;
  }
  bool include_damaged = false;
  // With no damaged record the question is skipped and damaged files are not included.
  if (damaged != 0) {
    LanguageTable& texts = LanguageTable::Get();
    include_damaged =
        ShowMessageBox(host_, &owner, MessageBoxKind::kQuestion,
                       FillText(texts.Lookup("Messages", "MSG0823"),
                                {std::to_string(damaged), std::to_string(records.size()),
                                 FormatByteSize(static_cast<int64_t>(missing))}),
                       texts.Lookup("Messages", "MSG0824"),
                       texts.Lookup("Messages", "MSG0825")) == 1;
  }
  // Set before the window runs, so LastDestination reports this folder even when the recovery is
  // stopped.
  destination_ = folder;
  RecoverJob job{folder, std::move(records), include_damaged};
  CRecoverProcessWnd wnd(host_, results_, std::move(job));
  Running running(active_, wnd);
  host_.RunModal("RecoverProcessWnd", &owner, kRecoverWidth, kRecoverHeight, wnd,
                 [&](IWindow& w) { wnd.Attach(w); });
  // The worker is joined before the guard clears active_, so Busy stays true until the copy has
  // ended.
  wnd.Join();
}

}  // namespace keldrin::ui
